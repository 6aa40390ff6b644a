"""Under an address-space limit a call ends with its result or a Python
exception, never by ending the process: a bagged fit (on the process-wide
pool and on a pool of its own) and an explanation made on a fresh thread
with a small stack, each in a child process whose limit is swept from its
current size upwards."""

import os
import resource
import subprocess
import sys

import pytest

pytestmark = pytest.mark.skipif(
    not hasattr(resource, "RLIMIT_AS") or not os.path.exists("/proc/self/status"),
    reason="needs an address-space limit and /proc/self/status",
)

CHILD = r"""
import resource, sys, threading
import numpy as np
from tal_quorn import _tal_quorn as m

def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize line")

scenario, extra_mb = sys.argv[1], int(sys.argv[2])
rng = np.random.default_rng(0)
if scenario == "explain":
    x = rng.standard_normal((50000, 6)).astype(np.float32)
    y = (x[:, 0] + x[:, 1] * x[:, 2] + x[:, 3] * x[:, 4] * x[:, 5]).astype(np.float32)
    model = m._Booster(n_trees=200, learning_rate=0.2, n_jobs=1).fit(x, y)
    work = lambda: model.explain(x)
else:
    n_jobs = None if scenario == "bagged" else int(scenario.split(":")[1])
    x = rng.standard_normal((20000, 6)).astype(np.float32)
    y = (x[:, 0] + x[:, 1] * x[:, 2]).astype(np.float32)
    booster = m._Booster(n_trees=30, n_bags=4, n_jobs=n_jobs)
    work = lambda: booster.fit(x, y)
threading.stack_size(256 * 1024)
limit = vm_size() + extra_mb * 2**20
resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))

outcome = []
def run():
    try:
        work()
        outcome.append("result")
    except BaseException as e:
        outcome.append(type(e).__name__)

if scenario == "explain":
    try:
        t = threading.Thread(target=run)
        t.start()
        t.join()
    except BaseException as e:  # the thread itself could not start
        outcome.append(type(e).__name__)
else:
    run()
print("outcome:", outcome[0] if outcome else "none", flush=True)
"""

# Megabytes above the child's size when the limit is set: from too little
# for anything, through the sizes where the work runs out of memory part way,
# to enough for it (the pool's thread stacks included, which grow with the
# core count).
EXTRA_MB = [0, 8, 16, 20, 24, 28, 30, 32, 34, 36, 40, 48, 64, 128, 256 + 16 * (os.cpu_count() or 1)]
SCENARIOS = ["bagged", "bagged:4", "explain"]
PARALLEL = 4


def run_children(cases):
    """Runs one child per (scenario, extra) case, a few at a time; returns
    (case, exit code, output) per case."""
    results = []
    for start in range(0, len(cases), PARALLEL):
        batch = cases[start : start + PARALLEL]
        procs = [
            subprocess.Popen(
                [sys.executable, "-c", CHILD, scenario, str(extra)],
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                text=True,
            )
            for scenario, extra in batch
        ]
        for case, proc in zip(batch, procs):
            out, _ = proc.communicate(timeout=120)
            results.append((case, proc.returncode, out))
    return results


def test_every_run_under_a_memory_cap_ends_with_a_result_or_an_exception():
    results = run_children([(s, e) for s in SCENARIOS for e in EXTRA_MB])
    ended = [f"{case}: exit {code}: {out.strip()[-300:]}" for case, code, out in results if code != 0]
    assert not ended, "\n".join(ended)
    outcomes = {}
    for (scenario, extra), _, out in results:
        lines = [line for line in out.splitlines() if line.startswith("outcome: ")]
        assert lines, f"{scenario} at +{extra} MB printed no outcome: {out[-300:]}"
        outcomes.setdefault(scenario, []).append(lines[-1].split(" ", 1)[1])
    for scenario, seen in outcomes.items():
        assert "none" not in seen, (scenario, seen)
        # The sweep reaches both ends: the work fails under the tightest
        # limits and succeeds under the loosest.
        assert seen[0] != "result", (scenario, seen)
        assert seen[-1] == "result", (scenario, seen)
