#!/usr/bin/env bash
# One large file over loopback, run by hand on an otherwise idle machine (not a test):
#
#   bench/upload_big.sh [SIZE_MIB] [REPS]     (1024 MiB, 3 repetitions)
#
# Uploads the file with bench_upload_one (the real uploader: one chunked multipart POST
# streamed from the file) and with `curl -F file=@FILE` to the same kelvane-devserver --discard,
# alternating, and prints the throughput of each, their ratio and the uploader's peak RSS.
# Builds a RelWithDebInfo tree in $BUILD (default build-bench).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build-bench}
size_mib=${1:-1024}
reps=${2:-3}

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy || true
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DKELVANE_BENCHMARKS=ON >/dev/null
nice ninja -C "$build" -j2 bench_upload_one kelvane-devserver >/dev/null
one=$PWD/$build/bench/bench_upload_one
devserver=$PWD/$build/kelvane-devserver

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-bench-XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

big=$work/big.bin
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$big"
cat "$big" >/dev/null  # in the page cache for both clients

mkdir -p "$work/storage"
"$devserver" --listen 127.0.0.1:0 --root "$work/storage" --discard >"$work/server.out" 2>"$work/server.log" &
server_pid=$!
url=""
for _ in $(seq 100); do
  if [ -s "$work/server.out" ]; then
    url=$(head -n1 "$work/server.out")
    break
  fi
  sleep 0.1
done
[ -n "$url" ] || { echo "devserver did not start" >&2; exit 1; }
upload_url=$url/v1/upload

calc() { awk "BEGIN { printf \"%.2f\", $1 }"; }

echo "== one file of $size_mib MiB over loopback, $reps repetitions"
best_curl=0 best_one=0 peak_rss=0
for rep in $(seq "$reps"); do
  c=$(curl -s -o /dev/null --fail -w '%{time_total}' -F "file=@$big" "$upload_url?domain_name=bench&alias=big.bin")
  c_mibs=$(calc "$size_mib / $c")
  o=$(/usr/bin/time -f "%M" -o "$work/rss.out" "$one" "$upload_url" "$big" bench)
  rss=$(cat "$work/rss.out")
  o_secs=${o% *}
  o_mibs=${o#* }
  printf 'rep %d: curl %7.3f s %8.1f MiB/s   uploader %7.3f s %8.1f MiB/s (peak RSS %d KiB)   ratio %.2f\n' \
    "$rep" "$c" "$c_mibs" "$o_secs" "$o_mibs" "$rss" "$(calc "$o_mibs / $c_mibs")"
  best_curl=$(awk "BEGIN { print ($c_mibs > $best_curl) ? $c_mibs : $best_curl }")
  best_one=$(awk "BEGIN { print ($o_mibs > $best_one) ? $o_mibs : $best_one }")
  peak_rss=$(( rss > peak_rss ? rss : peak_rss ))
done
printf 'best: curl %.1f MiB/s, uploader %.1f MiB/s, ratio %.2f (target >= 0.90); peak RSS %d KiB (target < 32768)\n' \
  "$best_curl" "$best_one" "$(calc "$best_one / $best_curl")" "$peak_rss"
