#!/usr/bin/python3
# line_report_test.py: the line benchmark's report of the tap path's frame
# rates from the files a run leaves: the paced row says it was paced only
# when the sender kept the pace it was asked for.
import json
import os
import subprocess
import sys
import tempfile

report = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "line_report.py")
seconds = 10


def write_path(d, name, offered_fps, wire_fps):
    """One forwarding path's files: the receiver's iperf3 result and the forwarder's counts."""
    packets = offered_fps * seconds
    with open(os.path.join(d, name + ".fps.json"), "w") as f:
        json.dump({"end": {"sum": {"packets": packets, "lost_packets": 0, "seconds": seconds}}}, f)
    wire = wire_fps * seconds
    with open(os.path.join(d, name + ".fps.cpu"), "w") as f:
        f.write("%d 100 %d %d 0\n" % (wire // 10000, wire, wire))


def run(asked, offered):
    with tempfile.TemporaryDirectory() as d:
        write_path(d, "driver", 60000, 55000)
        write_path(d, "bare", 60000, 55555)
        write_path(d, "paced", offered, offered)
        if asked is not None:
            with open(os.path.join(d, "paced.fps.asked"), "w") as f:
                f.write("%d\n" % asked)
        r = subprocess.run([sys.executable, report, d, "--seconds", str(seconds), "--fps-only"],
                           capture_output=True, text=True)
        return r.returncode, r.stdout


cases = [
    # name, asked, offered, the paced row's label, a line the report must hold (None: no note)
    ("the sender kept its pace", 50000, 49800, "nthost, paced at 90 % of bare", None),
    ("just within the pace", 50000, 47500, "nthost, paced at 90 % of bare", None),
    ("the sender missed its pace", 50000, 22600, "nthost, 90 % of bare asked",
     "paced: the sender offered 22600 frames/s of the 50000 asked (45 %): it missed its pace, so the row is not paced"),
    ("the pace is not known", None, 49800, "nthost, 90 % of bare asked",
     "paced: the rate asked of the sender is not known, so the row may not be paced"),
]
failed = 0
for name, asked, offered, label, note in cases:
    code, out = run(asked, offered)
    lines = out.splitlines()
    problems = []
    if code != 0:
        problems.append("exit %d" % code)
    if not any(l.strip().startswith(label) and "%10.0f" % offered in l for l in lines):
        problems.append("no row '%s' offering %d" % (label, offered))
    notes = [l.strip() for l in lines if l.strip().startswith("paced:")]
    if note is None and notes:
        problems.append("a note where none is due: %s" % notes)
    if note is not None and notes != [note]:
        problems.append("note %s, expected %r" % (notes, note))
    if problems:
        failed += 1
        print("FAILED: %s: %s\n%s" % (name, "; ".join(problems), out))
    else:
        print("ok: %s" % name)
print("%d passed, %d failed" % (len(cases) - failed, failed))
sys.exit(1 if failed else 0)
