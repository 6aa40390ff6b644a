"""A first look at tal_quorn on two small real data sets.

Fits a regressor on the diabetes data, a binary classifier on the
breast-cancer data and a softmax multiclass model on the wine data (all ship
inside scikit-learn, no download needed), predicts on a held-out split and
prints the metric and the time taken.
"""

import time

import numpy as np
from sklearn.datasets import load_breast_cancer, load_diabetes, load_wine
from sklearn.model_selection import train_test_split

from tal_quorn import _tal_quorn as tq


def split(data, seed=0):
    x = np.ascontiguousarray(data.data, dtype=np.float32)
    y = np.ascontiguousarray(data.target, dtype=np.float32)
    return train_test_split(x, y, test_size=0.25, random_state=seed)


def timed(call):
    """The result of call() and the seconds it took."""
    start = time.perf_counter()
    result = call()
    return result, time.perf_counter() - start


def regression() -> None:
    data = load_diabetes()
    x_train, x_test, y_train, y_test = split(data)
    # 442 rows: a small additive model (every tree uses one feature) is
    # the right size here.
    booster = tq._Booster(n_trees=100, learning_rate=0.05, max_interaction_order=1, seed=1)

    model, fit_s = timed(lambda: booster.fit(x_train, y_train, feature_names=list(data.feature_names)))
    pred, predict_s = timed(lambda: model.predict(x_test))

    rmse = float(np.sqrt(np.mean((pred - y_test) ** 2)))
    baseline = float(np.sqrt(np.mean((y_train.mean() - y_test) ** 2)))
    r2 = 1.0 - rmse**2 / baseline**2
    print("diabetes regression (squared error)")
    print(f"  {len(y_train)} training rows, {len(y_test)} held out, {model.n_features} features")
    print(f"  held-out RMSE {rmse:.2f} (predicting the mean: {baseline:.2f}), R^2 {r2:.3f}")
    print(f"  fit {fit_s * 1e3:.1f} ms, predict {predict_s * 1e3:.2f} ms")


def classification() -> None:
    data = load_breast_cancer()
    x_train, x_test, y_train, y_test = split(data)
    booster = tq._Booster(n_trees=300, learning_rate=0.1, objective="logistic", seed=1)

    model, fit_s = timed(lambda: booster.fit(x_train, y_train, class_labels=list(data.target_names)))
    proba, predict_s = timed(lambda: model.predict_proba(x_test))

    p = np.clip(proba[:, 1].astype(np.float64), 1e-7, 1 - 1e-7)
    log_loss = float(-np.mean(y_test * np.log(p) + (1 - y_test) * np.log(1 - p)))
    accuracy = float(np.mean((p >= 0.5) == (y_test == 1)))
    print("breast-cancer classification (logistic)")
    print(f"  {len(y_train)} training rows, {len(y_test)} held out, {model.n_features} features")
    print(f"  classes {model.class_labels}")
    print(f"  held-out accuracy {accuracy:.3f}, log loss {log_loss:.3f}")
    print(f"  fit {fit_s * 1e3:.1f} ms, predict {predict_s * 1e3:.2f} ms")


def multiclass() -> None:
    data = load_wine()
    x_train, x_test, y_train, y_test = split(data)
    n_classes = len(data.target_names)
    # 133 rows, three classes: one small tree per class and round.
    booster = tq._Booster(n_trees=200, learning_rate=0.1, max_interaction_order=2, seed=1)

    model, fit_s = timed(
        lambda: booster.fit_multiclass(
            x_train, y_train, n_classes, list(data.target_names), feature_names=list(data.feature_names)
        )
    )
    proba, predict_s = timed(lambda: model.predict_proba(x_test))

    labels = y_test.astype(np.int64)
    p_true = np.clip(proba[np.arange(len(labels)), labels].astype(np.float64), 1e-7, 1.0)
    log_loss = float(-np.mean(np.log(p_true)))
    accuracy = float(np.mean(proba.argmax(axis=1) == labels))
    print("wine classification (softmax multiclass)")
    print(f"  {len(y_train)} training rows, {len(y_test)} held out, {model.n_features} features")
    print(f"  classes {model.class_labels}")
    print(f"  held-out accuracy {accuracy:.3f}, log loss {log_loss:.3f}")
    print(f"  fit {fit_s * 1e3:.1f} ms, predict {predict_s * 1e3:.2f} ms")


def main() -> None:
    regression()
    print()
    classification()
    print()
    multiclass()


if __name__ == "__main__":
    main()
