"""Calls from many Python threads at once, and the end of the process while
daemon threads are inside calls.

Any number of threads, each making any kind of call with any n_jobs, finish
with the bits of a serial run, on any number of cores, also with more
callers than the process-wide pool has places. The process exits with the
script's own status, promptly and without an abort message, whatever calls
its daemon threads are making. Every scenario runs in a child process with a
time limit, so that a hang fails the test instead of stalling it."""

import os
import random
import subprocess
import sys
import time

import pytest

# Every kind of call with a given n_jobs (where the call takes one), each
# reduced to a digest of its result's bits. 20,000 rows cross the chunk
# sizes; a small fit runs short loops, which start and end the most teams.
CALLS = r"""
import hashlib, json, os, sys, threading
cores = int(sys.argv[1])
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cores])
import numpy as np
from tal_quorn import _tal_quorn as m

rng = np.random.default_rng(0)
x = rng.standard_normal((20000, 5)).astype(np.float32)
x[rng.random(20000) < 0.1, 0] = np.nan
y = (np.nan_to_num(x[:, 0]) + x[:, 1] * x[:, 2] + x[:, 2] * x[:, 3] * x[:, 4]).astype(np.float32)
k = ((np.abs(y) * 2).astype(int) % 3).astype(np.float32)
model = m._Booster(n_trees=30, learning_rate=0.2).fit(x[:4000], y[:4000])
labels = ["a", "b", "c"]

def digest(b):
    return hashlib.sha256(b).hexdigest()[:16]

def call(kind, n_jobs):
    if kind == "small fit":
        return digest(m._Booster(n_trees=20, n_jobs=n_jobs).fit(x[:1500], y[:1500]).to_bytes())
    if kind == "fit":
        return digest(m._Booster(n_trees=15, n_jobs=n_jobs).fit(x, y).to_bytes())
    if kind == "bagged":
        booster = m._Booster(n_trees=8, n_bags=3, cell_refit_base=1.0, n_jobs=n_jobs)
        return digest(booster.fit(x, y).to_bytes())
    if kind == "multiclass":
        return digest(m._Booster(n_trees=6, n_jobs=n_jobs).fit_multiclass(x, k, 3, labels).to_bytes())
    if kind == "explain":
        return digest(json.dumps(model.explain(x).sobol()).encode())
    if kind == "tables":
        return digest(model.tables(x).encode())
    if kind == "predict":
        return digest(model.predict(x).tobytes())
    raise ValueError(kind)
"""

# argv: cores, threads, calls per thread, kinds (comma-separated). Each
# thread makes its calls in turn over the kinds and the n_jobs values; every
# result must equal the serial run's.
CONCURRENT = CALLS + r"""
n_threads, per_thread, kinds = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4].split(",")
jobs = [None, 1, 2, cores, 64]
serial = {kind: call(kind, None) for kind in kinds}
wrong, errors = [], []
def run(i):
    try:
        for c in range(per_thread):
            kind = kinds[(i + c) % len(kinds)]
            n_jobs = jobs[(i * 3 + c) % len(jobs)]
            if call(kind, n_jobs) != serial[kind]:
                wrong.append((kind, n_jobs))
    except BaseException as e:
        errors.append(repr(e))
threads = [threading.Thread(target=run, args=(i,)) for i in range(n_threads)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps({"wrong": wrong, "errors": errors}))
"""

ALL_KINDS = "small fit,fit,bagged,multiclass,explain,tables,predict"
FIT_KINDS = "small fit,fit,bagged,multiclass"


def available_cores():
    return len(os.sched_getaffinity(0))


# (cores, threads, calls per thread, kinds); 0 cores: all of them.
SCENARIOS = [
    (1, 4, 3, ALL_KINDS),
    (2, 2, 4, "fit,multiclass"),
    (2, 8, 3, ALL_KINDS),
    (4, 8, 3, FIT_KINDS),
    (0, 16, 2, ALL_KINDS),
    # More callers than the process-wide pool has places.
    (4, 300, 2, "small fit,explain"),
]


@pytest.mark.parametrize("cores, n_threads, per_thread, kinds", SCENARIOS,
                         ids=[f"{c or 'all'}cores-{t}threads" for c, t, _, _ in SCENARIOS])
def test_concurrent_calls_return_the_bits_of_a_serial_run(cores, n_threads, per_thread, kinds):
    cores = cores or available_cores()
    if available_cores() < cores:
        pytest.skip(f"needs {cores} cores")
    done = subprocess.run([sys.executable, "-c", CONCURRENT, str(cores), str(n_threads), str(per_thread), kinds],
                          capture_output=True, text=True, timeout=180)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip().endswith('{"wrong": [], "errors": []}'), done.stdout[-2000:]


# argv: cores, seconds to wait, kinds: daemon threads loop over their call
# until the script ends.
EXIT_WHILE_CALLING = CALLS + r"""
import time
seconds, kinds = float(sys.argv[2]), sys.argv[3].split(",")
def loop(kind, n_jobs):
    while True:
        call(kind, n_jobs)
for i, kind in enumerate(kinds):
    threading.Thread(target=loop, args=(kind, [None, 4, 2][i % 3]), daemon=True).start()
time.sleep(seconds)
"""

EXIT_KINDS = ["small fit", "fit", "bagged", "multiclass", "explain", "tables", "predict"]


def test_the_process_exits_while_daemon_threads_are_inside_calls():
    # Each kind alone, twice, and all kinds at once, four times: two plain
    # fits, an n_jobs fit beside them, at random moments of their calls.
    rng = random.Random(7)
    cases = [(kind, rng.uniform(0.05, 0.6)) for kind in EXIT_KINDS for _ in range(2)]
    cases += [(",".join(["fit", "fit", "fit"] + EXIT_KINDS), rng.uniform(0.05, 0.9)) for _ in range(4)]
    cores = str(min(4, available_cores()))
    failed = []
    for start in range(0, len(cases), 4):
        batch = cases[start : start + 4]
        began = time.monotonic()
        procs = [subprocess.Popen([sys.executable, "-c", EXIT_WHILE_CALLING, cores, f"{delay:.3f}", kinds],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for kinds, delay in batch]
        for (kinds, delay), proc in zip(batch, procs):
            out, err = proc.communicate(timeout=120)
            if proc.returncode != 0 or err:
                failed.append(f"{kinds} after {delay:.3f}s: exit {proc.returncode}: {err.strip()[-300:]}")
        # Promptly: the batch's children end soon after their scripts do.
        assert time.monotonic() - began < 60, batch
    assert not failed, "\n".join(failed)
