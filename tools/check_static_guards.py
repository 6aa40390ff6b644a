#!/usr/bin/env python3
"""Checks that the built core and extension sources make no static on first
use under a guard.

A function-local static with a dynamic initialiser is made under a guard,
which is a lock: a child forked while another thread runs the initialiser
would wait for ever at its own first use. Process-wide values are kept in
constant-initialised slots filled by compare-and-swap instead (process_value
in util/lazy_value.h). Reads the guard variables of the objects under the
build folder given (default build/release) with nm; exits 1 and names every
guard that is not listed in ALLOWED with the reason that no child meets it."""
import pathlib
import re
import subprocess
import sys

# Guard variable -> why no forked child can meet it held.
ALLOWED: dict[str, str] = {}

root = pathlib.Path(__file__).resolve().parent.parent
build = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else root / "build" / "release"
# The core's library as the extension links it (its archive, which holds no
# object left over from an earlier layout of the build folder), and the
# extension's sources as the native tests build them.
objects = sorted(build.glob("core/libtq_core.a"))
objects += sorted(build.glob("py/tests/native/CMakeFiles/*/__/__/src/*.o"))
if not objects:
    print(f"no objects under {build}", file=sys.stderr)
    sys.exit(2)
guard = re.compile(r"guard variable for (.+)$")
bad = set()
for obj in objects:
    out = subprocess.run(["nm", "-C", "-A", str(obj)], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        m = guard.search(line)
        if m and m.group(1) not in ALLOWED:
            bad.add(f"{obj.relative_to(build)}: {m.group(1)}")
for line in sorted(bad):
    print(line)
sys.exit(1 if bad else 0)
