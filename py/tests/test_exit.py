"""The end of the process, whatever other threads and exit functions do.

The process ends promptly with the script's own status and nothing on
stderr while daemon threads are inside calls whose arguments run Python
code (the interpreter may end such a thread in the middle of our frames),
also code that runs when a refused argument is dropped. Exit functions run
calls as usual, also on threads they start and wait for, and calls go on
from every thread after a program ran its exit functions early. Every
scenario is a child script with a time limit."""

import subprocess
import sys
import time

import pytest

PRELUDE = r"""
import atexit, hashlib, os, queue, sys, threading, time, weakref
import numpy as np

def digest(b):
    return hashlib.sha256(b).hexdigest()[:16]

def data(n=1500):
    rng = np.random.default_rng(0)
    x = rng.standard_normal((n, 5)).astype(np.float32)
    y = (x[:, 0] + x[:, 1] * x[:, 2]).astype(np.float32)
    return x, y

def daemon(body):
    def loop():
        while True:
            body()
    threading.Thread(target=loop, daemon=True).start()
"""

# Daemon threads are inside calls whose arguments run Python code, held in
# that code until the interpreter finishes (when it ends or parks them in
# our frames), while another daemon thread fits; then the script ends with
# the status in argv[1]. The "refused" threads call again and again with an
# argument whose refused item (or the column that holds it) runs Python code
# that lets the lock go when it is dropped, which happens as the refusal
# unwinds, and the "refused calling" threads likewise with code that calls
# the module; the "long calls" threads are inside their stoppable work (what a
# call does with the interpreter lock released).
PYTHON_ARGUMENTS = PRELUDE + r"""
from tal_quorn import _tal_quorn as m
status, kind = int(sys.argv[1]), sys.argv[2]
held = threading.local()

def trap():
    # Marks its thread as held, then keeps it in Python code, waking often
    # (each wake takes the interpreter lock) until the interpreter ends it.
    held.event.set()
    while True:
        time.sleep(0.001)

class Column:
    # A plain Python sequence whose item `at` springs the trap.
    def __init__(self, items, at): self.items, self.at = items, at
    def __len__(self): return len(self.items)
    def __getitem__(self, i):
        if i == self.at:
            trap()
        return self.items[i]

class Dropped(str):
    # A label whose finalizer springs the trap: it runs when our reference,
    # the only one, is dropped.
    def __del__(self): trap()

class DroppedAt(Column):
    def __getitem__(self, i):
        return Dropped(self.items[i]) if i == self.at else self.items[i]

class Watched(DroppedAt):
    # A column held only by our reference while the thread is ended: it must
    # not be dropped then (no Python code runs on a thread being ended).
    def __del__(self):
        if sys.is_finalizing():
            sys.stderr.write("a column was dropped while the interpreter finished\n")

class FreshColumns:
    def __len__(self): return 1
    def __getitem__(self, i): return Watched(labels, 5000)

class Slow:
    # Neither a str nor an int, so refused; its finalizer lets the lock go.
    def __del__(self):
        held.event.set()
        time.sleep(0.02)

class SlowColumn(Column):
    # A column made afresh whose item `at` is refused; its finalizer lets the
    # lock go.
    def __getitem__(self, i):
        return object() if i == self.at else self.items[i]
    def __del__(self):
        held.event.set()
        time.sleep(0.02)

class SlowColumns:
    def __len__(self): return 1
    def __getitem__(self, i): return SlowColumn(labels, 7)

class Plain:
    pass

def watched():
    # A refused item whose weak reference's callback lets the lock go.
    item = Plain()
    def callback(ref):
        held.event.set()
        time.sleep(0.02)
    held.ref = weakref.ref(item, callback)
    return item

class Refusing(Column):
    # Item `at` is made afresh by `make`: our reference is its only one.
    def __init__(self, items, at, make): super().__init__(items, at); self.make = make
    def __getitem__(self, i): return self.make() if i == self.at else self.items[i]

class Calling:
    # Neither a str nor an int, so refused; its finalizer calls the module,
    # where the interpreter may end the thread.
    def __del__(self):
        held.event.set()
        m._Booster(n_trees=2).fit(x[:500], y[:500])

class CallingColumn(Refusing, Calling):
    # A column made afresh whose item `at` is refused; its finalizer calls
    # the module.
    pass

class CallingColumns:
    def __len__(self): return 1
    def __getitem__(self, i): return CallingColumn(labels, 7, object)

def again(call):
    def loop():
        while True:
            try:
                call()
            except TypeError:
                pass
    return loop

def cpu_seconds(thread):
    # The processor time the thread has used, as the kernel counts it.
    with open(f"/proc/self/task/{thread.native_id}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

class Index:
    def __init__(self, v): self.v = v
    def __index__(self): trap()

class Real:
    def __float__(self): trap()

n = 20000
x, y = data(n)
labels = [("a", "b", "c")[i % 3] for i in range(n)]
classes = (y > 0).astype(np.float32)
model = m._Booster(n_trees=5).fit(x, y, cat_x=[labels])
bank = model.explain(x[:2000], cat_x=[labels[:2000]])
daemon(lambda: m._Booster(n_trees=40, n_jobs=2).fit(x, y))
bodies = {
    "cat_x": [lambda: model.predict(x, cat_x=[Column(labels, 5000)]),
              lambda: model.tables(x, cat_x=[Column(labels, 7)])],
    "feature_names": [lambda: m._Booster(n_trees=3).fit(x, y, feature_names=Column(list("abcde"), 3))],
    "finalizer": [lambda: model.predict(x, cat_x=[DroppedAt(labels, 5000)]),
                  lambda: model.predict(x, cat_x=FreshColumns()),
                  lambda: m._Booster(n_trees=3).fit(x, y, feature_names=DroppedAt(list("abcde"), 2))],
    # Calls far longer than the test's limit: the process ends only when
    # they stop at its end.
    "long calls": [lambda: m._Booster(n_trees=10**6).fit(x, y),
                   lambda: m._Booster(n_trees=10**6, n_jobs=2).fit(x, y, cat_x=[labels])],
    "refused": [again(lambda: m._Booster(n_trees=2).fit(x, y, feature_names=Refusing(list("abcde"), 2, Slow))),
                again(lambda: m._Booster(n_trees=2).fit(x, y, cat_x=[Refusing(labels, 7, Slow)])),
                again(lambda: model.predict(x, cat_x=SlowColumns())),
                again(lambda: m._Booster(n_trees=2).fit(x, y, monotone=Refusing([0] * 5, 1, watched)))],
    "refused calling": [
        again(lambda: m._Booster(n_trees=2).fit(x, y, feature_names=Refusing(list("abcde"), 2, Calling))),
        again(lambda: m._Booster(n_trees=2).fit(x, y, cat_x=[Refusing(labels, 7, Calling)])),
        again(lambda: m._Booster(n_trees=2).fit_multiclass(x, classes, 2, Refusing(["a", "b"], 1, Calling))),
        again(lambda: m._Booster(n_trees=2).fit(x, y, monotone=Refusing([0] * 5, 1, Calling))),
        again(lambda: model.predict(x, cat_x=CallingColumns()))],
    "options": [lambda: m._Booster(n_trees=Index(3)),
                lambda: m._Booster(learning_rate=Real()),
                lambda: m._Booster(n_trees=3).fit(x, y, monotone=[0, Index(0), 0, 0, 0])],
}[kind]
events, threads = [], []
for body in bodies:
    events.append(threading.Event())
    def run(body=body, event=events[-1]):
        held.event = event
        body()
    threads.append(threading.Thread(target=run, daemon=True))
    threads[-1].start()
if kind == "long calls":
    # Each is inside its stoppable work once it has used far more processor time
    # than the rest of its call takes.
    while min(map(cpu_seconds, threads)) < 0.25:
        time.sleep(0.01)
else:
    for event in events:
        assert event.wait(20)
time.sleep(0.05)
sys.exit(status)
"""

# An exit function, registered before the import, runs calls on its own
# thread or waits for calls on other threads; each result must equal the
# one the main thread got. The module's stop of running calls is no exit
# function but the last step of the interpreter's finalization: a program
# that runs the exit functions early, by hand, goes on running calls.
EXIT_FUNCTIONS = PRELUDE + r"""
kind = sys.argv[1]
results = {}

def call(what):
    x, y = data()
    if what == "fit":
        return digest(m._Booster(n_trees=10).fit(x, y).to_bytes())
    if what == "n_jobs fit":
        return digest(m._Booster(n_trees=10, n_jobs=2).fit(x, y).to_bytes())
    if what == "predict":
        return digest(model.predict(x).tobytes())
    if what == "explain":
        return digest(repr(model.explain(x).sobol()).encode())
    raise ValueError(what)

def on_a_helper_thread():
    for what in ("fit", "n_jobs fit", "predict", "explain"):
        out = []
        t = threading.Thread(target=lambda: out.append(call(what)))
        t.start()
        t.join()
        print(what, "helper", out == [results[what]], flush=True)

def on_this_thread():
    for what in ("fit", "n_jobs fit", "predict", "explain"):
        print(what, "exit thread", call(what) == results[what], flush=True)

def to_a_queue_worker():
    jobs, done = queue.Queue(), []
    def worker():
        while True:
            what = jobs.get()
            done.append(call(what) == results[what])
            jobs.task_done()
    threading.Thread(target=worker, daemon=True).start()
    for what in ("fit", "explain"):
        jobs.put(what)
    jobs.join()
    print("queue worker", done, flush=True)

atexit.register({"helper": on_a_helper_thread, "exit thread": on_this_thread,
                 "queue": to_a_queue_worker}.get(kind, lambda: None))
from tal_quorn import _tal_quorn as m
x, y = data()
model = m._Booster(n_trees=10).fit(x, y)
for what in ("fit", "n_jobs fit", "predict", "explain"):
    results[what] = call(what)
if kind == "run early":
    # The exit functions have run, the interpreter is not finishing: every
    # thread's calls go on.
    atexit._run_exitfuncs()
    out = []
    t = threading.Thread(target=lambda: out.extend(call(w) == results[w] for w in results))
    t.start()
    t.join()
    print("after the exit functions", out, flush=True)
print("main done", flush=True)
"""

# The module executed anew many times in one run of the interpreter (each
# import after its removal from sys.modules): the stop at the end is
# registered once, and still stops a call far longer than the limit.
REIMPORTED = PRELUDE + r"""
import importlib
from tal_quorn import _tal_quorn as m
for _ in range(40):
    del sys.modules["tal_quorn._tal_quorn"]
    m = importlib.import_module("tal_quorn._tal_quorn")
x, y = data()
daemon(lambda: m._Booster(n_trees=10**6).fit(x, y))
time.sleep(0.2)
print("imported 41 times", flush=True)
"""

EVERY_CALL = "True"
# 3.12 itself refuses to start a thread in an exit function.
THREADS_AT_EXIT = sys.version_info[:2] != (3, 12)

# (script, argv, expected exit status, lines the output must hold)
SCENARIOS = [
    *[(PYTHON_ARGUMENTS, [status, kind], status, [])
      for kind, status in [("cat_x", 0), ("cat_x", 3), ("feature_names", 0), ("options", 5), ("finalizer", 0),
                             ("refused", 0), ("refused calling", 0), ("long calls", 0)]],
    *[(EXIT_FUNCTIONS, ["helper"], 0,
       [f"{w} helper {EVERY_CALL}" for w in ("fit", "n_jobs fit", "predict", "explain")])
      for _ in range(THREADS_AT_EXIT)],
    (EXIT_FUNCTIONS, ["exit thread"], 0,
     [f"{w} exit thread {EVERY_CALL}" for w in ("fit", "n_jobs fit", "predict", "explain")]),
    *[(EXIT_FUNCTIONS, ["queue"], 0, ["queue worker [True, True]"]) for _ in range(THREADS_AT_EXIT)],
    (REIMPORTED, [], 0, ["imported 41 times"]),
    (EXIT_FUNCTIONS, ["run early"], 0, ["after the exit functions [True, True, True, True]"]),
]

SCRIPT_NAMES = {id(PYTHON_ARGUMENTS): "arguments", id(EXIT_FUNCTIONS): "exit functions", id(REIMPORTED): "reimported"}
IDS = [f"{SCRIPT_NAMES[id(s)]}-{'-'.join(map(str, a))}" for s, a, _, _ in SCENARIOS]


def test_the_process_ends_with_its_own_status_whatever_threads_and_exit_functions_do():
    # All children at once; each must end within its limit, with its own
    # status, nothing on stderr and every expected line.
    began = time.monotonic()
    procs = [subprocess.Popen([sys.executable, "-c", script, *map(str, argv)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for script, argv, _, _ in SCENARIOS]
    failed = []
    for name, (_, _, status, lines), proc in zip(IDS, SCENARIOS, procs):
        try:
            out, err = proc.communicate(timeout=max(5.0, 60 - (time.monotonic() - began)))
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            failed.append(f"{name}: did not end; output: {out[-300:]}")
            continue
        if proc.returncode != status or err:
            failed.append(f"{name}: exit {proc.returncode}, wanted {status}: {err.strip()[-400:]}")
        missing = [line for line in lines if line not in out.splitlines()]
        if missing:
            failed.append(f"{name}: missing {missing} in output {out[-400:]!r}")
    assert not failed, "\n".join(failed)


if __name__ == "__main__":
    sys.exit(pytest.main([__file__, "-q"]))
