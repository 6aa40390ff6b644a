#pragma once
// The four classes of the module: _Booster, _Model, _MultiClassModel and
// _TableBank. Each type object is created once per process on first use.
// Only _Booster can be instantiated from Python; the others are made by the
// module (fit, document readers, explain) through the helpers below.
#include <Python.h>

#include <memory>

#include "booster_config.h"
#include "model/model.h"

namespace tq::py {

// The table bank held by a _TableBank; defined with the explanation code.
struct TableBankData;

struct BoosterObject {
  PyObject_HEAD BoosterConfig config;
};

struct ModelObject {
  PyObject_HEAD std::shared_ptr<const tq::Model> model;
};

struct MultiClassModelObject {
  PyObject_HEAD std::shared_ptr<const tq::MultiClassModel> model;
};

struct TableBankObject {
  PyObject_HEAD std::shared_ptr<const TableBankData> bank;
};

// The type objects (borrowed, kept for the life of the process), or null
// with a Python error set when creation fails.
PyObject* booster_type();
PyObject* model_type();
PyObject* multiclass_model_type();
PyObject* table_bank_type();

// New wrappers sharing the given object (new references); on failure the
// Python error is set and PyErrAlreadySet thrown. The pointer must not be
// null.
PyObject* wrap_model(std::shared_ptr<const tq::Model> model);
PyObject* wrap_multiclass_model(std::shared_ptr<const tq::MultiClassModel> model);
PyObject* wrap_table_bank(std::shared_ptr<const TableBankData> bank);

// The object held by a wrapper; `self` must be an instance of that class
// (as it is for the class's own methods).
const std::shared_ptr<const tq::Model>& model_of(PyObject* self);
const std::shared_ptr<const tq::MultiClassModel>& multiclass_model_of(PyObject* self);
const std::shared_ptr<const TableBankData>& table_bank_of(PyObject* self);
const BoosterConfig& booster_config_of(PyObject* self);

// Whether `obj` is an instance of the class (the classes cannot be
// subclassed, so this is an exact type test).
bool is_model(PyObject* obj);
bool is_multiclass_model(PyObject* obj);

}  // namespace tq::py
