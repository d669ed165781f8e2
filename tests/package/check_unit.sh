#!/usr/bin/env bash
# The ${VAR} and $VAR in quotes below are systemd's, compared as written.
# shellcheck disable=SC2016
# Checks an installed kelvane-cli-watch@.service: it runs PROGRAM itself (no shell) as
# `sync --watch` with the settings of the instance's environment file, stops with 143 as a
# success, restarts on failure, and systemd accepts it. Used by the package and the
# source install tests.
#   check_unit.sh UNIT_FILE PROGRAM
set -euo pipefail
unit=$1
program=$2

fail() {
  echo "FAILED: $unit: $*" >&2
  exit 1
}

[ -f "$unit" ] || fail "not installed"
[ "$(stat -c %a "$unit")" = 644 ] || fail "mode $(stat -c %a "$unit"), not 644"

# The value of KEY= in SECTION; fails unless there is exactly one.
value() {
  local section=$1 key=$2 found
  found=$(awk -v s="[$section]" -v k="$key" '
    /^\[/ { in_s = ($0 == s); next }
    in_s && index($0, k "=") == 1 { print substr($0, length(k) + 2) }' "$unit")
  [ -n "$found" ] || fail "[$section] has no $key="
  [ "$(wc -l <<<"$found")" = 1 ] || fail "[$section] has several $key= lines"
  printf '%s\n' "$found"
}

# ExecStart as systemd splits it: the first word may be quoted (a prefix with blanks), and
# %% stands for %. The rest of our line is plain words.
exec_start=$(value Service ExecStart)
if [[ $exec_start == '"'* ]]; then
  rest=${exec_start#\"}
  exe=${rest%%\"*}
  args=${rest#*\"}
  exe=${exe//\\\\/\\}
else
  exe=${exec_start%% *}
  args=${exec_start#* }
fi
# Any other % would be a specifier, replaced by systemd.
stripped=${exe//%%/}
[[ $stripped != *%* ]] || fail "ExecStart's program path holds a % that systemd would replace: $exe"
exe=${exe//%%/%}
read -r -a words <<<"$args"

[ "$exe" = "$program" ] || fail "ExecStart runs '$exe', not $program"
[ "${words[0]} ${words[1]}" = "sync --watch" ] || fail "ExecStart does not run 'kelvane-cli sync --watch': $exec_start"
for w in "${words[@]}"; do
  case $w in
    sh | bash | dash | */sh | */bash | -c | *';'* | *'|'* | *'&'* | *'`'*)
      fail "ExecStart goes through a shell: $exec_start" ;;
  esac
done
for opt in --non-interactive --no-progress; do
  [[ " ${words[*]} " == *" $opt "* ]] || fail "ExecStart lacks $opt: $exec_start"
done
# The folder is one argument after "--", never split and never taken for an option; the
# extra options are split on blanks.
[ "${words[-2]} ${words[-1]}" = '-- ${KELVANE_WATCH_DIR}' ] || fail "ExecStart does not end with -- \${KELVANE_WATCH_DIR}: $exec_start"
[[ " ${words[*]} " == *' --domain ${KELVANE_WATCH_DOMAIN} '* ]] || fail "ExecStart does not pass --domain \${KELVANE_WATCH_DOMAIN}"
[[ " ${words[*]} " == *' $KELVANE_WATCH_OPTIONS '* ]] || fail "ExecStart does not split \$KELVANE_WATCH_OPTIONS as words"

[ "$(value Service EnvironmentFile)" = '%E/kelvane-cli/watch/%i.env' ] || fail "EnvironmentFile is not %E/kelvane-cli/watch/%i.env"
[[ " $(value Service SuccessExitStatus) " == *" 143 "* ]] || fail "SIGTERM's exit status 143 is not a success"
[ "$(value Service Restart)" = on-failure ] || fail "Restart is not on-failure"
value Service RestartSec >/dev/null
value Unit StartLimitBurst >/dev/null
value Unit StartLimitIntervalSec >/dev/null
[ "$(value Install WantedBy)" = default.target ] || fail "not wanted by default.target"

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-unit-XXXXXX")
trap 'rm -rf "$work"' EXIT

if command -v systemd-analyze >/dev/null; then
  # An instance of the template, as `systemctl --user enable --now kelvane-cli-watch@photos`
  # starts it; the user manager's verifier needs a runtime folder of its own.
  cp "$unit" "$work/"
  ln -s "$(basename "$unit")" "$work/kelvane-cli-watch@photos.service"
  mkdir -m 0700 "$work/run"
  out=$(cd "$work" && XDG_RUNTIME_DIR=$work/run systemd-analyze verify --user --man=no \
    "$work/kelvane-cli-watch@photos.service" 2>&1) || fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify warns: $out"
else
  echo "systemd-analyze is not installed: the unit's syntax is not verified"
fi

# The command line systemd builds from an environment file, given to the program with
# --help added: every option the unit passes must be one the program knows. Only once the
# program has the watch mode.
if "$program" sync --help 2>/dev/null | grep -q -- '--watch'; then
  dir="$work/My Photos"
  domain=example.org
  options="--settle 1s  -c 4"
  argv=("$exe")
  for w in "${words[@]}"; do
    case $w in
      '$KELVANE_WATCH_OPTIONS') read -r -a split <<<"$options"; argv+=("${split[@]}") ;;
      '${KELVANE_WATCH_DIR}') argv+=("$dir") ;;
      '${KELVANE_WATCH_DOMAIN}') argv+=("$domain") ;;
      --) argv+=(--help --) ;;
      *) argv+=("$w") ;;
    esac
  done
  out=$(HOME=$work "${argv[@]}" 2>&1) || fail "the program refuses the unit's command line ${argv[*]}: $out"
fi
echo "$unit: checked"
