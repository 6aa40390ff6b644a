#pragma once
// Owning reference to a Python object (decrements on destruction).
#include <Python.h>

#include <utility>

#include "exit_gate.h"

namespace tq::py {

class PyRef {
 public:
  PyRef() noexcept = default;
  // Takes over a new reference (may be null).
  static PyRef steal(PyObject* p) noexcept { return PyRef(p); }
  // Adds a reference to a borrowed object (may be null).
  static PyRef borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return PyRef(p);
  }
  PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  // Dropping an object may run Python code (its finalizer), during which
  // the interpreter may end the thread (exit_gate.h): neither the assignment
  // nor the destructor is noexcept, so that the ending can unwind.
  PyRef& operator=(PyRef&& o) {
    if (this != &o) {
      drop(std::exchange(p_, std::exchange(o.p_, nullptr)));
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() noexcept(false) { drop(p_); }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit PyRef(PyObject* p) noexcept : p_(p) {}
  // Once the interpreter has begun to finish, only the thread that finishes
  // it may touch objects, and a destructor may run on another thread that
  // the interpreter is ending (exit_gate.h): the reference is then left as
  // it is, which the end of the process makes moot.
  static void drop(PyObject* p) {
    if (p != nullptr && !interpreter_finishing()) Py_DECREF(p);
  }
  PyObject* p_ = nullptr;
};

}  // namespace tq::py
