#!/usr/bin/env bash
# Builds the Debian package from a build tree, installs it with dpkg, checks the program,
# its systemd user unit, its manual page and the completion of "kelvane-cli sy<TAB>" in
# real bash, zsh and fish sessions, then removes it and checks that nothing is left.
# Exit 77: skipped.
#   install_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2
pkg=kelvane-cli

skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || skip "installing a package into the machine needs root"
for tool in dpkg dpkg-deb cpack man tmux bash zsh fish; do
  command -v "$tool" >/dev/null || fail "$tool is missing; scripts/setup installs it"
done
[ -f /usr/share/bash-completion/bash_completion ] || fail "bash-completion is missing; scripts/setup installs it"
# Never replace a kelvane-cli the machine's owner installed.
if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q ' installed$'; then
  skip "$pkg is installed on this machine already; this test would replace and remove it"
fi
[ ! -e /usr/bin/$pkg ] || skip "/usr/bin/$pkg exists already; this test would replace and remove it"

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-package-XXXXXX")
# tmux's socket and the shells' runtime files go inside $work, so nothing is left in /tmp.
tmux_socket=$work/tmux.sock
installed=0
cleanup() {
  tmux -S "$tmux_socket" kill-server 2>/dev/null || true
  # Whatever failed, the machine is left without the package.
  if [ "$installed" = 1 ]; then dpkg -r "$pkg" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "building the package"
(cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
deb=$work/out/${pkg}_${version}_amd64.deb
[ -f "$deb" ] || fail "no $deb; cpack made: $(ls "$work/out")"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libcurl4 libsqlite3-0 libssl3; do
  [[ $depends == *"$lib "* ]] || fail "Depends does not name $lib: $depends"
done

echo "installing $deb"
installed=1
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
mapfile -t files < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -n 's|^\./|/|p' | grep -v '/$')

[ "$(command -v $pkg)" = /usr/bin/$pkg ] || fail "$pkg is not /usr/bin/$pkg but $(command -v $pkg)"
got=$($pkg --version)
[ "$got" = "$pkg version $version" ] || fail "--version printed: $got"

# The packaged program is the package manager's to upgrade: upgrade refuses and changes
# nothing (the base URL is a closed loopback port: nothing may be fetched anyway).
sum=$(sha256sum /usr/bin/$pkg)
for args in "upgrade" "upgrade --check" "upgrade --check --force"; do
  rc=0
  out=$(HOME=$work $pkg $args --base-url http://127.0.0.1:9/tools 2>&1) || rc=$?
  [ "$rc" = 1 ] || fail "$pkg $args exited $rc: $out"
  [ "$out" = "Error: kelvane-cli was installed from a package; upgrade it with apt" ] || fail "$pkg $args said: $out"
done
# --force goes on, after saying what it does (here it then finds no published build).
rc=0
out=$(HOME=$work $pkg upgrade --force --base-url http://127.0.0.1:9/tools 2>&1) || rc=$?
[ "$rc" = 1 ] || fail "$pkg upgrade --force exited $rc: $out"
[[ $out == "warning: /usr/bin/$pkg belongs to the package $pkg; replacing it anyway"* ]] || fail "upgrade --force said: $out"
[[ $out == *"could not read published checksums"* ]] || fail "upgrade --force did not go on: $out"
[ "$(sha256sum /usr/bin/$pkg)" = "$sum" ] || fail "upgrade changed /usr/bin/$pkg"
dpkg --verify $pkg || fail "dpkg --verify $pkg after the refused upgrades"

# The user unit of `sync --watch`, where the user's service manager finds packaged units.
bash "$(dirname "$0")/check_unit.sh" /usr/lib/systemd/user/$pkg-watch@.service /usr/bin/$pkg ||
  fail "the systemd user unit"

page=$(man -w $pkg)
[ "$page" = /usr/share/man/man1/$pkg.1.gz ] || fail "man -w $pkg: $page"
text=$(MANWIDTH=80 man --warnings -E UTF-8 $pkg 2>"$work/man.err")
[ ! -s "$work/man.err" ] || fail "man reports problems in the page: $(cat "$work/man.err")"
for heading in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS 'EXIT STATUS' ENVIRONMENT FILES EXAMPLES; do
  grep -qx "$heading" <<<"$text" || fail "the manual page has no $heading section"
done

# Completion in real interactive shells on a terminal, each with a fresh home and only the
# set-up a user of that shell has: the shell finds the package's script by itself.
home=$work/home
mkdir -p "$home/zsh" "$home/config/fish"
mkdir -m 0700 "$home/run"
cat >"$home/bashrc" <<'RC'
PS1='READY> '
. /usr/share/bash-completion/bash_completion
RC
cat >"$home/zsh/.zshrc" <<RC
PROMPT='READY> '
autoload -U compinit
compinit -u -d "$home/zcompdump"
RC
cat >"$home/config/fish/config.fish" <<'RC'
set -g fish_greeting ''
function fish_prompt; printf 'READY> '; end
RC

pane() { tmux -S "$tmux_socket" capture-pane -p -J -S -200 -t "$1"; }
# Waits (bounded) until the pane shows a line containing $2.
wait_for() {
  for _ in $(seq 300); do
    if pane "$1" | grep -qF -- "$2"; then return 0; fi
    sleep 0.1
  done
  echo "--- $1 session:" >&2
  pane "$1" >&2
  fail "$1: never showed '$2'"
}

complete_in() {
  local shell=$1
  shift
  tmux -S "$tmux_socket" new-session -d -s "$shell" -x 160 -y 50 -- \
    env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME="$home" TERM=screen \
    XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" ZDOTDIR="$home/zsh" LANG=C.UTF-8 "$@"
  wait_for "$shell" 'READY>'
  # The completed word must be a real "sync": the help it prints proves what ran, so a
  # suggestion merely drawn on the screen cannot pass.
  tmux -S "$tmux_socket" send-keys -t "$shell" "$pkg sy" Tab
  tmux -S "$tmux_socket" send-keys -t "$shell" ' --help' Enter
  wait_for "$shell" "$pkg sync <directory> [flags]"
  echo "$shell: '$pkg sy<TAB>' completed to sync"
}
complete_in bash bash --rcfile "$home/bashrc" -i
complete_in zsh zsh -i
complete_in fish fish -i
tmux -S "$tmux_socket" kill-server 2>/dev/null || true

echo "removing the package"
dpkg -r "$pkg" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -r"; }
installed=0
state=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
[[ -z $state || $state == *not-installed ]] || fail "after dpkg -r the package is still '$state'"
[ ${#files[@]} -ge 7 ] || fail "the package listed only ${#files[@]} files: ${files[*]}"
for f in "${files[@]}" /usr/share/doc/$pkg; do
  [ ! -e "$f" ] || fail "$f is still there after dpkg -r"
done
echo "installed, checked and removed"
