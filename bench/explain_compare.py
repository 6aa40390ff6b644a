"""Explanation time next to the fit that made the model, from Python.

Five models on the synthetic regression data of compare.py, default
options except where named:

    A  20,000 rows x 5 features, 1,000 trees
    B  20,000 rows x 3 features, 1,000 trees
    C  200,000 rows x 50 features, 1,000 trees (explained on 100,000 rows)
    D  4,000 rows x 10 features, 8 bags x 1,000 trees (explained on 2,000 rows)
    E  D with cell_refit_base=1.0

Printed per model: fit seconds, explain seconds, their ratio and, for the
single models when XGBoost is installed, the seconds of XGBoost's TreeSHAP
(pred_contribs) on the same rows from a model fitted at matched settings
(depth 3, same trees, learning rate, bins and L2). Both libraries use the
same threads: the process is pinned to the first --threads cores before
either is loaded, and the fit, the explanation and XGBoost all run on the
process-wide pool of that many threads.

    python bench/explain_compare.py                 # every model, all cores
    python bench/explain_compare.py --threads 1 --models A B
"""

import argparse
import os
import sys
import time


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--threads", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--models", nargs="*", default=["A", "B", "C", "D", "E"], choices=["A", "B", "C", "D", "E"])
    ap.add_argument("--no-xgboost", action="store_true")
    ap.add_argument("--repeat", type=int, default=1, help="explanations per model; the fastest is shown")
    args = ap.parse_args()
    cores = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, cores[: max(1, args.threads)])
    os.environ["OMP_NUM_THREADS"] = str(args.threads)

    import numpy as np

    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from compare import make_data
    from tal_quorn import _tal_quorn as tq

    xgb = None
    if not args.no_xgboost:
        try:
            import xgboost as xgb
        except ImportError:
            xgb = None

    specs = {
        "A": dict(rows=20_000, features=5, explain=20_000, opts={}),
        "B": dict(rows=20_000, features=3, explain=20_000, opts={}),
        "C": dict(rows=200_000, features=50, explain=100_000, opts={}),
        "D": dict(rows=4_000, features=10, explain=2_000, opts=dict(n_bags=8)),
        "E": dict(rows=4_000, features=10, explain=2_000, opts=dict(n_bags=8, cell_refit_base=1.0)),
    }
    print(f"threads {args.threads}")
    print(f"{'model':<6} {'fit s':>7} {'explain s':>10} {'ratio':>7} {'xgb shap s':>11} {'ratio':>7}")
    for name in args.models:
        s = specs[name]
        x, y, _, _ = make_data(s["rows"], s["features"], 7)
        x = np.ascontiguousarray(x)
        xe = np.ascontiguousarray(x[: s["explain"]])
        booster = tq._Booster(n_trees=1000, **s["opts"])
        t0 = time.perf_counter()
        model = booster.fit(x, y)
        fit_s = time.perf_counter() - t0
        best = None
        for _ in range(max(1, args.repeat)):
            t0 = time.perf_counter()
            model.explain(xe)
            e = time.perf_counter() - t0
            best = e if best is None else min(best, e)
        shap = ""
        shap_ratio = ""
        if xgb is not None and not s["opts"]:
            params = dict(
                objective="reg:squarederror", eta=0.05, max_depth=3, max_bin=255, reg_lambda=1.0,
                nthread=args.threads, tree_method="hist", min_child_weight=0.0,
            )
            model_x = xgb.train(params, xgb.QuantileDMatrix(x, y, max_bin=255, nthread=args.threads), 1000)
            d = xgb.DMatrix(xe, nthread=args.threads)
            t0 = time.perf_counter()
            model_x.predict(d, pred_contribs=True)
            t = time.perf_counter() - t0
            shap = f"{t:.2f}"
            shap_ratio = f"{best / t:.2f}"
        print(f"{name:<6} {fit_s:>7.2f} {best:>10.2f} {best / fit_s:>7.2f} {shap:>11} {shap_ratio:>7}", flush=True)


if __name__ == "__main__":
    main()
