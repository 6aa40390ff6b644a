"""A first look at tal_quorn on two small real data sets and one generated one.

Fits a regressor on the diabetes data, a binary classifier on the
breast-cancer data and a softmax multiclass model on the wine data (all ship
inside scikit-learn, no download needed), predicts on a held-out split and
prints the metric and the time taken. Then it fits a claim-frequency model
(Poisson with exposure) on generated policy data with one categorical
column. Every single-output model is explained into effect tables: the demo
prints the largest Sobol variance shares and, for the frequency model, two
rating tables with their relativities: driver age by band, and region by
label, rebased to the largest region.
"""

import json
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


def explained(model, x, top=3, cat_x=None) -> None:
    """Explains the model on the rows of x and prints its largest Sobol shares."""
    bank, explain_s = timed(lambda: model.explain(x, cat_x=cat_x))
    names = model.feature_names
    print(f"  explained into {bank.n_tables} effect tables in {explain_s * 1e3:.1f} ms; largest variance shares:")
    for ids, share in bank.sobol()[:top]:
        print(f"    {share:6.1%}  {' x '.join(names[i] for i in ids)}")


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
    explained(model, x_train)


def classification() -> None:
    data = load_breast_cancer()
    x_train, x_test, y_train, y_test = split(data)
    booster = tq._Booster(n_trees=300, learning_rate=0.1, objective="logistic", seed=1)

    names, labels = list(data.feature_names), list(data.target_names)
    model, fit_s = timed(lambda: booster.fit(x_train, y_train, feature_names=names, class_labels=labels))
    proba, predict_s = timed(lambda: model.predict_proba(x_test))

    p = np.clip(proba[:, 1].astype(np.float64), 1e-7, 1 - 1e-7)
    log_loss = float(-np.mean(y_test * np.log(p) + (1 - y_test) * np.log(1 - p)))
    accuracy = float(np.mean((p >= 0.5) == (y_test == 1)))
    print("breast-cancer classification (logistic)")
    print(f"  {len(y_train)} training rows, {len(y_test)} held out, {model.n_features} features")
    print(f"  classes {model.class_labels}")
    print(f"  held-out accuracy {accuracy:.3f}, log loss {log_loss:.3f}")
    print(f"  fit {fit_s * 1e3:.1f} ms, predict {predict_s * 1e3:.2f} ms")
    explained(model, x_train)


REGIONS = {"north": 0.0, "south": 0.2, "east": -0.15, "west": 0.1, "capital": 0.45, "mountains": -0.35, "isles": 0.3}


def policies(n_rows=20000, seed=5):
    """Generated motor policies: driver age, vehicle power, area density,
    bonus level and region, a policy-year exposure and a Poisson claim count
    whose log rate is a sum of one-feature effects plus a young-driver x
    power effect. The isles hold a handful of policies."""
    rng = np.random.default_rng(seed)
    age = rng.uniform(18, 85, n_rows)
    power = rng.integers(4, 15, n_rows).astype(np.float64)
    density = np.exp(rng.uniform(1, 10, n_rows))
    bonus = rng.uniform(50, 150, n_rows)
    exposure = rng.uniform(0.05, 1.0, n_rows)
    region = rng.choice(list(REGIONS), n_rows, p=[0.3, 0.2, 0.15, 0.15, 0.14, 0.0595, 0.0005])
    log_rate = (
        -2.3
        + 0.9 * np.exp(-(age - 18) / 8)
        + 0.15 * np.log(density) / 10
        + 0.012 * (bonus - 100)
        + 0.4 * (age < 26) * (power > 10)
        + np.array([REGIONS[r] for r in region])
    )
    claims = rng.poisson(exposure * np.exp(log_rate))
    x = np.column_stack([age, power, density, bonus]).astype(np.float32)
    names = ["driver_age", "vehicle_power", "density", "bonus", "region"]
    return x, [list(region)], claims.astype(np.float32), exposure.astype(np.float32), names


def label_cells(model, axis, labels):
    """The merged cell of each label on a categorical axis of the rating export.

    The axis's borders are target-statistic encodings: the model document's
    encoder gives each label its encoding (a rare label that of the level it
    was pooled into, an unseen label the encoder's base), and the encoding's
    cell is 1 + the number of borders below it, compared in float32."""
    encoders = json.loads(model.to_json())["model"]["schema"]["cat_encoders"]["encoders"]
    encoder = next(e for e in encoders if e["raw"] == axis["raw"])
    encoding = {label: level["encoding"] for level in encoder["levels"] for label in level["members"]}
    codes = np.array([encoding.get(label, encoder["base"]) for label in labels], dtype=np.float32)
    borders = np.array(axis["borders"], dtype=np.float32)
    return (1 + np.searchsorted(borders, codes, side="left")).tolist()


def claim_frequency() -> None:
    x, cat_x, claims, exposure, names = policies()
    booster = tq._Booster(n_trees=150, learning_rate=0.1, objective="poisson", max_bin=12, seed=1)
    model, fit_s = timed(lambda: booster.fit(x, claims, exposure=exposure, feature_names=names, cat_x=cat_x))
    print("claim frequency (Poisson with exposure, generated policies)")
    print(f"  {len(claims)} policies, {exposure.sum():.0f} policy-years, {claims.sum():.0f} claims")
    print(f"  fit {fit_s * 1e3:.1f} ms")
    explained(model, x, cat_x=cat_x)

    # Region is raw feature 4 (the categorical columns follow the numeric
    # ones). The cells of its labels are read off the region axis of a first
    # export; the largest region's cell becomes its reference.
    labels, policies_per_label = np.unique(cat_x[0], return_counts=True)
    largest = int(policies_per_label.argmax())
    region = next(t for t in json.loads(model.tables(x, cat_x=cat_x))["tables"] if t["feature_set"] == [4])
    cells = label_cells(model, region["axes"][0], labels)

    # Rating tables, with the first age cell and the largest region as the
    # references (relativity 1).
    reference = [{"feature_set": [0], "coord": [1]}, {"feature_set": [4], "coord": [cells[largest]]}]
    basis = json.dumps({"reference": reference})
    text, tables_s = timed(lambda: model.tables(x, basis_json=basis, cat_x=cat_x))
    export = json.loads(text)
    print(f"  rating tables in {tables_s * 1e3:.1f} ms; base rate exp(f0) = {np.exp(export['f0']):.4f} claims/year")
    table = next(t for t in export["tables"] if t["feature_set"] == [0])
    axis = table["axes"][0]
    print(f"  {axis['name']} (share {table['sobol']:.1%}):")
    edges = [None] + axis["borders"] + [None]
    for cell in range(1, axis["cells"]):
        lo, hi = edges[cell - 1], edges[cell]
        span = f"<= {hi:.1f}" if lo is None else (f"> {lo:.1f}" if hi is None else f"({lo:.1f}, {hi:.1f}]")
        print(f"    {span:>14}  relativity {table['relativities'][cell]:.3f}  rows {table['support'][cell]:.0f}")

    # Labels can share a cell, so the rows are counted per label.
    table = next(t for t in export["tables"] if t["feature_set"] == [4])
    print(f"  region (share {table['sobol']:.1%}), relative to {labels[largest]}:")
    for cell, label, count in sorted(zip(cells, labels, policies_per_label)):
        print(f"    {label:>14}  relativity {table['relativities'][cell]:.3f}  rows {count}  (cell {cell})")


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
    print()
    claim_frequency()


if __name__ == "__main__":
    main()
