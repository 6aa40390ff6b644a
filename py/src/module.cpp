// Module definition of tal_quorn._tal_quorn: multi-phase initialisation with
// one execution slot and no module-level functions.
#include <Python.h>

namespace {

int module_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "module_exec expects a module");
    return -1;
  }
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_tal_quorn",
    "The compiled extension module `tal_quorn._tal_quorn` (\u00a702.7).",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__tal_quorn(void) {
  return PyModuleDef_Init(&module_def);
}
