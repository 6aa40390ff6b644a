#pragma once
// An embedded interpreter for the extension's native tests: each test
// program includes this header once and gets main(), the interpreter and
// small helpers for running Python text.
#include <Python.h>
#include <gtest/gtest.h>

#include <string>

#include "py_ref.h"

namespace tq::py::embedded {

struct Raised {
  PyRef type;
  PyRef value;
  std::string message;
};

// Takes the current Python error (which must be set) with its str().
inline Raised take_error() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Py_XDECREF(tb);
  Raised r{PyRef::steal(type), PyRef::steal(value), {}};
  if (r.value) {
    PyRef text = PyRef::steal(PyObject_Str(r.value.get()));
    const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
    if (utf8 != nullptr) r.message = utf8;
  }
  PyErr_Clear();
  return r;
}

inline PyObject* main_dict() { return PyModule_GetDict(PyImport_AddModule("__main__")); }

// Runs Python statements in __main__.
inline void run(const char* code) { ASSERT_EQ(PyRun_SimpleString(code), 0) << code; }

// Evaluates a Python expression in __main__ (new reference, null on error).
inline PyRef eval(const char* expr) {
  return PyRef::steal(PyRun_String(expr, Py_eval_input, main_dict(), main_dict()));
}

inline std::string main_str(const char* name) {
  PyObject* obj = PyDict_GetItemString(main_dict(), name);
  const char* utf8 = obj != nullptr ? PyUnicode_AsUTF8AndSize(obj, nullptr) : nullptr;
  return utf8 != nullptr ? std::string(utf8) : std::string("<missing>");
}

// Extra start-up run after the interpreter exists (e.g. importing NumPy).
bool prepare_interpreter();

class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override {
    Py_InitializeEx(0);
    ASSERT_TRUE(prepare_interpreter());
  }
};

}  // namespace tq::py::embedded

// The interpreter is never finalised; what it and NumPy still hold at exit
// is their own business, not a leak of the code under test.
extern "C" __attribute__((used)) inline const char* __lsan_default_suppressions() {
  return "leak:libpython3\nleak:numpy/_core/\n";
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new tq::py::embedded::Interpreter);
  return RUN_ALL_TESTS();
}
