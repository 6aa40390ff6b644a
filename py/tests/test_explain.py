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
    with pytest.raises(m.TalQuornError) as info:
        bank.score_cells([255, 255, 255, 255])
    assert type(info.value) is m.TalQuornError
    assert str(info.value).startswith("shape mismatch: cell of raw feature ")


def axis_cells(export):
    """Raw feature -> its number of merged cells, from the export's axes."""
    return {axis["raw"]: axis["cells"] for table in export["tables"] for axis in table["axes"]}


def test_score_cells_outside_an_axis_are_the_callers_error(reg_model, reg_data):
    # A cell at or beyond its axis's cell count, at each raw feature a table
    # reads, is a shape mismatch naming the feature, the count and the cell.
    x = reg_data[0]
    bank = reg_model.explain(x)
    cells = axis_cells(json.loads(reg_model.tables(x)))
    assert len(cells) == x.shape[1]
    for raw, n in sorted(cells.items()):
        for bad in (n, n + 1, 999, 2**32 - 1):
            point = [0] * x.shape[1]
            point[raw] = bad
            with pytest.raises(m.TalQuornError) as info:
                bank.score_cells(point)
            assert type(info.value) is m.TalQuornError
            assert str(info.value) == f"shape mismatch: cell of raw feature {raw} must be < {n} (its cell count), got {bad}"
        point = [cells[r] - 1 for r in range(x.shape[1])]  # the last cell of every axis is inside
        assert math.isfinite(bank.score_cells(point))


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


def test_basis_coordinates_outside_a_table_are_the_callers_error(reg_model, reg_data):
    # Per table of the export, a coordinate at or beyond its axis at each
    # position in turn (the others 0): InvalidConfig naming the support, the
    # raw feature, its cell count and the coordinate, never an internal error.
    x = reg_data[0][:2000]
    export = json.loads(reg_model.tables(x))
    orders = set()
    for table in export["tables"]:
        ids = table["feature_set"]
        orders.add(len(ids))
        for pos, axis in enumerate(table["axes"]):
            for bad in (axis["cells"], 999):
                coord = [0] * len(ids)
                coord[pos] = bad
                basis = json.dumps({"reference": [{"feature_set": ids, "coord": coord}]})
                with pytest.raises(m.TalQuornError) as info:
                    reg_model.tables(x, basis_json=basis)
                assert type(info.value) is m.TalQuornError
                assert str(info.value) == (
                    INVALID + f"rating basis coord of support {ids} on raw feature {axis['raw']} "
                    f"must be < {axis['cells']} (its cell count), got {bad}")
        # The last cell of every axis is inside: the table reads 0 there.
        last = [axis["cells"] - 1 for axis in table["axes"]]
        basis = json.dumps({"reference": [{"feature_set": ids, "coord": last}]})
        rebased = json.loads(reg_model.tables(x, basis_json=basis))
        assert [t for t in rebased["tables"] if t["feature_set"] == ids][0]["values"][-1] == 0.0
    assert {1, 2} <= orders
    # The example of a one-feature basis far outside.
    with pytest.raises(m.TalQuornError) as info:
        reg_model.tables(x, basis_json='{"reference": [{"feature_set": [0], "coord": [999]}]}')
    assert type(info.value) is m.TalQuornError
    assert "got 999" in str(info.value)


def large_unit_data(n_rows=20000):
    r = np.random.default_rng(9)
    x = r.normal(size=(n_rows, 3)).astype(np.float32)
    y = 300000 + 120000 * x[:, 0] + 60000 * np.tanh(x[:, 1]) + 40000 * x[:, 0] * x[:, 2] + 30000 * r.normal(size=n_rows)
    return x, y


def scaled_model(model, k):
    """The model with f0, every leaf and every correction value times 2^k
    (exact in f32 and f64), through its JSON document."""
    doc = json.loads(model.to_json())
    body = doc["model"]
    s = 2.0**k
    body["f0"] *= s
    for alpha_tree in body["trees"]:
        tree = alpha_tree[1]
        tree["leaves"] = [v * s for v in tree["leaves"]]
    if body.get("correction"):
        for table in body["correction"]["tables"]:
            table["values"] = [v * s for v in table["values"]]
    return m._Model.from_json(json.dumps(doc))


@pytest.mark.parametrize("options", [{}, {"n_bags": 2, "cell_refit_base": 1.0}], ids=["single", "bagged-cell-refit"])
def test_models_in_large_units_keep_their_shares(options):
    # One model fitted in units of 1e5, then the same model in units 2^18,
    # 2^24 and 2^34 times larger: every check passes and the Sobol shares
    # are the same to the bit.
    x, y = large_unit_data(6000)
    model = m._Booster(n_trees=40, learning_rate=0.2, **options).fit(x, (y * 1e-5).astype(np.float32))
    if options:
        assert json.loads(model.to_json())["model"]["correction"]["tables"]
    shares = model.explain(x).sobol()
    for k in (-24, 0, 18, 24, 34):
        bank = scaled_model(model, k).explain(x)
        assert bank.sobol() == shares, k


def with_f0(model, f0):
    doc = json.loads(model.to_json())
    doc["model"]["f0"] = f0
    return m._Model.from_json(json.dumps(doc))


@pytest.mark.parametrize("options", [{}, {"n_bags": 2, "cell_refit_base": 1.0}], ids=["single", "bagged-cell-refit"])
def test_an_f0_that_dwarfs_the_trees_changes_no_share(reg_data, options):
    # The same trees under an f0 of 1e12, -3e15 and 1e30: every check
    # passes, the shares are the same to the bit and the intercept moves
    # with f0.
    x, y = reg_data
    model = m._Booster(n_trees=40, learning_rate=0.2, **options).fit(x, y)
    f0 = json.loads(model.to_json())["model"]["f0"]
    base = model.explain(x)
    for big in (1e12, -3e15, 1e30):
        bank = with_f0(model, big).explain(x)
        assert bank.sobol() == base.sobol(), big
        stored = float(np.float32(big))  # f0 is kept in f32
        assert abs(bank.f0 - (stored + (base.f0 - f0))) <= 4 * math.ulp(stored), big


def test_a_fitted_model_whose_trees_are_small_beside_f0_explains():
    # Targets near 1e12 whose differing rows weigh 1e-4: ten small trees of
    # rate 0.01 on top of an f0 of about 1e12.
    rng = np.random.default_rng(0)
    x = rng.standard_normal((5000, 5)).astype(np.float32)
    y = np.full(5000, 1e12, np.float32)
    w = np.ones(5000, np.float32)
    differ = (x[:, 0] > 0) & (rng.random(5000) < 0.5)
    y[differ] += 1e6
    w[differ] = 1e-4
    model = m._Booster(n_trees=10, learning_rate=0.01).fit(x, y, weight=w)
    assert json.loads(model.to_json())["model"]["f0"] > 1e11
    shares = model.explain(x).sobol()
    assert shares[0][0] == [0]
    assert with_f0(model, 0.0).explain(x).sobol() == shares


@pytest.fixture(scope="module")
def refit_model(reg_data):
    """A bagged model with cell refit, so that it holds correction tables."""
    x, y = reg_data
    model = m._Booster(n_trees=40, learning_rate=0.2, n_bags=2, cell_refit_base=1.0).fit(x, y)
    assert json.loads(model.to_json())["model"]["correction"]["tables"]
    return model


def with_corrections(model, value, zero_leaves=False):
    """The model through its JSON document with every correction value set to
    `value`, and every leaf to 0.0 when asked."""
    doc = json.loads(model.to_json())
    for table in doc["model"]["correction"]["tables"]:
        table["values"] = [value] * len(table["values"])
    if zero_leaves:
        for alpha_tree in doc["model"]["trees"]:
            alpha_tree[1]["leaves"] = [0.0] * len(alpha_tree[1]["leaves"])
    return m._Model.from_json(json.dumps(doc))


def test_values_too_large_to_decompose_are_refused(refit_model, reg_data):
    # Corrections of 1e155 have squares beyond f64, so no variance of the
    # bank could be trusted: explain and tables refuse the model, naming the
    # first such value, instead of returning shares of 0.0 or NaN.
    x = reg_data[0]
    model = with_corrections(refit_model, 1e155)
    for call in (model.explain, model.tables):
        with pytest.raises(m.TalQuornError) as info:
            call(x)
        assert type(info.value) is m.TalQuornError
        assert str(info.value) == ("invalid input: values too large to decompose: "
                                   "the square of correction table 0 value 0 overflows")


@pytest.mark.parametrize("value", [1e20, 1.3e154])
def test_tables_centred_to_residue_have_no_negative_variance(refit_model, reg_data, value):
    # Corrections of one huge value leave tables centred down to rounding
    # residue, whose S2 - S1 * S1 can come out below 0: every variance is
    # reported as at least 0, so every share lies in [0, 1].
    x = reg_data[0]
    model = with_corrections(refit_model, value)
    shares = [share for _, share in model.explain(x).sobol()]
    assert shares and all(0.0 <= share <= 1.0 for share in shares), shares
    export = json.loads(model.tables(x))
    records = export["tables"] + export["factored"]
    assert export["tables"] and all(t["variance"] >= 0.0 for t in records)
    assert all(0.0 <= t["sobol"] <= 1.0 for t in records)


@pytest.mark.parametrize("value", [1e-320, 5e-324])
def test_subnormal_corrections_explain(refit_model, reg_data, value):
    # Trees of zero leaves and corrections of subnormal size: every check
    # passes, the intercept is f0 and no share or variance is NaN.
    x = reg_data[0]
    model = with_corrections(refit_model, value, zero_leaves=True)
    f0 = float(np.float32(json.loads(model.to_json())["model"]["f0"]))
    bank = model.explain(x)
    assert bank.f0 == f0
    assert all(math.isfinite(share) for _, share in bank.sobol())
    export = json.loads(model.tables(x))
    assert export["f0"] == f0
    assert export["tables"] and all(math.isfinite(t["variance"]) for t in export["tables"])


@pytest.mark.parametrize("target_scale, options", [(1.0, {}), (1e6, {"n_bags": 2, "cell_refit_base": 1.0})],
                         ids=["sd-1e5", "sd-1e11-bagged-cell-refit"])
def test_targets_in_large_units_explain(target_scale, options):
    x, y = large_unit_data()
    model = m._Booster(n_trees=100, learning_rate=0.1, **options).fit(x, (y * target_scale).astype(np.float32))
    shares = model.explain(x).sobol()
    assert shares[0][0] == [0] and shares[0][1] > 0.5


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


def test_x_is_read_where_it_lies(reg_model, reg_data):
    """explain and tables read x in place: a row slice of a wider block of rows
    gives what its copy gives, x is left as it was, and an x that is not
    C-contiguous is refused as before; with cat_x (a numeric model ignores the
    columns) the same tables come back."""
    x = reg_data[0]
    block = np.concatenate([x, x[:50]])
    before = block.copy()
    view = block[: len(x)]
    text = reg_model.tables(x.copy())
    assert reg_model.tables(view) == text
    assert reg_model.tables(view, cat_x=[["a"] * len(x)]) == text
    assert reg_model.explain(view, cat_x=[]).sobol() == reg_model.explain(x.copy()).sobol()
    assert np.array_equal(block, before, equal_nan=True)
    with pytest.raises(TypeError, match="C-contiguous"):
        reg_model.explain(np.asfortranarray(x))
    with pytest.raises(m.TalQuornError, match="x has 3 columns, model has 4 features"):
        reg_model.tables(x[:, :3].copy())
    with pytest.raises(m.TalQuornError, match="cat_x column 0 len 5 != n_rows"):
        reg_model.explain(x, cat_x=[["a"] * 5])


def test_categorical_tables_from_x_in_place():
    rng = np.random.default_rng(3)
    x = rng.standard_normal((400, 2)).astype(np.float32)
    labels = [str(v) for v in rng.integers(0, 4, 400)]
    y = (x[:, 0] + np.array([float(v) for v in labels]) * 0.3).astype(np.float32)
    model = m._Booster(n_trees=30, cat_leakage="kfold").fit(x, y, cat_x=[labels])
    wide = np.ascontiguousarray(np.concatenate([x, x[:10]]))[:400]
    assert model.tables(wide, cat_x=[labels]) == model.tables(x.copy(), cat_x=[labels])
    assert model.explain(wide, cat_x=[labels]).f0 == model.explain(x.copy(), cat_x=[labels]).f0
