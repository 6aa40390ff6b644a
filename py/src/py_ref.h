#pragma once
// Owning reference to a Python object (decrements on destruction), and the
// references a thread dropped while an exception unwound.
#include <Python.h>

#include <cstddef>
#include <cstdlib>
#include <exception>
#include <utility>

#include "exit_gate.h"
#include "py_ref_holders.h"

namespace tq::py {

namespace detail {

// The references this thread dropped while an exception unwound, still to be
// released. Trivially destructible on purpose: a thread that the interpreter
// ends leaves its list as it is, like every reference it holds then.
struct DeferredRefs {
  PyObject** items = nullptr;
  std::size_t size = 0;
  std::size_t capacity = 0;
};
inline thread_local DeferredRefs deferred_refs;

// Puts `p` on this thread's list. Runs no Python code and never throws:
// when the list cannot grow, the reference is leaked (it only keeps an
// object alive).
inline void defer_drop(PyObject* p) noexcept {
  DeferredRefs& list = deferred_refs;
  if (list.size == list.capacity) {
    const std::size_t grown = list.capacity == 0 ? 8 : list.capacity * 2;
    void* items = std::realloc(static_cast<void*>(list.items), grown * sizeof(PyObject*));
    if (items == nullptr) return;
    list.items = static_cast<PyObject**>(items);
    list.capacity = grown;
  }
  list.items[list.size++] = p;
}

}  // namespace detail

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
  //
  // Dropping the last reference deallocates the object, which may run
  // Python code; while an exception unwinds, that code must not run either:
  // an ending that began in a destructor run by an unwinding would
  // terminate the process. The reference is then put on this thread's list,
  // which release_deferred_refs() empties in ordinary flow (call_guarded
  // does at the end of every call). Any other drop only counts down. For the
  // same reason a PyRef is never held, nor is any type that holds one, where
  // it would be destroyed in a noexcept function: the standard containers,
  // std::optional and the other wrappers refuse it at compile time
  // (py_ref_holders.h), and so do this library's generic holders.
  static void drop(PyObject* p) {
    if (p == nullptr || interpreter_finishing()) return;
    if (Py_REFCNT(p) == 1 && std::uncaught_exceptions() > 0) {
      detail::defer_drop(p);
    } else {
      Py_DECREF(p);
    }
  }
  PyObject* p_ = nullptr;
};

// Releases the references this thread dropped while an exception unwound,
// in the order they were dropped. Call in ordinary flow with the interpreter
// lock held; Python code may run, and a call of the module from it empties
// the list it finds. Once the interpreter has begun to finish the list is
// left as it is.
inline void release_deferred_refs() {
  detail::DeferredRefs& list = detail::deferred_refs;
  if (list.size == 0 || interpreter_finishing()) return;
  struct Taken {
    PyObject** items;
    std::size_t size;
    ~Taken() { std::free(static_cast<void*>(items)); }
  } taken{std::exchange(list.items, nullptr), std::exchange(list.size, 0)};
  list.capacity = 0;
  for (std::size_t i = 0; i < taken.size; ++i) PyRef::steal(taken.items[i]);
}

}  // namespace tq::py
