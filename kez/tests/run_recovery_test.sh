#!/usr/bin/env bash
# run_recovery_test.sh: scripts/run on a machine root of its own, when a
# start goes wrong: one interrupted as Ctrl-C does, or killed outright,
# leaves no host behind or makes the next run fail naming why; a run that
# finds the host without the service it started fails and says so; and the
# installed kez.exe removes the driver without waiting for its own program
# file, exiting with the removal's result.
#   run_recovery_test.sh SOURCE_TOP BUILD_DIR
set -euo pipefail
# A host started here stops by itself if this script is killed before it
# could stop it.
export KORVALUNE_HOST_WATCH_PID=$$
top=$1
build=$2
root=$(mktemp -d /tmp/korvalune-recover-XXXXXX)
export KORVALUNE_ROOT=$root KORVALUNE_RUN_DIR=$build KORVALUNE_RUN_AS_BUILT=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}

. "$(dirname "$0")/run_test_helpers.sh"
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Starts scripts/run in a process group of its own (as a terminal runs a
# command) and waits until its output says it installs: nthost runs then.
start_until_install() {
  local out=$1
  set -m
  "$top/scripts/run" >"$out" 2>&1 &
  run_pid=$!
  set +m
  for _ in $(seq 1200); do
    grep -q '^installing the product' "$out" && return 0
    kill -0 "$run_pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "the start did not reach its install: $(cat "$out")"
}

# Ctrl-C during the install (the whole process group): the start ends what
# it started and fails.
start_until_install "$root/interrupted.out"
[ "$(hosts | wc -l)" -eq 1 ] || fail "one host while the install runs"
kill -INT -- -"$run_pid"
code=0
wait "$run_pid" || code=$?
[ "$code" -ne 0 ] || fail "an interrupted start exited 0: $(cat "$root/interrupted.out")"
grep -q '^the start did not finish: ending what it started$' "$root/interrupted.out" ||
  fail "the interrupted start says what it does: $(cat "$root/interrupted.out")"
[ "$(hosts | wc -l)" -eq 0 ] || fail "the interrupted start left nthost running"
[ ! -e "$root/nthost.pid" ] || fail "the interrupted start left its pid file"

# A start killed outright cannot clean up: the next run finds its host and
# fails, naming why; stop then ends it.
start_until_install "$root/killed.out"
kill -KILL -- -"$run_pid"
wait "$run_pid" || true
[ "$(hosts | wc -l)" -eq 1 ] || fail "the killed start's host runs on"
code=0
out=$("$top/scripts/run" 2>&1) || code=$?
[ "$code" = 1 ] || fail "a run beside a host whose start never finished answered $code: $out"
grep -q "but the start that made it has not finished" <<<"$out" || fail "the run names why it fails: $out"
"$top/scripts/run" stop >/dev/null || fail "stop after the killed start"
[ "$(hosts | wc -l)" -eq 0 ] || fail "no host after stop"

# A whole start; then the service stops behind the run's back: the next run
# fails naming it.
"$top/scripts/run" >"$root/whole.out" 2>&1 || fail "a whole start: $(cat "$root/whole.out")"
grep -q '^the service KorvaluneS runs' "$root/whole.out" || {
  echo "skipped: the service cannot run here: $(cat "$root/whole.out")"
  exit 77
}
out=$("$top/scripts/run" 2>&1) || fail "a second run beside a whole start: $out"
grep -q "already runs" <<<"$out" || fail "the second run says the host runs: $out"
"$build/bin/svcctl" stop KorvaluneS 30 >/dev/null || fail "the service's stop"
code=0
out=$("$top/scripts/run" 2>&1) || code=$?
[ "$code" = 1 ] || fail "a run beside a host without its service answered $code: $out"
grep -q "but the service KorvaluneS does not run (svcctl query: 1 " <<<"$out" ||
  fail "the run names the missing service: $out"

# The installed kez.exe removes the driver: no wait for its own file, which
# can never be written while it runs.
kez_exe="$root/c/Program Files/Korvalune/kez.exe"
chmod +x "$kez_exe"
trace=$root/c/ProgramData/Tumo/Korvalune/trace.txt
code=0
# This case checks the removal's exit code and that it does not wait; the
# leak check stays off for this one run: on a busy machine the sanitizer
# sometimes reports a few blocks that velkond's code made and still held when
# kez freed it and exited, whose report would change the exit code under test.
out=$(ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 "$kez_exe" -uninstall_driver 2>&1) || code=$?
grep -q "is this program's own file: not waiting for it" "$trace" ||
  fail "the removal did not see its own program file: $(grep -a 'writable\|own file' "$trace")"
if grep -q "timeout: file still not writable" "$trace"; then fail "the removal waited for its own program file"; fi
grep -q "^Driver uninstallation finished with code $code$" <<<"$out" ||
  fail "kez's exit code is not the removal's result ($code): $out"
"$top/scripts/run" stop >/dev/null || true
echo "scripts/run recovery: ok"
