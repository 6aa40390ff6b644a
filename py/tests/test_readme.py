"""The README's Python snippets, run as written in one namespace: its rebuild
of predict_raw from the rating export holds on the README's own categorical
model and on a model whose export has factored tables, one of them over a
categorical axis, with missing values on the numeric ones; its Shapley values
add up to predict_raw and are those of the reference measure; its check of a
"loo" fit names exactly the rows the fit saw in another label's bin, under
either target statistic, with and without weights and exposures, refuses a
column fitted under another scheme, and flags the rows of a table given one
row per cell; its look at the rare level finds the two labels it pooled, and
under "log_mean" the threshold counts the weight, not the exposure; its
relativities example settles; every exit time it gives names cases that
bench/exit_latency.py has."""

import itertools
import json
import math
import re
from pathlib import Path

import numpy as np
import pytest

from tal_quorn import _tal_quorn as m

README = Path(__file__).resolve().parents[2] / "README.md"


@pytest.fixture(scope="module")
def readme():
    """The names the README's snippets leave behind, run in order."""
    namespace = {}
    for block in re.findall(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), re.S):
        exec(compile(block, str(README), "exec"), namespace)
    return namespace


@pytest.fixture(scope="module")
def readme_model(readme):
    """The README's categorical model: (model, x, cat_x)."""
    return readme["model"], readme["x"], readme["cat_x"]


@pytest.fixture(scope="module")
def factored_model():
    """Three features with many used borders each: their order-3 table is over
    the 2,000,000-cell limit, so the export lists it as boxes."""
    rng = np.random.default_rng(0)
    n = 5000
    x = rng.standard_normal((n, 2)).astype(np.float32)
    codes = rng.integers(0, 300, n)
    effect = rng.standard_normal(300)
    y = np.sin(3 * x[:, 0]) + np.sin(3 * x[:, 1]) + effect[codes] * (1 + x[:, 0] * x[:, 1])
    y = (y + 0.3 * rng.standard_normal(n)).astype(np.float32)
    x[rng.random(x.shape) < 0.05] = np.nan
    cat_x = [[f"c{c}" for c in codes]]
    return m._Booster(n_trees=400, learning_rate=0.5).fit(x, y, cat_x=cat_x), x, cat_x


def relative_gap(score, model, x, cat_x):
    """Largest gap between score and predict_raw, relative to the largest raw score."""
    raw = model.predict_raw(x, cat_x=cat_x).astype(np.float64)
    return np.abs(score - raw).max() / np.abs(raw).max()


def test_rebuild_of_the_readme_categorical_model(readme, readme_model):
    model, x, cat_x = readme_model
    export = json.loads(model.tables(x, cat_x=cat_x))
    assert any(len(t["feature_set"]) > 1 and 4 in t["feature_set"] for t in export["tables"])
    score = readme["rebuild"](export, readme["raw_columns"](model, x, cat_x))
    assert relative_gap(score, model, x, cat_x) <= 1e-5


def test_rebuild_with_factored_tables(readme, factored_model):
    model, x, cat_x = factored_model
    export = json.loads(model.tables(x, cat_x=cat_x))
    assert [f["feature_set"] for f in export["factored"]] == [[0, 1, 2]]
    missing_left = np.array([box["missing_left"][:2] for box in export["factored"][0]["boxes"]])
    assert missing_left.any() and not missing_left.all()
    score = readme["rebuild"](export, readme["raw_columns"](model, x, cat_x))
    assert relative_gap(score, model, x, cat_x) <= 1e-5


@pytest.mark.parametrize("which", ["readme_model", "factored_model"])
def test_shapley_values_add_up_to_the_raw_score(readme, which, request):
    model, x, cat_x = request.getfixturevalue(which)
    export = json.loads(model.tables(x, cat_x=cat_x))
    phi = readme["shapley_values"](export, readme["raw_columns"](model, x, cat_x))
    assert phi.shape == (len(x), model.n_features)
    assert relative_gap(export["f0"] + phi.sum(axis=1), model, x, cat_x) <= 1e-5


def test_shapley_values_are_those_of_the_reference_measure(readme):
    """Against the definition: v(S) is the mean raw score with the features of
    S at the row's values and the others drawn, cell by cell, from the product
    of the README's per-feature distributions (laplace 1)."""
    rng = np.random.default_rng(1)
    n, d = 3000, 3
    x = rng.standard_normal((n, d)).astype(np.float32)
    y = x[:, 0] * x[:, 1] + np.sin(2 * x[:, 2]) + x[:, 0] * x[:, 1] * x[:, 2] + 0.3 * rng.standard_normal(n)
    model = m._Booster(n_trees=60, learning_rate=0.3, max_bin=6).fit(x, y.astype(np.float32))
    export = json.loads(model.tables(x))
    axes = {axis["raw"]: axis for t in export["tables"] for axis in t["axes"]}
    cells = []  # per feature: a value in each cell of its axis (NaN for the missing cell), and the cell's weight
    for j in range(d):
        borders = np.array(axes[j]["borders"], dtype=np.float32)
        values = np.concatenate([[np.nan], borders, [borders[-1] + 1]]).astype(np.float32)
        share = np.bincount(readme["cells_of"](axes[j], x[:, j]), minlength=len(values)) / n
        cells.append((values, (share + 1 / len(values)) / 2))
    rows = x[:4]
    phi = readme["shapley_values"](export, [rows[:, j] for j in range(d)])

    def value(row, subset):
        grid = [([row[j]], [1.0]) if j in subset else cells[j] for j in range(d)]
        points = np.array(list(itertools.product(*(g[0] for g in grid))), dtype=np.float32)
        weights = np.prod(list(itertools.product(*(g[1] for g in grid))), axis=1)
        return float(weights @ model.predict_raw(points))

    scale = np.abs(model.predict_raw(x)).max()
    for r, row in enumerate(rows):
        for i in range(d):
            others = [j for j in range(d) if j != i]
            exact = sum(
                math.factorial(k) * math.factorial(d - k - 1) / math.factorial(d) * (value(row, {*s, i}) - value(row, set(s)))
                for k in range(d)
                for s in itertools.combinations(others, k)
            )
            assert abs(phi[r, i] - exact) <= 1e-4 * scale, (r, i, phi[r, i], exact)


def two_labels(seed, counts, spread, dispersion, target="mean", weighted=False):
    """Two labels of the given row counts whose rates differ by exp(spread), with gamma noise: Poisson counts
    under the "mean" statistic, the noisy rates themselves (all > 0) under "log_mean"; with `weighted`, also
    row weights and exposures, which the fit and the check are given."""
    rng = np.random.default_rng(seed)
    label = np.repeat([0, 1], counts)
    x = rng.standard_normal((len(label), 2)).astype(np.float32)
    rate = np.exp(0.3 * x[:, 0] + spread * label) * rng.gamma(1 / dispersion, dispersion, len(label))
    y = rng.poisson(rate) if target == "mean" else rate
    arrays = {}
    if weighted:
        arrays = {"weight": rng.uniform(0.2, 3, len(label)), "exposure": rng.uniform(0.2, 3, len(label))}
    arrays = {k: v.astype(np.float32) for k, v in arrays.items()}
    return x, [f"l{v}" for v in label], y.astype(np.float32), arrays


@pytest.mark.parametrize(
    "target, seed, counts, spread, dispersion, weighted, crossing",
    [
        ("mean", 1, (20, 200), 0.4, 1.0, False, True),  # unlike sizes: the smoothing decides
        ("mean", 1, (30, 30), 0.2, 0.3, False, True),  # few rows a label: the rest of the label decides
        ("mean", 1, (30, 30), 0.2, 1.0, False, False),
        ("mean", 0, (300, 30), 0.2, 1.0, False, False),
        ("mean", 2, (30, 30), 0.2, 1.0, True, True),  # the exposure enters the statistic
        ("log_mean", 2, (20, 200), 0.4, 1.0, True, True),  # ln y, weighted by the weight alone
        ("log_mean", 2, (15, 15), 0.8, 1.0, False, True),
        ("log_mean", 0, (20, 200), 0.8, 1.0, True, False),
        ("log_mean", 0, (300, 30), 0.8, 1.0, False, False),
    ],
)
def test_loo_crossings_names_the_rows_the_fit_saw_in_the_other_bin(
    readme, target, seed, counts, spread, dispersion, weighted, crossing
):
    """A fit on numeric codes, with the rows the check names given the other
    label's code, is the "loo" fit itself; without such rows, it is the fit
    on the labels' codes."""
    x, labels, y, arrays = two_labels(seed, counts, spread, dispersion, target, weighted)
    options = dict(n_trees=100, objective="poisson" if target == "mean" else "gamma", max_interaction_order=1)
    loo = m._Booster(cat_leakage="loo", cat_target=target, **options).fit(x, y, cat_x=[labels], **arrays)
    trees = json.loads(loo.to_json())["model"]["trees"]
    assert any(tree["splits"][0]["axis"] == 2 for _, tree in trees)
    levels = readme["encoder_of"](loo, 2)["levels"]
    assert len(levels) == 2
    codes = np.array([next(k for k, lv in enumerate(levels) if label in lv["members"]) for label in labels])
    crossed = readme["loo_crossings"](loo, 2, labels, y, **arrays)
    assert (len(crossed) > 0) == crossing
    seen = codes.copy()
    seen[crossed] = 1 - seen[crossed]
    coded = m._Booster(**options).fit(np.column_stack([x, seen]).astype(np.float32), y, **arrays)
    served = np.column_stack([x, codes]).astype(np.float32)
    assert np.array_equal(coded.predict(served), loo.predict(x, cat_x=[labels]))


@pytest.mark.parametrize("leakage, scheme", [(None, "KFold"), ("ordered", "Ordered")])
def test_loo_crossings_refuses_a_column_fitted_under_another_scheme(readme, leakage, scheme):
    x, labels, y, _ = two_labels(1, (30, 30), 0.2, 1.0)
    model = m._Booster(n_trees=10, objective="poisson", cat_leakage=leakage).fit(x, y, cat_x=[labels])
    with pytest.raises(ValueError, match=scheme):
        readme["loo_crossings"](model, 2, labels, y)


def test_pooled_labels_share_one_relativity_and_part_without_the_pool(readme):
    """The README's two rare labels of opposite effect: its check names them as
    the rare level, the model gives both one prediction, and without the pool
    (cat_min_data_per_group=0) each has a level and a prediction of its own."""
    x, shop, visits, encoder_of = readme["x"], readme["shop"], readme["visits"], readme["encoder_of"]
    assert readme["pooled"] == [["hi", "lo"]]
    rows = np.repeat(x[:1], 2, axis=0)
    assert len(set(readme["shops"].predict(rows, cat_x=[["hi", "lo"]]).tolist())) == 1
    options = dict(n_trees=100, objective="poisson", max_interaction_order=1, cat_min_data_per_group=0)
    apart = m._Booster(**options).fit(x, visits, cat_x=[list(shop)])
    levels = encoder_of(apart, x.shape[1])["levels"]
    assert sorted(lv["label"] for lv in levels) == ["hi", "lo", "s1", "s2", "s3"]
    high, low = apart.predict(rows, cat_x=[["hi", "lo"]])
    assert high > 1.5 * low


def test_the_relativities_example_settles(readme):
    """Twice the trees moves the example's relativities by far less than the
    0.1 % the README judges them by."""
    assert np.abs(readme["twice"] / readme["once"] - 1).max() < 1e-4


# breslow (deaths over person-years by age and smoking): 10 rows.
BRESLOW_AGE = ["40", "50", "60", "70", "80"] * 2
BRESLOW_SMOKE = ["0"] * 5 + ["1"] * 5
BRESLOW_YEARS = [18790, 10673, 5710, 2585, 1462, 52407, 43248, 28612, 12663, 5317]
BRESLOW_DEATHS = [2, 12, 28, 28, 31, 32, 104, 206, 186, 102]


@pytest.mark.parametrize("target, pooled", [("mean", False), ("log_mean", True)])
def test_the_pooling_threshold_counts_the_exposure_under_mean_only(readme, target, pooled):
    """With person-years as exposure no label is rare under "mean"; under
    "log_mean" the threshold counts rows (no weight), so every label of both
    columns is pooled, each column is one level and no tree is grown."""
    y = np.array(BRESLOW_DEATHS, dtype=np.float32)
    years = np.array(BRESLOW_YEARS, dtype=np.float32)
    options = dict(n_trees=50, objective="poisson", max_interaction_order=1, cat_target=target)
    model = m._Booster(**options).fit(np.zeros((10, 0), np.float32), y, exposure=years,
                                      cat_x=[BRESLOW_AGE, BRESLOW_SMOKE])
    for raw, labels in ((0, BRESLOW_AGE), (1, BRESLOW_SMOKE)):
        levels = readme["encoder_of"](model, raw)["levels"]
        if pooled:
            assert [(lv["label"], sorted(lv["members"])) for lv in levels] == [
                ("__tal_quorn_rare__", sorted(set(labels)))]
        else:
            assert sorted(lv["label"] for lv in levels) == sorted(set(labels))
    assert (len(json.loads(model.to_json())["model"]["trees"]) == 0) == pooled


# UCBAdmissions one row per cell: department, gender, admitted (1) or not, applicants.
UCB = [(dept, gender, admitted, count)
       for dept, counts in zip("ABCDEF", [(512, 313, 89, 19), (353, 207, 17, 8), (120, 205, 202, 391),
                                         (138, 279, 131, 244), (53, 138, 94, 299), (22, 351, 24, 317)])
       for (gender, admitted), count in zip([(1, 1), (1, 0), (0, 1), (0, 0)], counts)]


@pytest.mark.parametrize("per_applicant", [False, True])
def test_loo_crossings_flags_the_rows_of_a_table_given_one_row_per_cell(readme, per_applicant):
    """A row that stands for a cell, left out, takes its whole cell out of its
    label's statistic: many rows cross. The same data one row per applicant
    has none."""
    rows = [(d, g, a, 1) for d, g, a, c in UCB for _ in range(c)] if per_applicant else UCB
    dept = [r[0] for r in rows]
    x = np.array([[r[1]] for r in rows], dtype=np.float32)
    y = np.array([r[2] for r in rows], dtype=np.float32)
    w = np.array([r[3] for r in rows], dtype=np.float32)
    model = m._Booster(n_trees=10, objective="logistic", max_interaction_order=1, cat_leakage="loo").fit(
        x, y, weight=w, cat_x=[dept])
    crossed = readme["loo_crossings"](model, 1, dept, y, weight=w)
    assert len(crossed) == (0 if per_applicant else 15)


def load_exit_bench():
    """bench/exit_latency.py as a module (its work runs only as a script)."""
    import importlib.util

    path = README.parent / "bench" / "exit_latency.py"
    spec = importlib.util.spec_from_file_location("exit_latency", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_every_exit_timing_row_names_cases_the_bench_has():
    """Each `--cases` that the README's exit figures give is a list of cases
    of bench/exit_latency.py, and the first table's rows all give one."""
    text = README.read_text(encoding="utf-8")
    section = text[text.index("**Exit timing.**"):text.index("\nInternals:")]
    named = re.findall(r'--cases (?:"([^"]+)"|(\S+))', section)
    assert len(named) >= 12
    cases = load_exit_bench().CASES
    for quoted, plain in named:
        for name in (quoted or plain).split(","):
            assert name in cases, name
    first = section[:section.index("A process that holds")]
    rows = [line for line in first.splitlines() if line.startswith("| ") and not line.startswith("| At")]
    assert rows and all("--cases" in row for row in rows)
