#!/usr/bin/env python3
"""Checks that no code isolates in the thread library's arena except the
parallel layer itself (core/util/parallel.*, core/util/thread_pool.*).

A team (util/parallel.h) completes on its owner alone only while nothing
under it isolates directly: its end waits in the isolation it was made in,
and a region isolated anew under it would make that end wait for a pool
thread to come. Every other isolation goes through run_isolated. Exits 1 and
names every direct use outside the layer."""
import pathlib
import re
import sys

root = pathlib.Path(__file__).resolve().parent.parent
ALLOWED = {"core/util/parallel.h", "core/util/parallel.cpp", "core/util/thread_pool.h", "core/util/thread_pool.cpp"}
FOLDERS = ["core", "py", "bench", "fuzz", "examples"]
SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".cxx", ".inl"}
# tbb::this_task_arena::isolate however it is named (a namespace alias, a
# using declaration); not run_isolated.
direct = re.compile(r"\bthis_task_arena\s*::\s*isolate\b|(?<![\w.>])isolate\s*[(<]")
comment = re.compile(r"//.*$")

bad = []
for folder in FOLDERS:
    for path in sorted((root / folder).rglob("*")):
        if path.suffix not in SUFFIXES or not path.is_file():
            continue
        rel = path.relative_to(root).as_posix()
        if rel in ALLOWED:
            continue
        for n, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            if direct.search(comment.sub("", line)):
                bad.append(f"{rel}:{n}: isolates directly; use run_isolated (util/parallel.h)")
print("\n".join(bad) if bad else "isolation: only the parallel layer isolates directly")
sys.exit(1 if bad else 0)
