#!/usr/bin/env bash
# Peak memory and time of `status` over a cache of many uploaded files: the summary alone,
# then the whole listing (--limit 0), plain and --json.
#   bench/status_rss.sh [ROWS]        (default 1000000; BIN=path to use another binary)
set -euo pipefail
cd "$(dirname "$0")/.."
rows=${1:-1000000}
BUILD=${BUILD:-build-bench}
if [[ -z "${BIN:-}" ]]; then
  if [[ -z "${NO_BUILD:-}" ]]; then
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$BUILD" --target kelvane-cli >/dev/null
  fi
  BIN=$BUILD/kelvane-cli
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cache=$work/status.cache
export HOME=$work XDG_CONFIG_HOME=$work/config
"$BIN" status --cache "$cache" >/dev/null  # creates the cache in the current layout
sqlite3 "$cache" "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
  INSERT INTO files_v2 (domain, absolute_path, relative_path, status, last_modified, size,
                        upload_attempt_count, last_attempt_time, uploaded_at)
  SELECT 'example.org', printf('/srv/archive/photos/%07d.jpg', i), printf('photos/%07d.jpg', i),
         'UPLOADED', 1700000000 + i, 1000 + i, 1, 1700000000 + i, 1700000000 + i FROM n;"
printf '%-44s %12s %8s\n' "status $rows rows" "peak RSS" "seconds"
for args in "" "--filter UPLOADED --limit 0" "--json --filter UPLOADED --limit 0"; do
  # shellcheck disable=SC2086
  /usr/bin/time -o "$work/time" -f '%M %e' "$BIN" status --cache "$cache" $args >/dev/null
  read -r kb secs <"$work/time"
  printf '%-44s %9d KiB %8s\n' "status ${args:-(summary)}" "$kb" "$secs"
done
