#pragma once
// _Model documents: to_json, to_bytes and the static from_json, from_bytes.
// A model never changes once made, so its document is written, and a
// document read, with the interpreter lock released; only the argument's
// view and the result's Python object are made with it held.
#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tq::py {

PyObject* model_to_json_method(PyObject* self, PyObject* unused);
PyObject* model_to_bytes_method(PyObject* self, PyObject* unused);
// Static methods: `self` is null.
PyObject* model_from_json_method(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* model_from_bytes_method(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace tq::py
