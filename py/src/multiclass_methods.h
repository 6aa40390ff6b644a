#pragma once
// Methods and properties of _MultiClassModel: raw logits and softmax
// probabilities as (n_rows, K) float32 arrays over the native result buffer
// (the interpreter lock released for the serving matrix and the scoring),
// the multiclass documents, and the read-only properties n_classes,
// n_features, class_labels and feature_names.
#include <Python.h>

namespace tq::py {

// Null-terminated tables for the type's Py_tp_methods and Py_tp_getset
// slots; they live for the life of the process.
PyMethodDef* multiclass_method_table();
PyGetSetDef* multiclass_getset_table();

}  // namespace tq::py
