#!/usr/bin/env bash
# line_bench.sh: the line benchmark: the default line (scripts/line) with a
# tbf bottleneck of R each way and a deep buffer, the driver in the path of
# "home", bulk TCP load (iperf3, several streams: upload, download, both)
# and a latency probe at 10 ms intervals (fping) during each run; per
# configuration of "home" (the driver unshaped; the hand-made htb at
# 95 % of R on the egress and an IFB-redirected htb at 95 % on the ingress;
# the driver's own scheduler with the send speed set by hand to 95 % of R)
# a table of probe RTT p50/p99, added delay and goodput, and a PNG plot of
# the probe RTT over time. Then the tap path's frames per second with the
# driver against the bare TAP-to-veth forwarding.
#   line_bench.sh BUILD_DIR [--seconds S] [--up KBIT] [--down KBIT] [--streams N] [--out DIR]
#                 [--short] [--fps] [--no-install]
# --short: a few seconds per run (the integration form, a CTest test);
# --fps: the tap path's frame rates alone, without the loaded runs;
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
seconds=20 up=20000 down=100000 streams=4 out=$build/line install=1 check=() fps_only=()
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --up) up=$2; shift 2 ;;
    --down) down=$2; shift 2 ;;
    --streams) streams=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --short) seconds=3; check=(--check); shift ;;
    --fps) fps_only=(--fps-only); shift ;;
    --no-install) install=0; shift ;;
    *) echo "line_bench: unknown option $1" >&2; exit 2 ;;
  esac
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
# The short form checks and prints the table only; the plot needs matplotlib.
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
rm -f "$out"/*.json "$out"/*.ping "$out"/*.fps
work=$(mktemp -d)
export KORVALUNE_ROOT=$work/root KORVALUNE_RUN_DIR=$build KORVALUNE_RUN_AS_BUILT=1 KORVALUNE_LINE=tap
export KORVALUNE_LINE_PREFIX=kvb$$-
export KORVALUNE_LINE_UP=$up KORVALUNE_LINE_DOWN=$down
home=${KORVALUNE_LINE_PREFIX}home isp=${KORVALUNE_LINE_PREFIX}isp far=${KORVALUNE_LINE_PREFIX}far
far_ip=198.51.100.10
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  "$top/scripts/run" stop >/dev/null 2>&1 || true
  "$top/scripts/line" down
  rm -rf "$work"
}
trap cleanup EXIT

"$top/scripts/run" >"$work/run.log" 2>&1 || { cat "$work/run.log"; exit 1; }
grep -q '^nthost: adapter 0001 (tap, ' "$work/run.log" || { cat "$work/run.log"; exit 1; }

# Servers at the far end, each ending after one test or at the bench's end.
serve() {
  ip netns exec "$far" timeout $((seconds + 30)) iperf3 -s -1 -B "$far_ip" -p "$1" >/dev/null 2>&1 &
  pids+=($!)
}

# Probes at 10 ms intervals for the time given, each reply with its time.
probe_stream() {
  local s=$1 file=$2
  # A reply may come late under a full buffer: each probe waits 2 s.
  ip netns exec "$home" timeout $((s + 5)) fping -D -p 10 -t 2000 -c $((s * 100)) "$far_ip" >"$file" 2>/dev/null || true
}

# The driver's send shaping: off, or on at a send speed (bytes/s) set by
# hand and kept (fixed) while the line is not measured. Reception is not
# shaped in any configuration.
kez=$build/bin/kez
driver_shaping() {
  "$kez" "gset rx_shape 0" >/dev/null
  if [ "$1" = 0 ]; then
    "$kez" "gset tx_shape 0" >/dev/null
    return 0
  fi
  "$kez" "0 set txspeed $1" >"$work/kez.log" 2>&1 && "$kez" "0 set fixed 1" >>"$work/kez.log" 2>&1 &&
    grep -q "^fixed = 1" "$work/kez.log" || { echo "line_bench: the port's send speed could not be set:" >&2; cat "$work/kez.log" >&2; exit 1; }
  "$kez" "gset tx_shape 1" >/dev/null
}

# Home's own qdiscs and the driver's shaping for a configuration.
configure() {
  if [ "$1" = shaped ]; then driver_shaping $((up * 1000 / 8 * 95 / 100)); else driver_shaping 0; fi
  ip netns exec "$home" tc qdisc del dev kvtap0 root 2>/dev/null || true
  ip netns exec "$home" tc qdisc del dev kvtap0 ingress 2>/dev/null || true
  ip -n "$home" link del kvifb0 2>/dev/null || true
  [ "$1" = handmade ] || return 0
  local up95=$((up * 95 / 100)) down95=$((down * 95 / 100))
  ip netns exec "$home" tc qdisc add dev kvtap0 root handle 1: htb default 1
  ip netns exec "$home" tc class add dev kvtap0 parent 1: classid 1:1 htb rate "${up95}kbit" quantum 1514
  # The download: what arrives on the TAP is turned through an IFB and
  # shaped there (this kernel has no police action).
  ip -n "$home" link add kvifb0 type ifb
  ip -n "$home" link set kvifb0 up
  ip netns exec "$home" tc qdisc add dev kvtap0 handle ffff: ingress
  ip netns exec "$home" tc filter add dev kvtap0 parent ffff: protocol all u32 match u32 0 0 \
    action mirred egress redirect dev kvifb0
  ip netns exec "$home" tc qdisc add dev kvifb0 root handle 1: htb default 1
  ip netns exec "$home" tc class add dev kvifb0 parent 1: classid 1:1 htb rate "${down95}kbit" quantum 1514
}

run_load() {
  local config=$1 direction=$2
  local tag=$config-$direction
  serve 5201
  serve 5202
  sleep 0.3
  probe_stream $((seconds + 2)) "$out/$tag.ping" &
  local prober=$!
  sleep 1
  case $direction in
    up) ip netns exec "$home" timeout $((seconds + 20)) iperf3 -c "$far_ip" -p 5201 -t "$seconds" -P "$streams" -J >"$out/$tag.up.json" || true ;;
    down) ip netns exec "$home" timeout $((seconds + 20)) iperf3 -c "$far_ip" -p 5201 -t "$seconds" -P "$streams" -R -J >"$out/$tag.down.json" || true ;;
    both)
      ip netns exec "$home" timeout $((seconds + 20)) iperf3 -c "$far_ip" -p 5201 -t "$seconds" -P "$streams" -J >"$out/$tag.up.json" &
      local a=$!
      ip netns exec "$home" timeout $((seconds + 20)) iperf3 -c "$far_ip" -p 5202 -t "$seconds" -P "$streams" -R -J >"$out/$tag.down.json" || true
      wait "$a" || true
      ;;
  esac
  wait "$prober" || true
  # Servers that saw no client end by their time limit; end them now.
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  pids=()
  sleep 0.5
}

if [ ${#fps_only[@]} -eq 0 ]; then
  echo "line benchmark: R = $up kbit/s up, $down kbit/s down, ${seconds}s per run, $streams streams"
  probe_stream 3 "$out/base.ping"
  for config in passthrough handmade shaped; do
    configure "$config"
    for direction in up down both; do
      run_load "$config" "$direction"
    done
  done
  configure passthrough
fi

# Frames per second through the tap path: UDP of 1472-byte datagrams (1514-
# byte frames) from "home" to the router as fast as the sender goes, with the
# bottleneck lifted; once through nthost and the driver in passthrough, once
# through the bare forwarding (linerelay, no driver).
fps_run() {
  local name=$1 pid=$2
  ip netns exec "$isp" timeout $((seconds + 30)) iperf3 -s -1 -B 192.0.2.1 -p 5203 >/dev/null 2>&1 &
  local server=$!
  sleep 0.3
  # The forwarder's CPU time and the frames it put on the wire (the veth
  # end's count: what the receiver then drops is not the path's doing).
  local before after sent_before sent_after
  local sent=/sys/class/net/kvwire0/statistics/tx_packets
  before=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  sent_before=$(ip netns exec "$home" cat "$sent")
  ip netns exec "$home" timeout $((seconds + 20)) iperf3 -c 192.0.2.1 -p 5203 -u -b 0 -l 1472 -t "$seconds" -J \
    >"$out/$name.fps.json" 2>/dev/null || true
  after=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  sent_after=$(ip netns exec "$home" cat "$sent")
  echo "$((after - before)) $(getconf CLK_TCK) $((sent_after - sent_before))" >"$out/$name.fps.cpu"
  wait "$server" 2>/dev/null || true
}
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

/usr/bin/python3 "$here/line_report.py" "$out" --up "$up" --down "$down" --seconds "$seconds" "${check[@]}" "${fps_only[@]}"
