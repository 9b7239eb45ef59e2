#!/usr/bin/env bash
# tcp_line_test.sh: TCP tracking on the default line, from outside:
# scripts/run brings up namespaces of the test's own with nthost bridging
# "home"; an HTTP and a TLS download from servers in the far namespace and
# an HTTP upload to it run through the driver, show in kez "0 cons" with
# class and detected protocol and with a round-trip time of the line's
# order, "0 tcb -stat" shows them open with their statistics, the line's
# history holds the round-trip samples of their acknowledged data, and all
# three arrive byte-identical. Skips (77), saying why, where namespaces
# cannot be made or a tool is missing.
#   tcp_line_test.sh BUILD_DIR
set -euo pipefail
# A host started here stops by itself if this script is killed before it
# could stop it.
export KORVALUNE_HOST_WATCH_PID=$$
top=$(cd "$(dirname "$0")/../../.." && pwd)
build=$(cd "${1:?usage: tcp_line_test.sh BUILD_DIR}" && pwd)

. "$top/scripts/tests/line_test_setup.sh"
line_test_setup kvc 20000 20000 10 python3 sha256sum timeout curl openssl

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
# And takes one upload over HTTP (port 8080), written where the test
# finds it.
cat >"$work/put_server.py" <<'EOF'
import http.server, sys

class put(http.server.BaseHTTPRequestHandler):
    def do_PUT(self):
        left = int(self.headers['Content-Length'])
        with open(sys.argv[2], 'wb') as out:
            while left > 0:
                chunk = self.rfile.read(min(left, 65536))
                if not chunk:
                    break
                out.write(chunk)
                left -= len(chunk)
        self.send_response(201)
        self.send_header('Content-Length', '0')
        self.end_headers()

    def log_message(self, *args):
        pass

http.server.HTTPServer((sys.argv[1], 8080), put).serve_forever()
EOF
ip netns exec "$far" python3 "$work/put_server.py" 198.51.100.10 "$work/up.out" >"$work/put.log" 2>&1 &
servers+=($!)
for port in 80 443 8080; do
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
timeout 120 ip netns exec "$home" curl -sS -H 'Expect:' --limit-rate 150k -T "$work/www/data" \
  -o /dev/null http://198.51.100.10:8080/up &
upload=$!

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

# Each open connection's round-trip time in ms: the line's delay (10 ms)
# at least, and below the two seconds its deep buffer could add.
rtt_ok='' rtt=''
for _ in $(seq 300); do
  "$build/bin/kez" "0 cons -raw -show:oi" >"$work/rtt.txt" 2>&1 || true
  rtt=$(awk '$1 ~ /^198\.51\.100\.10:(80|443|8080)$/ { print $1, $2 }' "$work/rtt.txt")
  if [ "$(echo "$rtt" | awk '$2 >= 10 && $2 < 2000' | wc -l)" -eq 3 ]; then
    rtt_ok=1
    break
  fi
  sleep 0.1
done
[ -n "$rtt_ok" ] || { cat "$work/rtt.txt"; fail "the three connections have no round-trip time of the line's order"; }
echo "$rtt"

"$build/bin/kez" "0 tcb -stat" >"$work/tcb.txt" 2>&1 || { cat "$work/tcb.txt"; fail "0 tcb -stat failed"; }
grep -q '^tcp 198\.51\.100\.10:80 to 192\.0\.2\.10:' "$work/tcb.txt" ||
  { cat "$work/tcb.txt"; fail "tcb shows no HTTP connection"; }
grep -q '^tcp 198\.51\.100\.10:443 to 192\.0\.2\.10:' "$work/tcb.txt" ||
  { cat "$work/tcb.txt"; fail "tcb shows no TLS connection"; }
grep -q '^tcp 198\.51\.100\.10:8080 to 192\.0\.2\.10:' "$work/tcb.txt" ||
  { cat "$work/tcb.txt"; fail "tcb shows no upload"; }
grep -q 'state=open' "$work/tcb.txt" || { cat "$work/tcb.txt"; fail "tcb shows no open connection"; }
for counter in 'Good segments' 'Data segments'; do
  grep -q "$counter" "$work/tcb.txt" || { cat "$work/tcb.txt"; fail "tcb -stat shows no \"$counter\""; }
done

wait "$http" || fail "the HTTP download did not complete"
wait "$tls" || fail "the TLS download did not complete"
wait "$upload" || fail "the upload did not complete"
[ "$(sha256sum "$work/http.out" | cut -d' ' -f1)" = "$sent" ] || fail "the HTTP download differs"
[ "$(sha256sum "$work/tls.out" | cut -d' ' -f1)" = "$sent" ] || fail "the TLS download differs"
[ "$(sha256sum "$work/up.out" | cut -d' ' -f1)" = "$sent" ] || fail "the upload differs"
echo "both downloads and the upload arrived byte-identical through the driver ($sent)"

# The round-trip samples of the acknowledged data went into the line's
# history: its weak round-trip times (ms) are the line's order.
"$build/bin/kez" "0 data_hist" >"$work/hist.txt" 2>&1 || true
weak=$(sed -n 's/^"weak_rtt":\[\(.*\)\],$/\1/p' "$work/hist.txt" | tr ',' '\n' | awk '$1 >= 10 && $1 < 2000' | wc -l)
[ "$weak" -gt 0 ] || { cat "$work/hist.txt"; fail "the line's history holds no round-trip sample"; }
echo "round-trip samples in $weak of the history's slots"
