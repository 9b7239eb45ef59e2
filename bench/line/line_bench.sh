#!/usr/bin/env bash
# line_bench.sh: the line benchmark: the default line (scripts/line) with a
# tbf bottleneck each way and a deep buffer, the driver in the path of
# "home", bulk TCP load (iperf3, several streams: upload, download, both)
# and a latency probe at 10 ms intervals (fping) that starts with each load.
# For every line shape (up/down rate, base delay, framing) a fresh machine
# root and driver, and per configuration of "home" (the driver calibrating
# itself with no rate set; the same calibrated driver with the latency-first
# settings; the driver's own scheduler with the send speed set by hand to
# 95 % of the up rate; the hand-made htb at 95 % of each rate on the egress
# and on an IFB-redirected ingress, each with a queue as deep as the
# bottleneck's; the driver unshaped), each load run several times, a table of
# the medians and one of the spreads of probe RTT p50/p99, added delay (also
# the p99 of the load's first 5 s and of the rest apart), goodput and lost
# probes, a PNG plot of the probe RTT over time, and which of the calibrated
# system's targets hold. Then the tap path's frames per second through the
# driver's open port (to a hop past the router) against the bare TAP-to-veth
# forwarding.
#   line_bench.sh BUILD_DIR [--seconds S] [--shapes "UP/DOWN/DELAY[/pppoe] ..."]
#                 [--up KBIT] [--down KBIT] [--streams N] [--out DIR] [--runs N]
#                 [--calibrate-seconds S] [--configs "NAME ..."] [--short] [--fps]
#                 [--no-fps] [--busy] [--passthru] [--no-install]
# --shapes: the line shapes, kbit/s up and down and the round trip's base
#   delay in ms, "/pppoe" for a DSL line with PPPoE over ATM framing at the
#   bottleneck (default: 20000/100000/20 5000/50000/20 1000/16000/20/pppoe
#   20000/100000/60); --up and --down give one shape with 20 ms instead;
# --runs: how often each configuration runs each load (default 3; 1 with
#   --short); the tables give the median and the spread (largest less
#   smallest) of each figure;
# --calibrate-seconds: how long the calibrated driver may take to publish
#   its line rates and settle (default 600);
# --configs: the configurations to run, in the order given (default
#   "calibrated tuned shaped handmade passthrough"; "tuned" needs
#   "calibrated" before it);
# --short: one shape, a few seconds per run (the integration form, a CTest
#   test): it checks that the calibrated driver published rates and that
#   traffic flowed in every run; timings are reported, never checked; its
#   calibrated driver may start the loads at a calibration of 85 %;
# --fps: the tap path's frame rates alone, without the loaded runs;
# --no-fps: the loaded runs alone, without the frame rates;
# --busy: the busy form: a CPU hog (a busy loop at nice 10, ended with the
#   benchmark and after 6 hours at the latest) on every core that the
#   benchmark's processes may not run on and on the first one they may run
#   on, as a machine that builds, renders or games while it shapes (run it
#   under taskset, e.g. taskset -c 4-7, so that the driver has cores of its
#   own beside those of the load);
# --passthru: with --fps, the frame rates with the filter passing every list on
#   unchanged (no packet made, no port): the adapter's own path through
#   nthost, the tap feeder's reads and sends, without the driver's work;
# --no-install: skip (exit 77) instead of installing what is missing.
# Everything stays in the line's namespaces; every load has a count and a
# time limit.
set -euo pipefail
# A host started here stops by itself if this script is killed before it
# could stop it.
export KORVALUNE_HOST_WATCH_PID=$$
top=$(cd "$(dirname "$0")/../.." && pwd)
here=$top/bench/line
build=$(cd "${1:?usage: line_bench.sh BUILD_DIR [options]}" && pwd)
shift
seconds=20 streams=4 out=$build/line install=1 check=() fps_only=() no_fps=() calibrate_seconds=600 calibrated_pct=100 runs=3
busy=0 passthru=0
configs="calibrated tuned shaped handmade passthrough"
shapes="20000/100000/20 5000/50000/20 1000/16000/20/pppoe 20000/100000/60"
up= down=
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --shapes) shapes=$2; shift 2 ;;
    --up) up=$2; shift 2 ;;
    --down) down=$2; shift 2 ;;
    --streams) streams=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --calibrate-seconds) calibrate_seconds=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --configs) configs=$2; shift 2 ;;
    --short) seconds=3; shapes="5000/50000/20"; check=(--check); calibrated_pct=85; runs=1; shift ;;
    --fps) fps_only=(--fps-only); shift ;;
    --no-fps) no_fps=(--no-fps); shift ;;
    --busy) busy=1; shift ;;
    --passthru) passthru=1; shift ;;
    --no-install) install=0; shift ;;
    *) echo "line_bench: unknown option $1" >&2; exit 2 ;;
  esac
done
[ ${#fps_only[@]} -eq 0 ] || [ ${#no_fps[@]} -eq 0 ] || { echo "line_bench: --fps and --no-fps exclude each other" >&2; exit 2; }
if [ -n "$up$down" ]; then
  shapes="${up:-20000}/${down:-100000}/20"
fi
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "line_bench: bad run count '$runs'" >&2; exit 2; }
seen=
for config in $configs; do
  case $config in
    calibrated|shaped|handmade|passthrough) ;;
    tuned) [[ $seen == *" calibrated"* ]] || { echo "line_bench: \"tuned\" needs \"calibrated\" before it" >&2; exit 2; } ;;
    *) echo "line_bench: unknown configuration '$config'" >&2; exit 2 ;;
  esac
  seen+=" $config"
done
for shape in $shapes; do
  [[ $shape =~ ^[0-9]+/[0-9]+/[0-9]+(/pppoe)?$ ]] || { echo "line_bench: bad line shape '$shape'" >&2; exit 2; }
done

if ! why=$("$top/scripts/line" check); then
  echo "line benchmark skipped: $why"
  exit 77
fi
# The load and the probe come from Debian's packages, installed here and not
# by scripts/setup: no test needs them.
need=()
command -v iperf3 >/dev/null || need+=(iperf3)
command -v fping >/dev/null || need+=(fping)
# The short form checks and prints the tables only; the plots need matplotlib.
[ ${#check[@]} -gt 0 ] || /usr/bin/python3 -c 'import matplotlib' 2>/dev/null || need+=(python3-matplotlib)
if [ ${#need[@]} -gt 0 ] && [ $install -eq 0 ]; then
  echo "line benchmark skipped: ${need[*]} missing (scripts/bench line installs them)"
  exit 77
fi
if [ ${#need[@]} -gt 0 ]; then
  echo "line_bench: installing ${need[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null ||
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null; }
fi

mkdir -p "$out"
rm -rf "$out"/*.json "$out"/*.ping "$out"/*.fps "$out"/*.asked "$out"/*.cpu "$out"/*.png "$out"/shape-* \
  "$out"/busy.txt "$out"/fps.load
work=$(mktemp -d)
export KORVALUNE_RUN_DIR=$build KORVALUNE_RUN_AS_BUILT=1 KORVALUNE_LINE=tap
export KORVALUNE_LINE_PREFIX=kvb$$-
home=${KORVALUNE_LINE_PREFIX}home isp=${KORVALUNE_LINE_PREFIX}isp far=${KORVALUNE_LINE_PREFIX}far
hop1=${KORVALUNE_LINE_PREFIX}hop1 hop1_ip=203.0.113.2
far_ip=198.51.100.10
pids=() hogs=()

cleanup() {
  for p in "${pids[@]}" "${hogs[@]}"; do kill "$p" 2>/dev/null || true; done
  "$top/scripts/run" stop >/dev/null 2>&1 || true
  "$top/scripts/line" down
  rm -rf "$work"
}
trap cleanup EXIT

kez=$build/bin/kez

# The processors of a list as the kernel writes one ("0-3,6"), one a line.
expand_cpus() {
  local part a b
  for part in ${1//,/ }; do
    a=${part%-*} b=${part#*-}
    seq "$a" "$b"
  done
}

# The busy form's hogs: a busy loop at nice 10 on every online core that
# this script (and so the driver and the load it starts) may not run on,
# and on the first core it may run on. Each ends with the benchmark, and
# by itself after 6 hours. Leaves which cores it loaded in busy.txt.
start_hogs() {
  local own online c loaded=()
  own=$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)
  online=$(cat /sys/devices/system/cpu/online)
  mapfile -t own_cpus < <(expand_cpus "$own")
  for c in $(expand_cpus "$online"); do
    [[ " ${own_cpus[*]} " == *" $c "* ]] || loaded+=("$c")
  done
  loaded+=("${own_cpus[0]}")
  for c in "${loaded[@]}"; do
    taskset -c "$c" nice -n 10 timeout 21600 bash -c 'while :; do :; done' &
    hogs+=($!)
  done
  echo "busy: a niced CPU hog on cores ${loaded[*]} (the benchmark's processes run on $own of $online)" >"$out/busy.txt"
}

# The machine's load averages now, for the report beside each figure.
note_load() {
  echo "$1 $(cut -d' ' -f1-3 /proc/loadavg)" >>"$2"
}
[ "$busy" -eq 0 ] || start_hogs

# A fresh machine root (no line known to the driver) with the bench's rule
# file (settings.ini: the standard priorities, which the driver reads at its
# start) and the line of a shape; the driver and the service started on it.
start_shape() {
  local u=$1 d=$2 delay=$3 framing=$4 n=$5
  export KORVALUNE_ROOT=$work/root$n
  mkdir -p "$KORVALUNE_ROOT/c/ProgramData/Tumo/Korvalune"
  cp "$here/settings.ini" "$KORVALUNE_ROOT/c/ProgramData/Tumo/Korvalune/settings.ini"
  export KORVALUNE_LINE_UP=$u KORVALUNE_LINE_DOWN=$d KORVALUNE_LINE_DELAY_MS=$delay KORVALUNE_LINE_FRAMING=$framing
  "$top/scripts/run" >"$work/run.log" 2>&1 || { cat "$work/run.log"; exit 1; }
  grep -q '^nthost: adapter 0001 (tap, ' "$work/run.log" || { cat "$work/run.log"; exit 1; }
}

# Servers at the far end, each ending after one test or at the bench's end.
serve() {
  ip netns exec "$far" timeout $((seconds + 30)) iperf3 -s -1 -B "$far_ip" -p "$1" >/dev/null 2>&1 &
  pids+=($!)
}

# Probes at 10 ms intervals for the time given, each reply with its time
# (seconds since the epoch, as the load's start file holds it).
probe_stream() {
  local s=$1 file=$2
  # A reply may come late under a full buffer: each probe waits 2 s.
  ip netns exec "$home" timeout $((s + 5)) fping -D -p 10 -t 2000 -c $((s * 100)) "$far_ip" >"$file" 2>/dev/null || true
}

# The calibrated driver: send and receive shaping as a fresh driver has
# them, no rate set; it finds the line by itself: the pingers boot, the
# burst calibration measures the line, and uploads of a few seconds (as the
# first use of a line) let the regulator bring its send speed down from
# unlimited to the line. Each upload is followed by a pause of a few idle
# slots: after a large cut the regulator only lets the line's queue drain
# while the delay stays high, and takes its next real step once the line
# was quiet. Waits until the burst ended (the driver traces "burst: exit"),
# the port's shared statistics hold published rates both ways (stat_info's
# rx_scale and tx_scale, bytes/s) and the regulator reports its calibration
# complete ("0 speed": calibrated=100, its send speed within a tenth of the
# acknowledged rate; 85 % in the short form); leaves the seconds it took and the driver's line
# status in calibration.txt.
calibrate() {
  local dir=$1 started=$SECONDS trace=$KORVALUNE_ROOT/c/ProgramData/Tumo/Korvalune/trace.txt
  "$kez" "gset tx_shape 1" >/dev/null
  "$kez" "gset rx_shape 1" >/dev/null
  # One machine on the line: its own history, not the LAN's shared one.
  "$kez" "0 set net_talk 0" >/dev/null
  scale() { "$kez" "0 stat_info" 2>/dev/null | awk -v k="$1" '$1 == k { print $3; exit }'; }
  calibrated() { "$kez" "0 speed" 2>/dev/null | sed -n 's/.*calibrated=\([0-9]*\).*/\1/p'; }
  give_up() {
    { echo "calibrated: no ($1 after ${calibrate_seconds}s)"; "$kez" "0 speed"; grep 'burst' "$trace"; } \
      >"$dir/calibration.txt" 2>&1
  }
  until grep -q 'burst: exit' "$trace" 2>/dev/null; do
    [ $((SECONDS - started)) -lt "$calibrate_seconds" ] || { give_up "the burst did not end"; return 0; }
    sleep 1
  done
  local burst=$((SECONDS - started)) uploads=0
  until [ "$(scale rx_scale)" -gt 0 ] 2>/dev/null && [ "$(scale tx_scale)" -gt 0 ] 2>/dev/null &&
        [ "$(calibrated)" -ge "$calibrated_pct" ] 2>/dev/null; do
    [ $((SECONDS - started)) -lt "$calibrate_seconds" ] || { give_up "not calibrated"; return 0; }
    serve 5201
    sleep 0.3
    ip netns exec "$home" timeout 30 iperf3 -c "$far_ip" -p 5201 -t 3 -P "$streams" >/dev/null 2>&1 || true
    uploads=$((uploads + 1))
    sleep 5
  done
  { echo "calibrated: yes, burst ended after ${burst}s, calibrated $(calibrated) % after $((SECONDS - started))s" \
      "and $uploads uploads of 3 s: rx_scale $(scale rx_scale), tx_scale $(scale tx_scale) bytes/s"
    "$kez" "0 speed"
    grep 'burst' "$trace"; } >"$dir/calibration.txt" 2>&1
}

# The driver's send shaping: off, or on at a send speed (bytes/s) set by
# hand and kept (fixed). Reception is not shaped by these.
driver_shaping() {
  "$kez" "gset rx_shape 0" >/dev/null
  if [ "$1" = 0 ]; then
    "$kez" "gset tx_shape 0" >/dev/null
    return 0
  fi
  # Fixed first: between a speed set by hand and the fixed flag a regulator
  # slot would move the speed.
  "$kez" "0 set fixed 1" >"$work/kez.log" 2>&1 && "$kez" "0 set txspeed $1" >>"$work/kez.log" 2>&1 &&
    grep -q "^txspeed = $1\$" "$work/kez.log" || { echo "line_bench: the port's send speed could not be set:" >&2; cat "$work/kez.log" >&2; exit 1; }
  "$kez" "gset tx_shape 1" >/dev/null
}

# The calibrated driver with the tightest settings a latency-first user
# has: the send band from the smallest delay plus two full frames' time on
# the line (a probe may wait behind the frame on the wire and the next one),
# 2 ms and a tenth of the base round trip at least, and 1 ms wide, the
# receive band from 5 ms and 1 ms wide, the line's variance measured now
# and kept, no open step above the measured raw send rate, and the
# cooperative mode's delay tables for the variable mode, whose part that
# grows as the load falls is a tenth of the variable mode's own (0.6 ms of
# target at 94 % load instead of 6.4). The regulator keeps its own mode:
# the cooperative one (latency 1) held the send speed low for long after a
# load both ways.
# Leaves the replies in tuned.txt.
tune() {
  local dir=$1 u=$2 framing=$3 delay=$4 frame=1514 tx_delay c
  # A full frame on the wire: 1514 bytes on Ethernet, 33 ATM cells of 53
  # bytes for PPPoE over ATM.
  [ "$framing" != pppoe ] || frame=1749
  tx_delay=$((2 * frame * 8 * 1000 / u))
  [ "$tx_delay" -ge 2000 ] || tx_delay=2000
  # A tenth of the line's base round trip at least: TCP keeps a long line
  # full only with a standing queue in proportion to its round trip.
  [ "$tx_delay" -ge $((delay * 100)) ] || tx_delay=$((delay * 100))
  for c in "0 set tx_delay $tx_delay" "0 set tx_width 1000" "0 set rx_delay 5000" "0 set rx_width 1000" \
           "0 vari -set" "0 set vari_fixed 1" "gset max_oversubs 0" \
           "tx_var_rtt_tab 50 10000 0" "rx_var_rtt_tab 50 10000 0"; do
    echo "> $c"
    "$kez" "$c" 2>&1 || true
  done >"$dir/tuned.txt"
  "$kez" "0 speed" >>"$dir/tuned.txt" 2>&1 || true
}

# The tbf bottleneck's queue in bytes at a rate (kbit/s): its burst and
# buffer as scripts/line makes them.
bottleneck_bytes() {
  local kbit=$1 burst
  burst=$((kbit * 1000 / 8 / 250))
  [ "$burst" -ge 3028 ] || burst=3028
  echo $((kbit * 1000 / 8 * ${KORVALUNE_LINE_BUFFER_MS:-500} / 1000 + burst))
}

# Home's own qdiscs and the driver's shaping for a configuration.
configure() {
  local config=$1 u=$2 d=$3 dir=$4 framing=${5:-ethernet} delay=${6:-20}
  case $config in
    calibrated) calibrate "$dir" ;;
    tuned) tune "$dir" "$u" "$framing" "$delay" ;;
    shaped) driver_shaping $((u * 1000 / 8 * 95 / 100)) ;;
    *) driver_shaping 0 ;;
  esac
  ip netns exec "$home" tc qdisc del dev kvtap0 root 2>/dev/null || true
  ip netns exec "$home" tc qdisc del dev kvtap0 ingress 2>/dev/null || true
  ip -n "$home" link del kvifb0 2>/dev/null || true
  [ "$config" = handmade ] || return 0
  local up95=$((u * 95 / 100)) down95=$((d * 95 / 100))
  ip netns exec "$home" tc qdisc add dev kvtap0 root handle 1: htb default 1
  ip netns exec "$home" tc class add dev kvtap0 parent 1: classid 1:1 htb rate "${up95}kbit" quantum 1514
  # Each class's queue as deep as the bottleneck's of its direction (the
  # default one, a device's queue length of packets, drops probes).
  ip netns exec "$home" tc qdisc add dev kvtap0 parent 1:1 handle 10: bfifo limit "$(bottleneck_bytes "$u")"
  # The download: what arrives on the TAP is turned through an IFB and
  # shaped there (this kernel has no police action).
  ip -n "$home" link add kvifb0 type ifb
  ip -n "$home" link set kvifb0 up
  ip netns exec "$home" tc qdisc add dev kvtap0 handle ffff: ingress
  ip netns exec "$home" tc filter add dev kvtap0 parent ffff: protocol all u32 match u32 0 0 \
    action mirred egress redirect dev kvifb0
  ip netns exec "$home" tc qdisc add dev kvifb0 root handle 1: htb default 1
  ip netns exec "$home" tc class add dev kvifb0 parent 1: classid 1:1 htb rate "${down95}kbit" quantum 1514
  ip netns exec "$home" tc qdisc add dev kvifb0 parent 1:1 handle 10: bfifo limit "$(bottleneck_bytes "$d")"
}

# One load with its probe: both start together (the load's start time in
# TAG.start), so that the first seconds of a load show in the probe.
run_load() {
  local config=$1 direction=$2 dir=$3 run=$4
  local tag=$config-$direction-$run
  note_load "$tag" "$dir/load"
  serve 5201
  serve 5202
  sleep 0.3
  date +%s.%N >"$dir/$tag.start"
  probe_stream $((seconds + 2)) "$dir/$tag.ping" &
  local prober=$!
  case $direction in
    up) ip netns exec "$home" timeout $((seconds + 20)) iperf3 -c "$far_ip" -p 5201 -t "$seconds" -P "$streams" -J >"$dir/$tag.up.json" || true ;;
    down) ip netns exec "$home" timeout $((seconds + 20)) iperf3 -c "$far_ip" -p 5201 -t "$seconds" -P "$streams" -R -J >"$dir/$tag.down.json" || true ;;
    both)
      ip netns exec "$home" timeout $((seconds + 20)) iperf3 -c "$far_ip" -p 5201 -t "$seconds" -P "$streams" -J >"$dir/$tag.up.json" &
      local a=$!
      ip netns exec "$home" timeout $((seconds + 20)) iperf3 -c "$far_ip" -p 5202 -t "$seconds" -P "$streams" -R -J >"$dir/$tag.down.json" || true
      wait "$a" || true
      ;;
  esac
  wait "$prober" || true
  # Servers that saw no client end by their time limit; end them now.
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  pids=()
  sleep 0.5
}

# The configurations in the order they run: the calibrated one first, on
# the fresh driver, before any rate was set by hand, then the same driver
# tuned; each configuration's runs follow each other.
n=0
for shape in $shapes; do
  [ ${#fps_only[@]} -eq 0 ] || break
  IFS=/ read -r u d delay framing <<<"$shape"
  framing=${framing:-ethernet}
  n=$((n + 1))
  dir=$out/shape-$n
  mkdir -p "$dir"
  echo "$u $d $delay $framing $runs" >"$dir/shape"
  start_shape "$u" "$d" "$delay" "$framing" "$n"
  # The idle line's RTT; its probes open the driver's port too.
  probe_stream 3 "$dir/base.ping"
  for config in $configs; do
    configure "$config" "$u" "$d" "$dir" "$framing" "$delay"
    for run in $(seq "$runs"); do
      for direction in up down both; do
        run_load "$config" "$direction" "$dir" "$run"
      done
    done
  done
  configure passthrough "$u" "$d" "$dir"
  # The next shape starts on a fresh root; the last one stays for the
  # frame rates.
  [ "$shape" = "${shapes##* }" ] || "$top/scripts/run" stop >/dev/null 2>&1 || true
done
if [ ${#fps_only[@]} -gt 0 ]; then
  export KORVALUNE_ROOT=$work/root0
  "$top/scripts/run" >"$work/run.log" 2>&1 || { cat "$work/run.log"; exit 1; }
  # Unshaped, as the loaded runs leave the driver for the frame rates: a
  # fresh driver sends at its starting speed (2^27 bytes/s, about 88,000
  # full frames a second) until it has calibrated, which would measure
  # that speed and not the path.
  driver_shaping 0
  [ "$passthru" -eq 0 ] || "$kez" "gset passthru 6" >/dev/null
fi

# Frames per second through the tap path: UDP of 1472-byte datagrams (1514-
# byte frames) in four flows from "home" to hop1, a hop past the router, as
# fast as the sender goes, with the bottleneck lifted; once through nthost
# and the driver's open port (each frame analysed and scheduled: the
# destination is no peer on home's own subnet), once through the bare
# forwarding (linerelay, no driver). The receiver reports the frames it got
# out of their flow's order. Unpaced, the sender overfills the TAP's queue
# (the kernel drops there whatever the forwarder does not read in time);
# so, but for the short form, the driver's path runs once more on a fresh
# root paced at 90 % of the bare forwarding's rate on the wire, where a
# frame the forwarder read but did not put on the wire was lost inside it.
fps_run() {
  local name=$1 pid=$2 rate=${3:-0}
  note_load "$name" "$out/fps.load"
  ip netns exec "$hop1" timeout $((seconds + 30)) iperf3 -s -1 -J -B "$hop1_ip" -p 5203 >/dev/null 2>&1 &
  local server=$!
  sleep 0.3
  # The forwarder's CPU time, the frames it read from the TAP (the TAP's
  # send count: what its reader took) and the frames it put on the wire
  # (the veth end's count: what the receiver then drops is not the path's
  # doing).
  local before after sent_before sent_after read_before read_after veth_before veth_after
  local sent=/sys/class/net/kvwire0/statistics/tx_packets read=/sys/class/net/kvtap0/statistics/tx_packets
  local veth=/sys/class/net/kvwire0/statistics/tx_dropped
  before=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  sent_before=$(ip netns exec "$home" cat "$sent")
  read_before=$(ip netns exec "$home" cat "$read")
  veth_before=$(ip netns exec "$home" cat "$veth")
  # KORVALUNE_FPS_PROFILE=1: perf records the forwarder's call graphs
  # while the load runs (NAME.perf.data beside the figures).
  local profiler=
  if [ -n "${KORVALUNE_FPS_PROFILE:-}" ] && command -v perf >/dev/null; then
    perf record -q -g -p "$pid" -o "$out/$name.perf.data" -- sleep "$seconds" >/dev/null 2>&1 &
    profiler=$!
  fi
  # iperf3's rate is each stream's, in bits of payload a second.
  ip netns exec "$home" timeout $((seconds + 20)) iperf3 -c "$hop1_ip" -p 5203 -u -b "$rate" -l 1472 -P 4 \
    -t "$seconds" -J --get-server-output >"$out/$name.fps.json" 2>/dev/null || true
  after=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  sent_after=$(ip netns exec "$home" cat "$sent")
  read_after=$(ip netns exec "$home" cat "$read")
  veth_after=$(ip netns exec "$home" cat "$veth")
  echo "$((after - before)) $(getconf CLK_TCK) $((sent_after - sent_before)) $((read_after - read_before))" \
    "$((veth_after - veth_before))" >"$out/$name.fps.cpu"
  [ -z "$profiler" ] || wait "$profiler" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
}
if [ ${#no_fps[@]} -eq 0 ]; then
  KORVALUNE_LINE_PREFIX=$KORVALUNE_LINE_PREFIX "$top/scripts/line" rates 10000000 10000000
  fps_run driver "$(cat "$KORVALUNE_ROOT/nthost.pid")"
  "$top/scripts/run" stop >/dev/null 2>&1 || true
  # scripts/run stop removed the line: bring it up again for the bare path.
  "$top/scripts/line" up "$build/bin"
  "$top/scripts/line" rates 10000000 10000000
  ip netns exec "$home" "$build/bin/linerelay" --tap kvtap0 --wire kvwire0 --seconds $((seconds + 30)) >/dev/null &
  relay=$!
  pids+=($relay)
  sleep 0.5
  fps_run bare "$relay"
  kill "$relay" 2>/dev/null || true
  wait "$relay" 2>/dev/null || true
  bare_wire=$(awk '{print $3}' "$out/bare.fps.cpu" 2>/dev/null || echo 0)
  if [ ${#check[@]} -eq 0 ] && [ "${bare_wire:-0}" -gt 0 ]; then
    "$top/scripts/line" down
    export KORVALUNE_ROOT=$work/paced
    "$top/scripts/run" >"$work/run.log" 2>&1 || { cat "$work/run.log"; exit 1; }
    driver_shaping 0
    [ "$passthru" -eq 0 ] || "$kez" "gset passthru 6" >/dev/null
    "$top/scripts/line" rates 10000000 10000000
    # The frames a second asked of the sender, four streams of a quarter
    # each: the report checks that it kept that pace.
    paced_fps=$((bare_wire * 9 / 10 / seconds))
    echo "$paced_fps" >"$out/paced.fps.asked"
    fps_run paced "$(cat "$KORVALUNE_ROOT/nthost.pid")" $((paced_fps * 1472 * 8 / 4))
    "$top/scripts/run" stop >/dev/null 2>&1 || true
  fi
fi

/usr/bin/python3 "$here/line_report.py" "$out" --seconds "$seconds" "${check[@]}" "${fps_only[@]}" "${no_fps[@]}"
