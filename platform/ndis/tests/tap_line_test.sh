#!/usr/bin/env bash
# tap_line_test.sh: the driver on the default line, from outside: scripts/run
# brings up namespaces of the test's own and starts nthost with the tap
# adapter of "home"; a UDP flow from "home" leaves on the wire under the
# frame tool's capture and shows in kez "0 cons", the LAN port that "kez
# ports" lists is the one of the service's route record (with the router's
# MAC of "isp", no route of the frame tool), and 100 MB sent over TCP
# from "home" to the far end arrive byte-identical. The wire's carrier,
# lost and back, reaches the driver as link state indications. Skips (77), saying why, where namespaces cannot be made.
#   tap_line_test.sh BUILD_DIR
set -euo pipefail
# A host started here stops by itself if this script is killed before it
# could stop it.
export KORVALUNE_HOST_WATCH_PID=$$
top=$(cd "$(dirname "$0")/../../.." && pwd)
build=$(cd "${1:?usage: tap_line_test.sh BUILD_DIR}" && pwd)

. "$top/scripts/tests/line_test_setup.sh"
line_test_setup kvt 2000000 2000000 2 python3 sha256sum timeout

fail() {
  echo "FAILED: $*"
  exit 1
}

"$top/scripts/run" >"$work/run.log" 2>&1 || { cat "$work/run.log"; fail "scripts/run did not start"; }
grep -q '^nthost: adapter 0001 (tap, ' "$work/run.log" || { cat "$work/run.log"; fail "no tap adapter"; }
grep -q 'filter attached and running' "$work/run.log" || { cat "$work/run.log"; fail "the filter did not attach"; }

# A UDP flow with a known source port; the frame tool's capture sees its
# frames leave on the wire, and the driver lists the flow.
"$build/bin/ndisframe" capture 0001 wire "$work/wire.pcap" --count 3 --seconds 60 >"$work/capture.log" 2>&1 &
capture=$!
for _ in $(seq 100); do
  grep -q 'ndisframe: capturing' "$work/capture.log" 2>/dev/null && break
  sleep 0.1
done
ip netns exec "$home" python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("192.0.2.10", 40000))
for i in range(3):
    s.sendto(b"korvalune line test", ("198.51.100.10", 9))
'
wait "$capture" || { cat "$work/capture.log"; fail "the capture on the tap adapter failed"; }
grep -q '^ndisframe: captured 3 frames' "$work/capture.log" || { cat "$work/capture.log"; fail "the capture saw no frames"; }
"$build/bin/kez" "0 cons" >"$work/cons.txt"
grep -q '^udp  192.0.2.10:40000 198.51.100.10:9 ' "$work/cons.txt" || { cat "$work/cons.txt"; fail "the flow is not in 0 cons"; }

# The LAN port is the one the service's route record made (scripts/run
# sends no route of the frame tool): it carries the router's MAC as the
# service found it in "home", the MAC of the router's end in "isp".
grep -q 'route record sent' "$work/run.log" && { cat "$work/run.log"; fail "scripts/run sent a route of the frame tool"; }
router_mac=$(ip -n "$isp" link show isp0 | awk '/link\/ether/ { print $2 }')
"$build/bin/kez" ports >"$work/ports.txt"
grep -q "router_mac=$router_mac" "$work/ports.txt" && grep -q 'is_port_open=1' "$work/ports.txt" &&
  grep -q 'ip=192.0.2.10 ' "$work/ports.txt" ||
  { cat "$work/ports.txt"; fail "kez ports does not list the service's LAN port behind $router_mac"; }

# The router's end of the wire goes down and up again: the veth loses its
# carrier and gets it back. The tap adapter indicates both as the
# miniport's link state; the driver writes its line for a link with known
# speeds, so the one of the carrier's return shows in its trace: no state
# is indicated at start while the wire is up, so the line also shows that
# the loss was indicated first. The driver knows the veth's speed (10
# Gbit/s) from the attach already, as the port's transfer speed, and writes
# a speed line again only when an indication changes it: every speed line
# in the trace is the veth's (the line parameters' status lines, "link
# speed: rx=... tx=..." in bytes per second, are not speed lines).
trace=$KORVALUNE_ROOT/c/ProgramData/Tumo/Korvalune/trace.txt
ip -n "$isp" link set isp0 down
ip -n "$isp" link set isp0 up
# The trace is written by a timer: wait for it (30 s at the most).
for _ in $(seq 300); do
  grep -q 'link state: MediaConnectState=1 MediaDuplexState=2' "$trace" 2>/dev/null && break
  sleep 0.1
done
grep -q 'link state: MediaConnectState=1 MediaDuplexState=2' "$trace" 2>/dev/null ||
  { cat "$trace"; fail "the driver saw no link state of the wire"; }
grep -q '[Ss]peed: rx=10,000,000,000, tx=10,000,000,000 bps' "$trace" &&
  awk '/ (Transfer speed|Speed): rx=/ && !/[Ss]peed: rx=10,000,000,000, tx=10,000,000,000 bps/ { other = 1 } END { exit other }' "$trace" ||
  { cat "$trace"; fail "the driver saw no link speed of the veth"; }
# The route toward the far end came back with the carrier.
for _ in $(seq 50); do
  ip netns exec "$home" ping -c 1 -W 1 198.51.100.10 >/dev/null 2>&1 && break
done

# 100 MB of random bytes over TCP through the driver; the far end hashes
# what it got. Both ends give up after two minutes.
head -c 100000000 /dev/urandom >"$work/data"
sent=$(sha256sum "$work/data" | cut -d' ' -f1)
timeout 120 ip netns exec "$far" python3 -c '
import hashlib, socket, sys
l = socket.socket()
l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(("198.51.100.10", 5201))
l.listen(1)
l.settimeout(100)
c, _ = l.accept()
c.settimeout(100)
h, n = hashlib.sha256(), 0
while True:
    b = c.recv(1 << 16)
    if not b:
        break
    h.update(b)
    n += len(b)
print(h.hexdigest(), n)
' >"$work/received" &
receiver=$!
for _ in $(seq 50); do
  ip netns exec "$far" ss -ltn 2>/dev/null | grep -q '198.51.100.10:5201' && break
  sleep 0.1
done
timeout 110 ip netns exec "$home" python3 -c '
import socket, sys
s = socket.create_connection(("198.51.100.10", 5201), timeout=100)
with open(sys.argv[1], "rb") as f:
    s.sendfile(f)
s.close()
' "$work/data" || fail "the transfer did not complete"
wait "$receiver" || fail "the far end did not receive the whole transfer"
read -r got bytes <"$work/received"
[ "$bytes" = 100000000 ] || fail "the far end received $bytes bytes"
[ "$got" = "$sent" ] || fail "the far end's checksum $got differs from the sender's $sent"
echo "100000000 bytes arrived byte-identical through the driver ($got)"

# Every list the tap adapter handed the filter came back once, and the
# driver left nothing in the pool.
line_test_stop_clean
grep -q "the line's namespaces are removed" "$work/stop.log" || { cat "$work/stop.log"; fail "the line stayed"; }
grep '^nthost: adapter' "$work/run.log" "$work/stop.log"
