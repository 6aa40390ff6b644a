"""Under an address-space limit a call ends with its result or a Python
exception, never by ending the process: a bagged fit (on the process-wide
pool and on a pool of its own), an explanation made on a fresh thread with a
small stack, the first fit of a process that did a little work of its own
under the limit first, every kind of call after the thread that first used
the pool has ended, and fits from several threads at once, each in a child
process whose limit is swept from its current size upwards."""

import os
import resource
import subprocess
import sys

import pytest

from conftest import preload_library

pytestmark = pytest.mark.skipif(
    not hasattr(resource, "RLIMIT_AS") or not os.path.exists("/proc/self/status"),
    reason="needs an address-space limit and /proc/self/status",
)

# The child's size, to set its limit from.
VM_SIZE = r"""
def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize line")
"""

CHILD = r"""
import resource, sys, threading
import numpy as np
from tal_quorn import _tal_quorn as m
"""
CHILD += VM_SIZE + r"""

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


def run_children(cases, child=CHILD, timeout=120, env=None):
    """Runs one child per (scenario, extra) case, a few at a time; returns
    (case, exit code, output) per case, the code None for a child that was
    ended for running past the timeout."""
    results = []
    for start in range(0, len(cases), PARALLEL):
        batch = cases[start : start + PARALLEL]
        procs = [
            subprocess.Popen(
                [sys.executable, "-c", child, scenario, str(extra)],
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                text=True,
                env=env,
            )
            for scenario, extra in batch
        ]
        for case, proc in zip(batch, procs):
            try:
                out, _ = proc.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                out, _ = proc.communicate()
                results.append((case, None, out))
                continue
            results.append((case, proc.returncode, out))
    return results


def outcomes_of(results):
    """Each child's outcomes (one per line of work), after checking that
    every child ended by itself and printed them; a failure keeps the whole
    output of every child at fault."""
    faults = []
    seen = []
    for case, code, out in results:
        lines = [line for line in out.splitlines() if line.startswith("outcome: ")]
        if code != 0 or not lines:
            ending = "timed out" if code is None else f"exit {code}"
            faults.append(f"{case}: {ending}, output:\n{out}")
            continue
        seen.append(lines[-1].split(" ", 1)[1].split(","))
    assert not faults, "\n".join(faults)
    return seen


def test_every_run_under_a_memory_cap_ends_with_a_result_or_an_exception():
    cases = [(s, e) for s in SCENARIOS for e in EXTRA_MB]
    outcomes = {}
    for (scenario, _), seen in zip(cases, outcomes_of(run_children(cases))):
        outcomes.setdefault(scenario, []).extend(seen)
    for scenario, seen in outcomes.items():
        assert "none" not in seen, (scenario, seen)
        # The sweep reaches both ends: the work fails under the tightest
        # limits and succeeds under the loosest. On one core a fit starts no
        # pool thread, and the room that numpy's freed arrays left in the
        # heap holds all it needs: no limit from the current size up fails it.
        if scenario == "explain" or len(os.sched_getaffinity(0)) > 1:
            assert seen[0] != "result", (scenario, seen)
        assert seen[-1] == "result", (scenario, seen)


# The first fit of a process on the process-wide pool, after some numpy work
# under the limit: the pool's threads start during the fit, with little
# memory left for their own start and per-thread storage. The child keeps to
# a given number of cores, so that the sizes below, which cover the pool's
# thread stacks (4 MB per worker), mean the same on any machine.
# The start of a child kept to a given number of cores: argv[1] is
# "what:cores", argv[2] the megabytes above its size to set its limit to.
PINNED_CHILD = r"""
import os, resource, sys, threading
what, cores = sys.argv[1].split(":")
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[: int(cores)])
import numpy as np
from tal_quorn import _tal_quorn as m
"""
PINNED_CHILD += VM_SIZE + r"""

extra_mb = int(sys.argv[2])
rng = np.random.default_rng(0)
x = rng.standard_normal((20000, 6)).astype(np.float32)
"""

FIRST_FIT_CHILD = PINNED_CHILD + r"""
x[rng.random(20000) < 0.1, 0] = np.nan
y = (np.nan_to_num(x[:, 0]) + x[:, 1] * x[:, 2] + x[:, 3] * x[:, 4] * x[:, 5]).astype(np.float32)
booster = m._Booster(n_trees=15, n_bags=3) if what == "bagged" else m._Booster(n_trees=15)
limit = vm_size() + extra_mb * 2**20
resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
try:
    k = ((np.abs(y) * 2).astype(int) % 3).astype(np.float32)
    if what == "multiclass":
        booster.fit_multiclass(x, k, 3, ["a", "b", "c"])
    else:
        booster.fit(x, k)
    print("outcome: result", flush=True)
except BaseException as e:
    print("outcome:", type(e).__name__, flush=True)
"""

FIRST_FITS = ["plain", "bagged", "multiclass"]


# The C library's cache of thread stacks cut to 8 MB, as on a machine with
# more cores than the cache holds stacks for: the stacks of threads that have
# ended are given back instead of kept for the next thread.
SMALL_STACK_CACHE = "glibc.pthread.stack_cache_size=8388608"


@pytest.mark.parametrize("cores, stack_cache", [(4, None), (8, None), (8, SMALL_STACK_CACHE)])
def test_a_first_fit_after_work_under_a_memory_cap_ends_with_a_result_or_an_exception(cores, stack_cache):
    if len(os.sched_getaffinity(0)) < cores:
        pytest.skip(f"needs {cores} cores")
    env = None
    if stack_cache:
        env = dict(os.environ, GLIBC_TUNABLES=stack_cache)
    # From where the pool's stacks do not fit to where the fit does.
    stacks_mb = 4 * (cores - 1)
    cases = [(f"{f}:{cores}", e) for f in FIRST_FITS for e in range(stacks_mb, stacks_mb + 13)]
    seen = {o for per_child in outcomes_of(run_children(cases, FIRST_FIT_CHILD, timeout=60, env=env)) for o in per_child}
    assert seen <= {"result", "MemoryError", "InternalError"}, seen
    assert "result" in seen, seen


# Calls under a cap after the pool was first used by a Python thread that has
# ended since: the pool's threads must outlive the thread that started them,
# or start again only when they fit; an n_jobs fit's own threads start for
# the call, or fail it.
JOINED_THREAD_CHILD = PINNED_CHILD + r"""
y = (x[:, 0] + x[:, 1] * x[:, 2]).astype(np.float32)
k = ((np.abs(y) * 2).astype(int) % 3).astype(np.float32)
first = []
t = threading.Thread(target=lambda: first.append(m._Booster(n_trees=5).fit(x, y)))
t.start()
t.join()
limit = vm_size() + extra_mb * 2**20
resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
try:
    if what == "plain":
        m._Booster(n_trees=15).fit(x, y)
    elif what == "bagged":
        m._Booster(n_trees=15, n_bags=3).fit(x, y)
    elif what == "multiclass":
        m._Booster(n_trees=15).fit_multiclass(x, k, 3, ["a", "b", "c"])
    elif what == "n_jobs":
        m._Booster(n_trees=15, n_jobs=4).fit(x, y)
    else:
        first[0].explain(x)
    print("outcome: result", flush=True)
except BaseException as e:
    print("outcome:", type(e).__name__, flush=True)
"""

JOINED_CALLS = ["plain", "bagged", "multiclass", "n_jobs", "explain"]


@pytest.mark.parametrize("cores", [4, 6])
def test_calls_after_the_pools_first_user_has_ended_under_a_memory_cap(cores):
    if len(os.sched_getaffinity(0)) < cores:
        pytest.skip(f"needs {cores} cores")
    env = dict(os.environ, GLIBC_TUNABLES=SMALL_STACK_CACHE)
    cases = [(f"{c}:{cores}", e) for c in JOINED_CALLS for e in range(2, 17)]
    seen = outcomes_of(run_children(cases, JOINED_THREAD_CHILD, timeout=60, env=env))
    for (what, extra), outcomes in zip(cases, seen):
        allowed = {"result", "MemoryError", "InternalError"}
        if what.startswith("n_jobs"):
            # Its pool's threads start for the call: a pool that cannot be
            # built is the call's configuration error.
            allowed.add("TalQuornError")
        assert set(outcomes) <= allowed, (what, extra, outcomes)
    assert ["result"] in seen


# Several Python threads making their first fits at once under a cap, with
# no cache of thread stacks: the pool's threads start while the others take
# memory. The interpreter's threads start before the cap and wait at a gate
# that the cap opens: the interpreter's own start of a thread does not
# survive running out of memory (Thread.start waits for ever for a thread
# that failed before it could report its start), and from the gate on
# nothing of the test's own allocates.
CONCURRENT_CHILD = r"""
import resource, sys, threading, time
import numpy as np
from tal_quorn import _tal_quorn as m
"""
CONCURRENT_CHILD += VM_SIZE + r"""

n_threads, extra_mb = int(sys.argv[1]), int(sys.argv[2])
rng = np.random.default_rng(0)
x = rng.standard_normal((20000, 6)).astype(np.float32)
y = (x[:, 0] + x[:, 1] * x[:, 2]).astype(np.float32)
k = ((np.abs(y) * 2).astype(int) % 3).astype(np.float32)
fits = [
    lambda: m._Booster(n_trees=15).fit(x, y),
    lambda: m._Booster(n_trees=15, n_bags=3).fit(x, y),
    lambda: m._Booster(n_trees=15).fit_multiclass(x, k, 3, ["a", "b", "c"]),
    lambda: m._Booster(n_trees=15, n_jobs=4).fit(x, y),
]
outcome = ["none"] * n_threads
arrived = [False] * n_threads
gate = threading.Lock()
gate.acquire()
def run(i):
    arrived[i] = True
    gate.acquire()
    gate.release()
    try:
        fits[i % len(fits)]()
        outcome[i] = "result"
    except BaseException as e:
        outcome[i] = type(e).__name__
threads = [threading.Thread(target=run, args=(i,)) for i in range(n_threads)]
for t in threads:
    t.start()
while not all(arrived):
    time.sleep(0.001)
resource.setrlimit(resource.RLIMIT_AS, (vm_size() + extra_mb * 2**20, resource.getrlimit(resource.RLIMIT_AS)[1]))
gate.release()
for t in threads:
    t.join()
print("outcome:", ",".join(outcome), flush=True)
"""


# Megabytes above the child's size, its threads' stacks included: from too
# little for any fit, through the sizes where some fits run out of memory
# (up to the pool's stacks on 8 cores), to enough for all.
CONCURRENT_EXTRA_MB = [0, 4, 8, 12, 16, 20, 24, 28, 32, 40, 48, 64, 80, 96, 128, 160, 192, 224]


def test_fits_from_several_threads_at_once_under_a_memory_cap():
    env = dict(os.environ, GLIBC_TUNABLES="glibc.pthread.stack_cache_size=0")
    cases = [(str(n), e) for n in (2, 3, 4) for e in CONCURRENT_EXTRA_MB]
    seen = outcomes_of(run_children(cases, CONCURRENT_CHILD, timeout=120, env=env))
    # A pool that cannot build its threads under the cap is a configuration
    # error of an n_jobs fit.
    allowed = {"result", "MemoryError", "InternalError", "TalQuornError"}
    wrong = [(case, outcomes) for case, outcomes in zip(cases, seen) if not set(outcomes) <= allowed]
    assert not wrong, wrong
    assert any("result" in outcomes for outcomes in seen), seen
    if len(os.sched_getaffinity(0)) >= 2:
        # The tightest caps leave no room for the pool's threads. (On one
        # core the pool has none, and the fits find their memory in what
        # the process holds already.)
        assert any(set(outcomes) != {"result"} for outcomes in seen), seen


# The thread's allocations fail from just before its first call until just
# after it, and succeed again for its second: the window is opened and
# closed by the thread itself, whatever the time the calls take. What the
# interpreter does in between takes nothing from the C allocator (its small
# objects come from its own arenas, a MemoryError from its reserve).
FIRST_CALL_CHILD = r"""
import ctypes, sys, threading
import numpy as np
from tal_quorn import _tal_quorn as m

shim = ctypes.PyDLL(None)
rng = np.random.default_rng(0)
x = rng.standard_normal((2000, 4)).astype(np.float32)
y = (x[:, 0] + x[:, 1] * x[:, 2]).astype(np.float32)
model = m._Booster(n_trees=5).fit(x, y)
calls = {
    "construct": lambda: m._Booster(n_trees=3),
    "fit": lambda: m._Booster(n_trees=3).fit(x, y),
    "predict": lambda: model.predict(x),
}
call = calls[sys.argv[1]]

def attempt():
    try:
        call()
        return "result"
    except MemoryError:
        return "MemoryError"

outcome = []
def first_calls():
    shim.fail_from_now()
    try:
        first = attempt()
    finally:
        shim.stop_failing()
    outcome.append(first)
    outcome.append(attempt())

t = threading.Thread(target=first_calls)
t.start()
t.join()
print("outcome:", ",".join(outcome), flush=True)
"""


def test_a_threads_first_call_when_memory_is_short_raises_memory_error(tmp_path):
    """The first call of a fresh thread whose allocations fail raises
    MemoryError without touching the library's per-thread storage (whose
    lazy allocation would fail too, which the C library answers by ending
    the process); the thread's next call, with memory back, runs."""
    env = dict(os.environ, LD_PRELOAD=str(failing_allocations_shim(tmp_path)))
    cases = [(call, 0) for call in ("construct", "fit", "predict")]
    results = run_children(cases, child=FIRST_CALL_CHILD, timeout=60, env=env)
    assert outcomes_of(results) == [["MemoryError", "result"]] * len(cases)


# Fails the allocations of the thread that armed it until it disarms, the
# unwinding of the failed call and the lock taken back included; counts what
# it refused. Armed and disarmed with the lock held (ctypes.PyDLL), so that
# nothing in between is refused. It fails:
# - fail_from_released_lock: from the first allocation the thread makes
#   without the interpreter lock (the work of a call, which runs with the lock
#   released);
# - fail_from_now: at once;
# - fail_after_lock_taken_back(skip, alone): once the call's work has run
#   without the lock and the lock is back, the allocation after the first
#   `skip`, and unless `alone` every allocation of the C allocator from there
#   on. That one may be an object of the interpreter's (its own allocator is
#   wrapped for this): no other object is refused, so that the test's report
#   runs.
FAILING_ALLOCATIONS = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

enum { UNARMED, FROM_RELEASED_LOCK, AFTER_LOCK_TAKEN_BACK };
static __thread __attribute__((tls_model("initial-exec"))) int armed;
static __thread __attribute__((tls_model("initial-exec"))) int released;
static __thread __attribute__((tls_model("initial-exec"))) long to_skip;
static __thread __attribute__((tls_model("initial-exec"))) int alone;
static __thread __attribute__((tls_model("initial-exec"))) int failing;
static __thread __attribute__((tls_model("initial-exec"))) long refused;
static int (*holds_lock)(void);

/* Whether to refuse this allocation: `object`, one of the interpreter's
   objects. */
static int fails(int object) {
  if (!failing && armed != UNARMED && holds_lock != NULL) {
    const int held = holds_lock();
    if (armed == FROM_RELEASED_LOCK && !held) {
      failing = 1;
    } else if (armed == AFTER_LOCK_TAKEN_BACK && !held) {
      released = 1;
    } else if (armed == AFTER_LOCK_TAKEN_BACK && released && to_skip-- == 0) {
      if (alone) {
        armed = UNARMED;
      } else {
        failing = 1;
      }
      refused++;
      return 1;
    }
  }
  if (failing && !object) refused++;
  return failing && !object;
}

/* The interpreter's allocator of objects (PyMemAllocatorEx of its domain
   PYMEM_DOMAIN_OBJ), wrapped. */
typedef struct {
  void* ctx;
  void* (*malloc)(void*, size_t);
  void* (*calloc)(void*, size_t, size_t);
  void* (*realloc)(void*, void*, size_t);
  void (*free)(void*, void*);
} Allocator;
static Allocator objects;
static void* object_malloc(void* ctx, size_t n) { return fails(1) ? NULL : objects.malloc(objects.ctx, n); }
static void* object_calloc(void* ctx, size_t a, size_t b) {
  return fails(1) ? NULL : objects.calloc(objects.ctx, a, b);
}
static void* object_realloc(void* ctx, void* p, size_t n) {
  return fails(1) ? NULL : objects.realloc(objects.ctx, p, n);
}
static void object_free(void* ctx, void* p) { objects.free(objects.ctx, p); }

static void arm(int how) {
  holds_lock = (int (*)(void))dlsym(RTLD_DEFAULT, "PyGILState_Check");
  refused = 0;
  failing = 0;
  released = 0;
  armed = how;
}
void fail_from_released_lock(void) { arm(FROM_RELEASED_LOCK); }
void fail_after_lock_taken_back(long skip, int refuse_alone) {
  if (objects.malloc == NULL) {
    void (*get)(int, Allocator*) = (void (*)(int, Allocator*))dlsym(RTLD_DEFAULT, "PyMem_GetAllocator");
    void (*set)(int, Allocator*) = (void (*)(int, Allocator*))dlsym(RTLD_DEFAULT, "PyMem_SetAllocator");
    const int object_domain = 2;
    Allocator wrapped = {NULL, object_malloc, object_calloc, object_realloc, object_free};
    get(object_domain, &objects);
    set(object_domain, &wrapped);
  }
  to_skip = skip;
  alone = refuse_alone;
  arm(AFTER_LOCK_TAKEN_BACK);
}
void fail_from_now(void) {
  refused = 0;
  failing = 1;
}
long stop_failing(void) {
  armed = UNARMED;
  failing = 0;
  return refused;
}

void* malloc(size_t n) { if (fails(0)) { errno = ENOMEM; return NULL; } return __libc_malloc(n); }
void* calloc(size_t a, size_t b) { if (fails(0)) { errno = ENOMEM; return NULL; } return __libc_calloc(a, b); }
void* realloc(void* p, size_t n) { if (fails(0)) { errno = ENOMEM; return NULL; } return __libc_realloc(p, n); }
void* memalign(size_t a, size_t n) { if (fails(0)) { errno = ENOMEM; return NULL; } return __libc_memalign(a, n); }
void* aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) {
  void* p = memalign(a, n);
  if (p == NULL) return ENOMEM;
  *out = p;
  return 0;
}
"""

# The bytes that malloc has handed out and not had back, and the shim's
# controls, for a child.
MALLINFO = r"""
class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]
libc = ctypes.CDLL(None)
if not hasattr(libc, "mallinfo2"):
    print("outcome: no-mallinfo2 -", flush=True)
    raise SystemExit(0)
libc.mallinfo2.restype = MallInfo2
shim = ctypes.PyDLL(None)
shim.stop_failing.restype = ctypes.c_long

def live_bytes():
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd

# Runs call() four times, each after arm(), with the shim stopped after it;
# returns the outcomes seen and the bytes by which the live bytes grew.
def failing_calls(call, arm):
    outcomes = set()
    before = live_bytes()
    for _ in range(4):
        arm()
        try:
            call()
            outcomes.add("result")
        except Exception as e:
            outcomes.add(type(e).__name__)
        refused = shim.stop_failing()
        outcomes.add("refused" if refused > 0 else "none refused")
    return outcomes, live_bytes() - before

def report(outcomes, grown, *more):
    print("outcome:", ",".join(sorted(outcomes)), "grown" if grown > (4 << 20) else "flat", grown, *more, flush=True)

# Prints the outcomes of failing_calls and whether the live bytes grew.
def report_failing_calls(call, arm=lambda: None):
    report(*failing_calls(call, arm))
"""

FAILED_DOCUMENT_CHILD = r"""
import ctypes, sys
import numpy as np
from tal_quorn import _tal_quorn as m
""" + MALLINFO + r"""

rng = np.random.default_rng(0)
x = rng.standard_normal((200, 2)).astype(np.float32)
y = (x[:, 0] > 0).astype(np.float32)
booster = m._Booster(n_trees=3)
if sys.argv[1] == "model":
    read = m._Model.from_json
    text = booster.fit(x, y, feature_names=["\u00e9t\u00e9", "b"]).to_json()
else:
    read = m._MultiClassModel.from_json
    text = booster.fit_multiclass(x, y, 2, ["\u00e9t\u00e9", "b"]).to_json()
# A document of 8 MB in its UTF-8 form, one name not ASCII: its copy is what
# a failed read must not keep.
document = " " * (8 << 20) + text
read(document)  # with memory, it reads; the thread is prepared for calls

report_failing_calls(lambda: read(document), shim.fail_from_released_lock)
"""


FAILED_COLUMN_CHILD = r"""
import ctypes
import numpy as np
from tal_quorn import _tal_quorn as m
""" + MALLINFO + r"""

class Column(list):
    pass

class Columns:
    # One column of labels, made anew by each read and then held by the
    # conversion alone, with 8 MB behind it; memory runs out from there on.
    def __len__(self):
        return 1

    def __getitem__(self, i):
        if i != 0:
            raise IndexError(i)
        column = Column(["a"] * 4)
        column.payload = b"x" * (8 << 20)
        shim.fail_from_now()
        return column

x = np.zeros((4, 1), np.float32)
y = np.zeros(4, np.float32)
booster = m._Booster(n_trees=1)
report_failing_calls(lambda: booster.fit(x, y, cat_x=Columns()))
"""


# A multiclass prediction whose scores, 8 MB of them, are made and whose
# call then runs out of memory: at each allocation after the scores in turn,
# that allocation alone or the C allocator's from there on, until the call
# runs with none refused. The last of them is the reshape of the scores into
# one row per sample; its outcomes are reported first, those of the earlier
# ones (the array over the scores) at the end of the line. argv[1] is the
# scale, "raw" scored from x in place, "proba" through columns (the model has
# a categorical feature).
FAILED_SCORES_CHILD = r"""
import ctypes, sys
import numpy as np
from tal_quorn import _tal_quorn as m
""" + MALLINFO + r"""

shim.fail_after_lock_taken_back.argtypes = [ctypes.c_long, ctypes.c_int]
rng = np.random.default_rng(0)
x = rng.standard_normal((2000, 2)).astype(np.float32)
k = ((x[:, 0] > 0).astype(int) + (x[:, 1] > 0)).astype(np.float32)
rows = rng.standard_normal((700000, 2)).astype(np.float32)
if sys.argv[1] == "raw":
    model = m._Booster(n_trees=3).fit_multiclass(x, k, 3, ["a", "b", "c"])
    predict = lambda: model.predict_raw(rows)
else:
    model = m._Booster(n_trees=3).fit_multiclass(x, k, 3, ["a", "b", "c"], cat_x=[["u", "v"] * 1000])
    labels = [["u"] * len(rows)]
    predict = lambda: model.predict_proba(rows, cat_x=labels)
predict()

earlier, last, grown = set(), {"never refused"}, 0
for skip in range(64):
    outcomes = set()
    for alone in (1, 0):
        alone_outcomes, alone_grown = failing_calls(predict, lambda: shim.fail_after_lock_taken_back(skip, alone))
        outcomes |= alone_outcomes
        grown = max(grown, alone_grown)
    if outcomes == {"result", "none refused"}:
        break
    earlier |= last - {"never refused"}
    last = outcomes
else:
    last = {"always refused"}
report(last, grown, "at", skip, "allocations, earlier", ",".join(sorted(earlier)))
"""


def failing_allocations_shim(tmp_path):
    """FAILING_ALLOCATIONS built into a library to preload."""
    return preload_library(tmp_path, "failing_allocations", FAILING_ALLOCATIONS, "the allocation shim")


def run_with_failing_allocations(tmp_path, child, *args):
    """The outcome line of `child` run with FAILING_ALLOCATIONS preloaded:
    the outcomes seen, and whether the live bytes grew."""
    env = dict(os.environ, LD_PRELOAD=str(failing_allocations_shim(tmp_path)))
    proc = subprocess.run([sys.executable, "-c", child, *args], capture_output=True, text=True, timeout=120, env=env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    lines = [line for line in proc.stdout.splitlines() if line.startswith("outcome: ")]
    assert lines, proc.stdout + proc.stderr
    if lines[-1].split(" ")[1] == "no-mallinfo2":
        pytest.skip("the C library does not count its live bytes (mallinfo2)")
    return lines[-1].split(" ")[1:3], lines[-1]


@pytest.mark.parametrize("kind", ["model", "multiclass"])
def test_a_document_read_that_runs_out_of_memory_keeps_no_copy(tmp_path, kind):
    """A non-ASCII document is read through a UTF-8 copy that the call holds;
    when the read runs out of memory, the copy is freed on the way out, also
    when the memory to note it for a later release is short too."""
    (outcome, memory), line = run_with_failing_allocations(tmp_path, FAILED_DOCUMENT_CHILD, kind)
    assert outcome == "MemoryError,refused", line
    assert memory == "flat", line


def test_a_sequence_item_whose_conversion_runs_out_of_memory_is_not_kept(tmp_path):
    """An item that the sequence made for the read, held by the conversion
    alone, is dropped when its conversion runs out of memory, also when the
    memory to note it for a later release is short too."""
    (outcome, memory), line = run_with_failing_allocations(tmp_path, FAILED_COLUMN_CHILD)
    assert outcome == "MemoryError,refused", line
    assert memory == "flat", line


@pytest.mark.parametrize("scale", ["raw", "proba"])
def test_a_multiclass_prediction_that_runs_out_of_memory_after_its_scores_keeps_none(tmp_path, scale):
    """The reshape of a multiclass prediction's scores into one row per
    sample fails the call with MemoryError when memory is short; at that and
    every other allocation after the scores, the scores are freed on the way
    out, also when the memory to note them for a later release is short
    too."""
    (outcome, memory), line = run_with_failing_allocations(tmp_path, FAILED_SCORES_CHILD, scale)
    assert outcome == "MemoryError,refused", line
    assert memory == "flat", line
    # The array over the scores: a failure to allocate its owner of the
    # buffer is reported as InternalError.
    assert set(line.split()[-1].split(",")) <= {"InternalError", "MemoryError", "refused"}, line
