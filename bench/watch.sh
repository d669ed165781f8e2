#!/usr/bin/env bash
# Benchmarks of `sync --watch`, run by hand on an otherwise idle machine (not part of the
# test suite).
#
#   bench/watch.sh latency [FILES]    FILES (1000) files written one by one at random moments
#                                     (a pause of 0 to GAP_MS, 400, ms before each) into a
#                                     watched tree with --settle SETTLE (1s): the time from
#                                     each file's last write to the start of its upload, median,
#                                     99th percentile and worst
#   bench/watch.sh idle [FILES]       CPU (user + system, from /proc/PID/stat) and wake-ups
#                                     (context switches of all its threads) of the watching
#                                     process over IDLE_SECONDS (300) with nothing changing,
#                                     on a tree of FILES (100000) files already uploaded
#   bench/watch.sh setup [FOLDERS...] RSS and set-up time (from the start of the process until
#                                     "Watching N folders") on trees of empty folders
#                                     (10000 100000)
#   bench/watch.sh burst [FILES]      FILES (10000) files written at once into the watched
#                                     tree (by bench_make_tree, into a new folder): files per
#                                     second from the first write to the last upload's end
#   bench/watch.sh all                the four, in this order
#   bench/watch.sh check              the script's own parts without a watch: the server, the
#                                     trees, and the parsing of a made-up log
#
# Builds a RelWithDebInfo tree in $BUILD (default build-bench); NO_BUILD=1 uses the binaries
# already there, BIN=PATH another kelvane-cli. Everything runs on loopback against
# kelvane-devserver (127.0.0.1, a port the system picks), with a private HOME, in a folder
# removed at the end (KEEP=DIR keeps the logs).
#
# Where the times come from: the start of an upload is the moment this script reads the log
# line "Uploading PATH (N bytes)..." from the watch's standard error (each line stamped with
# bash's $EPOCHREALTIME as it is read, through a pipe); the last write of a file is the
# moment the script's own write of it returned (the file closed). So a latency includes the
# settle time, the watch's own delay and the pipe's (microseconds). The end of the burst is
# when the log shows the last file's outcome, polled every 50 ms.
#
# inotify's limits are per user: the setup run with 100,000 folders needs that many watches
# from fs.inotify.max_user_watches, shared with every other process of the same user (other
# builds' tests running as the same user too). The script says when the limit is lower.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build-bench}
mode=${1:-all}
shift || true
settle=${SETTLE:-1s}

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy || true
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost

if [ -z "${NO_BUILD:-}" ]; then
  scripts/build "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DKELVANE_BENCHMARKS=ON >/dev/null
fi
cli=${BIN:-$PWD/$build/kelvane-cli}
devserver=$PWD/$build/kelvane-devserver
make_tree=$PWD/$build/bench/bench_make_tree
[ -x "$make_tree" ] || make_tree=$PWD/$build/bench_make_tree
for b in "$cli" "$devserver" "$make_tree"; do
  [ -x "$b" ] || { echo "missing $b: build $build with -DKELVANE_BENCHMARKS=ON" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-bench-watch-XXXXXX")
pids=()
cleanup() {
  local p
  for p in "${pids[@]+"${pids[@]}"}"; do
    if kill -0 "$p" 2>/dev/null; then
      kill "$p" 2>/dev/null || true
      wait "$p" 2>/dev/null || true
    fi
  done
  if [ -n "${KEEP:-}" ]; then
    mkdir -p "$KEEP"
    cp "$work"/*.log "$work"/*.txt "$KEEP"/ 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

die() {
  echo "bench/watch.sh: $*" >&2
  exit 1
}

domain=bench
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config
mkdir -m 0700 "$HOME" "$XDG_CONFIG_HOME" "$XDG_CONFIG_HOME/kelvane-cli"
(umask 077 && printf '{"tokens":{"%s":"%s"}}' "$domain" "$token" >"$XDG_CONFIG_HOME/kelvane-cli/config.json")
(umask 077 && printf '%s=%s\n' "$domain" "$token" >"$work/tokens")  # kept off command lines

# start_server NAME [--discard]: a devserver storing under $work/NAME-storage; sets upload_url.
start_server() {
  local name=$1
  shift
  mkdir -p "$work/$name-storage"
  "$devserver" --listen 127.0.0.1:0 --root "$work/$name-storage" --token-file "$work/tokens" "$@" \
    >"$work/$name-server.out" 2>"$work/$name-server.log" &
  pids+=($!)
  local url="" _
  for _ in $(seq 100); do
    if [ -s "$work/$name-server.out" ]; then
      url=$(head -n1 "$work/$name-server.out")
      break
    fi
    sleep 0.1
  done
  [ -n "$url" ] || die "the devserver did not start: $(cat "$work/$name-server.log")"
  upload_url=$url/v1/upload
}

# stored NAME: how many files the server stored for the domain.
stored() { find "$work/$1-storage/$domain" -type f 2>/dev/null | wc -l; }

# stamp: copies its input to its output, each line after the moment it was read.
stamp() {
  local line
  while IFS= read -r line; do
    printf '%s %s\n' "$EPOCHREALTIME" "$line"
  done
}

# start_watch NAME DIR [options]: `sync DIR --watch` in the background, its log stamped in
# $work/NAME.log, its JSON lines (when asked for) in $work/NAME.json; sets watch_pid and
# watch_t0 (the moment before it started).
start_watch() {
  local name=$1 dir=$2
  shift 2
  watch_t0=$EPOCHREALTIME
  "$cli" sync "$dir" --watch -d "$domain" --upload-url "$upload_url" --cache "$work/$name.cache" \
    --no-progress --settle "$settle" "$@" >"$work/$name.json" 2> >(stamp >"$work/$name.log") &
  watch_pid=$!
  pids+=("$watch_pid")
}

# wait_for FILE PATTERN SECONDS: until a line of FILE matches PATTERN (grep -E); 1 if the
# time runs out or the watch ended first.
wait_for() {
  local file=$1 pattern=$2 i
  for ((i = 0; i < $3 * 20; i++)); do
    grep -qE -- "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$watch_pid" 2>/dev/null || { grep -qE -- "$pattern" "$file" 2>/dev/null; return; }
    sleep 0.05
  done
  return 1
}

# stop_watch NAME: SIGTERM, then the exit status (143 is the orderly end) and the last line.
stop_watch() {
  local rc=0
  kill -TERM "$watch_pid" 2>/dev/null || true
  wait "$watch_pid" 2>/dev/null || rc=$?
  sleep 0.2  # the stamper drains the pipe
  echo "  ended with exit status $rc: $(grep -o 'Watch ended:.*' "$work/$1.log" | tail -n1)"
}

require_watch() {
  "$cli" sync --help 2>/dev/null | grep -q -- '--watch' || die "$cli has no sync --watch yet"
}

# The folder count of "Watching N folders under DIR" in a log.
watched_folders() { sed -n 's/.* Watching \([0-9]*\) folders under .*/\1/p' "$1" | head -n1; }

# Seconds between two $EPOCHREALTIME values.
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# latency_report WRITES LOG: WRITES holds "time path" per file written, LOG the stamped log;
# prints the count, median, 99th percentile (nearest rank) and worst of the delays from the
# last write of each file to its "Uploading PATH (N bytes)..." line, in milliseconds, and
# how many files never started. A file uploaded twice counts from its first start after its
# last write.
latency_report() {
  awk '
    FNR == NR { last[$2] = $1; next }
    $4 == "Uploading" && $NF ~ /^bytes\)\.\.\.$/ {
      path = $5
      if ((path in last) && !(path in start) && $1 >= last[path]) start[path] = $1
    }
    END {
      n = 0; missing = 0
      for (p in last) {
        if (p in start) d[++n] = (start[p] - last[p]) * 1000
        else missing++
      }
      if (n == 0) { printf "no upload started (%d files written)\n", missing; exit }
      # insertion sort is enough for a few thousand values
      for (i = 2; i <= n; i++) { v = d[i]; for (j = i - 1; j >= 1 && d[j] > v; j--) d[j + 1] = d[j]; d[j + 1] = v }
      med = (n % 2) ? d[(n + 1) / 2] : (d[n / 2] + d[n / 2 + 1]) / 2
      r = int(0.99 * n); if (r < 0.99 * n) r++; if (r < 1) r = 1
      printf "%d files: median %.0f ms, p99 %.0f ms, worst %.0f ms, best %.0f ms; %d never started\n", n, med, d[r], d[n], d[1], missing
    }' "$1" "$2"
}

# rss NAME PID: "VmRSS VmHWM" in KiB.
rss() { awk '/^VmRSS:/ { r = $2 } /^VmHWM:/ { h = $2 } END { print r, h }' "/proc/$2/status"; }

# CPU ticks (user + system) of a process and its threads, and its context switches.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches:/ { s += $2 } END { print s + 0 }'; }

bench_latency() {
  require_watch
  local n=${1:-1000} gap=${GAP_MS:-400} dir=$work/lat i
  mkdir -p "$dir"
  for i in 0 1 2 3 4 5 6 7 8 9; do mkdir -p "$dir/d$i"; done
  start_server lat --discard
  start_watch lat "$dir"
  wait_for "$work/lat.log" ' Watching [0-9]+ folders under ' 60 || die "the watch did not start: $(tail -n5 "$work/lat.log")"
  echo "== latency: $n files written at random moments (pauses 0-$gap ms), --settle $settle"
  : >"$work/lat-writes.txt"
  for ((i = 1; i <= n; i++)); do
    sleep "$(awk -v r="$RANDOM" -v g="$gap" 'BEGIN { printf "%.3f", r / 32767 * g / 1000 }')"
    local rel
    rel=$(printf 'd%d/f%05d.bin' $((i % 10)) "$i")
    head -c $((1024 + RANDOM % 15360)) /dev/urandom >"$dir/$rel"
    printf '%s %s\n' "$EPOCHREALTIME" "$rel" >>"$work/lat-writes.txt"
  done
  # Every file started, or a generous bound.
  local _
  for _ in $(seq 1200); do
    [ "$(grep -c ' Uploading d[0-9]/f' "$work/lat.log" || true)" -ge "$n" ] && break
    kill -0 "$watch_pid" 2>/dev/null || break
    sleep 0.05
  done
  sleep 1
  stop_watch lat
  latency_report "$work/lat-writes.txt" "$work/lat.log"
}

bench_idle() {
  require_watch
  local n=${1:-100000} period=${IDLE_SECONDS:-300} dir=$work/idle
  echo "== idle: a tree of $n files, nothing changing for $period s"
  "$make_tree" "$dir" "$n" --min 0 --max 64 >/dev/null
  start_server idle --discard
  # -q: the first run's per-file lines would only fill the log.
  start_watch idle "$dir" -q
  wait_for "$work/idle.log" ' Watching [0-9]+ folders under ' 3600 || die "the watch did not start: $(tail -n5 "$work/idle.log")"
  echo "  set up after $(secs "$watch_t0" "$(awk '/ Watching [0-9]+ folders under / { print $1; exit }' "$work/idle.log")") s (the first run uploaded the tree): $(grep -o 'Watching.*' "$work/idle.log")"
  sleep 5  # the first run's last writes of the cache settle
  local c0 c1 s0 s1 t0 t1
  c0=$(cpu_ticks "$watch_pid")
  s0=$(switches "$watch_pid")
  t0=$EPOCHREALTIME
  sleep "$period"
  c1=$(cpu_ticks "$watch_pid")
  s1=$(switches "$watch_pid")
  t1=$EPOCHREALTIME
  local tck
  tck=$(getconf CLK_TCK)
  awk -v c=$((c1 - c0)) -v t="$tck" -v w="$(secs "$t0" "$t1")" -v s=$((s1 - s0)) 'BEGIN {
    printf "  over %.0f s: CPU %.2f s (%.4f%% of one core), %d context switches (%.2f per second)\n", w, c / t, c / t / w * 100, s, s / w }'
  echo "  RSS (VmRSS VmHWM, KiB): $(rss idle "$watch_pid")"
  stop_watch idle
}

# make_folders DIR N: N empty folders, 100 to a parent folder.
make_folders() {
  local dir=$1 n=$2
  mkdir -p "$dir"
  (cd "$dir" && awk -v n="$n" 'BEGIN { for (i = 0; i < n; i++) printf "p%04d/f%04d\n", int(i / 100), i % 100 }' |
    xargs -d '\n' mkdir -p)
}

bench_setup() {
  require_watch
  local sizes=("$@")
  [ ${#sizes[@]} -gt 0 ] || sizes=(10000 100000)
  local limit
  limit=$(cat /proc/sys/fs/inotify/max_user_watches)
  echo "== set-up of the watch on trees of empty folders (fs.inotify.max_user_watches = $limit)"
  start_server setup --discard
  printf '%10s %10s %10s %12s %12s\n' folders watched setup_s rss_KiB peak_rss_KiB
  local n
  for n in "${sizes[@]}"; do
    local dir=$work/setup-$n
    make_folders "$dir" "$n"
    local total
    total=$(find "$dir" -type d | wc -l)
    ((total <= limit)) || echo "  note: $total folders, more than the $limit watches a user may have: the rest falls back to rescans"
    start_watch "setup-$n" "$dir"
    wait_for "$work/setup-$n.log" ' Watching [0-9]+ folders under ' 600 || die "the watch did not start: $(tail -n5 "$work/setup-$n.log")"
    local t1 mem
    t1=$(awk '/ Watching [0-9]+ folders under / { print $1; exit }' "$work/setup-$n.log")
    sleep 1
    mem=$(rss "setup-$n" "$watch_pid")
    printf '%10d %10s %10s %12s %12s\n' "$total" "$(watched_folders "$work/setup-$n.log")" \
      "$(secs "$watch_t0" "$t1")" "${mem% *}" "${mem#* }"
    stop_watch "setup-$n"
    rm -rf "$dir"
  done
}

bench_burst() {
  require_watch
  local n=${1:-10000} dir=$work/burst
  mkdir -p "$dir"
  start_server burst
  start_watch burst "$dir" -q --json
  wait_for "$work/burst.log" ' Watching [0-9]+ folders under ' 60 || die "the watch did not start: $(tail -n5 "$work/burst.log")"
  echo "== burst: $n files of 1-16 KiB written at once into a new folder of the watched tree, --settle $settle"
  local t0 tw t1 done_n=0 _
  t0=$EPOCHREALTIME
  "$make_tree" "$dir/new" "$n" >/dev/null
  tw=$EPOCHREALTIME
  for _ in $(seq 12000); do  # at most 10 minutes
    done_n=$(grep -cE '"event":"(uploaded|failed)"' "$work/burst.json" || true)
    ((done_n >= n)) && break
    kill -0 "$watch_pid" 2>/dev/null || break
    sleep 0.05
  done
  t1=$EPOCHREALTIME
  local failed
  failed=$(grep -c '"event":"failed"' "$work/burst.json" || true)
  echo "  written in $(secs "$t0" "$tw") s; $done_n files ended ($failed failed) $(secs "$t0" "$t1") s after the first write"
  awk -v n="$done_n" -v a="$t0" -v b="$t1" -v c="$tw" 'BEGIN {
    printf "  %.0f files/s from the first write, %.0f files/s from the last write (which includes the settle time)\n", n / (b - a), n / (b - c) }'
  stop_watch burst
  echo "  the server stored $(stored burst) files"
}

# The parts that need no watch: the server, the trees, the parsing of a made-up log.
bench_check() {
  start_server check
  printf 'check\n' >"$work/a.txt"
  curl -s -o /dev/null -w '%{http_code}' -X POST -H "Authorization: Token $token" \
    "$upload_url?alias=a.txt&domain_name=$domain" -F "file=@$work/a.txt;filename=a.txt" | grep -q "^2" ||
    die "the devserver did not take an upload"
  [ "$(stored check)" = 1 ] || die "the devserver stored $(stored check) files, not 1"
  make_folders "$work/folders" 250
  [ "$(find "$work/folders" -type d | wc -l)" = 254 ] || die "make_folders made $(find "$work/folders" -type d | wc -l) folders"
  "$make_tree" "$work/tree" 1000 --min 0 --max 64 >/dev/null
  [ "$(find "$work/tree" -type f | wc -l)" = 1000 ] || die "bench_make_tree made the wrong tree"
  # 101 files whose uploads start 1000 + i ms after their last write; one never starts; one
  # was uploaded before its last write, and counts from that write.
  local i
  : >"$work/w.txt"
  : >"$work/l.log"
  for ((i = 1; i <= 101; i++)); do
    printf '%d.000000 d0/f%05d.bin\n' $((1000 + i)) "$i" >>"$work/w.txt"
    printf '%d.%03d000 2026/05/01 10:00:00 Uploading d0/f%05d.bin (%d bytes)...\n' $((1001 + i)) "$i" "$i" 100 >>"$work/l.log"
  done
  printf '5000.000000 never.bin\n' >>"$work/w.txt"
  printf '900.000000 2026/05/01 10:00:00 Uploading d0/f00001.bin (100 bytes)...\n' >>"$work/l.log"
  printf '1000.000000 2026/05/01 10:00:00 Watching 11 folders under /x\n' >>"$work/l.log"
  local got want="101 files: median 1051 ms, p99 1100 ms, worst 1101 ms, best 1001 ms; 1 never started"
  got=$(latency_report "$work/w.txt" "$work/l.log")
  [ "$got" = "$want" ] || die "latency_report printed '$got', not '$want'"
  [ "$(watched_folders "$work/l.log")" = 11 ] || die "watched_folders read '$(watched_folders "$work/l.log")'"
  echo "check: the server, the trees and the parsing work"
}

case $mode in
  latency) bench_latency "$@" ;;
  idle) bench_idle "$@" ;;
  setup) bench_setup "$@" ;;
  burst) bench_burst "$@" ;;
  check) bench_check ;;
  all)
    bench_latency
    bench_idle
    bench_setup
    bench_burst
    ;;
  *)
    echo "usage: bench/watch.sh [latency [FILES] | idle [FILES] | setup [FOLDERS...] | burst [FILES] | all | check]" >&2
    exit 2
    ;;
esac
