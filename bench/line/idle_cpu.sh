#!/usr/bin/env bash
# idle_cpu.sh: what an idle line costs: the share of one core that nthost
# (the driver, its port open), the service and the tray program take over a
# quiet time on the default line, with the driver's pingers on and then off,
# and how often their threads wake (context switches a second).
#   idle_cpu.sh BUILD_DIR [--seconds S]
# The line comes up on a fresh machine root with namespaces of its own
# (prefix kvi<pid>-); a few echo requests from "home" open the port; the
# burst calibration stays off (it is traffic, not idling). Each figure comes
# with the machine's load average. Exit 77 where namespaces cannot be made.
set -euo pipefail
export KORVALUNE_HOST_WATCH_PID=$$
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: idle_cpu.sh BUILD_DIR [--seconds S]}" && pwd)
shift
seconds=30
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    *) echo "idle_cpu: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "idle_cpu: bad seconds '$seconds'" >&2; exit 2; }
if ! why=$("$top/scripts/line" check); then
  echo "idle benchmark skipped: $why"
  exit 77
fi

work=$(mktemp -d)
export KORVALUNE_RUN_DIR=$build KORVALUNE_RUN_AS_BUILT=1 KORVALUNE_LINE=tap
export KORVALUNE_LINE_PREFIX=kvi$$- KORVALUNE_ROOT=$work/root
cleanup() {
  "$top/scripts/run" stop >/dev/null 2>&1 || true
  "$top/scripts/line" down >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
kez=$build/bin/kez

"$top/scripts/run" >"$work/run.log" 2>&1 || { cat "$work/run.log"; exit 1; }
"$kez" "gset auto_burst 0" >/dev/null
ip netns exec "${KORVALUNE_LINE_PREFIX}home" ping -c 3 -i 0.2 -W 2 198.51.100.10 >/dev/null 2>&1 || true
for _ in $(seq 600); do
  "$kez" ports 2>/dev/null | grep -q 'is_port_open=1' && break
  sleep 0.1
done
"$kez" ports 2>/dev/null | grep -q 'is_port_open=1' || { echo "idle_cpu: the port did not open" >&2; exit 1; }

root=$KORVALUNE_ROOT
nthost=$(cat "$root/nthost.pid")
tray=$(cat "$root/korvalune.pid" 2>/dev/null || true)
# The service: the process that runs "-service" on this machine root.
service=
for dir in /proc/[0-9]*; do
  { tr '\0' ' ' <"$dir/cmdline"; } 2>/dev/null | grep -q -- ' -service' || continue
  { tr '\0' '\n' <"$dir/environ"; } 2>/dev/null | grep -qx "KORVALUNE_ROOT=$root" || continue
  service=${dir#/proc/}
  break
done

# CPU ticks (user and system) and context switches of all threads of a
# process: "TICKS SWITCHES", or "- -" when it is not there.
sample() {
  local pid=$1 ticks switches=0 t
  [ -n "$pid" ] && [ -r "/proc/$pid/stat" ] || { echo "- -"; return; }
  ticks=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
  for t in /proc/"$pid"/task/*/status; do
    switches=$((switches + $(awk '/^(non)?voluntary_ctxt_switches:/ { s += $2 } END { print s + 0 }' "$t" 2>/dev/null || echo 0)))
  done
  echo "$ticks $switches"
}

hz=$(getconf CLK_TCK)
measure() {
  local label=$1 name pid before=() after=() i=0
  local -a names=(nthost service tray) pids=("$nthost" "$service" "$tray")
  # A few seconds for what the settings change started to settle.
  sleep 3
  for pid in "${pids[@]}"; do before+=("$(sample "$pid")"); done
  local load_before
  load_before=$(cut -d' ' -f1 /proc/loadavg)
  sleep "$seconds"
  for pid in "${pids[@]}"; do after+=("$(sample "$pid")"); done
  for name in "${names[@]}"; do
    read -r t0 s0 <<<"${before[i]}"
    read -r t1 s1 <<<"${after[i]}"
    if [ "$t0" = - ] || [ "$t1" = - ]; then
      printf '%-12s %-8s %10s %14s   load %s\n' "$label" "$name" "-" "-" "$load_before"
    else
      awk -v l="$label" -v n="$name" -v t="$((t1 - t0))" -v s="$((s1 - s0))" -v hz="$hz" -v secs="$seconds" \
          -v lb="$load_before" -v la="$(cut -d' ' -f1 /proc/loadavg)" \
          'BEGIN { printf "%-12s %-8s %9.2f%% %14.1f   load %s-%s\n", l, n, t * 100 / hz / secs, s / secs, lb, la }'
    fi
    i=$((i + 1))
  done
}

echo "idle line, port open, no traffic: share of one core and context switches a second over ${seconds}s"
printf '%-12s %-8s %10s %14s   %s\n' pingers process cpu "switches/s" "load (1-min)"
measure on
"$kez" "gset ping_icmp 0" >/dev/null
"$kez" "gset ping_udp 0" >/dev/null
measure off
