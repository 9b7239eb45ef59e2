# line_test_setup.sh: sourced by the tests that run the system on the
# default line through scripts/run. line_test_setup skips the test (exit
# 77, saying why) where network namespaces cannot be made or a tool it
# names is missing, makes a work folder with a machine root of the test's
# own, exports scripts/run's variables for the tap line under a namespace
# prefix of the test's own, and at exit kills the servers the test listed
# in `servers`, stops what scripts/run started and removes the namespaces.
#   line_test_setup PREFIX UP_KBIT DOWN_KBIT DELAY_MS TOOL...
# Needs top (the source folder) and build; sets work, home, isp, far and
# servers. wait_for polls a condition for at most the seconds given;
# line_test_stop_clean stops the run and checks what the host left.
line_test_setup() {
  local prefix=$1 up=$2 down=$3 delay=$4 why tool
  shift 4
  if ! why=$("$top/scripts/line" check); then
    echo "skipped: $why"
    exit 77
  fi
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "skipped: no $tool"; exit 77; }
  done
  work=$(mktemp -d)
  export KORVALUNE_ROOT=$work/root KORVALUNE_RUN_DIR=$build KORVALUNE_RUN_AS_BUILT=1 KORVALUNE_LINE=tap
  export KORVALUNE_LINE_PREFIX=$prefix$$-
  export KORVALUNE_LINE_UP=$up KORVALUNE_LINE_DOWN=$down KORVALUNE_LINE_DELAY_MS=$delay
  home=${KORVALUNE_LINE_PREFIX}home isp=${KORVALUNE_LINE_PREFIX}isp far=${KORVALUNE_LINE_PREFIX}far
  servers=()
  trap line_test_cleanup EXIT
}

line_test_cleanup() {
  local pid
  for pid in "${servers[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  "$top/scripts/run" stop >"$work/stop.log" 2>&1 || cat "$work/stop.log"
  # Whatever happened above, no namespace of the test stays.
  "$top/scripts/line" down
  rm -rf "$work"
}

# Polls a condition every half second for at most the given seconds.
wait_for() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.5
  done
}

# Stops what scripts/run started (its output in $work/stop.log) and fails
# the test, through its fail function, unless the tap adapter got back every
# list it handed the filter and the driver left nothing in the pool.
line_test_stop_clean() {
  "$top/scripts/run" stop >"$work/stop.log" 2>&1 || { cat "$work/stop.log"; fail "the stop failed"; }
  grep -q '^nthost: adapter 0001: .* 0 outstanding, 0 edge faults$' "$work/stop.log" ||
    { cat "$work/stop.log"; fail "lists outstanding or edge faults at the stop"; }
  grep -q '^nthost: driver unloaded; pool: 0 blocks (0 bytes) outstanding$' "$work/stop.log" ||
    { cat "$work/stop.log"; fail "the pool is not empty after the unload"; }
}
