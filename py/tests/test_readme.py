"""The README's Python snippets, run as written in one namespace: its rebuild
of predict_raw from the rating export holds on the README's own categorical
model and on a model whose export has factored tables, one of them over a
categorical axis, with missing values on the numeric ones."""

import json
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


def rebuild_error(readme, model, x, cat_x, export):
    """Largest gap between the README's rebuild and predict_raw, relative to the largest score."""
    score = readme["rebuild"](export, readme["raw_columns"](model, x, cat_x))
    raw = model.predict_raw(x, cat_x=cat_x).astype(np.float64)
    return np.abs(score - raw).max() / np.abs(raw).max()


def test_rebuild_of_the_readme_categorical_model(readme):
    model, x, cat_x = readme["model"], readme["x"], readme["cat_x"]
    export = json.loads(model.tables(x, cat_x=cat_x))
    assert any(len(t["feature_set"]) > 1 and 4 in t["feature_set"] for t in export["tables"])
    assert rebuild_error(readme, model, x, cat_x, export) <= 1e-5


def test_rebuild_with_factored_tables(readme):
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
    model = m._Booster(n_trees=400, learning_rate=0.5).fit(x, y, cat_x=cat_x)
    export = json.loads(model.tables(x, cat_x=cat_x))
    assert [f["feature_set"] for f in export["factored"]] == [[0, 1, 2]]
    missing_left = np.array([box["missing_left"][:2] for box in export["factored"][0]["boxes"]])
    assert missing_left.any() and not missing_left.all()
    assert rebuild_error(readme, model, x, cat_x, export) <= 1e-5
