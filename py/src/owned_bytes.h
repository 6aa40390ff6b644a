#pragma once
// Owning reference to a bytes object that the module made itself, released
// at once wherever it is dropped.
#include <Python.h>

#include <utility>

#include "exit_gate.h"

namespace tq::py {

// Freeing an exact bytes object runs no Python code: it only returns its
// memory. So, unlike a PyRef (py_ref.h), this reference is released at once
// also while an exception unwinds, with neither ordinary flow nor the
// thread's list of deferred references, whose growth can fail for want of
// memory and then keeps the object for good (a whole document's copy, on
// every call that ran out of memory). Holds only an exact bytes object.
class OwnedBytes {
 public:
  OwnedBytes() noexcept = default;
  // Takes over a new reference to an exact bytes object (may be null, as an
  // interpreter call that failed returns it); anything else is released
  // and leaves the holder empty, with the Python error that says so set.
  static OwnedBytes steal(PyObject* p) noexcept {
    if (p != nullptr && !PyBytes_CheckExact(p)) {
      Py_DECREF(p);
      PyErr_SetString(PyExc_SystemError, "expected an exact bytes object");
      return OwnedBytes();
    }
    return OwnedBytes(p);
  }
  OwnedBytes(OwnedBytes&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  OwnedBytes& operator=(OwnedBytes&& o) noexcept {
    if (this != &o) release_now(std::exchange(p_, std::exchange(o.p_, nullptr)));
    return *this;
  }
  OwnedBytes(const OwnedBytes&) = delete;
  OwnedBytes& operator=(const OwnedBytes&) = delete;
  ~OwnedBytes() { release_now(p_); }

  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit OwnedBytes(PyObject* p) noexcept : p_(p) {}
  // Once the interpreter has begun to finish, the reference is left as it
  // is, as a PyRef leaves it (py_ref.h).
  static void release_now(PyObject* p) noexcept {
    if (p != nullptr && !interpreter_finishing()) Py_DECREF(p);
  }
  PyObject* p_ = nullptr;
};

}  // namespace tq::py
