"""A process forked from one that has used the worker pools (os.fork, or a
multiprocessing pool with the fork start method) gets none of their threads:
its calls run on the calling thread alone and return the parent's bits, also
when a thread of the parent was busy on the pools at the fork, and never
wait for threads that are not there. A process forked before the pools'
first use gets pools of its own."""

import json
import os
import subprocess
import sys

import pytest

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")

# Every kind of call, each reduced to a digest of its result's bits. 20,000
# rows cross the chunk sizes, so the pools split the work the parent ran; a
# small fit runs short loops, which start and end the most teams.
CALLS = r"""
import hashlib, json, os, sys, threading
import numpy as np
from tal_quorn import _tal_quorn as m

rng = np.random.default_rng(0)
x = rng.standard_normal((20000, 5)).astype(np.float32)
x[rng.random(20000) < 0.1, 0] = np.nan
y = (np.nan_to_num(x[:, 0]) + x[:, 1] * x[:, 2] + x[:, 2] * x[:, 3] * x[:, 4]).astype(np.float32)
k = ((np.abs(y) * 2).astype(int) % 3).astype(np.float32)

def digest(b):
    return hashlib.sha256(b).hexdigest()[:16]

def calls(model):
    out = {}
    out["small fit"] = digest(m._Booster(n_trees=20).fit(x[:2000], y[:2000]).to_bytes())
    out["fit"] = digest(m._Booster(n_trees=20).fit(x, y).to_bytes())
    out["bagged"] = digest(m._Booster(n_trees=10, n_bags=3, cell_refit_base=1.0).fit(x, y).to_bytes())
    out["multiclass"] = digest(m._Booster(n_trees=10).fit_multiclass(x, k, 3, ["a", "b", "c"]).to_bytes())
    out["n_jobs"] = digest(m._Booster(n_trees=20, n_jobs=3).fit(x, y).to_bytes())
    out["multiclass n_jobs"] = digest(m._Booster(n_trees=10, n_jobs=2).fit_multiclass(x, k, 3, ["a", "b", "c"]).to_bytes())
    out["predict"] = digest(model.predict(x).tobytes())
    out["explain"] = digest(json.dumps(model.explain(x).sobol()).encode())
    out["tables"] = digest(model.tables(x).encode())
    return out
"""

# The parent: uses the pools as the scenario says, forks children that make
# every call and report, then makes every call itself.
FORKING_PARENT = CALLS + r"""
scenario, document = sys.argv[1], sys.argv[2]
model = m._Model.from_json(open(document).read())
busy = None
if scenario == "after fit":
    m._Booster(n_trees=5).fit(x, y)
elif scenario == "after explain":
    model.explain(x)
elif scenario == "while busy":
    stop = threading.Event()
    def keep_busy():
        while not stop.is_set():
            m._Booster(n_trees=30, n_bags=2).fit(x, y)
            m._Booster(n_trees=10, n_jobs=2).fit(x, y)
            model.explain(x)
    busy = threading.Thread(target=keep_busy)
    busy.start()

children = []
for _ in range(2):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            report = json.dumps(calls(model))
        except BaseException as e:
            report = json.dumps({"error": repr(e)})
        os.write(w, report.encode())
        os._exit(0)
    os.close(w)
    children.append((pid, r))
reports = []
for pid, r in children:
    with os.fdopen(r) as f:
        reports.append(json.loads(f.read()))
    os.waitpid(pid, 0)
if busy is not None:
    stop.set()
    busy.join()
print(json.dumps({"children": reports, "parent": calls(model)}))
"""

POOL_PARENT = CALLS + r"""
import multiprocessing as mp

def child(_):
    return calls(model)

if __name__ == "__main__":
    model = m._Model.from_json(open(sys.argv[1]).read())
    m._Booster(n_trees=5).fit(x, y)
    with mp.get_context("fork").Pool(2) as pool:
        reports = pool.map_async(child, range(3)).get(timeout=120)
    print(json.dumps({"children": reports, "parent": calls(model)}))
"""


@pytest.fixture(scope="module")
def document(tmp_path_factory):
    """A model made in another process, so that a parent can explain without
    having fitted."""
    path = tmp_path_factory.mktemp("fork") / "model.json"
    make = CALLS + f"open({str(path)!r}, 'w').write(m._Booster(n_trees=30).fit(x, y).to_json())\n"
    subprocess.run([sys.executable, "-c", make], check=True, timeout=120)
    return str(path)


def run(args):
    done = subprocess.run([sys.executable, "-c", *args], capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("scenario", ["before first use", "after fit", "after explain", "while busy"])
def test_a_forked_child_returns_the_parents_bits(document, scenario):
    result = run([FORKING_PARENT, scenario, document])
    for report in result["children"]:
        assert report == result["parent"]


def test_a_fork_multiprocessing_pool_returns_the_parents_bits(document, tmp_path):
    script = tmp_path / "pool_parent.py"
    script.write_text(POOL_PARENT)
    done = subprocess.run([sys.executable, str(script), document], capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr[-2000:]
    result = json.loads(done.stdout.splitlines()[-1])
    assert len(result["children"]) == 3
    for report in result["children"]:
        assert report == result["parent"]


# A fork whose prepare handlers are slow (a library stopping its threads,
# say): while one waits, another thread makes the process's first call that
# lets the interpreter lock go, and is still inside it when the fork is made.
# The child must not inherit that thread's place in the count that the end
# of its interpreter waits on. The call starts the pool's threads only once
# it has counted in, so the handler waits until a thread appears that the
# process did not have: the fork is then made with the call counted in.
FORK_DURING_FIRST_CALL = r"""
import ctypes, os, sys, threading, time
import numpy as np
from tal_quorn import _tal_quorn as m

def threads():
    return set(os.listdir("/proc/self/task"))

rng = np.random.default_rng(0)
x = rng.standard_normal((200000, 8)).astype(np.float32)
y = (x[:, 0] + x[:, 1] * x[:, 2]).astype(np.float32)
booster = m._Booster(n_trees=400, n_jobs=2)
started = threading.Event()
def first_call():
    started.wait()
    booster.fit(x, y)
threading.Thread(target=first_call, daemon=True).start()
known = threads()

met = []
def slow_prepare():
    started.set()
    deadline = time.monotonic() + 60
    while not threads() - known and time.monotonic() < deadline:
        time.sleep(0.001)
    met.append(bool(threads() - known))
prepare = ctypes.CFUNCTYPE(None)(slow_prepare)
if ctypes.CDLL(None).__register_atfork(prepare, None, None, None) != 0:
    sys.exit(3)

pid = os.fork()
if pid == 0:
    sys.exit(0)
deadline = time.monotonic() + 30
while time.monotonic() < deadline:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        print("counted in" if met == [True] else "not counted in", "child", os.waitstatus_to_exitcode(status), flush=True)
        os._exit(0)
    time.sleep(0.02)
os.kill(pid, 9)
print("child hung", flush=True)
os._exit(0)
"""


def cores():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs the threads listed under /proc")
@pytest.mark.skipif(cores() < 2, reason="the call starts no pool thread on one core")
def test_a_child_forked_during_the_first_call_ends():
    out = subprocess.run([sys.executable, "-c", FORK_DURING_FIRST_CALL], capture_output=True, text=True, timeout=120)
    assert (out.returncode, out.stdout.strip()) == (0, "counted in child 0"), out.stderr
