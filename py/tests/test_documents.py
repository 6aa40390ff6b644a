import json

import numpy as np
import pytest

from tal_quorn import _tal_quorn as m


def _categorical_model(reg_data):
    x, y = reg_data
    labels = np.array(["a", "b", "c", "d"])[np.arange(len(y)) % 4].tolist()
    booster = m._Booster(n_trees=15, learning_rate=0.3, cat_leakage="kfold")
    return booster.fit(x, y, feature_names=None, class_labels=["lo", "hi"], cat_x=[labels]), labels


@pytest.mark.parametrize("model_name", ["reg_model", "logit_model", "poisson_model"])
def test_documents_round_trip_bit_exact(request, reg_data, model_name):
    model = request.getfixturevalue(model_name)
    x, _ = reg_data
    want = model.predict_raw(x)
    for again in (m._Model.from_bytes(model.to_bytes()), m._Model.from_json(model.to_json())):
        assert np.array_equal(again.predict_raw(x).view(np.uint32), want.view(np.uint32))
        assert again.to_bytes() == model.to_bytes()
        assert again.to_json() == model.to_json()
        assert again.feature_names == model.feature_names


def test_categorical_model_round_trip(reg_data):
    model, labels = _categorical_model(reg_data)
    x, _ = reg_data
    want = model.predict(x, cat_x=[labels])
    again = m._Model.from_json(model.to_json())
    assert again.class_labels == ["lo", "hi"]
    assert np.array_equal(again.predict(x, cat_x=[labels]), want)
    assert m._Model.from_bytes(model.to_bytes()).to_bytes() == model.to_bytes()


def test_json_document_envelope(reg_model):
    doc = json.loads(reg_model.to_json())
    assert list(doc)[:2] == ["format_version", "schema_version"]
    assert doc["format_version"] == 1 and doc["schema_version"] == 2


@pytest.mark.parametrize(
    "call, exc, note",
    [
        (lambda: m._Model.from_bytes(bytearray(b"\x01")), TypeError, "while processing 'bytes'"),
        (lambda: m._Model.from_bytes(memoryview(b"\x01")), TypeError, "while processing 'bytes'"),
        (lambda: m._Model.from_json(b"{}"), TypeError, "while processing 's'"),
        (lambda: m._Model.from_json("\ud800"), UnicodeEncodeError, "while processing 's'"),
    ],
)
def test_document_argument_conversion(call, exc, note):
    with pytest.raises(exc) as info:
        call()
    assert note in getattr(info.value, "__notes__", [])


def test_corrupt_documents_raise_serialization_error(reg_model):
    data = reg_model.to_bytes()
    with pytest.raises(m.SerializationError, match="trailing bytes"):
        m._Model.from_bytes(data + b"\x00")
    with pytest.raises(m.SerializationError):
        m._Model.from_bytes(data[:-1])
    with pytest.raises(m.SerializationError):
        m._Model.from_bytes(b"")
    with pytest.raises(m.SerializationError, match=r"^expected ident at line 1 column 2$"):
        m._Model.from_json("nope")
    doc = json.loads(reg_model.to_json())
    doc["format_version"] = 7
    with pytest.raises(m.SerializationError):
        m._Model.from_json(json.dumps(doc))


def test_invalid_model_keeps_its_error_kind(reg_model):
    doc = json.loads(reg_model.to_json())
    doc["model"]["f0"] = 1e39  # reads as infinity; validation refuses it
    with pytest.raises(m.TalQuornError, match="^invalid input: model f0 must be finite, got inf$"):
        m._Model.from_json(json.dumps(doc))


def test_bytes_subclass_accepted(reg_model):
    class B(bytes):
        pass

    again = m._Model.from_bytes(B(reg_model.to_bytes()))
    assert again.to_bytes() == reg_model.to_bytes()
