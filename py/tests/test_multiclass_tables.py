"""_MultiClassModel.tables: one object keyed by class label in byte order,
each value the class's rating export with sorted keys and widened f32s."""

import json

import numpy as np
import pytest

from tal_quorn import _tal_quorn as m

# Class order b, a, B; byte order B, a, b.
LABELS = ["b", "a", "B"]
F32_FIELDS = {"laplace", "tweedie_rho", "borders", "thresholds"}


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(3)
    x = rng.standard_normal((600, 3)).astype(np.float32)
    score = x[:, 0] + 0.5 * x[:, 1] * x[:, 2] + 0.3 * rng.standard_normal(600)
    # unequal class sizes, so every class has its own f0
    y = np.digitize(score, [-0.2, 1.0]).astype(np.float32)
    return x, y


def fit(data, labels):
    x, y = data
    return m._Booster(n_trees=12, learning_rate=0.3).fit_multiclass(x, y, 3, labels)


@pytest.fixture(scope="module")
def model(data):
    return fit(data, LABELS)


def class_model(mc, i):
    """Class i of a multiclass model as a single-output model."""
    doc = json.loads(mc.to_json())
    single = {"format_version": 1, "schema_version": 2, "model": doc["model"]["classes"][i]}
    return m._Model.from_json(json.dumps(single))


def value_form(v, widen=False):
    """A single-output export in the multiclass value form: keys sorted,
    f32 fields widened to the f64 they stand for."""
    if isinstance(v, dict):
        return {k: value_form(v[k], widen or k in F32_FIELDS) for k in sorted(v)}
    if isinstance(v, list):
        return [value_form(e, widen) for e in v]
    if widen and isinstance(v, float):
        return float(np.float32(v))
    return v


def keys_sorted_everywhere(text):
    ok = []
    json.loads(text, object_pairs_hook=lambda pairs: ok.append(
        [k.encode() for k, _ in pairs] == sorted(k.encode() for k, _ in pairs)) or dict(pairs))
    return all(ok)


class Raw(str):
    pass


def pretty(v, level=0):
    """The two-space pretty layout, number tokens kept as they were read."""
    pad, inner = "  " * level, "  " * (level + 1)
    if isinstance(v, dict):
        if not v:
            return "{}"
        body = ",\n".join(f"{inner}{json.dumps(k, ensure_ascii=False)}: {pretty(e, level + 1)}" for k, e in v.items())
        return "{\n" + body + "\n" + pad + "}"
    if isinstance(v, list):
        if not v:
            return "[]"
        return "[\n" + ",\n".join(inner + pretty(e, level + 1) for e in v) + "\n" + pad + "]"
    if isinstance(v, Raw):
        return str(v)
    return json.dumps(v, ensure_ascii=False)


def test_signature_and_docstring():
    method = m._MultiClassModel.tables
    assert method.__text_signature__ == (
        "($self, x, ref_measure=None, laplace=1.0, basis_json=None, cat_x=None, overflow=None)"
    )
    assert method.__doc__ == (
        "Per-class rating tables as a JSON object keyed by class label (each value the per-class\n"
        "model's rating export).\nEvery per-class logit decomposes exactly into its tables."
    )


def test_members_in_byte_order_each_the_class_export(model, data):
    x, _ = data
    text = model.tables(x[:300], laplace=0.1)
    out = json.loads(text, object_pairs_hook=dict)
    assert list(out) == ["B", "a", "b"]
    assert keys_sorted_everywhere(text)
    assert '"laplace": 0.10000000149011612' in text
    for i, label in enumerate(LABELS):
        single = json.loads(class_model(model, i).tables(x[:300], laplace=0.1))
        assert single["tables"], "the class export should carry tables"
        assert out[label] == value_form(single)
    # the layout, byte for byte: two-space pretty text, no newline at the end
    raw = json.loads(text, parse_float=Raw, parse_int=Raw)
    assert text == pretty(raw)
    assert text.startswith('{\n  "B": {\n    "f0": ') and text.endswith("\n  }\n}")


def test_duplicate_label_keeps_first_place_with_later_value(data):
    x, _ = data
    mc = fit(data, ["b", "a", "b"])
    out = json.loads(mc.tables(x[:200]), object_pairs_hook=list)
    assert [k for k, _ in out] == ["a", "b"]
    later = value_form(json.loads(class_model(mc, 2).tables(x[:200])))
    earlier = value_form(json.loads(class_model(mc, 0).tables(x[:200])))
    got = json.loads(mc.tables(x[:200]))["b"]
    assert got == later and got != earlier


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"ref_measure": "joint"}, m.TalQuornError, "invalid config: unknown reference measure `joint`"),
        ({"overflow": "sparse-fallback"}, m.TalQuornError,
         "invalid config: overflow must be 'factored', 'error', or 'sparse', got `sparse-fallback`"),
        ({"basis_json": "{}"}, m.SerializationError,
         "could not parse RatingBasis JSON: missing field `reference` at line 1 column 2"),
        ({"laplace": 0.0}, m.TalQuornError, "invalid config: ProductMarginals laplace must be finite and > 0"),
    ],
)
def test_bad_options_raise(model, data, kwargs, exc, text):
    with pytest.raises(exc) as info:
        model.tables(data[0][:50], **kwargs)
    assert str(info.value) == text


def test_approximate_class_is_refused(model, data):
    doc = json.loads(model.to_json())
    doc["model"]["classes"][1]["mode"] = {"Approximate": {"reason": "class one averaged"}}
    approx = m._MultiClassModel.from_json(json.dumps(doc))
    with pytest.raises(m.ExactnessError) as info:
        approx.tables(data[0][:50])
    assert str(info.value) == "class one averaged"
