#!/usr/bin/env bash
# Installs a build tree from source into temporary prefixes, as the README says
# (`cmake --install BUILD --prefix DIR`), checks that the program, its manual page, the
# three completion scripts and the systemd user unit land where each shell (and the user's
# service manager) looks under that prefix, and that the
# README's uninstall line removes every file again.
#   source_install_test.sh BUILD_DIR CMAKE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
cmake=$2
pkg=kelvane-cli

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-source-install-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The zsh folder depends on the prefix: packages' under /usr, the local admin's elsewhere.
# The third prefix holds blanks and a "%", which systemd would read as a specifier: the
# unit must still name the program there.
for case in "local:site-functions" "usr:vendor-completions" "odd:site-functions"; do
  name=${case%%:*}
  zsh_dir=${case#*:}
  prefix=$work/$name
  [ "$name" = usr ] && prefix=$work/root/usr
  [ "$name" = odd ] && prefix="$work/a prefix with %i in it"
  echo "installing into $prefix"
  "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "cmake --install"; }
  for f in bin/$pkg share/man/man1/$pkg.1.gz share/bash-completion/completions/$pkg \
    share/zsh/$zsh_dir/_$pkg share/fish/vendor_completions.d/$pkg.fish share/doc/$pkg/copyright \
    "lib/systemd/user/$pkg-watch@.service"; do
    [ -f "$prefix/$f" ] || fail "$prefix/$f was not installed; installed: $(cd "$prefix" && find . -type f)"
  done
  [ -x "$prefix/bin/$pkg" ] || fail "$prefix/bin/$pkg is not executable"
  got=$("$prefix/bin/$pkg" --version)
  [[ $got == "$pkg version "* ]] || fail "the installed program says: $got"
  zcat "$prefix/share/man/man1/$pkg.1.gz" | grep -q '^\.SH EXIT STATUS' || fail "the manual page has no EXIT STATUS"
  # The user unit names the program under this prefix.
  bash "$here/check_unit.sh" "$prefix/lib/systemd/user/$pkg-watch@.service" "$prefix/bin/$pkg" ||
    fail "the systemd user unit"

  if [ "$name" = local ]; then
    # The shells find the scripts by their own rules, given the prefix's share folder in
    # XDG_DATA_DIRS, as /usr/local/share is by default.
    if [ -f /usr/share/bash-completion/bash_completion ]; then
      out=$(env -i PATH="$prefix/bin:/usr/bin:/bin" HOME="$work" XDG_DATA_DIRS="$prefix/share:/usr/share" bash -c \
        ". /usr/share/bash-completion/bash_completion; __load_completion $pkg && complete -p $pkg" 2>&1) ||
        fail "bash-completion did not load the installed script: $out"
      [[ $out == *"$pkg"* ]] || fail "bash: $out"
    fi
    if command -v fish >/dev/null; then
      out=$(env -i PATH="$prefix/bin:/usr/bin:/bin" HOME="$work" XDG_CONFIG_HOME="$work/config" \
        XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work" XDG_DATA_DIRS="$prefix/share:/usr/share" \
        fish -c "complete -C '$pkg sy'" 2>&1) || fail "fish: $out"
      [[ $out == sync* ]] || fail "fish did not complete '$pkg sy' from the installed script: $out"
    fi
  fi

  # The README's uninstall line.
  xargs -d '\n' rm -f -- <"$build/install_manifest.txt"
  left=$(find "$prefix" -type f)
  [ -z "$left" ] || fail "left after uninstalling: $left"
done

# Debian's zsh searches the folder the default prefix (/usr/local) uses.
if command -v zsh >/dev/null; then
  zsh -fc 'print -l $fpath' | grep -qx /usr/local/share/zsh/site-functions ||
    fail "zsh does not search /usr/local/share/zsh/site-functions"
fi
echo "installed, checked and uninstalled"
