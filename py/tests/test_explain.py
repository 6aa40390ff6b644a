"""_Model.explain, _Model.tables and _TableBank: the options and their
messages, the shares, cell scores against the model, rating tables."""

import json
import math

import numpy as np
import pytest

from tal_quorn import _tal_quorn as m

INVALID = "invalid config: "


def notes(exc):
    return getattr(exc, "__notes__", [])


def merged_cells(export, x):
    """One merged cell per raw feature for every row of x, from the borders of
    the export's axes: 0 for NaN, else 1 + the borders strictly below."""
    borders = {}
    for table in export["tables"]:
        for axis in table["axes"]:
            borders[axis["raw"]] = np.array(axis["borders"], dtype=np.float32)
    cells = np.zeros(x.shape, dtype=np.int64)
    for raw, b in borders.items():
        col = x[:, raw]
        cells[:, raw] = np.where(np.isnan(col), 0, 1 + np.searchsorted(b, col, side="left"))
    return cells


@pytest.mark.parametrize("model_name", ["reg_model", "logit_model", "poisson_model"])
def test_shares_and_cell_scores_match_the_model(request, reg_data, model_name):
    model = request.getfixturevalue(model_name)
    x = reg_data[0]
    bank = model.explain(x)
    shares = bank.sobol()
    assert bank.n_tables == len(shares) > 0
    assert math.isclose(sum(s for _, s in shares), 1.0, rel_tol=1e-12)
    assert [s for _, s in shares] == sorted((s for _, s in shares), reverse=True)
    assert all(isinstance(ids, list) and ids == sorted(ids) for ids, _ in shares)
    export = json.loads(model.tables(x))
    assert export["f0"] == bank.f0
    raw = model.predict_raw(x).astype(np.float64)
    cells = merged_cells(export, x)
    scale = 1.0 + np.abs(raw).max()
    for r in range(0, len(x), 7):
        assert bank.score_cells(cells[r].tolist()) == pytest.approx(raw[r], abs=1e-5 * scale)


def test_score_cells_arguments(reg_model, reg_data):
    bank = reg_model.explain(reg_data[0])
    with pytest.raises(m.TalQuornError) as info:
        bank.score_cells([])
    assert str(info.value) == "shape mismatch: x_cells missing raw feature 0 for table eval"
    for bad in ("0000", [0, -1, 0, 0], None):
        with pytest.raises((TypeError, OverflowError)) as info:
            bank.score_cells(bad)
        assert notes(info.value) == ["while processing 'cells'"]
    with pytest.raises(m.InternalError) as info:
        bank.score_cells([255, 255, 255, 255])
    assert str(info.value) == "effect-table coordinate out of range"


OPTION_CASES = [
    # (keyword arguments, error class or None, message)
    ({"ref_measure": "Product-Marginals"}, None, None),
    ({"ref_measure": "PRODUCT"}, None, None),
    ({"ref_measure": "uniform", "laplace": 0.0}, None, None),
    ({"overflow": "SPARSE_FALLBACK"}, None, None),
    ({"overflow": "Hard"}, None, None),
    ({"overflow": "factor"}, None, None),
    ({"ref_measure": " uniform"}, m.TalQuornError, INVALID + "unknown reference measure ` uniform`"),
    ({"ref_measure": "Joint"}, m.TalQuornError, INVALID + "unknown reference measure `joint`"),
    ({"overflow": "Sparse-Fallback"}, m.TalQuornError,
     INVALID + "overflow must be 'factored', 'error', or 'sparse', got `sparse-fallback`"),
    ({"laplace": 0.0}, m.TalQuornError, INVALID + "ProductMarginals laplace must be finite and > 0"),
    ({"laplace": float("nan")}, m.TalQuornError, INVALID + "ProductMarginals laplace must be finite and > 0"),
    # the reference measure is parsed before the policy
    ({"ref_measure": "joint", "overflow": "x"}, m.TalQuornError, INVALID + "unknown reference measure `joint`"),
]


@pytest.mark.parametrize("method", ["explain", "tables"])
@pytest.mark.parametrize("kwargs, exc, message", OPTION_CASES)
def test_option_table(reg_model, reg_data, method, kwargs, exc, message):
    x = reg_data[0][:200]
    call = getattr(reg_model, method)
    if exc is None:
        call(x, **kwargs)
        return
    with pytest.raises(exc) as info:
        call(x, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == message


@pytest.mark.parametrize("method", ["explain", "tables"])
@pytest.mark.parametrize(
    "kwargs, name",
    [({"ref_measure": 3}, "ref_measure"), ({"laplace": None}, "laplace"), ({"laplace": "1"}, "laplace"),
     ({"overflow": b"error"}, "overflow"), ({"cat_x": 5}, "cat_x")],
)
def test_option_types(reg_model, reg_data, method, kwargs, name):
    with pytest.raises(TypeError) as info:
        getattr(reg_model, method)(reg_data[0][:20], **kwargs)
    assert notes(info.value) == [f"while processing '{name}'"]


BASIS_CASES = [
    ('{"reference": []}x', "could not parse RatingBasis JSON: trailing characters at line 1 column 18"),
    ("{}", "could not parse RatingBasis JSON: missing field `reference` at line 1 column 2"),
    ('{"reference": [{"feature_set": [0], "coord": [-1]}]}',
     "could not parse RatingBasis JSON: invalid value: integer `-1`, expected u32 at line 1 column 48"),
]


@pytest.mark.parametrize("text, message", BASIS_CASES)
def test_basis_json_errors(reg_model, reg_data, text, message):
    with pytest.raises(m.SerializationError) as info:
        # the basis is read before the overflow policy
        reg_model.tables(reg_data[0][:50], basis_json=text, overflow="nope")
    assert str(info.value) == message


def test_basis_errors_from_the_export(reg_model, reg_data):
    x = reg_data[0][:200]
    with pytest.raises(m.TalQuornError) as info:
        reg_model.tables(x, basis_json='{"reference": [{"feature_set": [1, 0], "coord": [0, 0]}]}')
    assert str(info.value) == INVALID + "rating basis references support [1, 0] not present in the bank"


def test_rating_tables_rebased_with_relativities(poisson_model, reg_data):
    x = reg_data[0]
    plain = json.loads(poisson_model.tables(x))
    assert list(plain) == ["format_version", "schema_version", "mode", "link", "objective", "f0",
                           "reference_measure", "tables", "factored"]
    assert plain["link"] == "Log" and plain["mode"] == "Exact"
    assert plain["reference_measure"] == {"ProductMarginals": {"laplace": 1.0}}
    table = next(t for t in plain["tables"] if len(t["feature_set"]) == 1)
    assert "se_band" not in table
    assert table["relativities"] == [math.exp(min(max(v, -30.0), 30.0)) for v in table["values"]]
    ref = 1
    basis = json.dumps({"reference": [{"feature_set": table["feature_set"], "coord": [ref]}]}) + "\n\t "
    text = poisson_model.tables(x, basis_json=basis)
    assert text.startswith('{\n  "format_version": 1,\n  "schema_version": 2,')
    rebased = json.loads(text)
    again = next(t for t in rebased["tables"] if t["feature_set"] == table["feature_set"])
    assert again["values"][ref] == 0.0 and again["relativities"][ref] == 1.0
    assert rebased["f0"] == pytest.approx(plain["f0"] + table["values"][ref], abs=1e-12)
    assert again["values"] == pytest.approx([v - table["values"][ref] for v in table["values"]], abs=1e-12)


def test_identity_link_has_no_relativities(reg_model, reg_data):
    export = json.loads(reg_model.tables(reg_data[0][:300], ref_measure="uniform"))
    assert export["reference_measure"] == "Uniform"
    assert all(t["relativities"] is None for t in export["tables"])


def test_approximate_model_is_refused(reg_model, reg_data):
    doc = json.loads(reg_model.to_json())
    doc["model"]["mode"] = {"Approximate": {"reason": "averaged bags"}}
    approx = m._Model.from_json(json.dumps(doc))
    for method in ("explain", "tables"):
        with pytest.raises(m.ExactnessError) as info:
            getattr(approx, method)(reg_data[0][:20])
        assert str(info.value) == "averaged bags"


def test_default_model_over_ten_features_explains():
    """A default fit over ten features needs more dense cells than the bank's
    budget holds: the order-3 tables that do not fit are factored, and the
    bank passes every check and reproduces the model. Under "error" the bank
    budget still refuses it."""
    r = np.random.default_rng(10)
    x = r.standard_normal((20000, 10)).astype(np.float32)
    y = (np.sin(x[:, 0]) + x[:, 1] * x[:, 2] + 0.5 * x[:, 3] * x[:, 4] * x[:, 0]
         + r.standard_normal(20000)).astype(np.float32)
    model = m._Booster().fit(x, y)
    with pytest.raises(m.TalQuornError) as info:
        model.explain(x, overflow="error")
    assert str(info.value).startswith("table budget exceeded: bank would materialize ")
    assert str(info.value).endswith(" cells (budget 32000000)")
    bank = model.explain(x)
    shares = bank.sobol()
    assert bank.n_tables == len(shares)
    assert math.isclose(sum(s for _, s in shares), 1.0, rel_tol=1e-12)
    # Merged cells from the borders the model's splits use (its rating export
    # would write every cell of some 32 million).
    doc = json.loads(model.to_json())["model"]
    cells = np.zeros(x.shape, dtype=np.int64)
    for a, grid in enumerate(doc["grids"]):
        used = sorted({s["bin_le"] - 1 for _, tree in doc["trees"] for s in tree["splits"] if s["axis"] == a})
        b = np.array([grid["borders"][i] for i in used], dtype=np.float32)
        cells[:, a] = 1 + np.searchsorted(b, x[:, a], side="left")
    raw = model.predict_raw(x).astype(np.float64)
    scale = 1.0 + np.abs(raw).max()
    for row in range(0, len(x), 97):
        assert bank.score_cells(cells[row].tolist()) == pytest.approx(raw[row], abs=1e-5 * scale)
