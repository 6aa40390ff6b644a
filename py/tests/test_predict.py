"""_Model predictions and properties: array layouts in and out, the three
scales, the zero-copy result and the `out` argument."""

import gc
import json
import threading

import numpy as np
import pytest

from tal_quorn import _tal_quorn as m

X_LAYOUT = "x must be a C-contiguous numpy.ndarray with dtype float32"


def notes(exc):
    return getattr(exc, "__notes__", [])


@pytest.mark.parametrize("method", ["predict", "predict_raw", "predict_proba"])
@pytest.mark.parametrize(
    "make_x, exc, message, note",
    [
        (lambda x: np.asfortranarray(x), TypeError, X_LAYOUT, None),
        (lambda x: np.hstack([x, x])[:, ::2], TypeError, X_LAYOUT, None),
        (lambda x: x.astype(np.float64), TypeError, None, "while processing 'x'"),
        (lambda x: x[:, 0].copy(), TypeError, None, "while processing 'x'"),
        (lambda x: x.tolist(), TypeError, None, "while processing 'x'"),
        (lambda x: x[:, :0], m.TalQuornError, "shape mismatch: x has 0 columns, model has 4 features", None),
        (lambda x: x[:, :3].copy(), m.TalQuornError, "shape mismatch: x has 3 columns, model has 4 features", None),
    ],
)
def test_refused_x(logit_model, reg_data, method, make_x, exc, message, note):
    x = make_x(reg_data[0][:8])
    with pytest.raises(exc) as info:
        getattr(logit_model, method)(x)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    assert notes(info.value) == ([note] if note else [])


def test_layouts_that_are_c_contiguous_anyway(reg_model, reg_data):
    x = reg_data[0][:9]
    expected = reg_model.predict(x)
    assert np.array_equal(reg_model.predict(np.asfortranarray(x[:1])), expected[:1])
    one_col_model = m._Booster(n_trees=5).fit(x[:, :1].copy(), reg_data[1][:9])
    column = np.asfortranarray(x[:, :1])
    assert np.array_equal(one_col_model.predict(column), one_col_model.predict(x[:, :1].copy()))


def test_rows_and_missing_values(reg_model, reg_data):
    x = reg_data[0][:50]
    p = reg_model.predict(x)
    assert p.dtype == np.float32 and p.shape == (50,)
    # rows are scored independently, in order
    order = np.random.default_rng(1).permutation(50)
    assert np.array_equal(reg_model.predict(x[order]), p[order])
    # NaN is the missing bin: a row whose column 0 is NaN scores like any
    # other NaN row, and not like a finite value
    nan_rows = np.isnan(x[:, 0])
    assert nan_rows.any()
    probe = np.repeat(x[nan_rows][:1], 3, axis=0)
    probe[1, 0] = np.nan
    probe[2, 0] = -10.0
    q = reg_model.predict(probe)
    assert q[0] == q[1] != q[2]


def test_zero_rows(logit_model):
    x = np.zeros((0, 4), np.float32)
    for method in ("predict", "predict_raw"):
        p = getattr(logit_model, method)(x)
        assert p.shape == (0,) and p.dtype == np.float32
    proba = logit_model.predict_proba(x)
    assert proba.shape == (0, 2) and proba.dtype == np.float32


def test_scales(reg_model, logit_model, poisson_model, reg_data):
    x = reg_data[0]
    assert np.array_equal(reg_model.predict(x), reg_model.predict_raw(x))
    raw = logit_model.predict_raw(x).astype(np.float64)
    assert np.allclose(logit_model.predict(x), 1.0 / (1.0 + np.exp(-raw)), rtol=1e-6, atol=0)
    raw = poisson_model.predict_raw(x).astype(np.float64)
    assert np.allclose(poisson_model.predict(x), np.exp(np.clip(raw, -30, 30)), rtol=1e-6, atol=0)


def test_predict_proba(logit_model, reg_model, poisson_model, reg_data):
    x = reg_data[0]
    proba = logit_model.predict_proba(x)
    p = logit_model.predict(x)
    assert proba.shape == (len(x), 2) and proba.dtype == np.float32 and proba.flags.c_contiguous
    assert np.array_equal(proba[:, 1], p)
    assert np.array_equal(proba[:, 0], np.float32(1) - p)
    assert np.allclose(proba.sum(axis=1), 1.0, rtol=0, atol=1e-6)
    for model in (reg_model, poisson_model):
        with pytest.raises(TypeError) as info:
            # refused before x is looked at
            model.predict_proba(np.zeros((1, 9), np.float32))
        assert str(info.value) == "predict_proba is only available for logit-link models"


def test_result_owns_its_buffer_without_a_copy(reg_data):
    x, y = reg_data
    model = m._Booster(n_trees=5).fit(x, y)
    p = model.predict(x)
    expected = p.copy()
    assert not p.flags.owndata and p.base is not None
    assert p.flags.writeable and p.flags.c_contiguous
    del model
    gc.collect()
    assert np.array_equal(p, expected)
    view = p[10:20]
    del p
    gc.collect()
    assert np.array_equal(view, expected[10:20])


@pytest.mark.parametrize("method", ["predict", "predict_raw"])
def test_out(reg_model, reg_data, method):
    x = reg_data[0][:4]
    expected = getattr(reg_model, method)(x)
    out = np.full(4, -1, np.float32)
    assert getattr(reg_model, method)(x, out) is out
    assert np.array_equal(out, expected)
    assert np.array_equal(getattr(reg_model, method)(x, out=None), expected)

    def refused(o, exc, message, note=None):
        before = o.copy()
        with pytest.raises(exc) as info:
            getattr(reg_model, method)(x, out=o)
        assert type(info.value) is exc
        if message is not None:
            assert str(info.value) == message
        assert notes(info.value) == ([note] if note else [])
        assert np.array_equal(o, before, equal_nan=True)

    read_only = np.zeros(4, np.float32)
    read_only.flags.writeable = False
    refused(read_only, TypeError, "out must be a writable contiguous float32 array")
    refused(np.zeros(8, np.float32)[::2], TypeError, "out must be a contiguous writable float32 array")
    refused(np.zeros(5, np.float32), m.TalQuornError, "shape mismatch: out len 5 != prediction len 4")
    refused(np.zeros(4, np.float64), TypeError, None, "while processing 'out'")
    refused(np.zeros((4, 1), np.float32), TypeError, None, "while processing 'out'")
    # an empty out is not examined for layout
    empty = np.zeros(4, np.float32)[::2][:0]
    assert getattr(reg_model, method)(x[:0], empty) is empty


def test_cat_x_road_on_a_numeric_model(reg_model, reg_data):
    x = reg_data[0][:20]
    expected = reg_model.predict(x)
    # columns are matched by raw id: surplus columns are not used
    wide = np.ascontiguousarray(np.hstack([x, np.ones((20, 3), np.float32)]))
    assert np.array_equal(reg_model.predict(wide, cat_x=[]), expected)
    assert np.array_equal(reg_model.predict(wide, cat_x=[["a"] * 20]), expected)
    with pytest.raises(m.TalQuornError) as info:
        reg_model.predict(x[:, :3].copy(), cat_x=[])
    assert str(info.value) == "shape mismatch: missing numeric raw column FeatureId(3)"
    with pytest.raises(TypeError) as info:
        reg_model.predict(x, cat_x="abc")
    assert notes(info.value) == ["while processing 'cat_x'"]


def test_properties(reg_model, reg_data):
    assert reg_model.n_features == 4
    names = reg_model.feature_names
    assert names == ["f0", "f1", "f2", "f3"]
    names.append("extra")
    assert reg_model.feature_names == ["f0", "f1", "f2", "f3"]
    assert reg_model.class_labels is None
    labelled = m._Booster(n_trees=3).fit(*reg_data, class_labels=["only"])
    labels = labelled.class_labels
    labels[0] = "changed"
    assert labelled.class_labels == ["only"]


def test_argument_binding(reg_model, reg_data):
    x = reg_data[0][:3]
    assert np.array_equal(reg_model.predict(x=x, cat_x=None), reg_model.predict(x))
    with pytest.raises(TypeError):
        reg_model.predict()
    with pytest.raises(TypeError):
        reg_model.predict_proba(x, None, None)
    assert m._Model.predict.__text_signature__ == "($self, x, out=None, cat_x=None)"
    assert m._Model.predict_proba.__text_signature__ == "($self, x, cat_x=None)"


def test_predictions_from_threads_agree(reg_model, reg_data):
    x = np.ascontiguousarray(np.tile(reg_data[0], (20, 1)))
    expected = reg_model.predict(x)
    results = [None] * 4

    def work(i):
        results[i] = reg_model.predict(x)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        assert np.array_equal(r, expected)


def test_rows_come_from_x_also_without_axes(reg_model):
    doc = json.loads(reg_model.to_json())
    body = doc["model"]
    body["trees"], body["grids"], body["provenance"] = [], [], []
    body["schema"]["feature_names"], body["schema"]["feature_kinds"] = [], []
    bare = m._Model.from_json(json.dumps(doc))
    assert bare.n_features == 0
    f0 = np.float32(body["f0"])
    x = np.zeros((5, 0), np.float32)
    for cat_x in (None, [], [["a"] * 5]):
        for method in ("predict", "predict_raw"):
            assert np.array_equal(getattr(bare, method)(x, cat_x=cat_x), np.full(5, f0, np.float32))


@pytest.mark.parametrize(
    "n_rows, cat_x, message",
    [
        (5, [["a"] * 4], "shape mismatch: cat_x column 0 len 4 != n_rows 5"),
        (5, [["a"] * 5, ["b"] * 6], "shape mismatch: cat_x column 1 len 6 != n_rows 5"),
        (0, [["a"]], "shape mismatch: cat_x column 0 len 1 != n_rows 0"),
    ],
)
def test_x_and_cat_x_must_agree_on_rows(reg_model, reg_data, n_rows, cat_x, message):
    x = np.ascontiguousarray(reg_data[0][:n_rows])
    with pytest.raises(m.TalQuornError) as info:
        reg_model.predict(x, cat_x=cat_x)
    assert str(info.value) == message


def test_concurrent_first_categorical_predictions_agree(reg_data):
    x, y = reg_data
    labels = [f"L{i % 97}" for i in range(len(y))]
    model = m._Booster(n_trees=10, learning_rate=0.3).fit(x, y, cat_x=[labels])
    expected = model.predict(x, cat_x=[labels])
    for _ in range(5):
        # a fresh model, so that the threads race to build its label index
        fresh = m._Model.from_bytes(model.to_bytes())
        results = [None] * 8
        barrier = threading.Barrier(len(results))

        def work(i):
            barrier.wait()
            results[i] = fresh.predict(x, cat_x=[labels])

        threads = [threading.Thread(target=work, args=(i,)) for i in range(len(results))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for r in results:
            assert np.array_equal(r, expected)
