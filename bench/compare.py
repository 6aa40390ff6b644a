"""Fit and predict speed, peak memory and accuracy against peer libraries.

The same synthetic data (regression, binary and five-class; main effects,
two- and three-way interactions, some missing values) is fitted by tal_quorn
and by
LightGBM, XGBoost and scikit-learn's HistGradientBoosting at matched
settings: depth 3 / 8 leaves, the same learning rate, number of trees, bins,
L2 penalty and thread count, no row or column sampling. Every (library,
task, threads) run happens in a fresh subprocess, so that its peak memory is
its own.

    pip install -r bench/requirements.txt
    python bench/compare.py                  # 1M rows x 50 features
    python bench/compare.py --rows 200000    # quicker

Printed per run: fit milliseconds per tree, predict nanoseconds per (row, tree),
peak resident memory above the loaded data, and the held-out metric (RMSE for
regression, log loss and AUC for binary, log loss and accuracy for
multiclass). A multiclass round grows one tree per class: its "tree" columns
count rounds. The peers are only measured here;
the library never imports them.
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

LIBRARIES = ["tal_quorn", "lightgbm", "xgboost", "sklearn_hgb"]
TASKS = ["regression", "binary", "multiclass"]
N_CLASSES = 5


def make_data(n_rows, n_features, seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n_rows, n_features), dtype=np.float32)
    # A few correlated columns and a few heavy-tailed ones (those that exist).
    n_corr = max(0, min(n_features, 15) - 10)
    x[:, 10 : 10 + n_corr] += 0.6 * x[:, 0:n_corr]
    x[:, 20:25] = np.exp(x[:, 20:25])
    # The score's terms over columns past n_features vanish: such a column
    # reads as zeros.
    zeros = np.zeros(n_rows, dtype=np.float32)

    def col(j):
        return x[:, j] if j < n_features else zeros

    eta = (
        0.8 * col(0)
        - 0.5 * col(1)
        + 0.4 * np.sin(2.0 * col(2))
        + 0.6 * col(3) * col(4)
        + 0.5 * (col(5) > 0.3) * col(6)
        + 0.3 * col(7) * col(8) * np.sign(col(9))
        + 0.2 * np.log1p(col(20))
        + 0.1 * x[:, 11:20].sum(axis=1) / 3.0
    ).astype(np.float32)
    # Missing values in about 5% of the cells of every fifth column, some of
    # them informative.
    for j in range(0, n_features, 5):
        mask = rng.random(n_rows) < 0.05
        x[mask, j] = np.nan
    y_reg = (eta + 0.5 * rng.standard_normal(n_rows)).astype(np.float32)
    p = 1.0 / (1.0 + np.exp(-(1.5 * eta - 0.2)))
    y_bin = (rng.random(n_rows) < p).astype(np.float32)
    # Five classes: quantile bands of a noisy score.
    score = eta + 0.5 * rng.standard_normal(n_rows)
    y_mc = np.digitize(score, np.quantile(score, np.linspace(0, 1, N_CLASSES + 1)[1:-1])).astype(np.float32)
    return x, y_reg, y_bin, y_mc


def rss_mb():
    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[1])
    return pages * os.sysconf("SC_PAGE_SIZE") / 2**20


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def fit_predict(lib, task, threads, s, x_train, y_train, x_test):
    """Fits one library; returns (fit seconds, predict seconds, predictions:
    values for regression, probabilities of class 1 for binary, (rows, K)
    probabilities for multiclass)."""
    binary = task == "binary"
    multi = task == "multiclass"
    if lib == "tal_quorn" and multi:
        from tal_quorn import _tal_quorn as tq

        booster = tq._Booster(
            n_trees=s["trees"], learning_rate=s["lr"], lambda_=s["l2"], max_bin=s["bins"] - 1,
            max_interaction_order=3, n_jobs=threads,
        )
        t0 = time.perf_counter()
        model = booster.fit_multiclass(x_train, y_train, N_CLASSES, [str(k) for k in range(N_CLASSES)])
        t1 = time.perf_counter()
        pred = model.predict_proba(x_test)
        t2 = time.perf_counter()
    elif lib == "tal_quorn":
        from tal_quorn import _tal_quorn as tq

        booster = tq._Booster(
            n_trees=s["trees"], learning_rate=s["lr"], lambda_=s["l2"], max_bin=s["bins"] - 1,
            max_interaction_order=3, objective="logistic" if binary else "squared_error", n_jobs=threads,
        )
        t0 = time.perf_counter()
        model = booster.fit(x_train, y_train)
        t1 = time.perf_counter()
        pred = model.predict(x_test)
        t2 = time.perf_counter()
    elif lib == "lightgbm":
        import lightgbm as lgb

        params = dict(
            objective="multiclass" if multi else "binary" if binary else "regression", learning_rate=s["lr"],
            num_leaves=8, max_depth=3,
            max_bin=s["bins"], lambda_l2=s["l2"], num_threads=threads, min_data_in_leaf=1,
            min_sum_hessian_in_leaf=0.0, bagging_fraction=1.0, feature_fraction=1.0, verbose=-1,
            deterministic=True, force_row_wise=True,
        )
        if multi:
            params["num_class"] = N_CLASSES
        t0 = time.perf_counter()
        data = lgb.Dataset(x_train, y_train, params={"max_bin": s["bins"], "verbose": -1})
        model = lgb.train(params, data, num_boost_round=s["trees"])
        t1 = time.perf_counter()
        pred = model.predict(x_test, num_threads=threads)
        t2 = time.perf_counter()
    elif lib == "xgboost":
        import xgboost as xgb

        params = dict(
            objective="multi:softprob" if multi else "binary:logistic" if binary else "reg:squarederror", eta=s["lr"],
            max_depth=3,
            max_bin=s["bins"], reg_lambda=s["l2"], nthread=threads, tree_method="hist", min_child_weight=0.0,
            subsample=1.0, colsample_bytree=1.0,
        )
        if multi:
            params["num_class"] = N_CLASSES
        t0 = time.perf_counter()
        data = xgb.QuantileDMatrix(x_train, y_train, max_bin=s["bins"], nthread=threads)
        model = xgb.train(params, data, num_boost_round=s["trees"])
        t1 = time.perf_counter()
        pred = model.inplace_predict(x_test)
        t2 = time.perf_counter()
    elif lib == "sklearn_hgb":
        from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor

        cls = HistGradientBoostingClassifier if binary or multi else HistGradientBoostingRegressor
        model = cls(
            learning_rate=s["lr"], max_iter=s["trees"], max_depth=3, max_leaf_nodes=8,
            max_bins=min(s["bins"], 255), l2_regularization=s["l2"], min_samples_leaf=1,
            early_stopping=False,
        )
        t0 = time.perf_counter()
        model.fit(x_train, y_train)
        t1 = time.perf_counter()
        if multi:
            pred = model.predict_proba(x_test)
        else:
            pred = model.predict_proba(x_test)[:, 1] if binary else model.predict(x_test)
        t2 = time.perf_counter()
    else:
        raise ValueError(lib)
    return t1 - t0, t2 - t1, np.asarray(pred, dtype=np.float64)


def metric(task, y, pred):
    if task == "regression":
        return {"rmse": float(np.sqrt(np.mean((pred - y) ** 2)))}
    if task == "multiclass":
        pred = pred.reshape(len(y), N_CLASSES)
        labels = y.astype(np.int64)
        p = np.clip(pred[np.arange(len(labels)), labels], 1e-12, 1.0)
        return {"logloss": float(-np.mean(np.log(p))), "accuracy": float(np.mean(pred.argmax(axis=1) == labels))}
    from sklearn.metrics import roc_auc_score

    p = np.clip(pred, 1e-12, 1 - 1e-12)
    log_loss = float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))
    return {"logloss": log_loss, "auc": float(roc_auc_score(y, pred))}


def worker(args):
    """One (library, task, threads) run on the saved data; prints JSON."""
    s = json.loads(args.settings)
    data = np.load(args.data)
    x, y = data["x"], data[{"regression": "y_reg", "binary": "y_bin", "multiclass": "y_mc"}[args.task]]
    n_train = int(len(y) * 0.8)
    x_train, y_train = np.ascontiguousarray(x[:n_train]), np.ascontiguousarray(y[:n_train])
    x_test, y_test = np.ascontiguousarray(x[n_train:]), y[n_train:].astype(np.float64)
    del x, y, data
    base = rss_mb()
    fit_s, predict_s, pred = fit_predict(args.lib, args.task, args.threads, s, x_train, y_train, x_test)
    out = {
        "fit_s_per_tree": fit_s / s["trees"],
        "predict_ns_per_row_tree": predict_s * 1e9 / (len(x_test) * s["trees"]),
        "peak_mb": peak_rss_mb() - base,
        **metric(args.task, y_test, pred),
    }
    print(json.dumps(out))


def run_one(lib, task, threads, data_path, settings):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    cmd = [
        sys.executable, __file__, "--worker", "--lib", lib, "--task", task, "--threads", str(threads),
        "--data", data_path, "--settings", json.dumps(settings),
    ]
    res = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if res.returncode != 0:
        return {"error": (res.stderr.strip().splitlines() or ["failed"])[-1]}
    return json.loads(res.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--features", type=int, default=50)
    ap.add_argument("--trees", type=int, default=100)
    ap.add_argument("--lr", type=float, default=0.1)
    ap.add_argument("--bins", type=int, default=255, help="bins per feature, the missing bin included")
    ap.add_argument("--l2", type=float, default=1.0)
    ap.add_argument("--threads", type=int, nargs="*", default=None, help="thread counts (default: 1 and all)")
    ap.add_argument("--libs", nargs="*", default=LIBRARIES, choices=LIBRARIES)
    ap.add_argument("--tasks", nargs="*", default=TASKS, choices=TASKS)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--lib", help=argparse.SUPPRESS)
    ap.add_argument("--task", help=argparse.SUPPRESS)
    ap.add_argument("--data", help=argparse.SUPPRESS)
    ap.add_argument("--settings", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.features < 1:
        ap.error("--features must be at least 1")
    if args.worker:
        args.threads = int(args.threads[0])
        worker(args)
        return

    threads = args.threads or sorted({1, os.cpu_count() or 1})
    settings = {"trees": args.trees, "lr": args.lr, "bins": args.bins, "l2": args.l2}
    print(
        f"{args.rows} rows x {args.features} features (80% train / 20% test), {args.trees} trees, "
        f"learning rate {args.lr}, depth 3 / 8 leaves, {args.bins} bins, L2 {args.l2}, no sampling"
    )
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "data.npz")
        x, y_reg, y_bin, y_mc = make_data(args.rows, args.features, args.seed)
        np.savez(path, x=x, y_reg=y_reg, y_bin=y_bin, y_mc=y_mc)
        del x, y_reg, y_bin, y_mc
        header = f"{'task':<11} {'library':<12} {'threads':>7} {'fit ms/tree':>11} {'pred ns/(row*tree)':>19} {'peak MB':>8}  metric"
        print(header)
        print("-" * len(header))
        for task in args.tasks:
            for n in threads:
                for lib in args.libs:
                    r = run_one(lib, task, n, path, settings)
                    if "error" in r:
                        print(f"{task:<11} {lib:<12} {n:>7}  failed: {r['error']}")
                        continue
                    if task == "regression":
                        m = f"RMSE {r['rmse']:.4f}"
                    elif task == "multiclass":
                        m = f"logloss {r['logloss']:.4f}  accuracy {r['accuracy']:.4f}"
                    else:
                        m = f"logloss {r['logloss']:.4f}  AUC {r['auc']:.4f}"
                    print(
                        f"{task:<11} {lib:<12} {n:>7} {r['fit_s_per_tree'] * 1e3:>11.3f} "
                        f"{r['predict_ns_per_row_tree']:>19.2f} {r['peak_mb']:>8.0f}  {m}",
                        flush=True,
                    )


if __name__ == "__main__":
    main()
