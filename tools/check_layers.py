#!/usr/bin/env python3
"""Checks that each module folder of core/ includes only the folders below it.

The folders from the base up are listed in LAYERS; explain, which reads
models and nothing of training, may include only model and util. Exits 1 and
names every include that reaches upwards."""
import pathlib
import re
import sys

LAYERS = ["util", "model", "grid", "cat", "data", "loss", "hist", "split", "explain", "cell_refit", "boost"]
ONLY = {"explain": {"util", "model", "explain"}}

core = pathlib.Path(__file__).resolve().parent.parent / "core"
rank = {name: i for i, name in enumerate(LAYERS)}
include = re.compile(r'\s*#\s*include\s*"(\w+)/')
bad = []
for path in sorted(core.glob("*/*")):
    me = path.parent.name
    if me not in rank or path.suffix not in (".h", ".cpp"):
        continue
    for n, line in enumerate(path.read_text().splitlines(), 1):
        m = include.match(line)
        if not m or m.group(1) not in rank:
            continue
        dep = m.group(1)
        if rank[dep] > rank[me] or (me in ONLY and dep not in ONLY[me]):
            bad.append(f"{path.relative_to(core.parent)}:{n}: {me} includes {dep}")
unknown = sorted(p.name for p in core.iterdir() if p.is_dir() and p.name not in rank and p.name != "tests")
for name in unknown:
    bad.append(f"core/{name}: a folder that is not among the layers")
print("\n".join(bad) if bad else f"layers: {len(LAYERS)} module folders include only downwards")
sys.exit(1 if bad else 0)
