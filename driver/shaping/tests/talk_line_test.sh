#!/usr/bin/env bash
# talk_line_test.sh: two machines on one LAN, from outside: scripts/run
# brings up the default line with namespaces of the test's own and nthost
# on its "home"; a second run with a root of its own brings up a second
# home (192.0.2.11) on the same router's LAN with its own nthost and
# service. Each driver's LAN peer exchange hears the other: "0 talkstat" on
# each machine lists the other's address beside its own entry ("me"), with
# records received and the delay measured to it. Skips (77), saying why,
# where namespaces cannot be made.
#   talk_line_test.sh BUILD_DIR
set -euo pipefail
# A host started here stops by itself if this script is killed before it
# could stop it.
export KORVALUNE_HOST_WATCH_PID=$$
top=$(cd "$(dirname "$0")/../../.." && pwd)
build=$(cd "${1:?usage: talk_line_test.sh BUILD_DIR}" && pwd)

. "$top/scripts/tests/line_test_setup.sh"
line_test_setup kvl 20000 20000 10 timeout
first_root=$KORVALUNE_ROOT first_prefix=$KORVALUNE_LINE_PREFIX
second_root=$work/root2 second_prefix=kvn$$-

# The second machine stops first: its home hangs on the first line's router.
second() { KORVALUNE_ROOT=$second_root KORVALUNE_LINE_PREFIX=$second_prefix KORVALUNE_LINE_JOIN=$first_prefix "$@"; }
talk_cleanup() {
  second "$top/scripts/run" stop >"$work/stop2.log" 2>&1 || cat "$work/stop2.log"
  KORVALUNE_LINE_PREFIX=$second_prefix "$top/scripts/line" down
  line_test_cleanup
}
trap talk_cleanup EXIT

fail() {
  echo "FAILED: $*"
  exit 1
}

"$top/scripts/run" >"$work/run.log" 2>&1 || { cat "$work/run.log"; fail "scripts/run did not start"; }
grep -q 'filter attached and running' "$work/run.log" || { cat "$work/run.log"; fail "the filter did not attach"; }
second "$top/scripts/run" >"$work/run2.log" 2>&1 || { cat "$work/run2.log"; fail "the second machine did not start"; }
grep -q 'filter attached and running' "$work/run2.log" || { cat "$work/run2.log"; fail "the second filter did not attach"; }

first_kez() { KORVALUNE_ROOT=$first_root "$build/bin/kez" "$@"; }
second_kez() { KORVALUNE_ROOT=$second_root "$build/bin/kez" "$@"; }

# A machine's listing names the other one, and itself as "me", both live
# (a version in their row), the other with the delay measured to it.
lists() {
  local text
  text=$("$1" "0 talkstat") || return 1
  grep -qE "^$2 +[0-9]+ +[0-9.,]+s ago +[0-9]" <<<"$text" && grep -qE '^me +[0-9]+ +[0-9.,]+s ago +[0-9]' <<<"$text"
}
# Without peers a machine sends only every 75th record: the first one
# heard comes after some 15 s, the answer at once.
wait_for 120 lists first_kez 192.0.2.11 || { first_kez "0 talkstat"; second_kez "0 talkstat"; fail "the first machine does not list the second"; }
wait_for 60 lists second_kez 192.0.2.10 || { second_kez "0 talkstat"; fail "the second machine does not list the first"; }
text=$(first_kez "0 talkstat")
head=$(head -n 1 <<<"$text")
[ "$head" = "address         received last      version    LL method       shaper ping   " ] ||
  fail "talkstat's header is \"$head\""
grep -qE '^sent blocks: [1-9]' <<<"$text" || fail "no blocks sent: $text"
# Each echoes the other's time stamp: the delay to the peer is measured.
has_delay() { "$1" "0 talkstat" | grep -E "^$2 " | grep -qE 'ms *$'; }
wait_for 60 has_delay first_kez 192.0.2.11 || { first_kez "0 talkstat"; fail "no delay to the second machine"; }
echo "ok: both machines list each other"
