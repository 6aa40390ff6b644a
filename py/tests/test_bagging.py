"""Outer bagging from Python: a bagged fit with cell refit predicts, keeps
its correction tables through both document forms and does not depend on
the number of threads; bad rows are refused as a plain fit refuses them,
whatever the bags draw; a resample the loss cannot fit names its bag; guard
rows that weigh nothing leave the fit to go on; and bagged fits keep their
bytes."""

import hashlib
import json
import re

import numpy as np
import pytest

from tal_quorn import _tal_quorn as m


def test_bagged_fit_with_cell_refit(reg_data):
    x, y = reg_data
    booster = m._Booster(n_trees=20, learning_rate=0.2, n_bags=3, bag_subsample=0.8, cell_refit_base=1.0, seed=4)
    model = booster.fit(x, y)
    pred = model.predict(x)
    assert pred.shape == y.shape
    assert float(np.mean((pred - y) ** 2)) < 0.5 * float(np.var(y))
    assert json.loads(model.to_json())["model"]["correction"] is not None

    want = model.predict_raw(x)
    for again in (m._Model.from_bytes(model.to_bytes()), m._Model.from_json(model.to_json())):
        assert np.array_equal(again.predict_raw(x).view(np.uint32), want.view(np.uint32))
        assert again.to_bytes() == model.to_bytes()

    for n_jobs in (1, 3):
        other = m._Booster(
            n_trees=20, learning_rate=0.2, n_bags=3, bag_subsample=0.8, cell_refit_base=1.0, seed=4, n_jobs=n_jobs
        ).fit(x, y)
        assert other.to_bytes() == model.to_bytes()


def _error_of(fit):
    with pytest.raises(m.TalQuornError) as err:
        fit()
    return type(err.value), str(err.value)


# Bags of 8 of 400 rows leave row 10 out of every bag in all likelihood; cell
# refit reads every row but checks no target range.
@pytest.mark.parametrize(
    "bags",
    [
        dict(n_bags=2, bag_subsample=0.02),
        dict(n_bags=3, bag_subsample=0.02, cell_refit_base=1.0),
        dict(n_bags=2, bag_subsample=1.0, cell_refit_base=1.0),
    ],
    ids=["subagging", "subagging, cell refit", "bootstrap, cell refit"],
)
@pytest.mark.parametrize(
    "objective, column, value",
    [
        (None, "y", np.nan),
        ("poisson", "y", -1.0),
        ("poisson", "y", np.inf),
        ("poisson", "exposure", -1.0),
        ("poisson", "exposure", np.nan),
    ],
)
def test_bad_rows_are_refused_as_a_plain_fit_refuses_them(bags, objective, column, value):
    r = np.random.default_rng(0)
    x = r.normal(size=(400, 3)).astype(np.float32)
    data = {
        "y": (np.abs(x[:, 0]) + 0.5).astype(np.float32),
        "exposure": np.full(400, 1.5, np.float32),
    }
    data[column][10] = value
    if objective is None:
        del data["exposure"]
    y = data.pop("y")
    opts = dict(n_trees=5, seed=3) | ({"objective": objective} if objective else {})
    plain = _error_of(lambda: m._Booster(**opts).fit(x, y, **data))
    assert "[10]" in plain[1] or "exposure" in plain[1]
    assert _error_of(lambda: m._Booster(**opts, **bags).fit(x, y, **data)) == plain


def test_a_resample_with_one_class_names_its_bag():
    r = np.random.default_rng(0)
    x = r.normal(size=(400, 3)).astype(np.float32)
    y = np.zeros(400, np.float32)
    y[[5, 100, 300]] = 1.0
    m._Booster(n_trees=5, objective="logistic").fit(x, y)
    with pytest.raises(m.TalQuornError) as err:
        m._Booster(n_trees=5, n_bags=8, bag_subsample=0.1, objective="logistic").fit(x, y)
    assert re.fullmatch(r"invalid input: bag [0-7]: logistic: no positive \(or no negative\) class under w", str(err.value))


def _guard_rows(n):
    """The rows cell refit keeps for its held-out guard: the top 7 bits of
    row * 0x9E3779B97F4A7C15 (mod 2**64) at most 18."""
    return np.array([((i * 0x9E3779B97F4A7C15) % 2**64) >> 57 <= 18 for i in range(n)])


@pytest.mark.parametrize("objective", [None, "poisson"])
def test_cell_refit_fits_when_the_guard_rows_weigh_nothing(objective):
    r = np.random.default_rng(1)
    x = r.normal(size=(300, 3)).astype(np.float32)
    y = (np.abs(x[:, 0]) + 0.5 * x[:, 1] ** 2).astype(np.float32)
    weight = np.where(_guard_rows(300), 0.0, 1.0).astype(np.float32)
    opts = dict(n_trees=5, n_bags=3, cell_refit_base=1.0, seed=2) | ({"objective": objective} if objective else {})
    model = m._Booster(**opts).fit(x, y, weight=weight)
    assert np.all(np.isfinite(model.predict(x)))


# Bagged fits that succeed keep their bytes: squared error with weights and
# cell refit, Poisson with weights, exposure, bootstrap bags and adaptive cell
# refit, and logistic subagging. A deliberate change of the training
# arithmetic updates these digests.
def test_bagged_fits_keep_their_bytes(regression):
    x, y = regression(800, 4, seed=5)
    r = np.random.default_rng(5)
    w = (0.5 + r.random(800)).astype(np.float32)
    w[r.random(800) < 0.1] = 0.0
    expo = (0.5 + r.random(800)).astype(np.float32)
    counts = r.poisson(np.exp(0.3 * np.nan_to_num(x[:, 0])) * expo).astype(np.float32)
    common = dict(n_trees=10, learning_rate=0.3, seed=2)
    fits = [
        (dict(n_bags=3, bag_subsample=0.7, cell_refit_base=1.0), y, dict(weight=w),
         "f4a75f8d35946f9b134fae96861cc3b4ccddec71c41d5587a9cf6996fe5d0ae2"),
        (dict(n_bags=3, bag_subsample=1.0, cell_refit_base=0.5, cell_refit_gamma=2.0, objective="poisson"), counts,
         dict(weight=w, exposure=expo), "8ba299b7e0fb723df5458bf0d37c9be057a1bf3807032165efb07b554b958ceb"),
        (dict(n_bags=4, bag_subsample=0.5, objective="logistic"), (y > 0.5).astype(np.float32), {},
         "2eb38f462a7b8712b9f44c450082a5542149678937b4018d0ebb4330cc316338"),
    ]
    for opts, target, columns, digest in fits:
        model = m._Booster(**common, **opts).fit(x, target, **columns)
        assert hashlib.sha256(model.to_bytes()).hexdigest() == digest, opts
