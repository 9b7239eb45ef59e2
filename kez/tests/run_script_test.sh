#!/usr/bin/env bash
# run_script_test.sh: scripts/run on a machine root of its own, with the
# programs of a build as they are: a lost pid file neither starts a second
# host nor touches the installed driver image, stop finds the host without it,
# a host started by other means keeps the root to itself, and of two starts
# at once the loser leaves the winner's log and pid file alone; svcctl names
# the root it looked in when a service is not there.
#   run_script_test.sh SOURCE_TOP BUILD_DIR
set -euo pipefail
# A host started here stops by itself if this script is killed before it
# could stop it.
export KORVALUNE_HOST_WATCH_PID=$$
top=$1
build=$2
root=$(mktemp -d /tmp/korvalune-run-XXXXXX)
export KORVALUNE_ROOT=$root KORVALUNE_RUN_DIR=$build KORVALUNE_RUN_AS_BUILT=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}

. "$(dirname "$0")/run_test_helpers.sh"

# The image file's identity and last change: a copy written over it in place
# changes the latter.
image_state() { stat -c '%i %z' "$image"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
kez_answers() { "$build/bin/kez" gset latency | grep -q latency; }

"$top/scripts/run" >/dev/null || fail "the first start"
[ "$(hosts | wc -l)" -eq 1 ] || fail "one host after the first start"
kez_answers || fail "kez after the first start"
# The tray program runs from the install folder, linked to the driver of the
# same version (no mismatch box).
[ "$(tray_programs | wc -l)" -eq 1 ] || fail "one tray program after the first start"
[ -f "$root/c/Program Files/Korvalune/korvalune.exe" ] || fail "korvalune.exe is not in the install folder"
if grep -q "Version mismatch" "$root/korvalune.log"; then fail "the tray program: $(cat "$root/korvalune.log")"; fi
# A port opens: the tray program's tick finds its status record and makes
# its status window, whose skin's name the first window writes to global.ini.
"$build/bin/ndisframe" route 0001 >/dev/null || fail "the route record"
"$build/bin/ndisframe" inject 0001 protocol "$top/scripts/frames/udp4_out.pcap" >/dev/null || fail "the frame"
trace=$root/c/ProgramData/Tumo/Korvalune/trace.txt
global_ini=$root/c/ProgramData/Tumo/Korvalune/global.ini
for _ in $(seq 300); do grep -aq "^last_skin_name=Default" "$global_ini" 2>/dev/null && break; sleep 0.1; done
grep -aq "^last_skin_name=Default" "$global_ini" 2>/dev/null ||
  fail "the tray program took no port: $(tail -20 "$trace")"
# The driver image that the install put where the service key leads.
image=$root/c/Windows/System32/drivers/korvalune6.sys
[ -f "$image" ] || fail "the install put no driver image at $image"
state=$(image_state)

# The pid file is lost: the running host is found, nothing is started or copied.
rm -f "$root/nthost.pid"
out=$("$top/scripts/run") || fail "the second start: $out"
grep -q "already runs" <<<"$out" || fail "the second start says the host runs: $out"
[ "$(hosts | wc -l)" -eq 1 ] || fail "one host after the second start"
[ "$(image_state)" = "$state" ] || fail "the installed image was written over"
kez_answers || fail "kez after the second start"

# Stop without the pid file.
rm -f "$root/nthost.pid"
out=$("$top/scripts/run" stop) || fail "stop without the pid file"
[ "$(hosts | wc -l)" -eq 0 ] || fail "no host after stop"
grep -q "^korvalune has ended$" <<<"$out" || fail "stop ends the tray program first: $out"
[ "$(tray_programs | wc -l)" -eq 0 ] || fail "no tray program after stop"
grep -q "exit instance done" "$root/korvalune.log" || fail "the tray program's end: $(cat "$root/korvalune.log")"

# A host started without the script and without --root: its devices answer.
setsid "$build/bin/nthost" </dev/null >"$root/other.log" 2>&1 &
other=$!
for _ in $(seq 600); do grep -q '^nthost: ready' "$root/other.log" && break; sleep 0.1; done
grep -q '^nthost: ready' "$root/other.log" || fail "the other host did not start: $(cat "$root/other.log")"
state=$(image_state)
if out=$("$top/scripts/run" 2>&1); then fail "a start beside another host succeeded: $out"; fi
grep -q "already serves" <<<"$out" || fail "the refusal names the reason: $out"
[ "$(image_state)" = "$state" ] || fail "the image of the other host was written over"
[ "$(hosts | wc -l)" -eq 0 ] || fail "a second host was started"
kez_answers || fail "kez with the other host"
if out=$("$top/scripts/run" stop 2>&1); then fail "stop claimed a host it cannot stop: $out"; fi
grep -q "end it yourself" <<<"$out" || fail "stop names the host it leaves: $out"
kill -TERM "$other"
wait "$other" || true

# Two starts at once: one host; the one that loses leaves the winner's log
# and pid file alone.
for round in 1 2 3; do
  "$top/scripts/run" >"$root/first.out" 2>&1 & first=$!
  "$top/scripts/run" >"$root/second.out" 2>&1 & second=$!
  wait "$first" || true
  wait "$second" || true
  [ "$(hosts | wc -l)" -eq 1 ] || fail "round $round: one host after two starts"
  grep -q '^nthost: ready' "$root/nthost.log" || fail "round $round: the winner's log: $(cat "$root/nthost.log")"
  [ "$(cat "$root/nthost.pid" 2>/dev/null)" = "$(hosts)" ] || fail "round $round: the pid file names the host"
  kez_answers || fail "round $round: kez after two starts"
  "$top/scripts/run" stop >/dev/null || fail "round $round: stop"
done

# The service command names the root it looked in when the service is not
# there (a root other than the one scripts/run used), and makes none.
other=$root/elsewhere
code=0
KORVALUNE_ROOT=$other "$build/bin/svcctl" query KorvaluneS >/dev/null 2>"$root/svcctl.err" || code=$?
[ "$code" = 1 ] || fail "svcctl on another root answered $code"
grep -qx "svcctl: looked in the machine root $other (KORVALUNE_ROOT), which holds no machine" \
  "$root/svcctl.err" || fail "svcctl names not the root it looked in: $(cat "$root/svcctl.err")"
[ ! -e "$other" ] || fail "svcctl made a machine root at $other"
echo "scripts/run: ok"
