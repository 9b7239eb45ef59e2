#!/usr/bin/env bash
# tap_closed_port_line_test.sh: frames of a closed port on the default line,
# from outside: the frame tool gives the tap adapter the route record of
# another network (192.168.1.10/24) and one frame opens its port; the
# service's own record of "home" closes that port again. DNS exchanges of
# the old network (queries injected on the protocol side, answers on the
# wire side) still pass the filter, the queries leave on the wire, and the
# host goes on serving: kez answers, pings from "home" cross the wire both
# ways, and at the stop every list is back and the pool is empty. Skips
# (77), saying why, where namespaces cannot be made.
#   tap_closed_port_line_test.sh BUILD_DIR
set -euo pipefail
# A host started here stops by itself if this script is killed before it
# could stop it.
export KORVALUNE_HOST_WATCH_PID=$$
top=$(cd "$(dirname "$0")/../../.." && pwd)
build=$(cd "${1:?usage: tap_closed_port_line_test.sh BUILD_DIR}" && pwd)

. "$top/scripts/tests/line_test_setup.sh"
line_test_setup kvc 20000 20000 2 python3

fail() {
  echo "FAILED: $*"
  [ ! -f "$KORVALUNE_ROOT/nthost.log" ] || tail -n 80 "$KORVALUNE_ROOT/nthost.log"
  exit 1
}

kez() { "$build/bin/kez" "$@"; }
host_alive() { kill -0 "$(cat "$KORVALUNE_ROOT/nthost.pid")" 2>/dev/null; }

# A pcap file of one UDP datagram in an Ethernet frame, with the IP
# header's checksum:
#   udp_pcap FILE SRC_MAC DST_MAC SRC_IP DST_IP SRC_PORT DST_PORT PAYLOAD_HEX
udp_pcap() {
  python3 - "$@" <<'EOF'
import struct, sys
out, smac, dmac, sip, dip, sport, dport, payload = sys.argv[1:9]
mac = lambda t: bytes(int(x, 16) for x in t.split(":"))
ip = lambda t: bytes(int(x) for x in t.split("."))
body = bytes.fromhex(payload)
udp = struct.pack("!HHHH", int(sport), int(dport), 8 + len(body), 0) + body
head = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 1, 0, 64, 17, 0, ip(sip), ip(dip))
s = sum(struct.unpack("!10H", head))
while s >> 16:
    s = (s & 0xFFFF) + (s >> 16)
head = head[:10] + struct.pack("!H", ~s & 0xFFFF) + head[12:]
frame = mac(dmac) + mac(smac) + b"\x08\x00" + head + udp
with open(out, "wb") as f:
    f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
    f.write(struct.pack("<IIII", 0, 0, len(frame), len(frame)) + frame)
EOF
}

"$top/scripts/run" >"$work/run.log" 2>&1 || { cat "$work/run.log"; fail "scripts/run did not start"; }
grep -q '^nthost: adapter 0001 (tap, ' "$work/run.log" || { cat "$work/run.log"; fail "no tap adapter"; }
adapter_mac=$(ip -n "$home" link show kvtap0 | awk '/link\/ether/ { print $2 }')
router_mac=02:00:00:00:00:01

# The frame tool's record of 192.168.1.10/24 behind 192.168.1.1, and one
# frame of that network opens its port.
"$build/bin/ndisframe" route 0001 >"$work/route.log" 2>&1 || { cat "$work/route.log"; fail "the route record was not sent"; }
udp_pcap "$work/open.pcap" "$adapter_mac" "$router_mac" 192.168.1.10 198.51.100.10 40000 9 6b6f7276616c756e65
"$build/bin/ndisframe" inject 0001 protocol "$work/open.pcap" >/dev/null || fail "the opening frame was not injected"
old_port_open() { kez ports 2>/dev/null | grep -q 'ip=192.168.1.10 ' && kez ports | grep -q 'is_port_open=1'; }
wait_for 60 old_port_open || { kez ports; fail "the port of 192.168.1.10 did not open"; }

# The service sends the record of "home" again when its addresses change:
# the port of the other network closes.
ip -n "$home" addr add 192.0.2.77/24 dev kvtap0
old_port_closed() { ! kez ports 2>/dev/null | grep -q 'ip=192.168.1.10 '; }
wait_for 60 old_port_closed || { kez ports; fail "the service's record did not close the port of 192.168.1.10"; }

# Three DNS exchanges of the old network: each query leaves on the wire
# under the capture, each answer reaches the stack side; kez answers
# between them.
query=12340100000100000000000003777777076578616d706c6503636f6d0000010001
answer=12348180000100010000000003777777076578616d706c6503636f6d0000010001c00c000100010000003c00045db8d822
"$build/bin/ndisframe" capture 0001 wire "$work/wire.pcap" --count 3 --seconds 60 >"$work/capture.log" 2>&1 &
capture=$!
servers+=("$capture")
capturing() { grep -q 'ndisframe: capturing' "$work/capture.log" 2>/dev/null; }
wait_for 60 capturing || { cat "$work/capture.log"; fail "the capture did not start"; }
for i in 1 2 3; do
  udp_pcap "$work/query$i.pcap" "$adapter_mac" "$router_mac" 192.168.1.10 192.168.1.1 $((53000 + i)) 53 "$query"
  udp_pcap "$work/answer$i.pcap" "$router_mac" "$adapter_mac" 192.168.1.1 192.168.1.10 53 $((53000 + i)) "$answer"
  "$build/bin/ndisframe" inject 0001 protocol "$work/query$i.pcap" >/dev/null || fail "query $i was not injected"
  "$build/bin/ndisframe" inject 0001 wire "$work/answer$i.pcap" >/dev/null || fail "answer $i was not injected"
  kez "gset latency" >/dev/null 2>&1 || fail "kez got no answer after DNS exchange $i"
done
wait "$capture" || { cat "$work/capture.log"; fail "the queries did not leave on the wire"; }

# Frames cross the wire both ways (the tap adapter reads the replies from
# the wire into its buffers), and the host still serves.
pings=$(ip netns exec "$home" ping -c 5 -i 0.2 -W 5 198.51.100.10 | awk '/ received/ { print $4 }')
[ "${pings:-0}" -ge 1 ] || fail "no ping from \"home\" came back through the driver"
for i in 1 2 3; do
  kez "gset latency" >/dev/null 2>&1 || fail "kez got no answer after the pings ($i)"
done
host_alive || fail "nthost ended"

line_test_stop_clean
grep '^nthost: adapter' "$work/stop.log"
