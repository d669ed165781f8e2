#!/usr/bin/env bash
# First upload to a far service, run by hand on an otherwise idle machine (not a test):
#
#   bench/far_service.sh [FILES]      (2000 small files, plus BIG=10 files of 2 MiB)
#
# The client reaches nginx (TLS, HTTP/1.1 and HTTP/2 offered by ALPN) through
# bench/delay_proxy.py, which delays every byte by DELAY_MS (20) each way, so a round trip
# costs about 40 ms for handshakes and data alike; nginx passes the uploads on, unbuffered,
# to bench_sink, which reads and checks each body and stores nothing. Small files make it a
# test of round trips per file, not of bandwidth. REPS (3) alternating rounds of
#   program   kelvane-cli sync TREE -c 10, fresh cache each round
#   curl-h1   curl --http1.1 --parallel --parallel-max 10 (ten kept-alive TLS connections)
#   curl-h2   curl --http2 --parallel --parallel-max 10 (streams on one connection)
# and a table of medians (wall, user and system seconds, peak RSS), the ratios of the
# medians and the limit: files / 10 slots round trips, one exchange per file per slot.
#
# Builds a RelWithDebInfo tree in $BUILD (default build-bench); NO_BUILD=1 reuses it.
# Needs nginx, openssl, python3, curl and GNU time (scripts/setup bench). Everything
# listens on 127.0.0.1 and lives in one temporary folder, removed at the end; PROG_ARGS adds
# arguments to the program's runs, LABELS picks the rows ("program curl-h2"), KEEP=DIR keeps
# the logs (NGINX_LOG_LEVEL=info makes nginx say why it refused a request), PROG_WRAP runs
# the program under a profiler ("perf record -g -o FILE --", "strace -c -f -o FILE").
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build-bench}
files=${1:-2000}
big=${BIG:-10}
delay_ms=${DELAY_MS:-20}
reps=${REPS:-3}
conc=${CONCURRENCY:-10}

for t in nginx openssl python3 curl /usr/bin/time; do
  command -v "$t" >/dev/null || { echo "far_service.sh: $t is missing (scripts/setup bench)" >&2; exit 1; }
done
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy || true
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost

if [ -z "${NO_BUILD:-}" ]; then
  scripts/build "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DKELVANE_BENCHMARKS=ON >/dev/null
fi
cli=$PWD/$build/kelvane-cli
sink=$PWD/$build/bench/bench_sink
make_tree=$PWD/$build/bench/bench_make_tree
proxy=$PWD/bench/delay_proxy.py

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-far-XXXXXX")
pids=()
cleanup() {
  local p
  for p in "${pids[@]+"${pids[@]}"}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  if [ -n "${KEEP:-}" ]; then
    mkdir -p "$KEEP"
    cp "$work"/*.log "$work"/results.tsv "$work"/nginx/logs/error.log "$KEEP"/ 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_for() {  # FILE: waits up to 10 s for FILE to hold something
  local i
  for ((i = 0; i < 200; i++)); do
    [ -s "$1" ] && return 0
    sleep 0.05
  done
  echo "far_service.sh: nothing in $1 after 10 s" >&2
  return 1
}

domain=bench
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
printf '%s\n' "$token" >"$work/token"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config
mkdir -p "$XDG_CONFIG_HOME/kelvane-cli"
(umask 077 && printf '{"tokens":{"%s":"%s"}}' "$domain" "$token" >"$XDG_CONFIG_HOME/kelvane-cli/config.json")

# The storage behind nginx: bench_sink reads every body, checks its multipart framing and
# counts what it saw, which is how each round is checked (the program's log is checked too).
"$sink" --port-file "$work/sink.port" >"$work/sink.out" 2>"$work/sink.log" &
pids+=($!)
wait_for "$work/sink.port"
backend=127.0.0.1:$(cat "$work/sink.port")
sink_reset() { curl -s -S --max-time 10 -X POST "http://$backend/reset"; }
counter() { sed -n "s/.*\"$1\":\([0-9]*\).*/\1/p" <<<"$2"; }

# A CA and a certificate for localhost and 127.0.0.1.
pki=$work/pki
mkdir -p "$pki"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench-ca -keyout "$pki/ca.key" \
  -out "$pki/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout "$pki/srv.key" -out "$pki/srv.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$pki/ext"
openssl x509 -req -in "$pki/srv.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial -days 2 \
  -extfile "$pki/ext" -out "$pki/srv.pem" 2>/dev/null

ngx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
error_log $work/nginx/logs/error.log ${NGINX_LOG_LEVEL:-warn};
pid $work/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  upstream storage { server $backend; keepalive 32; }
  server {
    listen 127.0.0.1:$ngx_port ssl http2;
    ssl_certificate $pki/srv.pem;
    ssl_certificate_key $pki/srv.key;
    keepalive_requests 100000;
    client_max_body_size 0;
    location / {
      proxy_pass http://storage;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_request_buffering off;
    }
  }
}
CONF
nginx -e "$work/nginx/logs/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
ngx_pid=$!
pids+=("$ngx_pid")
python3 "$proxy" --listen-port-file "$work/proxy.port" --to "127.0.0.1:$ngx_port" --delay-ms "$delay_ms" &
pids+=($!)
wait_for "$work/proxy.port"
far=https://localhost:$(cat "$work/proxy.port")
upload_url=$far/v1/upload
export SSL_CERT_FILE=$pki/ca.pem
for _ in $(seq 50); do
  curl -s -o /dev/null "$far/" && break
  sleep 0.1
done

# The tree, and one curl operation per file ("next" resets the options, so each names the CA).
# The big files go first for curl as they do for the program, which sends in walk order
# ("big" before "d0000"); with them last, curl --http1.1 ended a few runs with nginx reading
# the rest of a 2 MiB body as a new request (400).
tree=$work/tree
"$make_tree" "$tree" "$files" --curl-config "$work/small.cfg" --url "$upload_url" --domain "$domain" \
  --token-file "$work/token"
: >"$work/big.cfg"
if ((big > 0)); then
  mkdir -p "$tree/big"
  for ((i = 0; i < big; i++)); do
    head -c 2097152 /dev/urandom >"$tree/big/b$i.bin"
    printf 'url = "%s?alias=big%%2Fb%d.bin&domain_name=%s"\nform = "file=@%s;type=application/octet-stream"\n' \
      "$upload_url" "$i" "$domain" "$tree/big/b$i.bin" >>"$work/big.cfg"
    printf 'header = "Authorization: Token %s"\noutput = "/dev/null"\nnext\n' "$token" >>"$work/big.cfg"
  done
fi
cat "$work/big.cfg" "$work/small.cfg" | sed "s|^output = \"/dev/null\"\$|&\ncacert = \"$pki/ca.pem\"\nheader = \"Expect:\"\nwrite-out = \"%{http_code} %{url}\\\\n\"\nfail|" >"$work/curl.cfg"
total=$(find "$tree" -type f | wc -l)
total_bytes=$(find "$tree" -type f -printf '%s\n' | awk '{b += $1} END {print b}')
find "$tree" -type f -exec cat {} + >/dev/null  # in the page cache for every client

loadavg() { awk '{print $1, $2, $3}' /proc/loadavg; }
echo "== far service: $total files ($big of 2 MiB), -c $conc, ${delay_ms} ms each way, TLS through nginx, $reps rounds"
echo "   $(nproc) CPUs; load average before: $(loadavg)"

: >"$work/results.tsv"
run() {  # LABEL ROUND CMD...: one timed round, checked, appended to results.tsv
  local label=$1 round=$2 rc=0 ok=ok seen
  shift 2
  sink_reset >/dev/null
  /usr/bin/time -f '%e %U %S %M' -o "$work/time.out" "$@" >"$work/$label-$round.log" 2>&1 || rc=$?
  if ((rc != 0)); then
    ok="exit status $rc"
  elif [ "$label" = program ] && ! grep -q "Successful: $total, Failed: 0" "$work/$label-$round.log"; then
    ok="not every file uploaded"
  fi
  seen=$(sink_reset)
  if [ "$ok" = ok ] && { [ "$(counter multipart_ok "$seen")" != "$total" ] || [ "$(counter multipart_bad "$seen")" != 0 ] ||
    [ "$(counter file_bytes "$seen")" != "$total_bytes" ]; }; then
    ok="the sink saw $seen"
  fi
  read -r wall user sys rss < <(tail -n1 "$work/time.out")
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$label" "$wall" "$user" "$sys" "$rss" "$ok" >>"$work/results.tsv"
  printf '  round %d %-8s wall %7.3f s  user %5.2f s  sys %5.2f s  peak RSS %6.1f MiB  %s\n' "$round" "$label" \
    "$wall" "$user" "$sys" "$(awk -v k="$rss" 'BEGIN {print k / 1024}')" "$ok"
}

# shellcheck disable=SC2206
labels=(${LABELS:-program curl-h1 curl-h2})
for ((r = 1; r <= reps; r++)); do
  for ((i = 0; i < ${#labels[@]}; i++)); do
    l=${labels[(i + r - 1) % ${#labels[@]}]}
    case $l in
      program)
        # shellcheck disable=SC2086
        run program "$r" ${PROG_WRAP:-} "$cli" sync "$tree" -d "$domain" --upload-url "$upload_url" \
          --cache "$work/cache-$r.db" -c "$conc" -y ${PROG_ARGS:-}
        rm -f "$work/cache-$r.db"*
        ;;
      curl-h1) run curl-h1 "$r" curl -s -S --no-progress-meter --http1.1 --parallel --parallel-max "$conc" -K "$work/curl.cfg" ;;
      curl-h2) run curl-h2 "$r" curl -s -S --no-progress-meter --http2 --parallel --parallel-max "$conc" -K "$work/curl.cfg" ;;
    esac
  done
done
echo "   load average after: $(loadavg)"

med='function med(a, k,   i, j, t) {
  for (i = 2; i <= k; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
  return (k % 2) ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
}'
printf '%-8s %4s %9s %8s %7s %7s %8s\n' label runs "median s" files/s "user s" "sys s" "RSS MiB"
for l in "${labels[@]}"; do
  awk -F'\t' -v l="$l" -v n="$total" "$med"'
    $1 == l && $6 == "ok" { k++; w[k] = $2; u[k] = $3; s[k] = $4; r[k] = $5 }
    END {
      if (k == 0) { printf "%-8s %4d  (no successful run)\n", l, 0; exit }
      mw = med(w, k)
      printf "%-8s %4d %9.3f %8.0f %7.2f %7.2f %8.1f\n", l, k, mw, n / mw, med(u, k), med(s, k), med(r, k) / 1024
    }' "$work/results.tsv"
done
awk -v f="$total" -v c="$conc" -v d="$delay_ms" \
  'BEGIN { printf "limit: %d files / %d slots x %.0f ms round trip = %.2f s\n", f, c, 2 * d, f / c * 2 * d / 1000 }'
for pair in "program curl-h1" "program curl-h2"; do
  read -r a b <<<"$pair"
  awk -F'\t' -v a="$a" -v b="$b" "$med"'
    $6 == "ok" && $1 == a { i++; x[i] = $2 }
    $6 == "ok" && $1 == b { j++; y[j] = $2 }
    END { if (i && j) printf "ratio of medians  %s / %s = %.2f\n", a, b, med(x, i) / med(y, j) }' "$work/results.tsv"
done
if grep -qv $'\tok$' "$work/results.tsv"; then
  echo "some rounds failed their check (see above)" >&2
  exit 1
fi
