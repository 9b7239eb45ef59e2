#!/usr/bin/env bash
# tap_vanish_line_test.sh: the TAP device of the default line deleted under
# load, from outside: scripts/run brings up namespaces of the test's own and
# starts nthost with the tap adapter of "home"; while "home" sends UDP to
# the far end through the driver, its TAP device kvtap0 is deleted. The tap
# adapter's feeder thread in nthost ends (its CPU time, read from /proc,
# grows no more), and at the stop every list the adapter handed the filter
# has come back once. (Whether the driver still has a port to tell of the
# link going down depends on the service, which may drop the port first.)
# Skips (77), saying why, where namespaces cannot be made.
#   tap_vanish_line_test.sh BUILD_DIR
set -euo pipefail
# A host started here stops by itself if this script is killed before it
# could stop it.
export KORVALUNE_HOST_WATCH_PID=$$
top=$(cd "$(dirname "$0")/../../.." && pwd)
build=$(cd "${1:?usage: tap_vanish_line_test.sh BUILD_DIR}" && pwd)

. "$top/scripts/tests/line_test_setup.sh"
line_test_setup kvv 20000 20000 2 python3 timeout

fail() {
  echo "FAILED: $*"
  exit 1
}

kez() { "$build/bin/kez" "$@"; }

"$top/scripts/run" >"$work/run.log" 2>&1 || { cat "$work/run.log"; fail "scripts/run did not start"; }
grep -q '^nthost: adapter 0001 (tap, ' "$work/run.log" || { cat "$work/run.log"; fail "no tap adapter"; }
host=$(cat "$KORVALUNE_ROOT/nthost.pid")
kez "gset global_counters 1" >/dev/null

# The feeder thread of the tap adapter, by its name.
feeder=
for task in /proc/"$host"/task/*; do
  [ "$(cat "$task/comm" 2>/dev/null)" = "tap feeder" ] && feeder=${task##*/}
done
[ -n "$feeder" ] || { ls /proc/"$host"/task; fail "nthost has no thread named \"tap feeder\""; }
# Its user and system CPU time in clock ticks; empty once it has gone.
feeder_ticks() {
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$host/task/$feeder/stat" 2>/dev/null || true
}

# The load: datagrams from "home" to the far end for at most 60 s; it ends
# once the TAP device (and with it the route) has gone.
ip netns exec "$home" timeout 60 python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
failed = 0
for i in range(3000000):
    try:
        s.sendto(b"x" * 200, ("198.51.100.10", 9))
        failed = 0
    except OSError:
        failed += 1
        if failed > 1000:
            break
' >"$work/load.log" 2>&1 &
load=$!
servers+=("$load")
port_open() { kez ports 2>/dev/null | grep -q 'is_port_open=1'; }
wait_for 30 port_open || { kez ports; fail "the port did not open"; }
# Packets of the load have crossed the port.
crossed() { kez "pcnt" | grep -Eq '^tx packets: in=[0-9]{4,}'; }
wait_for 30 crossed || { kez "pcnt"; fail "the load did not cross the port"; }

ip -n "$home" link del kvtap0
wait "$load" || true

# The feeder ends: its CPU time can grow no more (30 s at the most).
gone() { [ -z "$(feeder_ticks)" ]; }
wait_for 30 gone || fail "the tap feeder still runs after its TAP device went: $(feeder_ticks) ticks of CPU"

line_test_stop_clean
grep '^nthost: adapter' "$work/stop.log"
