#!/usr/bin/python3
# line_report.py: the line benchmark's table and plot from what its runs left
# in a folder: fping replies (*.ping), iperf3 results (*.json) and the tap
# path's frame counts and CPU times (*.fps.json, *.fps.cpu).
#   line_report.py DIR --up KBIT --down KBIT --seconds S [--check] [--fps-only]
# --fps-only: the tap path's frame rates alone.
# --check: exits 1, naming what, when a run has no result: a probe stream
# that lost most replies, a load with no goodput, a frame rate missing.
import argparse
import json
import os
import re
import statistics

reply = re.compile(r"^\[(\d+\.\d+)\] \S+ : \[(\d+)\], \d+ bytes, ([\d.]+) ms")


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


def goodput(path):
    try:
        with open(path) as f:
            j = json.load(f)
        return j["end"]["sum_received"]["bits_per_second"]
    except (OSError, ValueError, KeyError):
        return float("nan")


def main():
    a = argparse.ArgumentParser()
    a.add_argument("dir")
    a.add_argument("--up", type=float, required=True)
    a.add_argument("--down", type=float, required=True)
    a.add_argument("--seconds", type=float, required=True)
    a.add_argument("--check", action="store_true")
    a.add_argument("--fps-only", action="store_true")
    o = a.parse_args()
    problems = []
    rate = {"up": o.up * 1000, "down": o.down * 1000}
    if not o.fps_only:
        base = percentile([r for _, r in replies(os.path.join(o.dir, "base.ping"))], 50)
        print("base RTT (idle line): %.1f ms" % base)
        configs = ["passthrough", "handmade", "shaped"]
        directions = ["up", "down", "both"]
        rows = {}
        print("%-12s %-5s %9s %9s %11s %9s %9s %6s" % ("config", "load", "p50 ms", "p99 ms", "added p99", "up/R", "down/R", "lost"))
        for c in configs:
            for d in directions:
                tag = "%s-%s" % (c, d)
                r = replies(os.path.join(o.dir, tag + ".ping"))
                sent = int(o.seconds + 2) * 100
                rtts = [x for _, x in r]
                p50, p99 = percentile(rtts, 50), percentile(rtts, 99)
                up = goodput(os.path.join(o.dir, tag + ".up.json")) / rate["up"] if d in ("up", "both") else None
                down = goodput(os.path.join(o.dir, tag + ".down.json")) / rate["down"] if d in ("down", "both") else None
                rows[(c, d)] = (p50, p99, up, down, r)
                if len(r) < sent / 2:
                    problems.append("%s: %d of %d probes answered" % (tag, len(r), sent))
                for name, v in (("up", up), ("down", down)):
                    if v is not None and not v > 0:
                        problems.append("%s: no %s goodput" % (tag, name))
                fmt = lambda v: "%9.2f" % v if v is not None else "%9s" % "-"
                print("%-12s %-5s %9.1f %9.1f %11.1f %s %s %5.1f%%" % (c, d, p50, p99, p99 - base, fmt(up), fmt(down),
                                                                       100.0 * max(0, sent - len(r)) / sent))
        print("(passthrough: the driver unshaped; handmade: htb at 95 % of R each way; shaped: the driver's")
        print(" scheduler at a send speed set by hand, 95 % of R up, the download unshaped)")
        for c in ("handmade", "shaped"):
            print()
            print("ratios %s / passthrough:" % c)
            for d in directions:
                p, h = rows[("passthrough", d)], rows[(c, d)]
                parts = ["p99 RTT %.2f" % (h[1] / p[1] if p[1] else float("nan")),
                         "added p99 %.2f" % ((h[1] - base) / (p[1] - base) if p[1] - base else float("nan"))]
                for i, name in ((2, "up goodput"), (3, "down goodput")):
                    if p[i] is not None and h[i] is not None and p[i]:
                        parts.append("%s %.2f" % (name, h[i] / p[i]))
                print("  %-5s %s" % (d, ", ".join(parts)))

    fps = {}
    for name in ("driver", "bare"):
        try:
            with open(os.path.join(o.dir, name + ".fps.json")) as f:
                s = json.load(f)["end"]["sum"]
            frames = s["packets"] - s["lost_packets"]
            with open(os.path.join(o.dir, name + ".fps.cpu")) as f:
                ticks, hz, wire = (int(x) for x in f.read().split())
            fps[name] = (frames / s["seconds"], s["packets"] / s["seconds"], wire / s["seconds"],
                         1e6 * ticks / hz / max(wire, 1))
        except (OSError, ValueError, KeyError):
            fps[name] = None
            problems.append("no frame rate for the %s path" % name)
    print()
    print("tap path, 1514-byte frames from home to the router (frames/s delivered to the router, offered by the")
    print("sender, put on the wire by the forwarder; the forwarder's CPU us per frame put on the wire):")
    for name, label in (("driver", "nthost, driver in passthrough"), ("bare", "bare TAP-to-veth forwarding")):
        v = fps[name]
        print("  %-31s %s" % (label, "%10.0f %10.0f %10.0f %8.2f" % v if v else "no result"))
    if fps["driver"] and fps["bare"]:
        print("  driver / bare: %.2f of the frame rate on the wire, %.2f us more CPU per frame"
              % (fps["driver"][2] / fps["bare"][2], fps["driver"][3] - fps["bare"][3]))

    if o.check and problems:
        for p in problems:
            print("line benchmark: FAILED: " + p)
        raise SystemExit(1)

    if not o.fps_only:
        try:
            import matplotlib
            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
        except ImportError:
            print("no plot: matplotlib is missing")
            return
        fig, axes = plt.subplots(len(directions), 1, figsize=(10, 9), sharex=True)
        for ax, d in zip(axes, directions):
            for c in configs:
                r = rows[(c, d)][4]
                if r:
                    t0 = r[0][0]
                    ax.plot([t - t0 for t, _ in r], [x for _, x in r], label=c, linewidth=0.8)
            ax.set_title("%s load" % d)
            ax.set_ylabel("probe RTT (ms)")
            ax.axhline(base, color="grey", linewidth=0.5, linestyle="--")
            ax.legend()
        axes[-1].set_xlabel("seconds")
        fig.suptitle("probe RTT under load, R = %g/%g Mbit/s up/down" % (o.up / 1000, o.down / 1000))
        fig.tight_layout()
        path = os.path.join(o.dir, "line_rtt.png")
        fig.savefig(path, dpi=100)
        print("plot: " + path)


if __name__ == "__main__":
    main()
