"""Outer bagging from Python: a bagged fit with cell refit predicts, keeps
its correction tables through both document forms and does not depend on
the number of threads."""

import json

import numpy as np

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
