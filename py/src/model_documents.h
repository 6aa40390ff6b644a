#pragma once
// _Model documents: to_json, to_bytes and the static from_json, from_bytes.
// They keep the interpreter lock throughout.
#include <Python.h>

namespace tq::py {

PyObject* model_to_json_method(PyObject* self, PyObject* unused);
PyObject* model_to_bytes_method(PyObject* self, PyObject* unused);
// Static methods: `self` is null.
PyObject* model_from_json_method(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* model_from_bytes_method(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace tq::py
