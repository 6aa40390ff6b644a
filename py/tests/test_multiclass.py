"""_Booster.fit_multiclass and _MultiClassModel: the fit roads, refused
arguments, (n_rows, K) arrays over the native buffer, documents and
properties."""

import json

import numpy as np
import pytest

from tal_quorn import _tal_quorn as m

LABELS = ["lo", "mid", "hi"]


def make_three_classes(n_rows=900, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n_rows, 4)).astype(np.float32)
    x[rng.random(n_rows) < 0.05, 1] = np.nan
    score = x[:, 0] + 0.5 * np.nan_to_num(x[:, 1]) * x[:, 2] + 0.3 * rng.standard_normal(n_rows)
    y = np.digitize(score, [-0.5, 0.5]).astype(np.float32)
    return x, y


@pytest.fixture(scope="module")
def three():
    return make_three_classes()


@pytest.fixture(scope="module")
def mc_model(three):
    x, y = three
    return m._Booster(n_trees=40, learning_rate=0.3).fit_multiclass(x, y, 3, LABELS)


def test_signature_and_fit(mc_model, three):
    assert m._Booster.fit_multiclass.__text_signature__ == (
        "($self, x, y, n_classes, class_labels, weight=None, feature_names=None, monotone=None, cat_x=None)"
    )
    assert type(mc_model) is m._MultiClassModel
    x, y = three
    proba = mc_model.predict_proba(x)
    assert np.mean(proba.argmax(axis=1) == y) > 0.8
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, atol=1e-6)


@pytest.mark.parametrize("method", ["predict_raw", "predict_proba"])
def test_results_are_views_over_the_native_buffer(mc_model, three, method):
    x, _ = three
    out = getattr(mc_model, method)(x[:5])
    assert out.shape == (5, 3) and out.dtype == np.float32
    assert out.flags.c_contiguous and not out.flags.owndata
    # the view's base is the one-dimensional array that owns the buffer
    assert isinstance(out.base, np.ndarray) and out.base.shape == (15,)
    assert not isinstance(out.base.base, np.ndarray)
    assert np.shares_memory(out, out.base)
    empty = getattr(mc_model, method)(x[:0])
    assert empty.shape == (0, 3) and empty.dtype == np.float32


def test_proba_is_the_softmax_of_the_logits(mc_model, three):
    x, _ = three
    z = mc_model.predict_raw(x).astype(np.float64)
    p = np.exp(z - z.max(axis=1, keepdims=True))
    np.testing.assert_allclose(mc_model.predict_proba(x), p / p.sum(axis=1, keepdims=True), rtol=1e-5, atol=1e-7)


def test_documents_round_trip_byte_exactly(mc_model, three):
    x, _ = three
    want = mc_model.predict_raw(x)
    data, text = mc_model.to_bytes(), mc_model.to_json()
    assert data[:4] == b"TQMC"
    for again in (m._MultiClassModel.from_bytes(data), m._MultiClassModel.from_json(text)):
        assert again.to_bytes() == data
        assert again.to_json() == text
        assert np.array_equal(again.predict_raw(x).view(np.uint32), want.view(np.uint32))
        assert again.class_labels == LABELS


def test_single_output_document_refused(reg_model):
    with pytest.raises(m.SerializationError) as info:
        m._MultiClassModel.from_bytes(reg_model.to_bytes())
    assert str(info.value) == "not a tal-quorn multiclass model (missing magic prefix)"
    with pytest.raises(m.SerializationError):
        m._MultiClassModel.from_json(reg_model.to_json())


def test_properties(three):
    x, y = three
    names = ["a", "b", "c", "d"]
    model = m._Booster(n_trees=3).fit_multiclass(x, y, 3, LABELS, feature_names=names)
    assert (model.n_classes, model.n_features) == (3, 4)
    assert model.class_labels == LABELS and model.feature_names == names
    model.class_labels.append("x")
    model.feature_names.clear()
    assert model.class_labels == LABELS and model.feature_names == names
    # every class model carries the names: a document read back keeps them
    assert m._MultiClassModel.from_json(model.to_json()).feature_names == names
    with pytest.raises(m.TalQuornError) as info:
        m._Booster(n_trees=3).fit_multiclass(x, y, 3, LABELS, feature_names=["a", "b"])
    assert str(info.value) == "shape mismatch: feature_names len 2 != n_features 4"


def test_objective_is_not_read(three):
    x, y = three
    plain = m._Booster(n_trees=8).fit_multiclass(x, y, 3, LABELS)
    for objective in ("poisson", "tweedie"):
        other = m._Booster(n_trees=8, objective=objective, tweedie_rho=1.2).fit_multiclass(x, y, 3, LABELS)
        assert other.to_bytes() == plain.to_bytes()


def test_thread_count_does_not_change_the_fit():
    x, y = make_three_classes(n_rows=70_000, seed=3)
    booster = {"n_trees": 5, "learning_rate": 0.3, "validation_fraction": 0.2, "colsample_bytree": 0.7}
    one = m._Booster(n_jobs=1, **booster).fit_multiclass(x, y, 3, LABELS)
    many = m._Booster(n_jobs=8, **booster).fit_multiclass(x, y, 3, LABELS)
    assert one.to_bytes() == many.to_bytes()


def test_weights_are_checked(three):
    x, y = three
    booster = m._Booster(n_trees=3)
    # The weights are checked before x is binned, as for every fit; the
    # engine's own check guards its other callers.
    for bad, text in ((np.nan, "NaN"), (-1.0, "-1"), (np.inf, "inf")):
        w = np.ones(len(y), np.float32)
        w[7] = bad
        with pytest.raises(m.TalQuornError) as info:
            booster.fit_multiclass(x, y, 3, LABELS, weight=w)
        assert str(info.value) == f"invalid input: weight[7] must be finite and >= 0, got {text}"
    w = np.ones(len(y), np.float32)
    w[y == 2] = 0.0
    # zero weight is a weight: class 2 keeps the floor intercept
    model = booster.fit_multiclass(x, y, 3, LABELS, weight=w)
    assert model.predict_proba(x[:10])[:, 2].max() < 1e-6


@pytest.mark.parametrize(
    "kwargs, exc, text, note",
    [
        ({"n_classes": -1}, OverflowError, None, "while processing 'n_classes'"),
        ({"n_classes": 2.0}, TypeError, None, "while processing 'n_classes'"),
        ({"class_labels": None}, TypeError, None, "while processing 'class_labels'"),
        ({"class_labels": "abc"}, TypeError, None, "while processing 'class_labels'"),
        ({"n_classes": 1, "class_labels": ["a"]}, m.TalQuornError,
         "invalid input: multiclass requires >= 2 classes, got 1", None),
        ({"class_labels": ["a", "b"]}, m.TalQuornError, "shape mismatch: class_labels len 2 != n_classes 3", None),
        ({"exposure": None}, TypeError, None, None),
    ],
)
def test_refused_arguments(three, kwargs, exc, text, note):
    x, y = three
    call = {"x": x, "y": y, "n_classes": 3, "class_labels": LABELS, **kwargs}
    with pytest.raises(exc) as info:
        m._Booster(n_trees=2).fit_multiclass(**call)
    if text is not None:
        assert str(info.value) == text
    if note is not None:
        assert getattr(info.value, "__notes__", []) == [note]


def test_labels_are_checked(three):
    x, y = three
    bad = y.copy()
    bad[4] = 2.5
    with pytest.raises(m.TalQuornError) as info:
        m._Booster(n_trees=2).fit_multiclass(x, bad, 3, LABELS)
    assert str(info.value) == "invalid input: multiclass label[4] must be a non-negative integer, got 2.5"
    bad[4] = 3.0
    with pytest.raises(m.TalQuornError) as info:
        m._Booster(n_trees=2).fit_multiclass(x, bad, 3, LABELS)
    assert str(info.value) == "invalid input: multiclass label[4] = 3 >= n_classes 3"


def test_categorical_road(three):
    x, y = three
    cat = [["u", "v", "w"][i % 3] for i in range(len(y))]
    model = m._Booster(n_trees=10, learning_rate=0.3).fit_multiclass(x, y, 3, LABELS, cat_x=[cat])
    assert model.n_features == 5
    proba = model.predict_proba(x, cat_x=[cat])
    assert proba.shape == (len(y), 3)
    again = m._MultiClassModel.from_bytes(model.to_bytes())
    assert np.array_equal(again.predict_raw(x, cat_x=[cat]), model.predict_raw(x, cat_x=[cat]))
    with pytest.raises(m.TalQuornError) as info:
        m._Booster(n_trees=2, validation_fraction=0.2, cat_leakage="ordered").fit_multiclass(
            x, y, 3, LABELS, cat_x=[cat]
        )
    assert str(info.value).startswith("invalid config: validation_fraction with native categoricals")


@pytest.mark.parametrize("n_rows", [0, 1, 511, 512, 513, 1537])
@pytest.mark.parametrize("method", ["predict_raw", "predict_proba"])
def test_in_place_road_matches_the_serving_matrix(mc_model, method, n_rows):
    # x scored where it lies gives the bits of the serving matrix, which an
    # empty cat_x forces; values sit on, beside and between the borders.
    borders = [np.array(g["borders"], np.float32)
               for g in json.loads(mc_model.to_json())["model"]["classes"][0]["grids"]]
    rng = np.random.default_rng(n_rows)
    x = rng.standard_normal((n_rows, 4)).astype(np.float32) * 2
    for a, b in enumerate(borders):
        on = b[rng.integers(0, len(b), n_rows)]
        shift = rng.integers(-1, 2, n_rows)
        on = np.where(shift < 0, np.nextafter(on, np.float32(-np.inf)), on)
        on = np.where(shift > 0, np.nextafter(on, np.float32(np.inf)), on)
        x[:, a] = np.where(rng.random(n_rows) < 0.5, on, x[:, a])
    x[rng.random(x.shape) < 0.05] = np.nan
    x[rng.random(x.shape) < 0.02] = np.inf
    x[rng.random(x.shape) < 0.02] = -np.inf
    got = getattr(mc_model, method)(x)
    want = getattr(mc_model, method)(x, cat_x=[])
    assert got.shape == want.shape == (n_rows, 3) and got.dtype == np.float32
    assert got.tobytes() == want.tobytes()


def test_logits_are_the_class_models_raw_scores(three):
    # Class models fitted alone (with correction tables) assembled into one
    # multiclass model: its logits are each class model's raw scores.
    x, y = three
    singles = [json.loads(m._Booster(n_trees=4, learning_rate=0.3, n_bags=2, cell_refit_base=1.0)
                          .fit(x, (y == k).astype(np.float32)).to_json()) for k in range(3)]
    assert all(s["model"]["correction"] is not None for s in singles)
    doc = {"kind": "tal-quorn-multiclass", "format_version": 1, "schema_version": 2,
           "model": {"classes": [s["model"] for s in singles], "class_labels": LABELS, "schema_version": 2}}
    mc = m._MultiClassModel.from_json(json.dumps(doc))
    rows = np.ascontiguousarray(np.vstack([x, x[:637]]))
    raw = mc.predict_raw(rows)
    for k, s in enumerate(singles):
        single = m._Model.from_json(json.dumps(s))
        assert raw[:, k].tobytes() == single.predict_raw(rows).tobytes()
    assert mc.predict_proba(rows).tobytes() == mc.predict_proba(rows, cat_x=[]).tobytes()
