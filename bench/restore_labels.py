#!/usr/bin/env python3
"""Restoring a model with large label sets, and its first predictions.

For each label count N, a poisson model of 3 trees on one `cat_x` column of
N distinct labels (and one numeric column) is fitted once and saved with
`to_bytes` and `to_json`. Each case runs in a child process of its own: the
child reads the saved document into memory, notes its resident size, resets
the kernel's high-water mark (/proc/self/clear_refs), restores the model
(`from_bytes` or `from_json`), then predicts 10 rows twice. The table gives
the restore's wall time and its resident high-water mark above the size
before (VmHWM - VmRSS), the same mark once the first prediction is done,
and the wall time of the first and of the second 10-row prediction.

    python bench/restore_labels.py [--labels 200000,2000000] [--repeat 3]
                                   [--python PATH ...]

With several `--python` interpreters (builds of the extension, each in its
own environment), the runs are interleaved: every repeat runs each case with
each interpreter in turn, so that a change in the machine's load falls on
all of them alike. Run it on the cores to measure on, e.g.:

    taskset -c 2-3 python bench/restore_labels.py --python main/.venv/bin/python \\
        --python branch/.venv/bin/python

A benchmark, not a test: nothing here is asserted; a run whose predictions
differ from the first interpreter's says so."""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

from label_model import MAKE, STATUS

MEASURE = STATUS + r"""
import json, sys, time
import numpy as np
from tal_quorn import _tal_quorn as m

path, form, n = sys.argv[1], sys.argv[2], int(sys.argv[3])

if form == "bytes":
    with open(path + ".bin", "rb") as f:
        doc = f.read()
    restore = m._Model.from_bytes
else:
    with open(path + ".json") as f:
        doc = f.read()
    restore = m._Model.from_json
x = np.linspace(-2, 2, 10, dtype=np.float32).reshape(10, 1)
labels = [f"L{(i * 9973) % n}" for i in range(9)] + ["unseen"]
before = status("VmRSS")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
t0 = time.perf_counter()
model = restore(doc)
t1 = time.perf_counter()
peak = status("VmHWM")
first = model.predict(x, cat_x=[labels])
t2 = time.perf_counter()
peak_first = status("VmHWM")
t2b = time.perf_counter()
later = model.predict(x, cat_x=[labels])
t3 = time.perf_counter()
print(json.dumps({"restore": t1 - t0, "above": peak - before, "above_first": peak_first - before,
                  "first": t2 - t1, "later": t3 - t2b,
                  "predictions": first.tolist(), "same": bool(np.array_equal(first, later))}))
"""


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--labels", default="200000,2000000")
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--python", action="append", help="interpreter to run the cases with (default: this one)")
    a = p.parse_args()
    pythons = a.python or [sys.executable]
    counts = [int(n) for n in a.labels.split(",")]
    forms = ["bytes", "json"]
    print(f"cores available: {len(os.sched_getaffinity(0))}", flush=True)
    with tempfile.TemporaryDirectory() as folder:
        for n in counts:
            subprocess.run([pythons[0], "-c", MAKE, os.path.join(folder, f"model{n}"), str(n)], check=True)
        runs = {(py, n, f): [] for py in pythons for n in counts for f in forms}
        reference = {}
        for _ in range(a.repeat):
            for n in counts:
                for f in forms:
                    for py in pythons:
                        out = subprocess.run([py, "-c", MEASURE, os.path.join(folder, f"model{n}"), f, str(n)],
                                             check=True, capture_output=True, text=True)
                        r = json.loads(out.stdout)
                        runs[(py, n, f)].append(r)
                        same = reference.setdefault(n, r["predictions"]) == r["predictions"] and r["same"]
                        print(f"  {py} N={n} from_{f}: {r['restore']:.3f} s, {r['above'] / 1e6:.0f} MB above; "
                              f"predict {r['first'] * 1e3:.2f} ms then {r['later'] * 1e3:.2f} ms"
                              f"{'' if same else ' (predictions differ!)'}", flush=True)
    print("| interpreter | labels | restore | time (median; min-max) | peak above start (median) "
          "| peak after the first predict (median) | first predict (median) | later predict (median) |")
    print("|---|---|---|---|---|---|---|---|")
    for py in pythons:
        for n in counts:
            for f in forms:
                rs = runs[(py, n, f)]
                s = [r["restore"] for r in rs]
                med = statistics.median
                print(f"| {py} | {n:,} | from_{f} | {med(s):.3f} s; {min(s):.3f}-{max(s):.3f} "
                      f"| {med([r['above'] for r in rs]) / 1e6:.0f} MB | {med([r['above_first'] for r in rs]) / 1e6:.0f} MB "
                      f"| {med([r['first'] for r in rs]) * 1e3:.2f} ms | {med([r['later'] for r in rs]) * 1e3:.2f} ms |")


if __name__ == "__main__":
    main()
