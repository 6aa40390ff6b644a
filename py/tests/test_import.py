import subprocess
import sys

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
