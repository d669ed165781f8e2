#!/usr/bin/env bash
# Runs scripts/test as root would, with stand-ins for the builds, ctest, setpriv, chown and
# id, and checks that a failure in either pass (or in building the copy the unprivileged
# pass may need) fails the script, and that the copy and the temporary home are removed
# however it ends. Nothing is built, and it runs as any user.
#   test_script_test.sh REPO
set -euo pipefail
repo=$1

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-testscript-XXXXXX")
trap 'rm -rf "$work"' EXIT
stubs=$work/stubs
fake=$work/repo
mkdir -p "$stubs" "$fake/scripts" "$fake/src" "$work/tmp"
cp "$repo/scripts/test" "$fake/scripts/test"
: >"$fake/CMakeLists.txt"
printf '#!/bin/sh\nexit 0\n' >"$fake/scripts/setup"
# scripts/build DIR ...: makes the folder; fails for the folder named in $work/build-fails.
cat >"$fake/scripts/build" <<STUB
#!/bin/sh
if [ "\$1" = "\$(cat "$work/build-fails" 2>/dev/null)" ]; then echo "build of \$1 failed" >&2; exit 1; fi
mkdir -p "\$1"
STUB
# ctest: records where it ran; ends with the status in $work/ctest-<folder name>, else 0.
cat >"$stubs/ctest" <<STUB
#!/bin/sh
echo "ctest in \$PWD" >>"$work/calls"
d=\$(basename "\$PWD")
[ -f "$work/ctest-\$d" ] && exit "\$(cat "$work/ctest-\$d")"
exit 0
STUB
# setpriv: the unprivileged user cannot read the clone when $work/unreadable exists.
cat >"$stubs/setpriv" <<STUB
#!/bin/sh
while [ "\$1" != -- ]; do shift; done
shift
if [ "\$1" = test ] && [ -e "$work/unreadable" ]; then exit 1; fi
exec "\$@"
STUB
cat >"$stubs/chown" <<STUB
#!/bin/sh
echo "chown \$*" >>"$work/calls"
STUB
cat >"$stubs/id" <<STUB
#!/bin/sh
[ "\$1" = -u ] && { echo 0; exit 0; }
exec /usr/bin/id "\$@"
STUB
chmod +x "$stubs"/* "$fake/scripts"/*

# Sets $rc and $out (standard output and error together) for one run of scripts/test.
run() {
  rm -f "$work/calls"
  rm -rf "$fake/build" "$fake/build-asan"
  rc=0
  out=$(env PATH="$stubs:/usr/bin:/bin" TMPDIR="$work/tmp" "$fake/scripts/test" </dev/null 2>&1) || rc=$?
}
# Nothing of the run is left in the temporary folder.
nothing_left() {
  local left
  left=$(ls -A "$work/tmp")
  [ -z "$left" ] || fail "$case: left behind in the temporary folder: $left"
}

# Each case: whether the clone is unreadable, which build fails, which ctest run fails
# (folder:status), the status wanted (0 or "nonzero"), and whether the sanitized pass ran.
cases=(
  "readable||build:|0|yes"
  "readable||build-asan:8|nonzero|yes"
  "readable||build:8|nonzero|no"
  "unreadable||build:|0|yes"
  "unreadable||build-asan:8|nonzero|yes"
  "unreadable|build-asan||nonzero|no"
)
for c in "${cases[@]}"; do
  IFS='|' read -r clone buildfails ctestfails want asanran <<<"$c"
  case="$c"
  rm -f "$work/unreadable" "$work/build-fails" "$work"/ctest-*
  [ "$clone" = unreadable ] && : >"$work/unreadable"
  [ -n "$buildfails" ] && echo "$buildfails" >"$work/build-fails"
  if [ -n "${ctestfails#*:}" ]; then echo "${ctestfails#*:}" >"$work/ctest-${ctestfails%%:*}"; fi
  run
  if [ "$want" = 0 ]; then
    [ "$rc" = 0 ] || fail "$case: exit status $rc, not 0; it said: $out"
  else
    [ "$rc" != 0 ] || fail "$case: exit status 0 after a failure; it said: $out"
  fi
  if [ "$asanran" = yes ]; then
    grep -q "ctest in .*/build-asan" "$work/calls" || fail "$case: the sanitized pass did not run: $out"
  else
    ! grep -q "ctest in .*/build-asan" "$work/calls" 2>/dev/null || fail "$case: the sanitized pass ran"
  fi
  if [ "$clone" = unreadable ] && [ "$ctestfails" != "build:8" ]; then
    [[ $out == *"builds a copy in $work/tmp/"* ]] || fail "$case: no copy made: $out"
  fi
  nothing_left
done
echo "scripts/test: all cases passed"
