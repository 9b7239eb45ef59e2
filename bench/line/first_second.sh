#!/usr/bin/env bash
# first_second.sh: a send speed set by hand holds from a port's first second.
# On the default line (scripts/run with namespaces of its own, 5/50 Mbit/s
# and 20 ms unless told otherwise) datagrams from "home" open the driver's
# port and "0 set fixed 1" and "0 set txspeed" (1.6 Mbit/s of line bytes
# unless told otherwise) set its speed, which the line's values keep; then
# the driver starts again, and an upload of a few seconds opens the port. The receiver at the far end reports what arrived in each second;
# each second's goodput should lie within 10 % of the speed's TCP payload
# share (1448 of every 1514 bytes). Prints the seconds and exits 1 when one
# lies outside.
#   first_second.sh BUILD_DIR [--kbit K] [--seconds S] [--up KBIT] [--down KBIT]
set -euo pipefail
export KORVALUNE_HOST_WATCH_PID=$$
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: first_second.sh BUILD_DIR [options]}" && pwd)
shift
kbit=1600 seconds=8 up=5000 down=50000
while [ $# -gt 0 ]; do
  case $1 in
    --kbit) kbit=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --up) up=$2; shift 2 ;;
    --down) down=$2; shift 2 ;;
    *) echo "first_second: unknown option $1" >&2; exit 2 ;;
  esac
done

. "$top/scripts/tests/line_test_setup.sh"
line_test_setup kvf "$up" "$down" 20 iperf3 python3 timeout
kez() { "$build/bin/kez" "$@"; }
port_open() { kez ports 2>/dev/null | grep -q 'is_port_open=1'; }

# The speed is set by hand on the port and kept with the line's values.
"$top/scripts/run" >"$work/run.log" 2>&1 || { cat "$work/run.log"; exit 1; }
ip netns exec "$home" python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for i in range(3):
    s.sendto(b"korvalune first second", ("198.51.100.10", 9))
'
wait_for 30 port_open || { kez ports; echo "first_second: the port did not open"; exit 1; }
speed=$((kbit * 1000 / 8))
kez "0 set fixed 1" >/dev/null
kez "0 set txspeed $speed" | grep -q "^txspeed = $speed\$" || { echo "first_second: txspeed not set"; exit 1; }
# The driver starts again; the upload's own first frames open the port.
"$top/scripts/run" stop >"$work/stop.log" 2>&1 || { cat "$work/stop.log"; exit 1; }
"$top/scripts/run" >"$work/run.log" 2>&1 || { cat "$work/run.log"; exit 1; }
ip netns exec "$far" timeout $((seconds + 30)) iperf3 -s -1 -J -B 198.51.100.10 -p 5201 >/dev/null 2>&1 &
servers+=($!)
sleep 0.3
ip netns exec "$home" timeout $((seconds + 20)) iperf3 -c 198.51.100.10 -p 5201 -t "$seconds" -J --get-server-output \
  >"$work/up.json" || true
kez "0 set txspeed" 2>/dev/null || true
python3 - "$work/up.json" "$speed" <<'EOF'
import json, sys
j = json.load(open(sys.argv[1]))
speed = int(sys.argv[2])
goal = speed * 8 * 1448 / 1514.0
server = j.get("server_output_json") or {}
rows = [(i["sum"]["start"], i["sum"]["end"], i["sum"]["bits_per_second"]) for i in server.get("intervals", [])]
if not rows:
    sys.exit("first_second: the receiver reported nothing")
print("set %d bytes/s of line bytes: goal %.3f Mbit/s of TCP payload (within 10 %%)" % (speed, goal / 1e6))
bad = 0
for start, end, bps in rows:
    ok = abs(bps - goal) <= 0.1 * goal or end - start < 0.5
    bad += not ok
    print("  %4.1f-%4.1f s  %6.3f Mbit/s  %s" % (start, end, bps / 1e6, "ok" if ok else "OFF"))
sys.exit(1 if bad else 0)
EOF
