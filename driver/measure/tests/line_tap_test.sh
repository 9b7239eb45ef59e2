#!/usr/bin/env bash
# line_tap_test.sh: the line measurement on the default line, from outside:
# scripts/run brings up namespaces of the test's own (a bottleneck of
# 4 Mbit/s each way, the far end four hops away) and starts nthost with the
# tap adapter of "home" and the service. Datagrams from "home" open the port;
# kez changes the medium and a limit, shows the shared statistics block and
# clears the statistics, and data.ini holds the line's section, which a
# restarted driver loads again. The pingers boot over the hops between,
# "0 pingstat" shows the current pinger and the service's user-mode pingers
# with answers from inside the namespaces, and the burst calibration finds its target among the hops.
# Skips (77), saying why, where namespaces cannot be made.
#   line_tap_test.sh BUILD_DIR
set -euo pipefail
# A host started here stops by itself if this script is killed before it
# could stop it.
export KORVALUNE_HOST_WATCH_PID=$$
top=$(cd "$(dirname "$0")/../../.." && pwd)
build=$(cd "${1:?usage: line_tap_test.sh BUILD_DIR}" && pwd)

. "$top/scripts/tests/line_test_setup.sh"
line_test_setup kvm 4000 4000 20 python3 timeout
data=$KORVALUNE_ROOT/c/ProgramData/Tumo/Korvalune
trace=$data/trace.txt
# The driver names the line after the router's MAC address.
section='[Router-02-00-c0-00-02-01]'

fail() {
  echo "FAILED: $*"
  exit 1
}

kez() { "$build/bin/kez" "$@"; }

# A reply compared byte for byte (kez writes it as the driver gave it).
expect_reply() {
  local command=$1 expected=$2 got
  got=$(kez "$command"; printf x)
  got=${got%x}
  [ "$got" = "$expected" ] || fail "\"$command\" answered \"$got\", not \"$expected\""
}

port_open() { kez ports 2>/dev/null | grep -q 'is_port_open=1'; }

# Starts the run and opens the port with traffic from "home".
start_line() {
  "$top/scripts/run" >"$work/run.log" 2>&1 || { cat "$work/run.log"; fail "scripts/run did not start"; }
  grep -q 'filter attached and running' "$work/run.log" || { cat "$work/run.log"; fail "the filter did not attach"; }
  # A few datagrams from "home" to the far end open the port.
  ip netns exec "$home" python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for i in range(3):
    s.sendto(b"korvalune line test", ("198.51.100.10", 9))
'
  wait_for 30 port_open || { kez ports; fail "the port did not open"; }
}

start_line

# The line commands answer as the driver's own texts.
expect_reply "0 medium umts" $'medium = 3g (11)\nmethod = raw_ip (5)\navg_time = 4000\n'
expect_reply "0 set rx_limit inf" $'rx_limit = inf\n'
expect_reply "0 set tx_limit 64k" $'tx_limit = 64000\n'
info=$(kez "0 stat_info")
case "$info" in
  "size = 2328"$'\n'"window_open = "*) ;;
  *) fail "stat_info begins otherwise: $info" ;;
esac
grep -q '^is_port_open = 1$' <<<"$info" || fail "stat_info shows no open port: $info"
expect_reply "0 tsclear -all" $'local and remote traffic shaping settings cleared.\n'

# "set" saved the section at once; the file's lines end in CR LF.
data_ini=$(find "$data" -maxdepth 1 -iname data.ini -print -quit)
[ -n "$data_ini" ] || fail "no data.ini in $data"
tr -d '\r' <"$data_ini" | python3 -c '
import sys
section, text = sys.argv[1], sys.stdin.read()
at = text.find("\n" + section + "\n")
if at >= 0:
    start = at + 1   # the section follows another one
elif text.startswith(section + "\n"):
    start = 0
else:
    sys.exit("no section " + section + " in data.ini:\n" + text)
body = text[start:].split("\n[", 1)[0] + "\n"
for line in ("\nmedium=11\n", "\nMethod=5\n", "\nrx_limit=4294967295\n", "\ntx_limit=64000\n", "\nSaveTime="):
    if line not in body:
        sys.exit("no " + line.strip() + " in the section:\n" + body)
' "$section" || fail "data.ini lacks the line's values"

# The driver starts again on the same line: the section is loaded.
"$top/scripts/run" stop >"$work/stop.log" 2>&1 || { cat "$work/stop.log"; fail "the stop failed"; }
start_line
expect_reply "0 medium" $'medium = 3g (11)\nmethod = raw_ip (5)\navg_time = 4000\n'
expect_reply "0 set tx_limit" $'tx_limit = 64000\n'
expect_reply "0 set tx_limit inf" $'tx_limit = inf\n'
# The limit of the first start may have lowered the send speed (the
# regulator holds it at tx_limit at most once the port shapes, and the
# line's values keep it): the burst below starts from the unlimited speed
# of a new line, so that its pings are not held to the old limit.
expect_reply "0 set txspeed 0x7FFFFFF" $'txspeed = 134217727\n'
# The line's rates from this machine's own history: no LAN peer shares
# the line here.
expect_reply "0 set net_talk 0" $'net_talk = 0\n'
# Rates over spans of one second at least: the burst's phase toward its
# target lasts a few seconds, its first ones still growing.
expect_reply "0 set avg_time 1000" $'avg_time = 1000\n'

# The pingers boot over the hops (three routers answer with time
# exceeded, the far end with echo replies); the current one is marked.
booted() { grep -q 'pinger boot finished' "$trace" 2>/dev/null; }
wait_for 240 booted || { kez "0 pingstat"; tail -n 50 "$trace"; fail "the pinger boot did not finish"; }
stats=$(kez "0 pingstat")
current=$(grep -E '^\*' <<<"$stats") || fail "no current pinger in pingstat: $stats"
# Its row: marker, name, weight, three percentages, rtt, then the five
# counters (requested, sent, sent-used, received, received-used) and the hop.
python3 -c '
import sys
cells = sys.argv[1].split()
rcvd = int(cells[-3])
hop = cells[-1]
if rcvd <= 0:
    sys.exit("the current pinger got no answer: " + sys.argv[1])
if not (hop.startswith("203.0.113.") or hop == "198.51.100.10"):
    sys.exit("the current pinger answers from " + hop + ", not from inside the line")
' "$current" || fail "pingstat: $stats"
# The service sent user-mode pings for the driver, and they were answered.
python3 -c '
import sys
rows = [l.split() for l in sys.argv[1].splitlines() if "_um" in l]
if not any(len(r) >= 7 and r[-3].isdigit() and int(r[-3]) > 0 for r in rows):
    sys.exit("no user-mode pinger got an answer")
' "$stats" || fail "pingstat: $stats"
echo "current pinger: $current"

# The burst calibration starts by itself after the boot: the hops answer
# its pings, and the nearest public one is its target.
burst_found_target() { grep -q 'burst: testing max. packet size to 203.0.113.6' "$trace" 2>/dev/null; }
wait_for 120 burst_found_target || { grep 'burst' "$trace" | tail -n 20; fail "the burst found no target"; }
grep -q 'burst: 20 pings sent, 20 replies received' "$trace" || { grep 'burst' "$trace"; fail "hops left burst pings unanswered"; }
# Its phase toward the target fills the line: the echo replies come back at
# the bottleneck's rate (500,000 bytes/s of frames; IP bytes ~1 % fewer).
burst_sent_data() { grep -q 'burst: sending data (ttl ' "$trace" 2>/dev/null; }
wait_for 120 burst_sent_data || { grep 'burst' "$trace" | tail -n 20; fail "the burst's phase toward the target did not end"; }
grep 'burst' "$trace"
speed=$(kez "0 speed")
echo "$speed"
python3 -c '
import re, sys
m = re.search(r"maxrx=([0-9.]+)([kKMG]?)", sys.argv[1])
if not m:
    sys.exit("no maxrx in the speed text")
v = float(m.group(1)) * {"": 1, "k": 1e3, "K": 1e3, "M": 1e6, "G": 1e9}[m.group(2)]
if abs(v - 500000) > 50000:
    sys.exit("maxrx %d is not within 10 %% of the bottleneck rate 500000" % v)
' "$speed" || fail "the line's rate is off"
