"""The resident memory that writing a rating export takes, against its text.

Each case runs in a child process of its own: the child loads its model and
its rows, notes its resident size, resets the kernel's high-water mark
(/proc/self/clear_refs), calls `tables`, and reports the high-water mark
minus the size before the call next to the text's size, with the SHA-256 of
the text (so that two builds can be shown to write the same bytes).

    python bench/export_memory.py --folder /tmp/exports make
    python bench/export_memory.py --folder /tmp/exports run [--cases a,b] [--repeat 3]

Models are made once into the folder (`make`), so that every run and every
build measures the same model. Run with the extension to measure on the
path (PYTHONPATH picks another build).
"""

import argparse
import os
import statistics
import subprocess
import sys
import textwrap

PRELUDE = r"""
import hashlib, json, os, sys, time
import numpy as np
from tal_quorn import _tal_quorn as m

def data(n, d=12, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, d)).astype(np.float32)
    y = (x[:, 0] + x[:, 1] * x[:, 2] + 0.5 * rng.standard_normal(n)).astype(np.float32)
    return x, y

def classes(x, n_classes):
    cuts = [(x[:, 0] > 0), (x[:, 1] > 0.5), (x[:, 2] > 1.0)]
    return sum(c.astype(np.float32) for c in cuts[: n_classes - 1])

def cat_column(x, levels=6):
    return [f"c{int(v)}" for v in np.clip(np.floor((x[:, 3] + 3.0) * levels / 6.0), 0, levels - 1)]
"""

# name -> code that leaves `out`, the model's bytes.
MODELS = {
    "mc3_500": "x, y = data(20000)\nout = m._Booster(n_trees=500).fit_multiclass(x, classes(x, 3), 3, ['b', 'a', 'c']).to_bytes()",
    "mc3_500_wide": "x, y = data(100000)\nout = m._Booster(n_trees=500).fit_multiclass(x, classes(x, 3), 3, ['b', 'a', 'c']).to_bytes()",
    "mc3_900": "x, y = data(20000)\nout = m._Booster(n_trees=900).fit_multiclass(x, classes(x, 3), 3, ['b', 'a', 'c']).to_bytes()",
    "mc3_300_order2": "x, y = data(20000)\nout = m._Booster(n_trees=300, max_interaction_order=2).fit_multiclass(x, classes(x, 3), 3, ['b', 'a', 'c']).to_bytes()",
    "mc3_1000_order2": "x, y = data(20000)\nout = m._Booster(n_trees=1000, max_interaction_order=2).fit_multiclass(x, classes(x, 3), 3, ['b', 'a', 'c']).to_bytes()",
    "single_100_order1": "x, y = data(20000)\nout = m._Booster(n_trees=100, max_interaction_order=1).fit(x, y).to_bytes()",
    "single_300_order2": "x, y = data(20000)\nout = m._Booster(n_trees=300, max_interaction_order=2).fit(x, y).to_bytes()",
    "single_1000_order2": "x, y = data(20000)\nout = m._Booster(n_trees=1000, max_interaction_order=2).fit(x, y).to_bytes()",
    "single_100": "x, y = data(20000)\nout = m._Booster(n_trees=100).fit(x, y).to_bytes()",
    "single_300": "x, y = data(20000)\nout = m._Booster(n_trees=300).fit(x, y).to_bytes()",
    "single_400": "x, y = data(20000)\nout = m._Booster(n_trees=400).fit(x, y).to_bytes()",
    "single_1500": "x, y = data(20000)\nout = m._Booster(n_trees=1500).fit(x, y).to_bytes()",
}

# name -> (model, kind, rows, tables keywords as code)
CASES = {
    "mc3 500 trees": ("mc3_500", "multi", 20000, ""),
    "mc3 500 trees 100k rows": ("mc3_500_wide", "multi", 20000, ""),
    "mc3 900 trees": ("mc3_900", "multi", 20000, ""),
    "mc3 300 trees order 2": ("mc3_300_order2", "multi", 20000, ""),
    "mc3 1000 trees order 2": ("mc3_1000_order2", "multi", 20000, ""),
    "single 100 trees order 1": ("single_100_order1", "single", 20000, ""),
    "single 300 trees order 2": ("single_300_order2", "single", 20000, ""),
    "single 1000 trees order 2": ("single_1000_order2", "single", 20000, ""),
    "single 100 trees": ("single_100", "single", 20000, ""),
    "single 300 trees": ("single_300", "single", 20000, ""),
    "single 400 trees": ("single_400", "single", 20000, ""),
    "single 1500 trees": ("single_1500", "single", 20000, ""),
}

MEASURE = PRELUDE + r"""
folder, name, kind, rows, kwargs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
with open(os.path.join(folder, name + ".bin"), "rb") as f:
    blob = f.read()
model = (m._MultiClassModel if kind == "multi" else m._Model).from_bytes(blob)
del blob
x, y = data(rows)

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024

before = status("VmRSS")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
t = time.perf_counter()
text = eval("model.tables(x" + (", " + kwargs if kwargs else "") + ")")
seconds = time.perf_counter() - t
peak = status("VmHWM")
size = len(text.encode())
print(json.dumps({"size": size, "before": before, "peak": peak, "seconds": seconds,
                  "sha256": hashlib.sha256(text.encode()).hexdigest()}))
"""


def make(folder, names):
    os.makedirs(folder, exist_ok=True)
    for name in names:
        path = os.path.join(folder, name + ".bin")
        if os.path.exists(path):
            continue
        code = PRELUDE + MODELS[name] + f"\nopen({path!r}, 'wb').write(out)\n"
        subprocess.run([sys.executable, "-c", code], check=True)
        print(f"{name}: {os.path.getsize(path) / 1e6:.1f} MB", flush=True)


def measure(folder, case):
    model, kind, rows, kwargs = CASES[case]
    out = subprocess.run([sys.executable, "-c", MEASURE, folder, model, kind, str(rows), kwargs],
                         check=True, capture_output=True, text=True)
    import json
    return json.loads(out.stdout)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--folder", required=True)
    p.add_argument("--cases", default=",".join(CASES))
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("what", choices=["make", "run"])
    a = p.parse_args()
    cases = a.cases.split(",")
    if a.what == "make":
        make(a.folder, sorted({CASES[c][0] for c in cases}))
        return
    print(f"cores available: {len(os.sched_getaffinity(0))}")
    for case in cases:
        runs = [measure(a.folder, case) for _ in range(a.repeat)]
        size = runs[0]["size"]
        above = [(r["peak"] - r["before"]) for r in runs]
        print(textwrap.dedent(f"""\
            {case}: text {size / 1e6:.1f} MB, held before {runs[0]['before'] / 1e6:.0f} MB,
              peak resident {min(r['peak'] for r in runs) / 1e6:.0f}-{max(r['peak'] for r in runs) / 1e6:.0f} MB,
              above before {min(above) / 1e6:.0f}-{max(above) / 1e6:.0f} MB
              ({min(above) / size:.2f}-{max(above) / size:.2f}x the text),
              {statistics.median(r['seconds'] for r in runs):.2f} s (median of {len(runs)}),
              sha256 {runs[0]['sha256']}{'' if len({r['sha256'] for r in runs}) == 1 else ' (runs differ!)'}"""),
              flush=True)


if __name__ == "__main__":
    main()
