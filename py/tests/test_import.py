import tal_quorn
from tal_quorn import _tal_quorn


def test_module_imports():
    assert _tal_quorn.__name__ == "tal_quorn._tal_quorn"
    assert _tal_quorn.__doc__ == "The compiled extension module `tal_quorn._tal_quorn`."
    assert tal_quorn._tal_quorn is _tal_quorn
