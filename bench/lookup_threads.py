#!/usr/bin/env python3
"""Threads that serve a freshly restored model with `cat_x` at once.

A poisson model of 3 trees on one `cat_x` column of 200,000 distinct labels
(and one numeric column) is fitted once and saved with `to_bytes`. Each
case runs in a child process of its own: the child restores the model with
`from_bytes`, starts T threads that wait at a barrier, notes its resident
size, resets the kernel's high-water mark (/proc/self/clear_refs), lets the
threads pass the barrier, and each predicts 10 rows. The model is complete
when `from_bytes` returns it (its label lookup is built there), so the
threads only read it; the table gives the wall time from the barrier to the
last thread's end and the resident high-water mark above the size before
(VmHWM - VmRSS): what serving a shared model costs the threads that meet it
first. (Builds in which the first prediction built the lookup measured that
build here.)

    python bench/lookup_threads.py [--threads 1,16,64,256] [--repeat 3]
                                   [--python PATH ...]

With several `--python` interpreters (builds of the extension, each in its
own environment), the runs are interleaved: every repeat runs each case with
each interpreter in turn, so that a change in the machine's load falls on
all of them alike. Run it on the cores to measure on, e.g.:

    taskset -c 0-1 python bench/lookup_threads.py --python main/.venv/bin/python \\
        --python branch/.venv/bin/python

A benchmark, not a test: nothing here is asserted; a run in which a
thread's predictions differ from a lone call's says so."""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

from label_model import MAKE, STATUS

MEASURE = STATUS + r"""
import json, sys, threading, time
import numpy as np
from tal_quorn import _tal_quorn as m

path, n_threads = sys.argv[1], int(sys.argv[2])

with open(path, "rb") as f:
    model = m._Model.from_bytes(f.read())
x = np.linspace(-2, 2, 10, dtype=np.float32).reshape(10, 1)
labels = [f"L{i * 9973}" for i in range(9)] + ["unseen"]
barrier = threading.Barrier(n_threads + 1)
results = [None] * n_threads

def serve(t):
    barrier.wait()
    results[t] = model.predict(x, cat_x=[labels])

threads = [threading.Thread(target=serve, args=(t,)) for t in range(n_threads)]
for th in threads:
    th.start()
before = status("VmRSS")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
t0 = time.perf_counter()
barrier.wait()
for th in threads:
    th.join()
seconds = time.perf_counter() - t0
peak = status("VmHWM")
alone = m._Model.from_bytes(open(path, "rb").read()).predict(x, cat_x=[labels])
print(json.dumps({"seconds": seconds, "above": peak - before,
                  "equal": all(np.array_equal(r, alone) for r in results)}))
"""


def measure(python, path, n_threads):
    out = subprocess.run([python, "-c", MEASURE, path, str(n_threads)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--threads", default="1,16,64,256")
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--python", action="append", help="interpreter to run the cases with (default: this one)")
    a = p.parse_args()
    pythons = a.python or [sys.executable]
    counts = [int(t) for t in a.threads.split(",")]
    print(f"cores available: {len(os.sched_getaffinity(0))}", flush=True)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "model")
        subprocess.run([pythons[0], "-c", MAKE, path, "200000"], check=True)
        path += ".bin"
        runs = {(py, t): [] for py in pythons for t in counts}
        for _ in range(a.repeat):
            for t in counts:
                for py in pythons:
                    r = measure(py, path, t)
                    runs[(py, t)].append(r)
                    print(f"  {py} T={t}: {r['seconds'] * 1e3:.1f} ms, {r['above'] / 1e6:.1f} MB above"
                          f"{'' if r['equal'] else ' (predictions differ!)'}", flush=True)
    print("| interpreter | threads | time (min-max, median) | peak above start (min-max) |")
    print("|---|---|---|---|")
    for py in pythons:
        for t in counts:
            rs = runs[(py, t)]
            s = [r["seconds"] for r in rs]
            mb = [r["above"] / 1e6 for r in rs]
            print(f"| {py} | {t} | {min(s) * 1e3:.1f}-{max(s) * 1e3:.1f} ms ({statistics.median(s) * 1e3:.1f}) "
                  f"| {min(mb):.1f}-{max(mb):.1f} MB |")


if __name__ == "__main__":
    main()
