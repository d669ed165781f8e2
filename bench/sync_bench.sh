#!/usr/bin/env bash
# Sync benchmarks, run by hand on an otherwise idle machine (not part of the test suite).
#
#   bench/sync_bench.sh upload [FILES]      first upload of FILES (10000) small files at -c 10,
#                                           against curl --parallel sending the same files,
#                                           REPS (5) alternating rounds, medians and their ratio
#   bench/sync_bench.sh rerun [SIZES...]    first run and unchanged re-run at each size
#                                           (1000 10000 100000): time per file, the re-run
#                                           against find, peak RSS, and a perf profile of the
#                                           largest re-run
#   bench/sync_bench.sh all
#
# Builds a RelWithDebInfo tree in $BUILD (default build-bench). Everything runs on loopback
# against kelvane-devserver --discard (bodies are read in full, nothing is stored), with a
# private HOME, and is removed at the end. NO_BUILD=1 uses the binaries already in $BUILD. Results go to standard output; logs and the
# profile stay in $KEEP when it is set.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build-bench}
mode=${1:-all}
shift || true

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy || true
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost

if [ -z "${NO_BUILD:-}" ]; then
  scripts/build "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DKELVANE_BENCHMARKS=ON >/dev/null
fi
cli=$PWD/$build/kelvane-cli
devserver=$PWD/$build/kelvane-devserver
make_tree=$PWD/$build/bench/bench_make_tree
[ -x "$make_tree" ] || make_tree=$PWD/$build/bench_make_tree

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-bench-XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [ -n "${KEEP:-}" ]; then
    mkdir -p "$KEEP"
    cp "$work"/*.log "$work"/*.txt "$KEEP"/ 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

domain=bench
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
printf '%s\n' "$token" >"$work/token"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config
mkdir -p "$XDG_CONFIG_HOME/kelvane-cli"
(umask 077 && printf '{"tokens":{"%s":"%s"}}' "$domain" "$token" >"$XDG_CONFIG_HOME/kelvane-cli/config.json")

mkdir -p "$work/storage"
(umask 077 && printf '%s=%s\n' "$domain" "$token" >"$work/tokens")  # kept off command lines
"$devserver" --listen 127.0.0.1:0 --root "$work/storage" --token-file "$work/tokens" --discard \
  >"$work/server.out" 2>"$work/server.log" &
server_pid=$!
url=""
for _ in $(seq 100); do
  if [ -s "$work/server.out" ] && [ "$(wc -l <"$work/server.out")" -ge 1 ]; then
    url=$(head -n1 "$work/server.out")
    break
  fi
  sleep 0.1
done
[ -n "$url" ] || { echo "devserver did not start" >&2; exit 1; }
upload_url=$url/v1/upload

# timed LABEL CMD...: runs CMD, appends "LABEL seconds maxrss_kib" to $work/times.txt.
timed() {
  local label=$1
  shift
  /usr/bin/time -f "%e %M" -o "$work/time.out" "$@"
  printf '%s %s\n' "$label" "$(cat "$work/time.out")" >>"$work/times.txt"
  cat "$work/time.out"
}

# sync_run LABEL DIR CACHE LOG [extra args]: a timed sync run with its log in LOG.
sync_run() {
  local label=$1 dir=$2 cache=$3 log=$4
  shift 4
  timed "$label" "$cli" sync "$dir" -d "$domain" --upload-url "$upload_url" --cache "$cache" "$@" 2>"$log"
}

calc() { awk "BEGIN { printf \"%.2f\", $1 }"; }

bench_upload() {
  local n=${1:-10000}
  local tree=$work/up-tree
  "$make_tree" "$tree" "$n" --curl-config "$work/curl.cfg" --url "$upload_url" --domain "$domain" \
    --token-file "$work/token"
  find "$tree" -type f -exec cat {} + >/dev/null  # warm the page cache for both clients
  local reps=${REPS:-5} cs=() os=()
  echo "== first upload of $n files (1-16 KiB), 10 at a time, $reps rounds (who goes first alternates)"
  for ((rep = 1; rep <= reps; rep++)); do
    local c o
    if ((rep % 2)); then
      c=$(timed "curl-$rep" curl -s --no-progress-meter --fail-with-body --parallel --parallel-max 10 -K "$work/curl.cfg")
      o=$(sync_run "sync-$rep" "$tree" "$work/up-$rep.cache" "$work/upload-$rep.log" -c 10)
    else
      o=$(sync_run "sync-$rep" "$tree" "$work/up-$rep.cache" "$work/upload-$rep.log" -c 10)
      c=$(timed "curl-$rep" curl -s --no-progress-meter --fail-with-body --parallel --parallel-max 10 -K "$work/curl.cfg")
    fi
    grep -q "Successful: $n, Failed: 0" "$work/upload-$rep.log" || { echo "sync run $rep failed" >&2; exit 1; }
    rm -f "$work/up-$rep.cache"*
    cs+=("${c% *}")
    os+=("${o% *}")
    printf 'rep %d: curl %6.2f s   kelvane-cli %6.2f s (peak RSS %s KiB)   ratio %.2f\n' "$rep" \
      "${c% *}" "${o% *}" "${o#* }" "$(calc "${o% *} / ${c% *}")"
  done
  local mc mo
  mc=$(printf '%s\n' "${cs[@]}" | sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}')
  mo=$(printf '%s\n' "${os[@]}" | sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}')
  printf 'median: curl %.2f s   kelvane-cli %.2f s   ratio of medians %.2f\n' "$mc" "$mo" "$(calc "$mo / $mc")"
}

bench_rerun() {
  local sizes=("$@")
  [ ${#sizes[@]} -gt 0 ] || sizes=(1000 10000 100000)
  echo "== growth: first run and unchanged re-run (files of 0-64 bytes, -c 10)"
  printf '%8s %10s %12s %10s %12s %10s %12s\n' files first_s first_us/f rerun_s rerun_us/f find_s rss_KiB
  for n in "${sizes[@]}"; do
    local tree=$work/tree-$n cache=$work/rerun-$n.cache
    "$make_tree" "$tree" "$n" --min 0 --max 64
    local first rerun f
    first=$(sync_run "first-$n" "$tree" "$cache" "$work/first-$n.log" -c 10)
    grep -q "Successful: $n, Failed: 0" "$work/first-$n.log" || { echo "first run of $n failed" >&2; exit 1; }
    sync_run "warm-$n" "$tree" "$cache" /dev/null >/dev/null  # page cache and the cache file
    rerun=$(sync_run "rerun-$n" "$tree" "$cache" "$work/rerun-$n.log")
    grep -q "No new or modified files to upload." "$work/rerun-$n.log" || { echo "re-run of $n uploaded" >&2; exit 1; }
    find "$tree" -type f -printf '%s %T@\n' >/dev/null
    f=$(timed "find-$n" find "$tree" -type f -fprintf /dev/null '%s %T@\n')
    f=${f% *}
    printf '%8d %10.2f %12.1f %10.2f %12.1f %10.3f %12s\n' "$n" "${first% *}" \
      "$(calc "${first% *} * 1000000 / $n")" "${rerun% *}" "$(calc "${rerun% *} * 1000000 / $n")" \
      "$f" "${rerun#* }"
  done
  local big=${sizes[-1]}
  echo "== re-run of $big files: log to /dev/null, and with the tool's log going to a file"
  sync_run "rerun-devnull-$big" "$work/tree-$big" "$work/rerun-$big.cache" /dev/null >/dev/null
  echo "log to /dev/null: $(tail -n1 "$work/times.txt" | cut -d' ' -f2) s"
  if command -v perf >/dev/null; then
    perf record -q -g -o "$work/perf.data" -- "$cli" sync "$work/tree-$big" -d "$domain" \
      --upload-url "$upload_url" --cache "$work/rerun-$big.cache" 2>/dev/null >/dev/null || true
    perf report -i "$work/perf.data" --no-children --sort dso --stdio 2>/dev/null | grep -v '^#' | sed '/^$/d' \
      | head -15 >"$work/profile-dso.txt" || true
    perf report -i "$work/perf.data" --no-children --sort sym --stdio -g none 2>/dev/null | grep -v '^#' \
      | sed '/^$/d' | head -40 >"$work/profile-sym.txt" || true
    echo "-- perf, by library:"
    cat "$work/profile-dso.txt"
    echo "-- perf, top symbols:"
    head -25 "$work/profile-sym.txt"
  fi
}

case $mode in
  upload) bench_upload "$@" ;;
  rerun) bench_rerun "$@" ;;
  all)
    bench_upload
    bench_rerun
    ;;
  *)
    echo "usage: bench/sync_bench.sh [upload [FILES] | rerun [SIZES...] | all]" >&2
    exit 2
    ;;
esac
