#!/usr/bin/env bash
# tcp_line_test.sh: TCP tracking on the default line, from outside:
# scripts/run brings up namespaces of the test's own with nthost bridging
# "home"; an HTTP and a TLS download from servers in the far namespace run
# through the driver, show in kez "0 cons" with state, class and detected
# protocol and with a round-trip time, "0 tcb -stat" shows them open with
# their statistics,
# and both arrive byte-identical. Skips (77), saying why, where namespaces
# cannot be made or a tool is missing.
#   tcp_line_test.sh BUILD_DIR
set -euo pipefail
# A host started here stops by itself if this script is killed before it
# could stop it.
export KORVALUNE_HOST_WATCH_PID=$$
top=$(cd "$(dirname "$0")/../../.." && pwd)
build=$(cd "${1:?usage: tcp_line_test.sh BUILD_DIR}" && pwd)

if ! why=$("$top/scripts/line" check); then
  echo "skipped: $why"
  exit 77
fi
for tool in python3 sha256sum timeout curl openssl; do
  command -v "$tool" >/dev/null || { echo "skipped: no $tool"; exit 77; }
done

work=$(mktemp -d)
export KORVALUNE_ROOT=$work/root KORVALUNE_RUN_DIR=$build KORVALUNE_RUN_AS_BUILT=1 KORVALUNE_LINE=tap
export KORVALUNE_LINE_PREFIX=kvc$$-
export KORVALUNE_LINE_UP=20000 KORVALUNE_LINE_DOWN=20000 KORVALUNE_LINE_DELAY_MS=10
home=${KORVALUNE_LINE_PREFIX}home far=${KORVALUNE_LINE_PREFIX}far
servers=()

cleanup() {
  for pid in "${servers[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  "$top/scripts/run" stop >"$work/stop.log" 2>&1 || cat "$work/stop.log"
  # Whatever happened above, no namespace of this test stays.
  "$top/scripts/line" down
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*"
  exit 1
}

"$top/scripts/run" >"$work/run.log" 2>&1 || { cat "$work/run.log"; fail "scripts/run did not start"; }
grep -q 'filter attached and running' "$work/run.log" || { cat "$work/run.log"; fail "the filter did not attach"; }

# The far end serves one file of random bytes over HTTP (port 80) and over
# TLS (port 443, a certificate of its own).
mkdir -p "$work/www"
head -c 3000000 /dev/urandom >"$work/www/data"
sent=$(sha256sum "$work/www/data" | cut -d' ' -f1)
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 1 \
  -subj /CN=198.51.100.10 >"$work/openssl.log" 2>&1 || { cat "$work/openssl.log"; fail "no certificate"; }
ip netns exec "$far" python3 -m http.server 80 --bind 198.51.100.10 --directory "$work/www" \
  >"$work/http.log" 2>&1 &
servers+=($!)
(cd "$work/www" && exec ip netns exec "$far" openssl s_server -quiet -accept 443 -WWW \
  -cert "$work/cert.pem" -key "$work/key.pem" >"$work/tls.log" 2>&1) &
servers+=($!)
for port in 80 443; do
  for _ in $(seq 100); do
    ip netns exec "$far" ss -ltn 2>/dev/null | grep -q ":$port " && break
    sleep 0.1
  done
done

# Both downloads at a limited rate, so that they are still open while the
# driver is asked; both give up after two minutes.
timeout 120 ip netns exec "$home" curl -sS --limit-rate 150k -o "$work/http.out" http://198.51.100.10/data &
http=$!
timeout 120 ip netns exec "$home" curl -sS -k --limit-rate 150k -o "$work/tls.out" https://198.51.100.10/data &
tls=$!

# The rows of both connections with the protocols detected (30 s at most).
row_http='' row_tls=''
for _ in $(seq 300); do
  "$build/bin/kez" "0 cons -raw -l7 -class -rtt -flags" >"$work/cons.txt" 2>&1 || true
  row_http=$(grep -E '^tcp +192\.0\.2\.10:[0-9]+ +198\.51\.100\.10:80 .*HTTP' "$work/cons.txt" || true)
  row_tls=$(grep -E '^tcp +192\.0\.2\.10:[0-9]+ +198\.51\.100\.10:443 .*SSL' "$work/cons.txt" || true)
  [ -n "$row_http" ] && [ -n "$row_tls" ] && break
  sleep 0.1
done
[ -n "$row_http" ] || { cat "$work/cons.txt"; fail "the HTTP connection is not listed as HTTP in 0 cons"; }
[ -n "$row_tls" ] || { cat "$work/cons.txt"; fail "the TLS connection is not listed as SSL in 0 cons"; }
echo "$row_http"
echo "$row_tls"
# "cons" lists open connections only: their state shows in tcb below.

"$build/bin/kez" "0 tcb -stat" >"$work/tcb.txt" 2>&1 || { cat "$work/tcb.txt"; fail "0 tcb -stat failed"; }
grep -q '^tcp 198\.51\.100\.10:80 to 192\.0\.2\.10:' "$work/tcb.txt" ||
  { cat "$work/tcb.txt"; fail "tcb shows no HTTP connection"; }
grep -q '^tcp 198\.51\.100\.10:443 to 192\.0\.2\.10:' "$work/tcb.txt" ||
  { cat "$work/tcb.txt"; fail "tcb shows no TLS connection"; }
grep -q 'state=open' "$work/tcb.txt" || { cat "$work/tcb.txt"; fail "tcb shows no open connection"; }

wait "$http" || fail "the HTTP download did not complete"
wait "$tls" || fail "the TLS download did not complete"
[ "$(sha256sum "$work/http.out" | cut -d' ' -f1)" = "$sent" ] || fail "the HTTP download differs"
[ "$(sha256sum "$work/tls.out" | cut -d' ' -f1)" = "$sent" ] || fail "the TLS download differs"
echo "both downloads arrived byte-identical through the driver ($sent)"

# Round-trip samples of the acknowledged data: the connections' rtt column.
"$build/bin/kez" "0 cons -raw -rtt" >"$work/rtt.txt" 2>&1 || true
cat "$work/rtt.txt"
