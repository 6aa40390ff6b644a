#pragma once
// Methods and properties of _Model: predictions on three scales (the
// interpreter lock released for the serving matrix and the scoring) and the
// read-only properties n_features, feature_names and class_labels.
#include <Python.h>

namespace tq::py {

// Null-terminated tables for the type's Py_tp_methods and Py_tp_getset
// slots; they live for the life of the process.
PyMethodDef* model_method_table();
PyGetSetDef* model_getset_table();

}  // namespace tq::py
