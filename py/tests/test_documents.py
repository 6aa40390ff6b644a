import json
import sys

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


@pytest.mark.parametrize("kind", ["model", "multiclass"])
def test_reading_a_non_ascii_document_leaves_the_str_as_it_was(reg_data, kind):
    # A non-ASCII document is read through a copy of its UTF-8 form that the
    # call drops, not one the str keeps for its life; the model read is the
    # one its ASCII-escaped text gives.
    x, y = reg_data
    names = ["größe", "b", "x\U0001f332", "d"]
    booster = m._Booster(n_trees=3)
    if kind == "model":
        model, cls = booster.fit(x, y, feature_names=names), m._Model
    else:
        model = booster.fit_multiclass(x, (y > 0.5).astype(np.float32), 2, ["a", "b"], feature_names=names)
        cls = m._MultiClassModel
    text = model.to_json()
    assert not text.isascii()
    size = sys.getsizeof(text)
    again = cls.from_json(text)
    assert sys.getsizeof(text) == size
    assert again.feature_names == names
    assert again.to_json() == text
    assert again.to_bytes() == model.to_bytes()
    doc = json.loads(text)
    escaped = cls.from_json(json.dumps(doc, ensure_ascii=True))
    assert escaped.to_bytes() == cls.from_json(json.dumps(doc, ensure_ascii=False)).to_bytes() == model.to_bytes()


def _fitted(reg_data, kind, names, n_trees):
    """A model or multiclass model with the given feature names, and its class."""
    x, y = reg_data
    booster = m._Booster(n_trees=n_trees)
    if kind == "model":
        return booster.fit(x, y, feature_names=names), m._Model
    k = (y > 0.5).astype(np.float32)
    return booster.fit_multiclass(x, k, 2, ["a", "b"], feature_names=names), m._MultiClassModel


def _with_traced_peak(call):
    """The call's result, and the most that Python's allocators held during
    it above what they held before (by tracemalloc)."""
    import tracemalloc

    tracing = tracemalloc.is_tracing()
    if not tracing:
        tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        before = tracemalloc.get_traced_memory()[0]
        result = call()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        if not tracing:
            tracemalloc.stop()
    return result, peak - before


class _AskedStr(str):
    """A str whose isascii gives the answer it is told to give and counts
    the times it is asked."""

    asked = 0
    answer = True

    def isascii(self):
        self.asked += 1
        return self.answer


@pytest.mark.parametrize("kind", ["model", "multiclass"])
def test_an_ascii_document_is_read_in_the_strs_own_buffer(reg_data, kind):
    # The UTF-8 form of an ASCII str is its own buffer: reading the document
    # makes no copy of it, so what Python's allocators hold during the read
    # (the model read lives in the library's memory) stays far below its size.
    model, cls = _fitted(reg_data, kind, None, n_trees=200)
    text = model.to_json()
    assert text.isascii() and len(text) > 100_000
    again, peak = _with_traced_peak(lambda: cls.from_json(text))
    assert peak < len(text) // 10, (peak, len(text))
    assert again.to_bytes() == model.to_bytes()


@pytest.mark.parametrize("kind", ["model", "multiclass"])
@pytest.mark.parametrize(
    "names, answer",
    [(None, False), (["größe", "b", "x\U0001f332", "d"], True)],
    ids=["ascii said not to be", "non-ascii said to be ascii"],
)
def test_whether_a_document_is_ascii_is_asked_of_str_itself(reg_data, kind, names, answer):
    # A subclass's isascii is never called. Believed, one that calls an
    # ASCII document non-ASCII would have it copied, and one that calls a
    # non-ASCII document ASCII would have its UTF-8 form read from the str,
    # which keeps that form for the rest of its life.
    model, cls = _fitted(reg_data, kind, names, n_trees=200)
    doc = _AskedStr(model.to_json())
    doc.answer = answer
    size = sys.getsizeof(doc)
    again, peak = _with_traced_peak(lambda: cls.from_json(doc))
    assert doc.asked == 0
    assert sys.getsizeof(doc) == size
    if names is None:
        assert peak < len(doc) // 10, (peak, len(doc))
    assert again.to_bytes() == model.to_bytes()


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


def _edited(model, edit):
    doc = json.loads(model.to_json())
    edit(doc["model"])
    return json.dumps(doc)


def _split(d, t=0, s=0):
    return d["trees"][t][1]["splits"][s]


def _last_code(d, t=0, s=0):
    return d["grids"][_split(d, t, s)["axis"]]["n_bins"] - 1


def _swap_numeric_raws(d):
    d["provenance"][0]["raw"], d["provenance"][1]["raw"] = 1, 0


@pytest.fixture(scope="module")
def refit_model(reg_data):
    x, y = reg_data
    model = m._Booster(n_trees=4, learning_rate=0.3, max_bin=8, n_bags=2, cell_refit_base=1.0, seed=0).fit(x, y)
    assert json.loads(model.to_json())["model"]["correction"]["tables"]
    return model


def _unused_interior_bin_le(d):
    """Tree 0 split 0 moved to an interior code no split on its axis uses."""
    s = _split(d)
    used = {sp["bin_le"] for _, tree in d["trees"] for sp in tree["splits"] if sp["axis"] == s["axis"]}
    s["bin_le"] = min(set(range(1, _last_code(d))) - used)


_SEPARATES_MISSING = r"separates only the missing code of axis \d+ \(n_bins \d+\)$"


# Edited documents: each is refused as the caller's input, naming the field,
# or loads, predicts on both serving roads alike and explains (or explain
# refuses it as the caller's input): never an internal error.
@pytest.mark.parametrize(
    "model_name, edit, load_error, explain_error",
    [
        ("reg_model", lambda d: _split(d).update(bin_le=0),
         r"^invalid input: tree 0 split 0 bin_le 0 " + _SEPARATES_MISSING, None),
        ("reg_model", lambda d: _split(d, 1, 0).update(bin_le=_last_code(d, 1, 0)),
         r"^invalid input: tree 1 split 0 bin_le \d+ " + _SEPARATES_MISSING, None),
        ("reg_model", _swap_numeric_raws,
         r"^invalid input: provenance\[0\] numeric raw FeatureId\(1\) != axis index 0$", None),
        ("reg_model", lambda d: d["provenance"][3].update(raw=4),
         r"^invalid input: provenance\[3\] numeric raw FeatureId\(4\) != axis index 3$", None),
        ("reg_model", lambda d: _split(d).update(bin_le=1), None, None),
        ("reg_model", lambda d: _split(d).update(bin_le=_last_code(d) - 1), None, None),
        ("refit_model", _unused_interior_bin_le, None, r"^invalid input: correction shape \[\d+\] != merged extents"),
        ("refit_model", lambda d: d["correction"]["tables"][0]["values"].__setitem__(1, 0.5), None, None),
    ],
)
def test_edited_documents_explain_or_are_refused(request, reg_data, model_name, edit, load_error, explain_error):
    x, _ = reg_data
    text = _edited(request.getfixturevalue(model_name), edit)
    if load_error:
        with pytest.raises(m.TalQuornError, match=load_error) as info:
            m._Model.from_json(text)
        assert type(info.value) is m.TalQuornError
        return
    model = m._Model.from_json(text)
    assert m._Model.from_bytes(model.to_bytes()).to_bytes() == model.to_bytes()
    assert np.array_equal(model.predict(x), model.predict(x, cat_x=[]))
    if explain_error:
        for call in (lambda: model.explain(x), lambda: model.tables(x)):
            with pytest.raises(m.TalQuornError, match=explain_error) as info:
                call()
            assert type(info.value) is m.TalQuornError
    else:
        assert model.explain(x).n_tables > 0
        json.loads(model.tables(x))


# A document whose numeric raw ids are not in axis order would feed axis j
# from column j without cat_x but from the column of its raw id with it; such
# a document is refused, and a fitted document serves alike on both roads.
def test_both_serving_roads_read_the_same_columns():
    rng = np.random.default_rng(5)
    x = rng.standard_normal((48, 3)).astype(np.float32)
    y = (x[:, 0] + 2 * x[:, 1] - x[:, 2]).astype(np.float32)
    model = m._Booster(n_trees=10, learning_rate=0.3).fit(x, y)
    assert np.array_equal(model.predict(x), model.predict(x, cat_x=[]))
    again = m._Model.from_json(model.to_json())
    assert np.array_equal(again.predict(x), again.predict(x, cat_x=[]))
    with pytest.raises(m.TalQuornError, match=r"provenance\[0\] numeric raw FeatureId\(1\) != axis index 0"):
        m._Model.from_json(_edited(model, _swap_numeric_raws))


# Every bin_le of every split and every raw id of every axis of a bagged
# model with correction tables: a document that loads explains, or explain
# refuses it as the caller's input; one that does not load is refused as the
# caller's input too.
def test_split_and_provenance_mutants_never_fail_internally(reg_data, refit_model):
    x, _ = reg_data
    base = json.loads(refit_model.to_json())["model"]
    edits = []
    for t, (_, tree) in enumerate(base["trees"]):
        for s, split in enumerate(tree["splits"]):
            for b in range(base["grids"][split["axis"]]["n_bins"]):
                edits.append(lambda d, t=t, s=s, b=b: _split(d, t, s).update(bin_le=b))
    for j in range(len(base["provenance"])):
        for r in range(len(base["provenance"]) + 1):
            edits.append(lambda d, j=j, r=r: d["provenance"][j].update(raw=r))
    outcomes = {"refused": 0, "explained": 0, "explain refused": 0}
    for edit in edits:
        text = _edited(refit_model, edit)
        try:
            model = m._Model.from_json(text)
        except m.TalQuornError as e:
            assert not isinstance(e, m.InternalError), str(e)
            outcomes["refused"] += 1
            continue
        try:
            model.explain(x[:100])
            outcomes["explained"] += 1
        except m.TalQuornError as e:
            assert type(e) is m.TalQuornError, str(e)
            outcomes["explain refused"] += 1
    assert all(outcomes.values()), outcomes


def _repeated_trees(text, n_trees):
    # The document with each model's trees repeated up to n_trees.
    doc = json.loads(text)
    for model in doc["model"].get("classes", [doc["model"]]):
        trees = model["trees"]
        model["trees"] = (trees * (n_trees // len(trees) + 1))[:n_trees]
    return json.dumps(doc)


@pytest.fixture(scope="module")
def big_documents(reg_data):
    x, y = reg_data
    model = m._Model.from_json(_repeated_trees(m._Booster(n_trees=50).fit(x, y).to_json(), 20000))
    k = (x[:, 0] > 0).astype(np.float32)
    mc_text = m._Booster(n_trees=20).fit_multiclass(x, k, 2, ["a", "b"]).to_json()
    mc = m._MultiClassModel.from_json(_repeated_trees(mc_text, 10000))
    return {"model": model, "multiclass": mc}


DOCUMENT_CALLS = {
    "to_json": lambda d: d["model"].to_json(),
    "from_json": lambda d: m._Model.from_json(d["model_json"]),
    "to_bytes": lambda d: d["model"].to_bytes(),
    "from_bytes": lambda d: m._Model.from_bytes(d["model_bytes"]),
    "multiclass to_json": lambda d: d["multiclass"].to_json(),
    "multiclass from_json": lambda d: m._MultiClassModel.from_json(d["multiclass_json"]),
    "multiclass to_bytes": lambda d: d["multiclass"].to_bytes(),
    "multiclass from_bytes": lambda d: m._MultiClassModel.from_bytes(d["multiclass_bytes"]),
}


@pytest.mark.parametrize("call", list(DOCUMENT_CALLS))
def test_documents_are_made_and_read_without_the_interpreter_lock(big_documents, call):
    # With a switch interval far longer than the test, a thread that wants
    # the interpreter lock gets it only when this thread lets it go: a waiting
    # thread runs while this one is in a call only if the call releases the
    # lock. The call is repeated until the thread has run (never, when the
    # lock is held throughout), for 10 s at most.
    import sys
    import threading
    import time

    d = dict(big_documents)
    for name in ("model", "multiclass"):
        d[f"{name}_json"] = d[name].to_json()
        d[f"{name}_bytes"] = d[name].to_bytes()
    ran = []
    go = threading.Event()
    helper = threading.Thread(target=lambda: (go.wait(), ran.append(1)))
    helper.start()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e6)
    try:
        go.set()
        end = time.monotonic() + 10.0
        while not ran and time.monotonic() < end:
            DOCUMENT_CALLS[call](d)
        seen = list(ran)
    finally:
        sys.setswitchinterval(interval)
        helper.join()
    assert seen == [1]
