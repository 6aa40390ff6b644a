#!/usr/bin/env python3
"""How long the process takes to end while a daemon thread is inside a long call.

For every kind of call, and every fit option that adds a loop of its own, a
child script starts a daemon thread that calls it over and over, sleeps
until the call is well inside its work, prints its last line and ends. The
table gives, per case, the seconds one call takes on its own (measured in a
child of its own, without the daemon), how late the last line came (the
main thread waits for the interpreter lock while the daemon holds it), the
seconds from the last line to the end of the process, the exit status and
whether the child wrote anything on stderr. A well-behaved process ends a
few hundredths of a second after its last line, with status 0 and nothing
on stderr.

    python bench/exit_latency.py [--cases a,b,...] [--repeat N] [--no-time]

Runs the cases one at a time with the interpreter that runs this script; the
models the cases read are made once, in a temporary folder. Sizes are set
so that a call takes about 10 s or more on one core of a shared machine;
`--no-time` skips the lone call (and starts each daemon after a fixed
delay). A benchmark, not a test: nothing here is asserted."""

import argparse
import os
import subprocess
import sys
import tempfile
import textwrap
import time

PRELUDE = r"""
import sys, threading, time
import numpy as np
from tal_quorn import _tal_quorn as m

def data(n, d=8, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, d)).astype(np.float32)
    y = (x[:, 0] + x[:, 1] * x[:, 2] + 0.5 * rng.standard_normal(n)).astype(np.float32)
    return x, y

def classes(x):
    return (x[:, 0] > 0).astype(np.float32) + (x[:, 1] > 0.5) + (x[:, 2] > 1.0)

def repeated(n_trees):
    import json
    x, y = data(2000)
    doc = json.loads(m._Booster(n_trees=1000, learning_rate=0.001).fit(x, y).to_json())
    trees = doc["model"]["trees"]
    doc["model"]["trees"] = (trees * (n_trees // len(trees) + 1))[:n_trees]
    return m._Model.from_json(json.dumps(doc)).to_bytes()

def load(name):
    with open(sys.argv[1] + "/" + name, "rb") as f:
        return f.read()
"""

# Models that the cases read, made once per run: name -> code that leaves
# `out` (bytes). The big ones repeat the trees of a small fit, which is far
# quicker than growing them.
MODELS = {
    "big.bin": "out = repeated(100_000)",
    "huge.bin": "out = repeated(500_000)",
    "wide.bin": "x, y = data(20000, 12)\nout = m._Booster(n_trees=3000, learning_rate=0.05).fit(x, y).to_bytes()",
}

ENDLESS = 10**6

# name -> (set-up code, the call). The set-up leaves whatever the call reads.
CASES = {
    "fit": ("x, y = data(200_000)", f"m._Booster(n_trees={ENDLESS}).fit(x, y)"),
    "fit n_jobs=2": ("x, y = data(200_000)", f"m._Booster(n_trees={ENDLESS}, n_jobs=2).fit(x, y)"),
    "ridge refit": ("x, y = data(50_000)", "m._Booster(n_trees=300, ridge_refit_l2=1.0, ridge_refit_max_iter=1).fit(x, y)"),
    "early stopping": (
        "x, y = data(200_000)",
        f"m._Booster(n_trees={ENDLESS}, validation_fraction=0.3, early_stopping_rounds={ENDLESS}).fit(x, y)",
    ),
    "DART": ("x, y = data(50_000)", f"m._Booster(n_trees={ENDLESS}, dart_drop_rate=0.1).fit(x, y)"),
    "leaf refinement": ("x, y = data(200_000)", f"m._Booster(n_trees={ENDLESS}, leaf_refine_steps=8).fit(x, y)"),
    "bagging": ("x, y = data(200_000)", "m._Booster(n_trees=400, n_bags=8).fit(x, y)"),
    "cell refit": (
        "x, y = data(400_000)",
        "m._Booster(n_trees=50, n_bags=2, cell_refit_base=1.0).fit(x, y)",
    ),
    "reanchor": ("x, y = data(200_000)", f"m._Booster(n_trees={ENDLESS}, reanchor=True).fit(x, y)"),
    "multiclass": ("x, y = data(100_000)\nk = classes(x)",
                   f"m._Booster(n_trees={ENDLESS}).fit_multiclass(x, k, 4, list('abcd'))"),
    "explain": ("model = m._Model.from_bytes(load('wide.bin'))\nx, y = data(400_000, 12)", "model.explain(x)"),
    "tables": ("model = m._Model.from_bytes(load('wide.bin'))\nx, y = data(400_000, 12)", "model.tables(x)"),
    "predict 100k trees": ("model = m._Model.from_bytes(load('big.bin'))\nx, y = data(100_000)", "model.predict(x)"),
    "to_json 500k trees": ("model = m._Model.from_bytes(load('huge.bin'))", "model.to_json()"),
    "from_json 500k trees": ("text = m._Model.from_bytes(load('huge.bin')).to_json()", "m._Model.from_json(text)"),
    "to_bytes 500k trees": ("model = m._Model.from_bytes(load('huge.bin'))", "model.to_bytes()"),
    "from_bytes 500k trees": ("data_ = load('huge.bin')", "m._Model.from_bytes(data_)"),
}

TIMED = PRELUDE + r"""
{setup}
t = time.perf_counter()
{call}
print(f"{{time.perf_counter() - t:.3f}}", flush=True)
"""

EXITING = PRELUDE + r"""
{setup}
def loop():
    while True:
        {call}
threading.Thread(target=loop, daemon=True).start()
print("started", flush=True)
time.sleep({delay})
print("last line", flush=True)
"""


def run_timed(setup, call, folder, limit):
    script = TIMED.format(setup=setup, call=call)
    try:
        done = subprocess.run([sys.executable, "-c", script, folder], capture_output=True, text=True, timeout=limit)
    except subprocess.TimeoutExpired:
        return f">{limit}"
    lines = done.stdout.split()
    return lines[-1] if done.returncode == 0 and lines else f"failed ({done.returncode})"


def run_exiting(setup, call, folder, delay, limit):
    """(seconds late of the last line, seconds from it to the end, status, stderr)."""
    script = EXITING.format(setup=setup, call=call, delay=delay)
    child = subprocess.Popen([sys.executable, "-c", script, folder], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    started = child.stdout.readline()
    t_started = time.monotonic()
    last = child.stdout.readline()
    t_last = time.monotonic()
    try:
        child.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
        return (t_last - t_started - delay, None, "killed", child.stderr.read().decode(errors="replace"))
    t_end = time.monotonic()
    err = child.stderr.read().decode(errors="replace")
    if not started or not last:
        return (None, None, child.returncode, err)
    return (t_last - t_started - delay, t_end - t_last, child.returncode, err)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", help="comma-separated case names (default: all)")
    parser.add_argument("--repeat", type=int, default=1, help="runs of each exiting child")
    parser.add_argument("--no-time", action="store_true", help="skip the lone call")
    parser.add_argument("--limit", type=float, default=120.0, help="seconds a child may take")
    args = parser.parse_args()
    names = args.cases.split(",") if args.cases else list(CASES)
    unknown = [n for n in names if n not in CASES]
    if unknown:
        sys.exit(f"unknown cases: {unknown}; known: {list(CASES)}")

    with tempfile.TemporaryDirectory() as folder:
        wanted = {name for name in MODELS if any(name in CASES[n][0] for n in names)}
        for name in sorted(wanted):
            script = PRELUDE + MODELS[name] + f"\nopen(sys.argv[1] + '/{name}', 'wb').write(out)\n"
            subprocess.run([sys.executable, "-c", script, folder], check=True)

        print(f"cores: {len(os.sched_getaffinity(0))}, python {sys.version.split()[0]}\n", flush=True)
        print("| case | call | one call (s) | last line late (s) | end after last line (s) | status | stderr |")
        print("|---|---|---|---|---|---|---|", flush=True)
        for name in names:
            setup, call = CASES[name]
            endless = str(ENDLESS) in call
            if endless or args.no_time:
                lone = "endless" if endless else "-"
                delay = 5.0
            else:
                lone = run_timed(setup, call, folder, args.limit)
                try:
                    delay = min(max(float(lone) / 2, 1.0), 15.0)
                except ValueError:
                    delay = 5.0
            for _ in range(args.repeat):
                late, after, status, err = run_exiting(setup, call, folder, delay, args.limit)
                fmt = lambda v: "-" if v is None else f"{v:.2f}"
                note = textwrap.shorten(err.strip().replace("|", "/").replace("\n", " "), 60) if err.strip() else ""
                print(f"| {name} | `{call}` | {lone} | {fmt(late)} | {fmt(after)} | {status} | {note} |", flush=True)


if __name__ == "__main__":
    main()
