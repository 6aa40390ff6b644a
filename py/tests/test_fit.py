"""_Booster.fit: the numeric and categorical roads, monotone signs, names and
labels, refused inputs, determinism across thread counts and the release
of the interpreter lock (also after a sub-interpreter was made)."""

import importlib.util
import json
import os
import subprocess
import sys
import threading
import time
import weakref

import numpy as np
import pytest

from tal_quorn import _tal_quorn as m

EARLY_STOP_TEXT = (
    "invalid config: validation_fraction with native categoricals is only leakage-free under cat_leakage='kfold' "
    "(the default); 'ordered'/'loo' are not yet supported with internal early stopping \u2014 use 'kfold' or an "
    "external validation split"
)
NO_FEATURE_TEXT = "invalid input: x must contain at least one feature (numeric or categorical)"


def labels_of(values, n_levels=4):
    return [f"L{int(v) % n_levels}" for v in np.nan_to_num(values * 3)]


def fingerprint(model, x, cat_x=None):
    return model.predict_raw(x, cat_x=cat_x).tobytes()


def test_signature_and_result(reg_data):
    assert m._Booster.fit.__text_signature__ == (
        "($self, x, y, weight=None, exposure=None, feature_names=None, class_labels=None, monotone=None, "
        "cat_x=None)"
    )
    model = m._Booster(n_trees=5).fit(*reg_data)
    assert type(model) is m._Model


def test_fit_learns(reg_data):
    x, y = reg_data
    model = m._Booster(n_trees=200, learning_rate=0.1).fit(x, y)
    mse = float(np.mean((model.predict(x) - y) ** 2))
    assert mse < 0.2 * float(np.var(y))


@pytest.mark.parametrize("cat_x", [None, []])
def test_no_feature_at_all(reg_data, cat_x):
    _, y = reg_data
    x0 = np.zeros((len(y), 0), np.float32)
    with pytest.raises(m.TalQuornError) as info:
        m._Booster(n_trees=3).fit(x0, y, cat_x=cat_x)
    assert str(info.value) == NO_FEATURE_TEXT
    # a y of the wrong type is refused first, by its conversion
    with pytest.raises(TypeError) as info:
        m._Booster(n_trees=3).fit(x0, y.astype(np.float64), cat_x=cat_x)
    assert info.value.__notes__ == ["while processing 'y'"]


def test_categorical_columns_only(reg_data):
    x, y = reg_data
    cat_x = [labels_of(x[:, 1]), labels_of(x[:, 2] + x[:, 1])]
    x0 = np.zeros((len(y), 0), np.float32)
    model = m._Booster(n_trees=20).fit(x0, y, cat_x=cat_x, monotone=[0, 1])
    assert model.feature_names == ["f0", "f1"]
    assert model.n_features == 2
    p = model.predict(x0, cat_x=cat_x)
    assert p.shape == y.shape and len(np.unique(p)) > 1
    with pytest.raises(m.TalQuornError) as info:
        m._Booster(n_trees=3).fit(x0, y, cat_x=cat_x, monotone=[1])
    assert str(info.value) == "shape mismatch: monotone len 1 != n_features 2"


def test_numeric_and_categorical_columns(reg_data):
    x, y = reg_data
    cat_x = [labels_of(x[:, 1])]
    model = m._Booster(n_trees=20).fit(x, y, cat_x=cat_x, feature_names=["a", "b", "c", "d", "cat"])
    assert model.feature_names == ["a", "b", "c", "d", "cat"]
    assert model.predict(x, cat_x=cat_x).shape == y.shape
    # an unseen label serves like any other row
    assert np.isfinite(model.predict(x[:2], cat_x=[["never seen", "L1"]])).all()
    with pytest.raises(m.TalQuornError) as info:
        model.predict(x)
    assert str(info.value) == "shape mismatch: x has 4 columns, model has 5 features"


@pytest.mark.parametrize(
    "kwargs, cat_x, error",
    [
        ({"cat_leakage": "ordered"}, None, None),
        ({"cat_leakage": "loo"}, None, None),
        ({}, [], None),
        ({"cat_leakage": "kfold"}, "one", None),
        ({"cat_leakage": "ordered"}, [], EARLY_STOP_TEXT),
        ({"cat_leakage": "loo"}, "one", EARLY_STOP_TEXT),
    ],
)
def test_early_stopping_with_categorical_input(reg_data, kwargs, cat_x, error):
    x, y = reg_data
    if cat_x == "one":
        cat_x = [labels_of(x[:, 1])]
    booster = m._Booster(n_trees=10, validation_fraction=0.2, early_stopping_rounds=3, **kwargs)
    if error is None:
        booster.fit(x, y, cat_x=cat_x)
    else:
        with pytest.raises(m.TalQuornError) as info:
            booster.fit(x, y, cat_x=cat_x)
        assert str(info.value) == error


@pytest.mark.parametrize(
    "monotone, exc, message",
    [
        ([2, 1], m.TalQuornError, "shape mismatch: monotone len 2 != n_features 4"),
        ([1, 5, 7, 0], m.TalQuornError, "invalid config: monotone[1] must be -1, 0, or 1, got 5"),
        ([0, 0, -2, 0], m.TalQuornError, "invalid config: monotone[2] must be -1, 0, or 1, got -2"),
        ([0, 0, 0, 300], OverflowError, None),
        ("1111", TypeError, None),
        ([0, 0, 0, 1.0], TypeError, None),
    ],
)
def test_refused_monotone(reg_data, monotone, exc, message):
    with pytest.raises(exc) as info:
        m._Booster(n_trees=3).fit(*reg_data, monotone=monotone)
    assert type(info.value) is exc
    if message is None:
        assert info.value.__notes__ == ["while processing 'monotone'"]
    else:
        assert str(info.value) == message


def test_monotone_signs_hold(reg_data):
    x, y = reg_data
    # y falls with feature 1 where feature 2 is positive: constrain it upwards
    model = m._Booster(n_trees=60, learning_rate=0.2).fit(x, y, monotone=[1, 1, 0, -1])
    sweep = np.linspace(-3, 3, 61, dtype=np.float32)
    for row in x[:10]:
        for j, sign in ((0, 1), (1, 1), (3, -1)):
            probe = np.repeat(row[None, :], len(sweep), axis=0)
            probe[:, j] = sweep
            d = np.diff(model.predict(probe).astype(np.float64)) * sign
            assert (d >= 0).all()
    unconstrained = m._Booster(n_trees=20).fit(x, y)
    assert fingerprint(m._Booster(n_trees=20).fit(x, y, monotone=[0, 0, 0, 0]), x) == fingerprint(unconstrained, x)


def test_feature_names_and_class_labels(reg_data):
    x, y = reg_data
    booster = m._Booster(n_trees=3)
    with pytest.raises(m.TalQuornError) as info:
        booster.fit(x, y, feature_names=["a", "b"])
    assert str(info.value) == "shape mismatch: feature_names len 2 != n_features 4"
    with pytest.raises(TypeError) as info:
        booster.fit(x, y, feature_names="abcd")
    assert info.value.__notes__ == ["while processing 'feature_names'"]
    model = booster.fit(x, y, feature_names=("w", "x", "y", "z"), class_labels=["p", "q", "r"])
    assert model.feature_names == ["w", "x", "y", "z"]
    assert model.class_labels == ["p", "q", "r"]
    assert booster.fit(x, y, class_labels=[]).class_labels == []


def test_refit_parameters_reach_the_engine(reg_data):
    with pytest.raises(m.TalQuornError) as info:
        m._Booster(n_trees=3, max_interaction_order=0).fit(*reg_data)
    assert str(info.value) == "invalid config: interaction.max_order must be in 1..=3, got 0"

    # Ridge refit: each option changes the fitted model, the penalty by its
    # value and not only by its presence; max_iter alone does nothing. A
    # logistic loss, so that more Newton steps move the leaves further.
    x, y = reg_data
    y01 = (y > 0.5).astype(np.float32)

    def fit(**kwargs):
        return fingerprint(m._Booster(n_trees=10, learning_rate=0.3, objective="logistic", **kwargs).fit(x, y01), x)

    plain = fit()
    refit = fit(ridge_refit_l2=1.0)
    assert refit != plain
    assert fit(ridge_refit_l2=100.0) != refit
    assert fit(ridge_refit_l2=1.0, ridge_refit_max_iter=1) != refit
    assert fit(ridge_refit_max_iter=1) == plain

    # Cell refit runs only under outer bagging; each setting is judged by the
    # engine's checks, whose texts name only that setting.
    refused = [
        ({"n_bags": 2, "cell_refit_base": 0.0}, "OuterBag cell_refit base must be finite and > 0"),
        (
            {"n_bags": 2, "cell_refit_base": 1.0, "cell_refit_gamma": -1.0},
            "OuterBag cell_refit gamma must be finite and >= 0",
        ),
        ({"n_bags": 1, "cell_refit_base": 1.0}, "OuterBag cell_refit requires n_bags >= 2 (needs an OOB residual)"),
    ]
    for kwargs, message in refused:
        with pytest.raises(m.TalQuornError) as info:
            m._Booster(**kwargs)
        assert str(info.value) == "invalid config: " + message


def test_bagging_parameters_reach_the_engine(reg_data):
    # Each bagging option changes the fitted model; cell refit attaches
    # correction tables, and its penalty and gamma change them by value. Few
    # shallow rounds, so that the corrections have something to fix.
    x, y = reg_data

    def fit(**kwargs):
        model = m._Booster(n_trees=3, learning_rate=0.1, **kwargs).fit(x, y)
        return fingerprint(model, x), json.loads(model.to_json())["model"]["correction"] is not None

    plain, plain_corrected = fit()
    bagged, bagged_corrected = fit(n_bags=2)
    assert not plain_corrected and not bagged_corrected
    assert bagged != plain
    assert fit(n_bags=2, bag_subsample=0.5)[0] != bagged
    assert fit(n_bags=0, cell_refit_base=1.0) == (plain, False)
    refit, corrected = fit(n_bags=2, cell_refit_base=1.0)
    assert corrected and refit != bagged
    assert fit(n_bags=2, cell_refit_base=100.0)[0] != refit
    assert fit(n_bags=2, cell_refit_base=1.0, cell_refit_gamma=0.0)[0] != refit


def test_bad_inputs_fail_cleanly_and_the_process_goes_on(regression):
    x, y = regression(n_rows=80)
    # with a per-call pool, so that failures inside it are covered too
    booster = m._Booster(n_trees=4, n_jobs=2)
    y_nan = y.copy()
    y_nan[3] = np.nan
    negative = np.ones_like(y)
    negative[5] = -1.0
    wide = np.zeros(160, np.float32)
    cases = [
        (dict(x=x.astype(np.float64), y=y), TypeError, None, "x"),
        (dict(x=np.asfortranarray(x), y=y), TypeError, "x must be a C-contiguous numpy.ndarray with dtype float32", None),
        (dict(x=x, y=wide[::2]), TypeError, "y must be a C-contiguous numpy.ndarray with dtype float32", None),
        (dict(x=x, y=y, weight=wide[::2]), TypeError, "weight must be a C-contiguous numpy.ndarray with dtype float32", None),
        (dict(x=x, y=y, exposure=wide[::2]), TypeError, "exposure must be a C-contiguous numpy.ndarray with dtype float32", None),
        (dict(x=x, y=y, exposure=list(y)), TypeError, None, "exposure"),
        (dict(x=x, y=y[:5]), m.TalQuornError, "shape mismatch: y len 5 != n_rows 80", None),
        (dict(x=x, y=y, weight=y[:5]), m.TalQuornError, "shape mismatch: weight len 5 != n_rows 80", None),
        (dict(x=x, y=y_nan), m.TalQuornError, "invalid input: squared-error y[3] must be finite, got NaN", None),
        (dict(x=x, y=y, weight=negative), m.TalQuornError, "invalid input: weight[5] must be finite and >= 0, got -1", None),
        (dict(x=x, y=y, exposure=negative), m.TalQuornError, "invalid input: exposure[5] must be finite and > 0, got -1", None),
        (dict(x=x, y=y, cat_x=[["a"] * 79]), m.TalQuornError, "shape mismatch: categorical raw FeatureId(4) len 79 != n_rows 80", None),
        (dict(x=x, y=y, cat_x=[["a"] * 79 + [1]]), TypeError, None, "cat_x"),
        (dict(x=np.asfortranarray(x), y=y, cat_x=[["a"] * 80]), TypeError, "x must be a C-contiguous numpy.ndarray with dtype float32", None),
        (dict(x=x[:79], y=y, cat_x=[["a"] * 79]), m.TalQuornError, "shape mismatch: numeric raw FeatureId(0) len 79 != n_rows 80", None),
        (dict(x=x[:0], y=y, cat_x=[["a"] * 80]), m.TalQuornError, "shape mismatch: numeric raw FeatureId(0) len 0 != n_rows 80", None),
    ]
    for kwargs, exc, message, note in cases:
        with pytest.raises(exc) as info:
            booster.fit(**kwargs)
        assert type(info.value) is exc, kwargs
        if message is not None:
            assert str(info.value) == message
        assert getattr(info.value, "__notes__", []) == ([f"while processing '{note}'"] if note else [])
    model = booster.fit(x, y, weight=np.ones_like(y), exposure=np.ones_like(y))
    assert np.isfinite(model.predict(x)).all()


@pytest.fixture(scope="module")
def wide_data(regression):
    return regression(n_rows=30000, n_features=8, seed=3)


@pytest.mark.parametrize(
    "options",
    [
        {},
        {"subsample": 0.6, "colsample_bytree": 0.7, "hist_precision": "quantized", "min_data_in_leaf": 20},
        {"validation_fraction": 0.2, "early_stopping_rounds": 5, "objective": "poisson"},
    ],
)
def test_fit_is_the_same_for_any_thread_count(wide_data, options):
    x, y = wide_data
    if options.get("objective") == "poisson":
        y = np.round(np.exp(np.clip(y, -5, 5) / 2)).astype(np.float32)
    cat_x = [labels_of(x[:, 1], 7)]
    prints = set()
    for n_jobs in (None, 1, 8):
        booster = m._Booster(n_trees=25, learning_rate=0.2, seed=11, n_jobs=n_jobs, **options)
        prints.add(fingerprint(booster.fit(x, y), x))
        prints.add(fingerprint(booster.fit(x, y, cat_x=cat_x), x, cat_x) + b"cat")
    assert len(prints) == 2


def test_more_jobs_than_cores_is_quiet_and_identical(reg_data, capfd):
    x, y = reg_data
    many = m._Booster(n_trees=5, n_jobs=4096).fit(x, y)
    one = m._Booster(n_trees=5, n_jobs=1).fit(x, y)
    assert many.to_bytes() == one.to_bytes()
    assert capfd.readouterr().err == ""


def test_concurrent_fits_match_a_serial_one(wide_data):
    x, y = wide_data
    booster = m._Booster(n_trees=25, learning_rate=0.2, seed=5, n_jobs=3)
    expected = fingerprint(booster.fit(x, y), x)
    results = [None] * 2

    def work(i):
        results[i] = booster.fit(x, y)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [fingerprint(r, x) for r in results] == [expected, expected]


def test_fit_releases_the_interpreter_lock(regression):
    x, y = regression(n_rows=100000, n_features=8, seed=4)
    booster = m._Booster(n_trees=150, learning_rate=0.1)
    ticks = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.0005)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        start = time.perf_counter()
        booster.fit(x, y)
        end = time.perf_counter()
    finally:
        done.set()
        t.join()
    during = [s for s in ticks if start < s < end]
    # with the lock held the other thread could not tick at all
    assert len(during) >= 5, (end - start, len(during))


# Each kind of call that runs with the interpreter lock released, reduced to
# digests of its result's bits.
CALL_DIGESTS = r"""
import hashlib
import numpy as np
from tal_quorn import _tal_quorn as m

def call_digests():
    rng = np.random.default_rng(0)
    x = rng.standard_normal((1500, 5)).astype(np.float32)
    y = (x[:, 0] + x[:, 1] * x[:, 2]).astype(np.float32)
    model = m._Booster(n_trees=10).fit(x, y)
    results = {"fit": model.to_bytes(), "n_jobs fit": m._Booster(n_trees=10, n_jobs=2).fit(x, y).to_bytes(),
               "predict": model.predict(x).tobytes(), "explain": repr(model.explain(x).sobol()).encode(),
               "read": m._Model.from_bytes(model.to_bytes()).predict(x).tobytes()}
    return {what: hashlib.sha256(bits).hexdigest() for what, bits in results.items()}
"""

# Once a sub-interpreter has been made, the interpreter's PyGILState_Check
# answers "held" on every thread, whether it holds the lock or not; the
# module's check of where stoppable work leaves the lock must not take that
# for a fault. A child makes one, then calls on the main interpreter, on its
# main thread and on another; every result has the bits of this process's.
SUB_INTERPRETER = CALL_DIGESTS + r"""
import json, threading
try:
    import _interpreters as interpreters
except ImportError:
    import _xxsubinterpreters as interpreters
interpreters.create()
helper = []
thread = threading.Thread(target=lambda: helper.append(call_digests()))
thread.start()
thread.join()
print(json.dumps([call_digests(), *helper]))
"""


@pytest.mark.skipif(not any(importlib.util.find_spec(name) for name in ("_interpreters", "_xxsubinterpreters")),
                    reason="this Python makes no sub-interpreters")
def test_calls_run_as_usual_after_a_sub_interpreter_was_made():
    names = {}
    exec(CALL_DIGESTS, names)
    expected = names["call_digests"]()
    proc = subprocess.run([sys.executable, "-c", SUB_INTERPRETER], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert json.loads(proc.stdout) == [expected, expected]


def test_a_small_n_jobs_fit_is_the_default_fit():
    # 1,000 rows x 5 features are too few to pay for a thread: the n_jobs fit
    # runs on its calling thread alone (py/tests/native/fit_threads_test.cpp
    # counts the threads that fits start) and makes the default fit's model.
    rng = np.random.default_rng(0)
    x = rng.standard_normal((1000, 5)).astype(np.float32)
    y = (x[:, 0] + x[:, 1] * x[:, 2]).astype(np.float32)
    small = m._Booster(n_trees=20, n_jobs=4).fit(x, y)
    assert small.to_bytes() == m._Booster(n_trees=20).fit(x, y).to_bytes()


# A fit in a fresh interpreter whose address space is capped at its current
# size plus argv[3] megabytes. "warm" fits once on the process-wide pool
# first, so that its threads run before the cap is set. The rows are enough
# for an n_jobs fit to want a thread per core on up to 64 cores.
THREAD_LIMIT_SCRIPT = r"""
import json, os, resource, sys
import numpy as np
from tal_quorn import _tal_quorn as m

n_jobs = json.loads(sys.argv[1])
warm = sys.argv[2] == "warm"
extra_mb = float(sys.argv[3])
rng = np.random.default_rng(0)
x = rng.standard_normal((150000, 4)).astype(np.float32)
y = x[:, 0].copy()
if warm:
    m._Booster(n_trees=5).fit(x, y)
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + int(extra_mb * 2**20), resource.RLIM_INFINITY))
try:
    m._Booster(n_trees=5, n_jobs=n_jobs).fit(x, y)
    result = ["fitted", ""]
except BaseException as e:
    result = [type(e).__name__, str(e)]
print(json.dumps(result), flush=True)
"""

# A cap that leaves room for setting the pool up but not for a thread's
# 4 MB stack besides, swept since the room the set-up takes differs a
# little between machines; and one with no room for a stack at all, for a
# process whose pool already runs.
COLD_EXTRA_MB = [6, 8, 10]
WARM_EXTRA_MB = 2


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
@pytest.mark.parametrize(
    "n_jobs, kind, prefix",
    [
        (None, "InternalError", "could not start the worker threads: thread start failed: "),
        (64, "TalQuornError", "invalid config: could not build the worker pool: thread start failed: "),
    ],
)
def test_threads_that_cannot_start_are_an_error_not_a_crash(n_jobs, kind, prefix):
    def run(mode, extra_mb):
        done = subprocess.run([sys.executable, "-c", THREAD_LIMIT_SCRIPT, json.dumps(n_jobs), mode, str(extra_mb)],
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, (mode, extra_mb, done.returncode, done.stdout, done.stderr)
        return json.loads(done.stdout)

    def thread_error(got):
        return got[0] == kind and got[1].startswith(prefix)

    def memory_error(got):
        return got[0] == "MemoryError" or (got[0] == "InternalError" and got[1].endswith(" allocation failed"))

    # On one core the pools have no threads besides the caller's, so none
    # can fail to start; the fit ends with its result or out of memory.
    has_threads = len(os.sched_getaffinity(0)) >= 2
    cold = [run("cold", mb) for mb in COLD_EXTRA_MB]
    for got in cold:
        assert got == ["fitted", ""] or memory_error(got) or (has_threads and thread_error(got)), cold
    if has_threads:
        assert any(thread_error(got) for got in cold), cold

    got = run("warm", WARM_EXTRA_MB)
    if n_jobs is None or not has_threads:
        # Once the process-wide pool's threads run, a cap set later does
        # not stop further fits.
        assert got == ["fitted", ""], got
    else:
        # An n_jobs fit starts threads of its own for the call.
        assert thread_error(got), got


class ClaimsToBeHuge:
    """A sequence whose len() is 2**62 but whose items end after three."""

    def __init__(self, item):
        self.item = item

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        if i >= 3:
            raise IndexError(i)
        return self.item


@pytest.mark.parametrize(
    "argument, value, exc",
    [
        ("monotone", range(2**40), OverflowError),  # item 2 does not fit
        ("feature_names", ClaimsToBeHuge("a"), IndexError),
        ("class_labels", ClaimsToBeHuge("a"), IndexError),
        ("cat_x", ClaimsToBeHuge(["a"] * 600), IndexError),
        ("cat_x", [ClaimsToBeHuge("a")], IndexError),
    ],
)
def test_sequence_lengths_are_not_trusted(reg_data, argument, value, exc):
    with pytest.raises(exc) as info:
        m._Booster(n_trees=2).fit(*reg_data, **{argument: value})
    assert type(info.value) is exc
    assert info.value.__notes__ == [f"while processing '{argument}'"]


class Refused:
    """Neither a str nor an int: every converter refuses it."""


class ThirdMadeAfresh:
    """Three items, the third made by `make` on each read, so that the call's
    reference is its only one."""

    def __init__(self, item, make):
        self.item, self.make = item, make

    def __len__(self):
        return 3

    def __getitem__(self, i):
        if i >= 3:
            raise IndexError(i)
        return self.item if i < 2 else self.make()


@pytest.mark.parametrize(
    "call, refusing",
    [
        ("fit", lambda fresh: {"feature_names": ThirdMadeAfresh("a", fresh(Refused))}),
        ("fit", lambda fresh: {"monotone": ThirdMadeAfresh(0, fresh(Refused))}),
        ("fit", lambda fresh: {"cat_x": [ThirdMadeAfresh("a", fresh(Refused))]}),
        # the column made afresh holds the refused label
        ("predict", lambda fresh: {"cat_x": ThirdMadeAfresh(["a"] * 600, fresh(lambda: ThirdMadeAfresh("a", fresh(Refused))))}),
    ],
    ids=["feature_names", "monotone", "cat_x label", "cat_x column"],
)
def test_what_a_refusal_drops_is_released_by_the_time_the_call_raises(reg_data, reg_model, call, refusing):
    # The refused item, and a column made afresh that holds it, are dropped
    # while the refusal unwinds; they are released before the call returns.
    x, y = reg_data
    made = []

    def fresh(make):
        def item():
            obj = make()
            made.append(weakref.ref(obj))
            return obj
        return item

    kwargs = refusing(fresh)
    with pytest.raises(TypeError):
        m._Booster(n_trees=2).fit(x, y, **kwargs) if call == "fit" else reg_model.predict(x, **kwargs)
    assert made and [ref() for ref in made] == [None] * len(made)


# Converting a list of many long labels runs out of a capped address space.
MEMORY_LIMIT_SCRIPT = r"""
import json, resource, sys
import numpy as np
from tal_quorn import _tal_quorn as m

argument = sys.argv[1]
labels = ["x" * 200] * 4_000_000
value = [labels] if argument == "cat_x" else labels
x = np.zeros((4, 1), np.float32)
y = np.zeros(4, np.float32)
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + 128 * 2**20, resource.RLIM_INFINITY))
try:
    m._Booster(n_trees=2).fit(x, y, **{argument: value})
    result = ["converted", "", []]
except BaseException as e:
    result = [type(e).__name__, str(e), getattr(e, "__notes__", [])]
print(json.dumps(result), flush=True)
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
@pytest.mark.parametrize("argument", ["feature_names", "cat_x"])
def test_running_out_of_memory_in_a_conversion_is_a_named_error(argument):
    done = subprocess.run([sys.executable, "-c", MEMORY_LIMIT_SCRIPT, argument],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    kind, message, notes = json.loads(done.stdout)
    assert kind == "InternalError", (kind, message)
    assert message.endswith(" allocation failed")
    assert notes == [f"while processing '{argument}'"]


def test_the_first_bad_row_is_named_for_any_thread_count():
    # Several bad rows, all past the first row blocks; the first of them is
    # named whatever the threads, the bagging or the categorical road.
    n = 100_000
    rng = np.random.default_rng(3)
    x = rng.standard_normal((n, 3)).astype(np.float32)
    y = rng.poisson(1.0, n).astype(np.float32)
    weight = np.ones(n, np.float32)
    weight[[70_001, 70_002, 99_999]] = [-1.0, np.nan, -3.0]
    exposure = np.ones(n, np.float32)
    exposure[[70_001, 85_000, 99_999]] = [0.0, -1.0, 0.0]
    labels = [["a", "b"][i % 2] for i in range(n)]
    # Rows of zero weight before the bad row, which no column keeps; column 0
    # keeps no row of nonzero weight, so it would fail on its total weight
    # if it were binned before the weights are checked.
    x_gaps = x.copy()
    x_gaps[70_001, :] = np.nan
    x_gaps[70_002, 0] = np.nan
    zero_weight = np.zeros(n, np.float32)
    zero_weight[[70_001, 70_002]] = [-1.0, 1.0]
    weight_text = "invalid input: weight[70001] must be finite and >= 0, got -1"
    exposure_text = "invalid input: exposure[70001] must be finite and > 0, got 0"
    cases = [
        ({}, x, dict(weight=weight), weight_text),
        ({}, x, dict(exposure=exposure), exposure_text),
        (dict(n_bags=2), x, dict(exposure=exposure), exposure_text),
        ({}, x, dict(exposure=exposure, cat_x=[labels]), "invalid input: categorical exposure[70001] must be finite and > 0, got 0"),
        ({}, x_gaps, dict(weight=zero_weight), weight_text),
        (dict(n_bags=2), x_gaps, dict(weight=zero_weight), weight_text),
        ({}, x_gaps, dict(weight=zero_weight, cat_x=[labels]), weight_text),
    ]
    for options, x_case, data, message in cases:
        for n_jobs in (None, 1, 4):
            booster = m._Booster(n_trees=2, objective="poisson", n_jobs=n_jobs, **options)
            with pytest.raises(m.TalQuornError) as info:
                booster.fit(x_case, y, **data)
            assert str(info.value) == message, (options, n_jobs)


LABELS_40 = [["a", "b", "c"][i % 3] for i in range(40)]


def _fit_multiclass(booster, x, y, **kwargs):
    return booster.fit_multiclass(x, np.floor(np.abs(y) * 3) % 3, 3, ["c0", "c1", "c2"], **kwargs)


# Each road a fit takes: booster options, the call with (booster, x, y, weight).
WEIGHT_ROADS = {
    "plain": ({}, lambda b, x, y, w: b.fit(x, y, weight=w)),
    "bagged": ({"n_bags": 2}, lambda b, x, y, w: b.fit(x, y, weight=w)),
    "cat_x": ({}, lambda b, x, y, w: b.fit(x, y, weight=w, cat_x=[LABELS_40])),
    "cat_x only": ({}, lambda b, x, y, w: b.fit(x[:, :0], y, weight=w, cat_x=[LABELS_40])),
    "multiclass": ({}, lambda b, x, y, w: _fit_multiclass(b, x, y, weight=w)),
    "multiclass cat_x": ({}, lambda b, x, y, w: _fit_multiclass(b, x, y, weight=w, cat_x=[LABELS_40])),
}


@pytest.mark.parametrize("road", list(WEIGHT_ROADS))
@pytest.mark.parametrize(
    "missing_columns, later_bad_rows",
    [
        ([], True),  # x complete at the first bad row
        ([0], True),  # one column leaves that row out of its borders
        ([0, 1, 2], True),  # every column does
        ([0, 1, 2], False),  # ... and no later row is bad
    ],
)
def test_the_first_bad_weight_row_is_named_on_every_road(road, missing_columns, later_bad_rows):
    rng = np.random.default_rng(5)
    x = rng.standard_normal((40, 3)).astype(np.float32)
    y = rng.standard_normal(40).astype(np.float32)
    x[3, missing_columns] = np.nan
    weight = np.ones(40, np.float32)
    weight[3] = -5.0
    if later_bad_rows:
        weight[[10, 20]] = [np.nan, -1.0]
    options, call = WEIGHT_ROADS[road]
    with pytest.raises(m.TalQuornError) as info:
        call(m._Booster(n_trees=2, **options), x, y, weight)
    assert str(info.value) == "invalid input: weight[3] must be finite and >= 0, got -5"
