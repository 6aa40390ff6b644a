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
                                 [--spread [FROM]] [--load N] [--seed S]

Runs the cases one at a time with the interpreter that runs this script; the
models the cases read are made once, in a temporary folder. Sizes are set
so that a call takes about 10 s or more on one core of a shared machine;
`--no-time` skips the lone call (and starts each daemon after a fixed
delay). The daemon's call is well inside its work after half the lone
call's time; `--spread` instead draws each run's delay from 10 % (or FROM,
a fraction) to 100 % of it, so that the runs end the process at every
stretch of the call (or of its later part: `--spread 0.55` for the writing of
the `tables` export). With
`--repeat` above 1, a line per case gives the minimum, median and maximum
of the seconds from the last line to the end.

Besides the long calls, a case may start several daemon threads (`five
small`: a fit, `predict`, `explain` and `tables` on 20,000 rows and a fit
with `n_jobs=2`, each on a thread of its own) or none: `idle` ends with
NumPy and the module imported, and `held tables` and `held model` end
holding a finished 1.47 GB rating export or the model that writes it, which
the process frees at its end.

A busy machine: `--load N` runs N endless busy loops beside every child (the
lone call's too), started before it and ended after it. They take the CPU
affinity of this script, so that under `taskset -c 0-1` the children and the
loops share those two cores:

    taskset -c 0-1 python bench/exit_latency.py --cases tables --load 4 --spread --repeat 12

A benchmark, not a test: nothing here is asserted."""

import argparse
import contextlib
import os
import random
import statistics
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
    "giant.bin": "out = repeated(1_000_000)",
    "wide.bin": "x, y = data(20000, 12)\nout = m._Booster(n_trees=3000, learning_rate=0.05).fit(x, y).to_bytes()",
    "labels.bin": "x, y = data(2_000_000, 3)\n"
    "out = m._Booster(n_trees=3).fit(np.ascontiguousarray(x[:, :1]), y, cat_x=[[f'L{i}' for i in range(len(y))]]).to_bytes()",
}

ENDLESS = 10**6

SMALL = "x, y = data(20_000)\nmodel = m._Booster(n_trees=300).fit(x, y)"
SMALL_CALLS = {
    "small fit": f"m._Booster(n_trees={ENDLESS}).fit(x, y)",
    "small predict": "model.predict(x)",
    "small explain": "model.explain(x)",
    "small tables": "model.tables(x)",
}

# name -> (set-up code, the call, or a list of calls: one daemon thread each,
# none for a script that only ends). The set-up leaves whatever the calls read.
CASES = {
    "idle": ("", []),
    **{name: (SMALL, call) for name, call in SMALL_CALLS.items()},
    "five small": (SMALL, [*SMALL_CALLS.values(), f"m._Booster(n_trees={ENDLESS}, n_jobs=2).fit(x, y)"]),
    "fit 20M rows": ("x, y = data(20_000_000)", f"m._Booster(n_trees={ENDLESS}).fit(x, y)"),
    "held tables": ("model = m._Model.from_bytes(load('wide.bin'))\nx, y = data(400_000, 12)\n"
                    "held = model.tables(x)\ndel model, x, y", []),
    "held model": ("held = m._Model.from_bytes(load('wide.bin'))", []),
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
    "to_json 1M trees": ("model = m._Model.from_bytes(load('giant.bin'))", "model.to_json()"),
    "from_json 500k trees": ("text = m._Model.from_bytes(load('huge.bin')).to_json()", "m._Model.from_json(text)"),
    "to_bytes 500k trees": ("model = m._Model.from_bytes(load('huge.bin'))", "model.to_bytes()"),
    "from_bytes 500k trees": ("data_ = load('huge.bin')", "m._Model.from_bytes(data_)"),
    # A model of one cat_x column of 2,000,000 labels, restored and serving
    # its first rows: the label lookup is built on the way.
    "restore 2M labels": (
        "data_ = load('labels.bin')\nx1 = np.zeros((10, 1), np.float32)\nlabels = [['L7'] * 10]",
        "m._Model.from_bytes(data_).predict(x1, cat_x=labels)",
    ),
}

TIMED = PRELUDE + r"""
{setup}
t = time.perf_counter()
result = {call}
print(f"{{time.perf_counter() - t:.3f}} {{len(result) if isinstance(result, (str, bytes)) else '-'}}", flush=True)
"""

EXITING = PRELUDE + r"""
{setup}
{threads}
print("started", flush=True)
time.sleep({delay})
print("last line", flush=True)
"""

THREAD = r"""
def loop{k}():
    while True:
        {call}
threading.Thread(target=loop{k}, daemon=True).start()
"""


def calls_of(case):
    """The calls of a case, one per daemon thread."""
    calls = case[1]
    return [calls] if isinstance(calls, str) else list(calls)


@contextlib.contextmanager
def busy_loops(n):
    """n endless shell loops on this process's cores, ended on leaving."""
    loops = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(n)]
    try:
        yield
    finally:
        for loop in loops:
            loop.kill()
        for loop in loops:
            loop.wait()


def run_timed(setup, call, folder, limit):
    """(seconds of one call or a failure, size of its str or bytes result or "-")."""
    script = TIMED.format(setup=setup, call=call)
    try:
        done = subprocess.run([sys.executable, "-c", script, folder], capture_output=True, text=True, timeout=limit)
    except subprocess.TimeoutExpired:
        return f">{limit}", "-"
    words = done.stdout.split()
    return (words[-2], words[-1]) if done.returncode == 0 and len(words) >= 2 else (f"failed ({done.returncode})", "-")


def size_text(size):
    try:
        return f"{int(size) / 1e9:.2f} GB"
    except ValueError:
        return size


def run_exiting(setup, calls, folder, delay, limit):
    """(seconds late of the last line, seconds from it to the end, status, stderr)."""
    threads = "".join(THREAD.format(k=k, call=call) for k, call in enumerate(calls))
    script = EXITING.format(setup=setup, threads=threads, delay=delay)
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
    parser.add_argument("--spread", type=float, nargs="?", const=0.1, metavar="FROM",
                        help="draw each run's delay from FROM (default 0.1) to 1 times the lone call's seconds")
    parser.add_argument("--load", type=int, default=0, help="busy loops beside every child")
    parser.add_argument("--seed", type=int, default=1, help="seed of the --spread delays")
    args = parser.parse_args()
    draw = random.Random(args.seed)
    names = args.cases.split(",") if args.cases else list(CASES)
    unknown = [n for n in names if n not in CASES]
    if unknown:
        sys.exit(f"unknown cases: {unknown}; known: {list(CASES)}")

    with tempfile.TemporaryDirectory() as folder:
        wanted = {name for name in MODELS if any(name in CASES[n][0] for n in names)}
        for name in sorted(wanted):
            script = PRELUDE + MODELS[name] + f"\nopen(sys.argv[1] + '/{name}', 'wb').write(out)\n"
            subprocess.run([sys.executable, "-c", script, folder], check=True)

        load = f", {args.load} busy loops beside each child" if args.load else ""
        print(f"cores: {len(os.sched_getaffinity(0))}{load}, python {sys.version.split()[0]}\n", flush=True)
        print("| case | call | one call (s) | result | delay (s) | last line late (s) | end after last line (s) | status | stderr |")
        print("|---|---|---|---|---|---|---|---|---|", flush=True)
        summary = []
        for name in names:
            setup, calls = CASES[name][0], calls_of(CASES[name])
            call = calls[0] if len(calls) == 1 else f"{len(calls)} threads"
            endless = any(str(ENDLESS) in c for c in calls)
            seconds = None
            if len(calls) != 1 or endless or args.no_time:
                lone, size = "endless" if endless else "-", "-"
            else:
                with busy_loops(args.load):
                    lone, size = run_timed(setup, call, folder, args.limit)
                with contextlib.suppress(ValueError):
                    seconds = float(lone)
            afters = []
            for _ in range(args.repeat):
                if not calls:
                    delay = 0.5
                elif seconds is None:
                    delay = 5.0
                elif args.spread is not None:
                    delay = draw.uniform(args.spread, 1.0) * seconds
                else:
                    delay = min(max(seconds / 2, 1.0), 15.0)
                with busy_loops(args.load):
                    late, after, status, err = run_exiting(setup, calls, folder, delay, args.limit)
                if after is not None:
                    afters.append(after)
                fmt = lambda v: "-" if v is None else f"{v:.2f}"
                note = textwrap.shorten(err.strip().replace("|", "/").replace("\n", " "), 60) if err.strip() else ""
                print(
                    f"| {name} | `{call}` | {lone} | {size_text(size)} | {delay:.1f} | {fmt(late)} | {fmt(after)} "
                    f"| {status} | {note} |",
                    flush=True,
                )
            if len(afters) > 1:
                summary.append(
                    f"{name}: {len(afters)} runs, end after last line min {min(afters):.3f} / median "
                    f"{statistics.median(afters):.3f} / max {max(afters):.3f} s"
                )
        if summary:
            print()
            print("\n".join(summary))


if __name__ == "__main__":
    main()
