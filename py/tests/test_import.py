import os
import subprocess
import sys

import pytest

from conftest import preload_library

import tal_quorn
from tal_quorn import _tal_quorn


def test_module_imports():
    assert _tal_quorn.__name__ == "tal_quorn._tal_quorn"
    assert _tal_quorn.__doc__ == "The compiled extension module `tal_quorn._tal_quorn`."
    assert tal_quorn._tal_quorn is _tal_quorn


def import_in_child(before="", after=""):
    code = f"{before}\nfrom tal_quorn import _tal_quorn as m\n{after}"
    done = subprocess.run([sys.executable, "-W", "error", "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout


def test_import_warns_of_nothing_and_makes_the_class_of_internal_failures():
    # On this interpreter the query of its finishing is found and the stop
    # at exit registered (either failing warns, an error here); the class of
    # internal failures, no member of the module, is made at import too.
    out = import_in_child(
        after="print([c.__qualname__ for c in BaseException.__subclasses__() if c.__module__ == '_tal_quorn'])"
    )
    assert out.strip() == "['InternalFailure']"


# Takes every exit function of the interpreter with a no-op of the C
# library's (void(void), harmless at the end of the process).
TAKE_EVERY_EXIT_FUNCTION = r"""
import ctypes, warnings
at_exit = ctypes.pythonapi.Py_AtExit
at_exit.argtypes = [ctypes.c_void_p]
no_op = ctypes.cast(ctypes.CDLL(None).endpwent, ctypes.c_void_p)
for _ in range(64):
    if at_exit(no_op) != 0:
        break
else:
    raise SystemExit("the exit functions have no limit")
warnings.simplefilter("always")
catching = warnings.catch_warnings(record=True)
caught = catching.__enter__()
"""


def test_import_without_room_for_the_stop_at_exit_warns_and_works():
    out = import_in_child(
        before=TAKE_EVERY_EXIT_FUNCTION,
        after="""
catching.__exit__(None, None, None)
for w in caught:
    print(w.category.__name__, w.message)
import numpy as np
x = np.arange(40, dtype=np.float32).reshape(20, 2)
print(m._Booster(n_trees=2).fit(x, x[:, 0].copy()).predict(x).shape)
""",
    )
    assert out.splitlines() == [
        "RuntimeWarning tal_quorn could not register the stop of running calls at exit (the interpreter has no room "
        "for another exit function): a call still running in another thread when the process exits is not "
        "stopped, and may run on while the process tears down its static objects",
        "(20,)",
    ]


# Makes the C library's lookup of a symbol by name find nothing for the names
# listed in TQ_HIDDEN_NAMES (comma-separated), as on an interpreter that
# lacks them; every other lookup goes to the C library's own.
HIDING_LOOKUP = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

static void* (*own_lookup)(void*, const char*);

static int hidden(const char* name) {
  const char* p = getenv("TQ_HIDDEN_NAMES");
  const size_t n = strlen(name);
  while (p != NULL && *p != '\0') {
    const char* end = strchr(p, ',');
    const size_t len = end != NULL ? (size_t)(end - p) : strlen(p);
    if (len == n && strncmp(p, name, n) == 0) return 1;
    p = end != NULL ? end + 1 : NULL;
  }
  return 0;
}

void* dlsym(void* handle, const char* name) {
  static const char* const versions[] = {"GLIBC_2.34", "GLIBC_2.2.5", "GLIBC_2.17", "GLIBC_2.0"};
  for (size_t i = 0; own_lookup == NULL && i < sizeof versions / sizeof versions[0]; ++i) {
    own_lookup = (void* (*)(void*, const char*))dlvsym(RTLD_NEXT, "dlsym", versions[i]);
  }
  if (own_lookup == NULL) abort();
  if (name != NULL && hidden(name)) return NULL;
  return own_lookup(handle, name);
}
"""

STATE_QUERIES = "PyThreadState_GetUnchecked,_PyThreadState_UncheckedGet"
FINISHING_QUERIES = "Py_IsFinalizing,_Py_IsFinalizing"
LOCK_CHECK_OFF = (
    "RuntimeWarning tal_quorn could not find the interpreter's query of which thread state is current: a call "
    "whose work kept the interpreter lock, a fault of this library, is not failed with InternalError and may hang"
)
FINISHING_UNKNOWN = (
    "RuntimeWarning tal_quorn could not find the interpreter's query of whether it is finishing: a thread that "
    "the interpreter ends while it finishes may release objects that it is tearing down"
)


@pytest.mark.parametrize(
    "hidden, warnings",
    [
        (STATE_QUERIES, [LOCK_CHECK_OFF]),
        (FINISHING_QUERIES, [FINISHING_UNKNOWN]),
        (STATE_QUERIES + "," + FINISHING_QUERIES, [LOCK_CHECK_OFF, FINISHING_UNKNOWN]),
    ],
)
def test_import_where_the_interpreters_queries_are_not_found_warns_and_works(tmp_path, hidden, warnings):
    shim = preload_library(tmp_path, "hiding_lookup", HIDING_LOOKUP, "the lookup shim")
    env = dict(os.environ, LD_PRELOAD=str(shim), TQ_HIDDEN_NAMES=hidden)
    code = """
import warnings
warnings.simplefilter("always")
with warnings.catch_warnings(record=True) as caught:
    from tal_quorn import _tal_quorn as m
for w in caught:
    print(w.category.__name__, w.message)
import numpy as np
x = np.arange(40, dtype=np.float32).reshape(20, 2)
print(m._Booster(n_trees=2).fit(x, x[:, 0].copy()).predict(x).shape)
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == [*warnings, "(20,)"]
    # Turned into an error, the warning fails the import.
    done = subprocess.run([sys.executable, "-W", "error", "-c", "import tal_quorn._tal_quorn"], capture_output=True,
                          text=True, timeout=120, env=env)
    assert done.returncode != 0
    assert done.stderr.splitlines()[-1] == "RuntimeWarning: " + warnings[0].split(" ", 1)[1]
