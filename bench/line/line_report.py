#!/usr/bin/python3
# line_report.py: the line benchmark's tables, target checks and plots from
# what its runs left in a folder: per line shape a folder shape-N with the
# shape and run count, per configuration, load and run the load's start time
# (*.start), fping replies (*.ping) and iperf3 results (*.json), and the
# calibrated driver's calibration.txt; and the tap path's frame counts and
# CPU times (*.fps.json; *.fps.cpu: CPU ticks, ticks a second, frames put
# on the wire, frames read from the TAP, frames the veth dropped; paced.fps.asked: the frames a second
# the paced pass asked of its sender). Per shape one table of the medians of
# the runs and one of their spreads (largest less smallest).
#   line_report.py DIR --seconds S [--check] [--fps-only]
# --fps-only: the tap path's frame rates alone.
# --check: exits 1, naming what, when a run has no result: a probe stream
# that lost most replies, a load with no goodput, a calibrated driver that
# published no rates, a frame rate missing. Timings are never checked.
import argparse
import glob
import json
import math
import os
import re

reply = re.compile(r"^\[(\d+\.\d+)\] \S+ : \[(\d+)\], \d+ bytes, ([\d.]+) ms")

# Display order; the bench runs the calibrated one first.
configs = ["passthrough", "handmade", "shaped", "calibrated", "tuned"]
directions = ["up", "down", "both"]
legend = ("(passthrough: the driver unshaped; handmade: htb at 95 % of R each way, each queue as deep as the\n"
          " bottleneck's; shaped: the driver's scheduler at a send speed set by hand, 95 % of R up, the\n"
          " download unshaped; calibrated: a fresh driver with no rate set, send and receive shaping on,\n"
          " after it published its line rates; tuned: the calibrated driver with the latency-first settings;\n"
          " a99 5s / a99 rest: added p99 of the load's first 5 s and of the rest; lost: probes unanswered)")
# The first seconds of a load, reported apart.
first_seconds = 5.0
# The paced pass counts as paced when its sender offered at least this share
# of the frames a second it was asked for.
pace_reached = 0.95


def replies(path):
    out = []
    if not os.path.exists(path):
        return out
    with open(path) as f:
        for line in f:
            m = reply.match(line)
            if m:
                out.append((float(m.group(1)), float(m.group(3))))
    return out


def percentile(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


def median(values):
    v = sorted(x for x in values if x is not None and x == x)
    if not v:
        return float("nan")
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2.0


def spread(values):
    v = [x for x in values if x is not None and x == x]
    return max(v) - min(v) if v else float("nan")


def start_time(path):
    try:
        with open(path) as f:
            return float(f.read().strip())
    except (OSError, ValueError):
        return None


def goodput(path):
    try:
        with open(path) as f:
            j = json.load(f)
        return j["end"]["sum_received"]["bits_per_second"]
    except (OSError, ValueError, KeyError):
        return float("nan")


def full_packet_bytes(framing):
    """What a full 1500-byte IP packet costs at the bottleneck."""
    if framing == "pppoe":
        return math.ceil((1500 + 40) / 48.0) * 53
    return 1514


def targets(up_kbit, framing):
    """The calibrated system's targets per load: (p50 limit or None, p99
    limit, up goodput floor or None, down goodput floor or None). Both
    directions at once: the same within 1.5x (delays 1.5x longer,
    goodputs 1.5x lower)."""
    packet_ms = full_packet_bytes(framing) * 8.0 / up_kbit
    up_p99 = 2 * packet_ms + 5
    return {
        "up": (None, up_p99, 0.95, None),
        "down": (10.0, 30.0, None, 0.90),
        "both": (15.0, 1.5 * max(up_p99, 30.0), 0.95 / 1.5, 0.90 / 1.5),
    }


def shape_report(d, seconds, problems, plots):
    with open(os.path.join(d, "shape")) as f:
        up_kbit, down_kbit, delay, framing, *shape_runs = f.read().split()
    shape_runs = shape_runs[0] if shape_runs else None
    up_kbit, down_kbit = float(up_kbit), float(down_kbit)
    name = "%g/%g Mbit/s, %s ms%s" % (up_kbit / 1000, down_kbit / 1000, delay,
                                      ", pppoe over ATM" if framing == "pppoe" else "")
    rate = {"up": up_kbit * 1000, "down": down_kbit * 1000}
    print("line %s" % name)
    base = percentile([r for _, r in replies(os.path.join(d, "base.ping"))], 50)
    print("base RTT (idle line): %.1f ms" % base)
    calibration = ""
    try:
        with open(os.path.join(d, "calibration.txt")) as f:
            calibration = f.read()
    except OSError:
        pass
    first = calibration.splitlines()[0] if calibration else "calibrated: no record"
    print(first)
    loads = load_ranges(os.path.join(d, "load"))
    if loads:
        print("load (1-min average at each load's start, least to most): "
              + ", ".join("%s %s" % (c, loads[c]) for c in configs if c in loads))
    if not first.startswith("calibrated: yes"):
        problems.append("%s: %s" % (name, first))
    runs = int(shape_runs) if shape_runs else 1
    # Per configuration and load, the figures of each run: added p50, p99,
    # first seconds' and rest's p99, up/R, down/R, lost share, and p50/p99.
    names = ["p50", "p99", "a50", "a99", "a99 5s", "a99 rest", "up", "down", "lost"]
    rows = {}
    for c in configs:
        for direction in directions:
            figures = {k: [] for k in names}
            first_run = []
            for run in range(1, runs + 1):
                tag = "%s-%s-%d" % (c, direction, run)
                ping = os.path.join(d, tag + ".ping")
                if not os.path.exists(ping):
                    continue
                r = replies(ping)
                if run == 1:
                    first_run = r
                sent = int(seconds + 2) * 100
                rtts = [x for _, x in r]
                t0 = start_time(os.path.join(d, tag + ".start"))
                early = [x for t, x in r if t0 is not None and t - t0 < first_seconds]
                late = [x for t, x in r if t0 is None or t - t0 >= first_seconds]
                up = goodput(os.path.join(d, tag + ".up.json")) / rate["up"] if direction in ("up", "both") else None
                down = goodput(os.path.join(d, tag + ".down.json")) / rate["down"] if direction in ("down", "both") else None
                p50, p99 = percentile(rtts, 50), percentile(rtts, 99)
                for k, v in (("p50", p50), ("p99", p99), ("a50", p50 - base), ("a99", p99 - base),
                             ("a99 5s", percentile(early, 99) - base), ("a99 rest", percentile(late, 99) - base),
                             ("up", up), ("down", down), ("lost", 100.0 * max(0, sent - len(r)) / sent)):
                    figures[k].append(v)
                if len(r) < sent / 2:
                    problems.append("%s, %s: %d of %d probes answered" % (name, tag, len(r), sent))
                for what, v in (("up", up), ("down", down)):
                    if v is not None and not v > 0:
                        problems.append("%s, %s: no %s goodput" % (name, tag, what))
            if not figures["p50"]:
                continue
            rows[(c, direction)] = ({k: median(v) for k, v in figures.items()},
                                    {k: spread(v) for k, v in figures.items()}, first_run)
    for title, which in (("medians of %d runs" % runs, 0), ("spreads (largest less smallest) of %d runs" % runs, 1)):
        print(title + ":")
        print("%-12s %-5s %7s %7s %9s %9s %7s %8s %6s %6s %6s" % (
            "config", "load", "p50 ms", "p99 ms", "added p50", "added p99", "a99 5s", "a99 rest", "up/R", "down/R",
            "lost"))
        for c in configs:
            for direction in directions:
                if (c, direction) not in rows:
                    continue
                f = rows[(c, direction)][which]
                g = lambda k: "%6.2f" % f[k] if f[k] == f[k] else "%6s" % "-"
                print("%-12s %-5s %7.1f %7.1f %9.1f %9.1f %7.1f %8.1f %s %s %5.1f%%" % (
                    c, direction, f["p50"], f["p99"], f["a50"], f["a99"], f["a99 5s"], f["a99 rest"], g("up"),
                    g("down"), f["lost"]))
    if not all((c, direction) in rows for c in ("calibrated", "handmade") for direction in directions):
        problems.append("%s: a configuration has no run" % name)
        print()
        return

    # The calibrated system against its targets and against htb at 95 %
    # (medians); the tuned one against htb.
    print("targets of the calibrated system (added delay in ms, goodput / R; medians):")
    held = 0
    limits = targets(up_kbit, framing)
    for direction in directions:
        p50_max, p99_max, up_min, down_min = limits[direction]
        m = rows[("calibrated", direction)][0]
        p50, p99, up, down = m["a50"], m["a99"], m["up"], m["down"]
        checks = []
        # Goodput is compared as shown, in hundredths.
        hundredths = lambda x: round(x * 100)
        if p50_max is not None:
            checks.append(("p50 %.1f <= %.1f" % (p50, p50_max), p50 <= p50_max))
        checks.append(("p99 %.1f <= %.1f" % (p99, p99_max), p99 <= p99_max))
        if up_min is not None:
            checks.append(("up %.2f >= %.2f" % (up, up_min), hundredths(up) >= hundredths(up_min)))
        if down_min is not None:
            checks.append(("down %.2f >= %.2f" % (down, down_min), hundredths(down) >= hundredths(down_min)))
        ok = all(c[1] for c in checks)
        held += ok
        print("  %-5s %-5s %s" % (direction, "holds" if ok else "MISS",
                                  ", ".join("%s%s" % (t, "" if v else " (no)") for t, v in checks)))
        h = rows[("handmade", direction)][0]
        goods = [k for k in ("up", "down") if h[k] == h[k]]
        beats = p99 <= h["a99"] and all(hundredths(m[k]) >= hundredths(h[k]) for k in goods)
        print("        htb at 95 %%: added p99 %.1f, goodput %s: %s" % (
            h["a99"], "/".join("%.2f" % h[k] for k in goods),
            "beaten (shorter delay at equal or better goodput)" if beats else "not beaten"))
        if ("tuned", direction) in rows:
            t = rows[("tuned", direction)][0]
            near = all(hundredths(t[k]) >= hundredths(h[k]) - 3 for k in goods)
            print("        tuned: added p99 %.1f, goodput %s: %s" % (
                t["a99"], "/".join("%.2f" % t[k] for k in goods),
                "below htb's at goodput within 0.03 of htb's" if t["a99"] < h["a99"] and near else "not below htb's"))
    print("%d of 3 loads hold every target" % held)
    print()
    plot(d, name, rows, base, plots)


def plot(d, name, rows, base, plots):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return
    fig, axes = plt.subplots(len(directions), 1, figsize=(10, 9), sharex=True)
    for ax, direction in zip(axes, directions):
        for c in configs:
            r = rows[(c, direction)][2] if (c, direction) in rows else []
            if r:
                t0 = r[0][0]
                ax.plot([t - t0 for t, _ in r], [x for _, x in r], label=c, linewidth=0.8)
        ax.set_title("%s load" % direction)
        ax.set_ylabel("probe RTT (ms)")
        ax.set_yscale("log")
        ax.axhline(base, color="grey", linewidth=0.5, linestyle="--")
        ax.legend()
    axes[-1].set_xlabel("seconds")
    fig.suptitle("probe RTT under load (first run), line %s" % name)
    fig.tight_layout()
    path = os.path.join(d, "line_rtt.png")
    fig.savefig(path, dpi=100)
    plt.close(fig)
    plots.append(path)


def out_of_order(result):
    """Frames the receiver got out of their flow's order ("-" when it did not say)."""
    server = result.get("server_output_json") or {}
    total = None
    for stream in server.get("end", {}).get("streams", []):
        udp = stream.get("udp", {})
        if "out_of_order" in udp:
            total = (total or 0) + int(udp["out_of_order"])
    return "-" if total is None else str(total)


def main():
    a = argparse.ArgumentParser()
    a.add_argument("dir")
    a.add_argument("--seconds", type=float, required=True)
    a.add_argument("--check", action="store_true")
    a.add_argument("--fps-only", action="store_true")
    a.add_argument("--no-fps", action="store_true")
    o = a.parse_args()
    problems = []
    plots = []
    try:
        with open(os.path.join(o.dir, "busy.txt")) as f:
            print(f.read().strip())
    except OSError:
        pass
    if not o.fps_only:
        shapes = sorted(glob.glob(os.path.join(o.dir, "shape-*")), key=lambda p: int(p.rsplit("-", 1)[1]))
        if not shapes:
            problems.append("no line shape was run")
        for d in shapes:
            shape_report(d, o.seconds, problems, plots)
        print(legend)
        print("targets: upload added p99 <= 2 packet times at the up rate + 5 ms with goodput >= 0.95 R; download")
        print("added p50 <= 10 ms, p99 <= 30 ms with goodput >= 0.90 R; both at once within 1.5x of these")
        print("(goodput: iperf3's TCP payload against R; a full frame carries 1448 payload bytes of 1514, 0.956)")

    if o.no_fps:
        finish(plots, problems, o.check)
        return
    fps = {}
    for name in ("driver", "bare", "paced"):
        try:
            with open(os.path.join(o.dir, name + ".fps.json")) as f:
                j = json.load(f)
            s = j["end"]["sum"]
            frames = s["packets"] - s["lost_packets"]
            with open(os.path.join(o.dir, name + ".fps.cpu")) as f:
                ticks, hz, wire, read, veth = (int(x) for x in f.read().split())
            fps[name] = (frames / s["seconds"], s["packets"] / s["seconds"], wire / s["seconds"],
                         1e6 * ticks / hz / max(wire, 1), out_of_order(j), max(read - wire - veth, 0), veth)
        except (OSError, ValueError, KeyError):
            fps[name] = None
            # The paced pass is left out of the short form.
            if name != "paced" or not o.check:
                problems.append("no frame rate for the %s path" % name)
    print()
    print("tap path, 1514-byte frames in four flows from home to a hop past the router (frames/s delivered to")
    print("the receiver, offered by the sender, put on the wire by the forwarder; the forwarder's CPU us per")
    print("frame put on the wire; frames the receiver got out of their flow's order; frames the forwarder read")
    print("from the TAP and did not hand to the veth, lost inside it; frames the veth took and dropped, its")
    print("peer's backlog full):")
    print("  %-31s %10s %10s %10s %8s %8s %8s %8s %6s"
          % ("", "delivered", "offered", "wire", "cpu us", "reorder", "lost", "veth", "load"))
    fps_loads = load_ranges(os.path.join(o.dir, "fps.load"))
    paced_note = pace_note(o.dir, fps["paced"])
    rows = (("driver", "nthost, the driver's open port"), ("bare", "bare TAP-to-veth forwarding"),
            ("paced", "nthost, paced at 90 % of bare" if not paced_note else "nthost, 90 % of bare asked"))
    for name, label in rows:
        if name == "paced" and not fps[name] and o.check:
            continue
        v = fps[name]
        print("  %-31s %s" % (label, "%10.0f %10.0f %10.0f %8.2f %8s %8d %8d %6s" % (v + (fps_loads.get(name, "-"),))
                                    if v else "no result"))
    if paced_note:
        print("  " + paced_note)
    if fps["driver"] and fps["bare"]:
        print("  driver / bare: %.2f of the frame rate on the wire, %.2f of the CPU per frame,"
              " %.1f %% of the offered frames not on the wire (bare: %.1f %%)"
              % (fps["driver"][2] / fps["bare"][2], fps["driver"][3] / max(fps["bare"][3], 1e-9),
                 100 * (1 - fps["driver"][2] / max(fps["driver"][1], 1)),
                 100 * (1 - fps["bare"][2] / max(fps["bare"][1], 1))))
    finish(plots, problems, o.check)


def load_ranges(path):
    """Per configuration (or frame-rate pass), the range of the machine's 1-min load average noted
    as its runs started ("11.2-14.0"), from lines "TAG LOAD1 LOAD5 LOAD15"."""
    seen = {}
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2:
                    seen.setdefault(parts[0].split("-")[0], []).append(float(parts[1]))
    except (OSError, ValueError):
        return {}
    return {k: ("%.1f" % min(v) if min(v) == max(v) else "%.1f-%.1f" % (min(v), max(v)))
            for k, v in seen.items()}


def pace_note(d, paced):
    """Why the paced row is not paced (None when it is, or when it did not run): its sender offered
    fewer frames a second than it was asked for, or what it was asked for is not known."""
    if not paced:
        return None
    try:
        with open(os.path.join(d, "paced.fps.asked")) as f:
            asked = float(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return "paced: the rate asked of the sender is not known, so the row may not be paced"
    offered = paced[1]
    if asked > 0 and offered >= pace_reached * asked:
        return None
    return ("paced: the sender offered %.0f frames/s of the %.0f asked (%.0f %%): it missed its pace, "
            "so the row is not paced" % (offered, asked, 100 * offered / max(asked, 1e-9)))


def finish(plots, problems, check):
    """Names the plots; in the short form, fails on any problem."""
    for p in plots:
        print("plot: " + p)
    if check and problems:
        for p in problems:
            print("line benchmark: FAILED: " + p)
        raise SystemExit(1)


if __name__ == "__main__":
    main()
