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
labels = ["a", "b", "c"]
model = None

def make_model():
    global model
    model = m._Booster(n_trees=30, learning_rate=0.2).fit(x[:4000], y[:4000])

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

# argv: cores, threads, calls per thread, kinds and n_jobs values (each
# comma-separated; "none" for None, "cores" for the core count). Each thread
# makes its calls in turn over the kinds and the n_jobs values; every result
# must equal the serial run's.
CONCURRENT = CALLS + r"""
n_threads, per_thread, kinds = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4].split(",")
jobs = [None if j == "none" else cores if j == "cores" else int(j) for j in sys.argv[5].split(",")]
if {"explain", "tables", "predict"} & set(kinds):
    make_model()
# The threads first, so that a process of fits only meets the pools cold.
got, errors = [], []
def run(i):
    try:
        for c in range(per_thread):
            kind = kinds[(i + c) % len(kinds)]
            n_jobs = jobs[(i * 3 + c) % len(jobs)]
            got.append((kind, n_jobs, call(kind, n_jobs)))
    except BaseException as e:
        errors.append(repr(e))
threads = [threading.Thread(target=run, args=(i,)) for i in range(n_threads)]
for t in threads:
    t.start()
for t in threads:
    t.join()
serial = {kind: call(kind, None) for kind in kinds}
wrong = sorted({(kind, n_jobs) for kind, n_jobs, d in got if d != serial[kind]}, key=str)
print(json.dumps({"wrong": wrong, "errors": errors}))
"""

ALL_KINDS = "small fit,fit,bagged,multiclass,explain,tables,predict"
FIT_KINDS = "small fit,fit,bagged,multiclass"


def available_cores():
    return len(os.sched_getaffinity(0))


ALL_JOBS = "none,1,2,cores,64"

# (cores, threads, calls per thread, kinds, n_jobs values); 0 cores: all.
SCENARIOS = [
    (1, 4, 3, ALL_KINDS, ALL_JOBS),
    # Two n_jobs fits at once, each wanting every core, as the first calls.
    (2, 2, 3, "small fit,multiclass", "2"),
    (2, 8, 3, ALL_KINDS, ALL_JOBS),
    (4, 8, 3, FIT_KINDS, ALL_JOBS),
    (0, 16, 2, ALL_KINDS, ALL_JOBS),
    # More callers than the process-wide pool has places.
    (4, 300, 2, "small fit,explain", "none"),
]


def run_child(args, timeout):
    """The child's (exit code, stdout, stderr); a child that outlives the
    limit fails the test."""
    try:
        done = subprocess.run([sys.executable, "-c", *args], capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the child did not end within {timeout} s: {args[1:]}")
    return done.returncode, done.stdout, done.stderr


@pytest.mark.parametrize("cores, n_threads, per_thread, kinds, jobs", SCENARIOS,
                         ids=[f"{c or 'all'}cores-{t}threads-jobs:{j}" for c, t, _, _, j in SCENARIOS])
def test_concurrent_calls_return_the_bits_of_a_serial_run(cores, n_threads, per_thread, kinds, jobs):
    cores = cores or available_cores()
    if available_cores() < cores:
        pytest.skip(f"needs {cores} cores")
    code, out, err = run_child([CONCURRENT, str(cores), str(n_threads), str(per_thread), kinds, jobs], 120)
    assert code == 0, err[-2000:]
    assert out.strip().endswith('{"wrong": [], "errors": []}'), out[-2000:]


# argv: cores, seconds to wait, kinds: daemon threads loop over their call
# until the script ends.
EXIT_WHILE_CALLING = CALLS + r"""
import time
seconds, kinds = float(sys.argv[2]), sys.argv[3].split(",")
make_model()
def loop(kind, n_jobs):
    while True:
        call(kind, n_jobs)
for i, kind in enumerate(kinds):
    threading.Thread(target=loop, args=(kind, [None, 4, 2][i % 3]), daemon=True).start()
time.sleep(seconds)
"""

EXIT_KINDS = ["small fit", "fit", "bagged", "multiclass", "explain", "tables", "predict"]


def test_the_process_exits_while_daemon_threads_are_inside_calls():
    # Each kind alone, twice, and every kind at once, four times (with fits
    # on n_jobs None, 4 and 2 among them), each ending at a random moment of
    # its threads' calls.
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
            try:
                _, err = proc.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                proc.kill()
                _, err = proc.communicate()
                failed.append(f"{kinds} after {delay:.3f}s: did not end")
                continue
            if proc.returncode != 0 or err:
                failed.append(f"{kinds} after {delay:.3f}s: exit {proc.returncode}: {err.strip()[-300:]}")
        # Promptly: the batch's children end soon after their scripts do.
        assert time.monotonic() - began < 60, batch
    assert not failed, "\n".join(failed)
