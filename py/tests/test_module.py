import asyncio
import decimal
import importlib.util
import operator
import struct
import warnings
import weakref

import numpy as np
import pytest

import tal_quorn
from tal_quorn import _tal_quorn as m

BOOSTER_SIGNATURE = (
    "(n_trees=1000, learning_rate=0.05, lambda_=1.0, l1_leaf=0.0, min_split_gain=0.0, max_delta_step=None, "
    "max_bin=254, objective=None, tweedie_rho=1.5, min_data_in_leaf=0, min_sum_hessian_in_leaf=0.0, "
    "min_weight_sum_in_leaf=0.0, path_smooth=0.0, subsample=None, colsample_bytree=1.0, learning_rate_decay=0.0, "
    "validation_fraction=None, early_stopping_rounds=50, leaf_refine_steps=0, leaf_refine_backtracks=4, "
    "mvs_min_rows=1, hist_precision=None, n_bags=0, bag_subsample=1.0, ridge_refit_l2=None, ridge_refit_max_iter=5, "
    "nesterov=False, dart_drop_rate=None, random_strength=0.0, reanchor=False, max_interaction_order=3, "
    "cat_smooth=None, cat_target=None, cat_leakage=None, cat_n_perms=1, cat_k=5, cat_min_data_per_group=10.0, "
    "cell_refit_base=None, cell_refit_gamma=2.0, seed=0, n_jobs=None)"
)
PARAMS = [p.split("=") for p in BOOSTER_SIGNATURE[1:-1].split(", ")]

CLASSES = ["_Booster", "_Model", "_MultiClassModel", "_TableBank"]


def test_members_in_order_and_reexported():
    names = ["TalQuornError", "InvariantError", "ExactnessError", "SerializationError", "InternalError", *CLASSES]
    assert m.__all__ == names
    assert tal_quorn.__all__ == names
    for name in names:
        assert getattr(tal_quorn, name) is getattr(m, name)


def test_second_module_object_shares_the_classes():
    spec = importlib.util.find_spec("tal_quorn._tal_quorn")
    again = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(again)
    assert again is not m
    assert again.__all__ == m.__all__
    for name in m.__all__:
        assert getattr(again, name) is getattr(m, name)


@pytest.mark.parametrize(
    "name, base, doc",
    [
        ("TalQuornError", Exception, "Base tal-quorn exception."),
        ("InvariantError", m.TalQuornError, "A lossless decomposability invariant failed."),
        ("ExactnessError", m.TalQuornError, "An exact-only operation was attempted on an approximate model."),
        ("SerializationError", m.TalQuornError, "Model serialization or deserialization failed."),
        ("InternalError", m.TalQuornError, "An internal tal-quorn implementation invariant failed."),
    ],
)
def test_exception_classes(name, base, doc):
    cls = getattr(m, name)
    assert cls.__bases__ == (base,)
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == ("_tal_quorn", name, doc)
    err = cls("some message")
    assert str(err) == "some message"
    assert isinstance(err, m.TalQuornError)


@pytest.mark.parametrize(
    "name, doc",
    [
        ("_Booster", "Low-level Python booster wrapper."),
        ("_Model", "Low-level Python model wrapper."),
        ("_MultiClassModel", "Low-level Python native-softmax multiclass model wrapper (`K` per-class exact logits)."),
        ("_TableBank", "Low-level Python table-bank wrapper."),
    ],
)
def test_classes_are_sealed_builtins(name, doc):
    cls = getattr(m, name)
    assert (cls.__name__, cls.__module__, cls.__doc__) == (name, "builtins", doc)
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


def documented():
    """(qualified name, docstring) of the module, its members and the classes' own members."""
    yield "_tal_quorn", m.__doc__
    for name in m.__all__:
        cls = getattr(m, name)
        yield name, cls.__doc__
        for member in vars(cls):
            yield f"{name}.{member}", getattr(cls, member).__doc__


def test_docstrings_carry_no_reference_marks():
    docs = dict(documented())
    assert {"_tal_quorn", "_MultiClassModel.tables", "_TableBank.f0", "_Model.from_json"} <= docs.keys()
    marked = {name: doc for name, doc in docs.items() if doc and ("\u00a7" in doc or "[`" in doc)}
    assert marked == {}


def test_booster_text_signature():
    assert m._Booster.__text_signature__ == BOOSTER_SIGNATURE
    assert len(PARAMS) == 41


@pytest.mark.parametrize("name", ["_Model", "_MultiClassModel", "_TableBank"])
def test_wrappers_cannot_be_made_from_python(name):
    cls = getattr(m, name)
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls.__new__(cls)


def test_booster_has_no_instance_dict_or_weakref():
    b = m._Booster()
    with pytest.raises(AttributeError):
        b.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(b)


class Index:
    def __index__(self):
        return 3


class Real:
    def __float__(self):
        return 0.25


def test_booster_accepts_every_option_kind():
    m._Booster(
        n_trees=Index(), learning_rate=1, lambda_=Real(), max_delta_step=np.float64(0.5), max_bin=np.uint8(254),
        objective="poisson", tweedie_rho=1e300, subsample=None, hist_precision=None, n_bags=65535,
        nesterov=np.False_, reanchor=np.bool_(True), cell_refit_base=2.0, seed=2**64 - 1, n_jobs=None,
    )
    # all 41 by position, each at its signature default
    m._Booster(*[eval(default) for _, default in PARAMS])


@pytest.mark.parametrize(
    "kwargs, exc, option",
    [
        ({"n_trees": "x"}, TypeError, "n_trees"),
        ({"n_trees": -1}, OverflowError, "n_trees"),
        ({"n_trees": 2**32}, OverflowError, "n_trees"),
        ({"n_trees": 10.0}, TypeError, "n_trees"),
        ({"max_bin": 256}, OverflowError, "max_bin"),
        ({"n_bags": 65536}, OverflowError, "n_bags"),
        ({"seed": 2**64}, OverflowError, "seed"),
        ({"n_jobs": -1}, OverflowError, "n_jobs"),
        ({"learning_rate": "0.1"}, TypeError, "learning_rate"),
        ({"cell_refit_gamma": 2**1024}, OverflowError, "cell_refit_gamma"),
        ({"nesterov": 1}, TypeError, "nesterov"),
        ({"reanchor": None}, TypeError, "reanchor"),
        ({"objective": 3}, TypeError, "objective"),
        ({"cat_leakage": b"kfold"}, TypeError, "cat_leakage"),
        # conversions run in parameter order: the first failure wins
        ({"n_jobs": "x", "max_bin": 999, "learning_rate": None}, TypeError, "learning_rate"),
    ],
)
def test_conversion_failures_name_the_option(kwargs, exc, option):
    with pytest.raises(exc) as info:
        m._Booster(**kwargs)
    assert type(info.value) is exc
    assert str(info.value).startswith(f"{option}: ")
    assert info.value.__notes__ == [f"while processing '{option}'"]


class FailingIndex:
    def __index__(self):
        raise ValueError("no index here")


def _failing_calls():
    rng = np.random.default_rng(0)
    x = rng.standard_normal((40, 3)).astype(np.float32)
    y = (x[:, 0] > 0).astype(np.float32)
    ones = np.ones(40, np.float32)
    bad = ones.copy()
    bad[[5, 9, 30]] = [-1.0, -2.0, 0.0]
    zero = ones.copy()
    zero[[5, 9]] = 0.0
    model = m._Booster(n_trees=2).fit(x, y)
    multi = m._Booster(n_trees=2).fit_multiclass(x, y, 2, ["a", "b"])
    fit = m._Booster(n_trees=2).fit
    vector = "expected a 1-dimensional float32 numpy array, got dtype"
    matrix = "expected a 2-dimensional float32 numpy array, got dtype float64"
    return [
        (lambda: fit(x, y.astype(np.int64)), TypeError, f"y: {vector} int64"),
        (lambda: fit(x, y.astype(np.float64)), TypeError, f"y: {vector} float64"),
        (lambda: fit(x, y, weight=ones.astype(np.int64)), TypeError, f"weight: {vector} int64"),
        (lambda: fit(x, y, weight=ones.astype(np.float64)), TypeError, f"weight: {vector} float64"),
        (lambda: fit(x, y, exposure=ones.astype(np.int64)), TypeError, f"exposure: {vector} int64"),
        (lambda: fit(x, y, exposure=ones.astype(np.float64)), TypeError, f"exposure: {vector} float64"),
        (lambda: fit(x.astype(np.float64), y), TypeError, f"x: {matrix}"),
        (lambda: model.predict(x.astype(np.float64)), TypeError, f"x: {matrix}"),
        (lambda: model.explain(x.astype(np.float64)), TypeError, f"x: {matrix}"),
        (lambda: multi.predict_proba(x.astype(np.float64)), TypeError, f"x: {matrix}"),
        (lambda: fit(x, y, monotone=[1.0, 0.0, 0.0]), TypeError,
         "monotone: 'float' object cannot be interpreted as an integer"),
        (lambda: m._Booster(n_trees=2).fit_multiclass(x, y, 2, None), TypeError,
         "class_labels: expected a sequence of str, got NoneType"),
        (lambda: m._Booster(n_jobs=FailingIndex()), ValueError, "no index here"),
        (lambda: fit(x, y, weight=bad), m.TalQuornError, "invalid input: weight[5] must be finite and >= 0, got -1"),
        (lambda: fit(x, y, exposure=zero), m.TalQuornError, "invalid input: exposure[5] must be finite and > 0, got 0"),
    ]


def test_errors_name_their_argument_and_row():
    for call, exc, message in _failing_calls():
        with pytest.raises(exc) as info:
            call()
        assert type(info.value) is exc, message
        assert str(info.value) == message


class RaisesStored:
    """Raises the one exception instance it holds from every hook a
    conversion may call, from Python code."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error

    def __float__(self):
        raise self.error

    def __len__(self):
        return 1

    def __getitem__(self, i):
        raise self.error


def raises_stored_from_c(error):
    """An object whose hooks raise the one exception instance `error` again
    from C code (a future's result), where it gains no traceback."""
    loop = asyncio.new_event_loop()
    future = loop.create_future()
    future.set_exception(error)
    loop.close()

    class Raiser:
        __index__ = staticmethod(future.result)
        __float__ = staticmethod(future.result)
        __len__ = staticmethod(future.result)

        def __getitem__(self, i):
            return "never read"

    return Raiser()


class IndexOfWrongType:
    def __index__(self):
        return "1"


class FloatOfWrongType:
    def __float__(self):
        return "1.0"


def _fit_small(**kwargs):
    x = np.zeros((4, 1), np.float32)
    return m._Booster(n_trees=1).fit(x, np.zeros(4, np.float32), **kwargs)


_proxied = []


def raises_stored_through_a_proxy(error):
    """A weakref.proxy to a RaisesStored: its hooks are C slots that run the
    referent's, so the conversion takes their error for its own."""
    _proxied.append(RaisesStored(error))
    return weakref.proxy(_proxied[-1])


class RaisesHandedOver(RaisesStored):
    """Raises the one instance it keeps by handing over its one reference
    (popped from a list): once raised, nothing but the error holds it, until
    the caller gives it back (call_and_hand_back)."""

    def __init__(self, error):
        self.pending = [error]

    @property
    def error(self):
        return self.pending.pop()


def raises_handed_over_through_a_proxy(error):
    _proxied.append(RaisesHandedOver(error))
    return weakref.proxy(_proxied[-1])


def call_and_hand_back(call, value, error_type):
    """The identity, text and notes of what call(value) raises. An instance
    handed over whole goes back to its hooks, and this keeps no reference to
    it: at the next raise the error alone holds it again."""
    try:
        call(value)
    except error_type as e:
        if hasattr(value, "pending"):
            value.pending.append(e)
        return id(e), str(e), list(getattr(e, "__notes__", []))
    raise AssertionError("the call did not fail")


# The calls whose conversion runs the caller's hooks, scalars first: the
# option's name, and an error the hook raises.
CALLERS_ERRORS = [
    (lambda v: m._Booster(n_trees=v), "n_trees", ValueError, "bad index"),
    (lambda v: m._Booster(n_jobs=v), "n_jobs", OverflowError, "mine"),
    (lambda v: m._Booster(learning_rate=v), "learning_rate", TypeError, "no float"),
    (lambda v: _fit_small(feature_names=v), "feature_names", TypeError, "no item"),
    (lambda v: _fit_small(monotone=v), "monotone", ValueError, "no sign"),
]

# How the caller's hooks raise their one instance, and whether the
# conversion takes it for its own error and names it (once): through a C
# slot that runs the hook, when nothing else holds the instance at the raise.
RAISERS = [(raiser, False) for raiser in (RaisesStored, raises_stored_from_c, RaisesHandedOver)]
# A proxy is no sequence: its scalar hooks only.
PROXY_RAISERS = [(raises_stored_through_a_proxy, False), (raises_handed_over_through_a_proxy, True)]


@pytest.mark.parametrize(
    "raiser, named, call, name, error_type, text",
    [(*raiser, *row) for raiser in RAISERS for row in CALLERS_ERRORS]
    + [(*raiser, *row) for raiser in PROXY_RAISERS for row in CALLERS_ERRORS[:3]],
)
def test_an_error_of_the_callers_code_is_changed_at_most_once(raiser, named, call, name, error_type, text):
    # The caller's code raises the same instance on every call, from Python,
    # again from C, or through a C slot that the conversion takes for its
    # own; held, or handed over whole at each raise. The instance keeps its
    # text, or is named once when taken for the conversion's, and carries
    # the note once.
    error = error_type(text)
    ident = id(error)
    value = raiser(error)
    del error
    results = [call_and_hand_back(call, value, error_type) for _ in range(3)]
    assert results == [(ident, f"{name}: {text}" if named else text, [f"while processing '{name}'"])] * 3


@pytest.mark.parametrize(
    "raiser, named, calls",
    [(*raiser, CALLERS_ERRORS) for raiser in RAISERS] + [(*raiser, CALLERS_ERRORS[:3]) for raiser in PROXY_RAISERS],
)
def test_an_instance_raised_for_several_options_is_named_for_the_first(raiser, named, calls):
    # One instance raised for one option after another keeps what the
    # first failure gave it: a note of this module tells that it was
    # changed, and it is changed no further.
    error = ValueError("mine")
    ident = id(error)
    value = raiser(error)
    del error
    first = calls[0][1]
    results = [call_and_hand_back(call, value, ValueError) for call, *_ in calls]
    assert results == [(ident, f"{first}: mine" if named else "mine", [f"while processing '{first}'"])] * len(calls)


@pytest.mark.parametrize(
    "note",
    [
        "a note of mine",
        "while processing 'my file.txt'",
        "while processing 'n_trees",
        "while processing ''",
        "while processing '2nd'",
    ],
)
def test_a_note_of_the_callers_own_is_not_taken_for_the_modules(note):
    # Only a note of the form this module writes ("while processing '<an
    # argument name>'") tells that an instance was named: one carrying a
    # note of the caller's own gets the module's as well.
    error = ValueError("bad index")
    error.add_note(note)
    with pytest.raises(ValueError) as info:
        m._Booster(n_trees=RaisesStored(error))
    assert info.value is error
    assert error.__notes__ == [note, "while processing 'n_trees'"]


@pytest.mark.parametrize(
    "kwargs, name, text",
    [
        ({"n_trees": IndexOfWrongType()}, "n_trees", "__index__ returned non-int (type str)"),
        (
            {"learning_rate": FloatOfWrongType()},
            "learning_rate",
            "FloatOfWrongType.__float__ returned non-float (type str)",
        ),
    ],
)
def test_an_error_of_the_conversion_after_the_callers_code_is_named(kwargs, name, text):
    with pytest.raises(TypeError) as info:
        m._Booster(**kwargs)
    assert str(info.value) == f"{name}: {text}"
    assert info.value.__notes__ == [f"while processing '{name}'"]


def _refusal(convert, value):
    """The error type and text with which a type's own code refuses `value`
    when the interpreter converts it (read here, so that the rows hold for
    every version of the type)."""
    try:
        convert(value)
    except Exception as e:  # noqa: BLE001 - any refusal is the reference
        return type(e), str(e)
    raise AssertionError(f"{value!r} was converted")


@pytest.mark.parametrize(
    "call, name, value, convert",
    [
        (lambda v: m._Booster(n_trees=v), "n_trees", np.array([1, 2]), operator.index),
        (lambda v: m._Booster(learning_rate=v), "learning_rate", np.array([0.1, 0.2]), float),
        (lambda v: m._Booster(learning_rate=v), "learning_rate", decimal.Decimal("sNaN"), float),
        (lambda v: _fit_small(monotone=[v]), "monotone", np.array([1, 2]), operator.index),
        (lambda v: _fit_small(feature_names=v), "feature_names", np.array("a"), len),
        (lambda v: _fit_small(feature_names=v), "feature_names", memoryview(b"ab").cast("B", [1, 2]),
         operator.itemgetter(0)),
    ],
)
def test_a_refusal_by_a_types_own_c_code_is_named(call, name, value, convert):
    # numpy's, decimal's or memoryview's own __index__, __float__, __len__ or
    # __getitem__ runs no code of the caller: its refusal is the conversion's.
    error_type, text = _refusal(convert, value)
    with pytest.raises(error_type) as info:
        call(value)
    assert type(info.value) is error_type
    assert str(info.value) == f"{name}: {text}"
    assert info.value.__notes__ == [f"while processing '{name}'"]


class IndexReturnsBool:
    def __index__(self):
        return True


class FloatSubclass(float):
    pass


class FloatReturnsSubclass:
    def __float__(self):
        return FloatSubclass(0.25)


# Each warning the conversions give as the interpreter does: the option's
# call, its name, a value whose hook returns a strict subclass, and the
# interpreter's own conversion of it.
EMULATED_WARNINGS = [
    (lambda v: m._Booster(n_trees=v), "n_trees", IndexReturnsBool(), operator.index),
    (lambda v: m._Booster(learning_rate=v), "learning_rate", FloatReturnsSubclass(), float),
    (lambda v: m._Booster(learning_rate=v), "learning_rate", IndexReturnsBool(), float),
    (lambda v: _fit_small(monotone=[v]), "monotone", IndexReturnsBool(), operator.index),
]


def _warnings_of(convert, value):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        convert(value)
    return [(w.category, str(w.message)) for w in seen]


@pytest.mark.parametrize("call, name, value, convert", EMULATED_WARNINGS)
def test_a_conversion_warns_as_the_interpreter_does(call, name, value, convert):
    expected = _warnings_of(convert, value)
    assert [category for category, _ in expected] == [DeprecationWarning]
    assert _warnings_of(call, value) == expected


@pytest.mark.parametrize("call, name, value, convert", EMULATED_WARNINGS)
def test_a_warning_turned_into_an_error_is_named(call, name, value, convert):
    [(category, text)] = _warnings_of(convert, value)
    for _ in range(2):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(category) as info:
                call(value)
        assert type(info.value) is category
        assert str(info.value) == f"{name}: {text}"
        assert info.value.__notes__ == [f"while processing '{name}'"]


@pytest.mark.parametrize("held", [True, False], ids=["held", "afresh"])
@pytest.mark.parametrize("call, name, value, convert", EMULATED_WARNINGS)
def test_an_error_of_the_callers_warning_hook_keeps_its_text(monkeypatch, call, name, value, convert, held):
    # The caller's showwarning raises the one instance it holds on every
    # call, or a DeprecationWarning made afresh whose text is not the
    # warning's: it is theirs, not the conversion's, and keeps its text.
    error = RuntimeError("my hook failed")

    def showwarning(*args, **kwargs):
        raise error if held else DeprecationWarning("my hook failed")

    with warnings.catch_warnings():
        warnings.simplefilter("always")
        monkeypatch.setattr(warnings, "showwarning", showwarning)
        for _ in range(3):
            with pytest.raises(RuntimeError if held else DeprecationWarning) as info:
                call(value)
            assert info.value is error or not held
            assert str(info.value) == "my hook failed"
            assert info.value.__notes__ == [f"while processing '{name}'"]


def test_positional_conversion_failure_names_the_option():
    with pytest.raises(TypeError) as info:
        m._Booster(10, 0.1, "x")
    assert info.value.__notes__ == ["while processing 'lambda_'"]


@pytest.mark.parametrize(
    "args, kwargs, fragment",
    [
        # The interpreter words an unknown keyword one way up to 3.12, another from 3.13.
        (
            (),
            {"bogus": 1},
            ("'bogus' is an invalid keyword argument for _Booster()", "_Booster() got an unexpected keyword argument 'bogus'"),
        ),
        ((5,), {"n_trees": 5}, ("argument for _Booster() given by name ('n_trees') and position (1)",)),
        ((0,) * 42, {}, ("_Booster() takes at most 41 arguments (42 given)",)),
    ],
)
def test_binding_errors(args, kwargs, fragment):
    with pytest.raises(TypeError) as info:
        m._Booster(*args, **kwargs)
    assert any(f in str(info.value) for f in fragment)
    assert not getattr(info.value, "__notes__", None)


def elf_module():
    """The module file's bytes, its byte order and its section headers as
    (type, offset, size, link, entry size), where it is a 64-bit ELF file."""
    with open(m.__file__, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 2:
        pytest.skip("not a 64-bit ELF module")
    order = "<" if data[5] == 1 else ">"
    (sh_off,) = struct.unpack_from(order + "Q", data, 0x28)
    sh_size, sh_count = struct.unpack_from(order + "HH", data, 0x3A)
    sections = []
    for i in range(sh_count):
        _, sh_type, _, _, offset, size, link, _, _, entry_size = struct.unpack_from(
            order + "IIQQQQIIQQ", data, sh_off + i * sh_size
        )
        sections.append((sh_type, offset, size, link, entry_size))
    return data, order, sections


def test_loading_runs_no_static_initialisers():
    # Every C++ static initialiser of the module adds an entry to the ELF
    # .init_array; the only one allowed is the C runtime's own.
    _, _, sections = elf_module()
    init_entries = sum(size // 8 for sh_type, _, size, _, _ in sections if sh_type == 14)  # SHT_INIT_ARRAY
    assert init_entries <= 1


def test_the_module_exports_its_entry_point_alone():
    # The symbols that the module defines for other objects to bind to: the
    # defined, global or weak, visible entries of its dynamic symbol table
    # (what `nm -D --defined-only` lists). Anything more would let any code
    # in the process call into the core, test switches included.
    data, order, sections = elf_module()
    exported = set()
    for sh_type, offset, size, link, entry_size in sections:
        if sh_type != 11:  # SHT_DYNSYM
            continue
        names = sections[link][1]
        for at in range(offset, offset + size, entry_size):
            name, info, other, section = struct.unpack_from(order + "IBBH", data, at)
            if section == 0 or info >> 4 == 0 or other & 3 in (1, 2):  # undefined, local, internal or hidden
                continue
            end = data.index(b"\0", names + name)
            exported.add(data[names + name : end].decode())
    assert exported == {"PyInit__tal_quorn"}
