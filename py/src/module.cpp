// Module definition of tal_quorn._tal_quorn: multi-phase initialisation with
// one execution slot and no module-level functions.
#include <Python.h>

#define TQ_PY_NUMPY_IMPORT
#include "classes.h"
#include "errors.h"
#include "exit_gate.h"
#include "guard.h"
#include "numpy_api.h"
#include "py_ref.h"

namespace tq::py {
namespace {

// Appends `name` to the module's __all__ (creating the list when the module
// has none) and sets the attribute to `member`, a borrowed reference (null:
// its creation failed and the error is set).
void add_member(PyObject* module, const char* name, PyObject* member) {
  if (member == nullptr) throw PyErrAlreadySet{};
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrAlreadySet{};
    PyErr_Clear();
    all = PyRef::steal(check(PyList_New(0)));
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw PyErrAlreadySet{};
  }
  PyRef text = PyRef::steal(check(PyUnicode_FromString(name)));
  if (PyList_Append(all.get(), text.get()) < 0) throw PyErrAlreadySet{};
  if (PyModule_AddObjectRef(module, name, member) < 0) throw PyErrAlreadySet{};
}

// Adds the members in their fixed order, stopping at the first failure; the
// members added before it stay.
void add_module_members(PyObject* module) {
  add_member(module, "TalQuornError", exception_class(ExcClass::TalQuornError));
  add_member(module, "InvariantError", exception_class(ExcClass::InvariantError));
  add_member(module, "ExactnessError", exception_class(ExcClass::ExactnessError));
  add_member(module, "SerializationError", exception_class(ExcClass::SerializationError));
  add_member(module, "InternalError", exception_class(ExcClass::InternalError));
  add_member(module, "_Booster", booster_type());
  add_member(module, "_Model", model_type());
  add_member(module, "_MultiClassModel", multiclass_model_type());
  add_member(module, "_TableBank", table_bank_type());
}

int module_exec(PyObject* module) {
  return call_guarded([&]() -> int {
    if (!PyModule_Check(module)) throw PendingError::type_error("module_exec expects a module object");
    if (PyArray_ImportNumPyAPI() < 0) throw PyErrAlreadySet{};
    add_module_members(module);
    // Not a member, but created here as the members are, so that reporting
    // an internal failure finds its class made and runs no Python code to
    // make it.
    if (internal_failure_class() == nullptr) throw PyErrAlreadySet{};
    if (!register_exit_stop()) throw PyErrAlreadySet{};
    return 0;
  });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_tal_quorn",
    "The compiled extension module `tal_quorn._tal_quorn`.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tq::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__tal_quorn(void) {
  return PyModuleDef_Init(&tq::py::module_def);
}
