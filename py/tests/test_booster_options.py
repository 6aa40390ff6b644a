"""_Booster construction: which option sets are accepted and the exact
message of every refused one."""

import math

import pytest

from tal_quorn import _tal_quorn as m

NESTEROV = (
    "nesterov/AGBM acceleration is experimental and currently unstable (it diverges; the momentum-correction "
    "step is not yet implemented) \u2014 it is not supported in this release"
)


@pytest.mark.parametrize(
    "kwargs",
    [
        {},
        {"objective": "Binary-LogLoss"},
        {"objective": "L2"},
        {"objective": "log-loss"},
        {"objective": "GAMMA"},
        {"objective": "tweedie", "tweedie_rho": 1.2},
        # rho is only read for Tweedie
        {"objective": "squared_error", "tweedie_rho": 7.0},
        {"hist_precision": " QUANTIZED\u00a0\t"},
        {"hist_precision": "Full"},
        {"hist_precision": "qhist"},
        {"cat_leakage": "Leave_One_Out"},
        {"cat_leakage": "\u3000Cross_Fit\n"},
        {"cat_target": "LOG"},
        {"cat_target": "rate"},
        {"subsample": 1.0},
        {"subsample": 3.0},
        {"subsample": 0.5, "mvs_min_rows": 0},
        # cell refit settings are ignored without bagging
        {"n_bags": 0, "cell_refit_base": 1.0},
        {"n_bags": 0, "cell_refit_base": -1.0, "bag_subsample": -1.0},
        {"ridge_refit_max_iter": 0},
        {"cat_k": 1, "cat_leakage": "ordered"},
        {"cat_n_perms": 0, "cat_leakage": "loo"},
        # the interaction order is checked by the fit, not here
        {"max_interaction_order": 0},
        {"n_jobs": None},
        {"n_jobs": 1},
        {"max_bin": 2},
        {"min_sum_hessian_in_leaf": -0.0},
    ],
)
def test_accepted_configurations(kwargs):
    assert type(m._Booster(**kwargs)) is m._Booster


@pytest.mark.parametrize(
    "kwargs, message",
    [
        # nesterov comes before every other check
        ({"nesterov": True, "learning_rate": -1.0, "hist_precision": "x", "n_jobs": 0}, NESTEROV),
        ({"hist_precision": "x", "learning_rate": -1.0}, "hist_precision must be 'full' or 'quantized', got \"x\""),
        ({"hist_precision": "quantized-i32"}, "hist_precision must be 'full' or 'quantized', got \"quantized-i32\""),
        ({"hist_precision": "  "}, "hist_precision must be 'full' or 'quantized', got \"\""),
        ({"learning_rate": -1.0, "max_bin": 1}, "learning_rate must be finite and > 0, got -1"),
        ({"subsample": 0.0}, "MVS rate must be finite and in (0, 1], got 0"),
        ({"subsample": math.nan}, "MVS rate must be finite and in (0, 1], got NaN"),
        ({"ridge_refit_l2": 1.0, "ridge_refit_max_iter": 0}, "refit max_iter must be > 0"),
        ({"n_bags": 1, "cell_refit_base": 1.0}, "OuterBag cell_refit requires n_bags >= 2 (needs an OOB residual)"),
        ({"dart_drop_rate": 1.0}, "DART drop_rate must be finite and in [0, 1), got 1"),
        ({"max_bin": 1}, "max_bin must be >= 2, got 1"),
        ({"max_bin": 255, "path_smooth": -1.0}, "max_bin must be <= 254, got 255"),
        ({"path_smooth": -1.5}, "CredibilityFloor.path_smooth must be finite and >= 0, got -1.5"),
        ({"min_weight_sum_in_leaf": math.inf}, "CredibilityFloor.min_weight_sum_in_leaf must be finite and >= 0, got inf"),
        ({"cat_leakage": ""}, "cat_leakage must be 'kfold', 'ordered', or 'loo', got \"\""),
        (
            {"cat_leakage": 'K\u00a0"f\\\x01\u200bold\t'},
            "cat_leakage must be 'kfold', 'ordered', or 'loo', got \"k\\u{a0}\\\"f\\\\\\u{1}\\u{200b}old\"",
        ),
        ({"cat_leakage": "k\tfold"}, "cat_leakage must be 'kfold', 'ordered', or 'loo', got \"k\\tfold\""),
        ({"cat_target": "Median"}, "cat_target must be 'mean' or 'log_mean', got \"median\""),
        ({"cat_target": "log-mean"}, "cat_target must be 'mean' or 'log_mean', got \"log-mean\""),
        # checked at construction even when no categorical column is ever used
        ({"cat_k": 1}, "KFold target statistics require k >= 2, got 1"),
        ({"cat_leakage": "ordered", "cat_n_perms": 0}, "Ordered target statistics require n_perms > 0"),
        ({"cat_min_data_per_group": -1.0}, "min_data_per_group must be finite and >= 0, got -1"),
        ({"cat_smooth": math.nan}, "Smooth::Fixed m must be finite and >= 0, got NaN"),
        ({"objective": " poisson"}, "unknown objective ` poisson`"),
        ({"objective": "Multi-Class"}, "unknown objective `multi_class`"),
        ({"objective": "tweedie", "tweedie_rho": 2.0}, "Tweedie rho must be in (1, 2) exclusive, got 2"),
        ({"objective": "Tweedie", "tweedie_rho": math.nan}, "Tweedie rho must be in (1, 2) exclusive, got NaN"),
        ({"n_jobs": 0}, "n_jobs must be >= 1 when set"),
    ],
)
def test_refused_configurations(kwargs, message):
    with pytest.raises(m.TalQuornError) as info:
        m._Booster(**kwargs)
    assert type(info.value) is m.TalQuornError
    assert str(info.value) == "invalid config: " + message


def test_nesterov_message_bytes():
    assert len(NESTEROV.encode()) == 172
