#pragma once
// The NumPy C API, shared by every source of the module. The table is
// imported once, in the module's execution step (module.cpp).
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL tq_py_numpy_api
#ifndef TQ_PY_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
