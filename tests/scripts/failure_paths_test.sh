#!/usr/bin/env bash
# Runs scripts/setup and scripts/demo where they cannot do their job (no sudo, sudo that
# refuses, no writable temporary folder, an apt-get that installs nothing, a build folder
# that cannot be written) and checks that each stops with status 1, says what to do, and
# claims nothing it did not do. apt-get, dpkg-query, sudo and id are stand-ins on PATH, so
# nothing is installed and the tests run as any user.
#   failure_paths_test.sh REPO
set -euo pipefail
repo=$1

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-scripts-XXXXXX")
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
stubs=$work/stubs
mkdir -p "$stubs" "$work/tmp"

# dpkg-query: every package is missing unless listed in $work/installed.
cat >"$stubs/dpkg-query" <<STUB
#!/bin/sh
pkg=\$(eval echo \\\${\$#})
if grep -qx "\$pkg" "$work/installed" 2>/dev/null; then printf 'install ok installed'; exit 0; fi
exit 1
STUB
# apt-get: records its calls; installs nothing.
cat >"$stubs/apt-get" <<STUB
#!/bin/sh
echo "apt-get \$*" >>"$work/apt-calls"
echo "Setting up pretend-package"
exit 0
STUB
# id -u: the uid in $work/uid (a user who is not root).
cat >"$stubs/id" <<STUB
#!/bin/sh
[ "\$1" = -u ] && { cat "$work/uid"; exit 0; }
exec /usr/bin/id "\$@"
STUB
echo 1000 >"$work/uid"
chmod +x "$stubs"/*

# Runs a script with the stand-ins first on PATH, standard input not a terminal; sets $rc,
# $out (standard output and error together).
run() {
  rc=0
  out=$(cd "$repo" && env PATH="$stubs:/usr/bin:/bin" TMPDIR="${TMP_FOR_RUN:-$work/tmp}" "$@" </dev/null 2>&1) || rc=$?
}
expect() {  # expect STATUS TEXT...: the last run ended with STATUS and said each TEXT
  local want=$1
  shift
  [ "$rc" = "$want" ] || fail "$case: exit status $rc, not $want; it said: $out"
  for t in "$@"; do
    [[ $out == *"$t"* ]] || fail "$case: no '$t' in: $out"
  done
}
no_claim() {
  [[ $out != *"installed "* ]] || fail "$case: claims an install: $out"
}

case="nothing missing"
printf '%s\n' g++ cmake ninja-build pkg-config libcurl4-openssl-dev libssl-dev libsqlite3-dev nlohmann-json3-dev >"$work/installed"
run scripts/setup
expect 0
[ -z "$out" ] || fail "$case: said: $out"
[ ! -e "$work/apt-calls" ] || fail "$case: called apt-get"

case="the test packages only when asked"
run scripts/setup test
expect 1 "libgtest-dev" "run as root: apt-get install -y libcpp-httplib-dev"
[[ $out != *"g++"* ]] || fail "$case: asks again for what is installed: $out"

case="unknown use"
run scripts/setup tests
expect 2 "unknown use 'tests'"

: >"$work/installed"
case="not root, no sudo"
run scripts/setup
expect 1 "sudo is not installed" "run as root: apt-get install -y g++ cmake"
no_claim
[[ $out != *"libgtest-dev"* ]] || fail "$case: building alone does not need the test packages: $out"
[ ! -e "$work/apt-calls" ] || fail "$case: called apt-get"

case="not root, sudo wants a password, no terminal"
cat >"$stubs/sudo" <<STUB
#!/bin/sh
echo "sudo \$*" >>"$work/sudo-calls"
echo "sudo: a password is required" >&2
exit 1
STUB
chmod +x "$stubs/sudo"
run scripts/setup
expect 1 "no terminal to ask it at" "run as root: apt-get install -y g++"
no_claim
[ ! -e "$work/apt-calls" ] || fail "$case: called apt-get"

case="not root, sudo refuses at a terminal"
if command -v script >/dev/null; then
  rc=0
  out=$(cd "$repo" && env PATH="$stubs:/usr/bin:/bin" TMPDIR="$work/tmp" script -qec "scripts/setup" /dev/null </dev/null 2>&1) || rc=$?
  expect 1 "sudo refused" "run as root: apt-get install -y g++"
  no_claim
  [ "$(grep -c -- '-v' "$work/sudo-calls")" = 1 ] || fail "$case: sudo was asked more than once: $(cat "$work/sudo-calls")"
fi

echo 0 >"$work/uid"
case="root, temporary folder not writable"
TMP_FOR_RUN=$work/missing/tmp run scripts/setup
expect 1 "cannot create a log file in $work/missing/tmp"
no_claim
[ ! -e "$work/apt-calls" ] || fail "$case: called apt-get"

case="root, apt-get succeeds but installs nothing"
run scripts/setup
expect 1 "apt-get ended without installing g++"
no_claim
grep -q 'install -y -q g++' "$work/apt-calls" || fail "$case: apt-get was not asked: $(cat "$work/apt-calls")"

case="root, apt-get fails"
printf '#!/bin/sh\necho "E: Unable to locate package"\nexit 100\n' >"$stubs/apt-get"
run scripts/setup
expect 1 "E: Unable to locate package" "apt-get failed (status 100)"
no_claim

case="demo with a build folder it cannot write"
printf '%s\n' g++ cmake ninja-build pkg-config libcurl4-openssl-dev libssl-dev libsqlite3-dev nlohmann-json3-dev \
  libcpp-httplib-dev >"$work/installed"
: >"$work/file"
run env BUILD_DIR="$work/file/build" scripts/demo
expect 1 "cannot write in the build folder $work/file/build"
[[ $out != *"Starting the local storage server"* ]] || fail "$case: went on without a build: $out"

echo "all failure paths behaved"
