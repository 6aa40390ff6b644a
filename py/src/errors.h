#pragma once
// Exception classes of the module and the way failures reach Python.
//
// Inside a method a failure travels as a C++ exception: a PendingError
// (class and message, no Python object, so it can be built with the
// interpreter lock released), a tq::CoreError (mapped by kind through
// core_error_to_pyerr), PyErrAlreadySet (a Python error is already set), or
// anything else, which is an internal failure. call_guarded (guard.h) turns
// each of them into the Python error the method returns with.
#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "util/core_error.h"

namespace tq::py {

enum class ExcClass : uint8_t {
  TypeError,
  TalQuornError,
  InvariantError,
  ExactnessError,
  SerializationError,
  InternalError,
};

// The Python class of `cls` (borrowed, kept for the life of the process).
// Each class is created on first use, which the module's execution is;
// when that fails, an internal failure is raised and null is returned.
PyObject* exception_class(ExcClass cls);

// The class of internal failures: derives from BaseException, so that
// `except Exception` does not swallow it. Created on first use, which the
// module's execution is; null with a Python error set when it cannot be
// created.
PyObject* internal_failure_class();

// An error on its way to Python: the class and the message, which becomes
// the exception's single argument (so str() of the exception is exactly the
// message). Holds no Python object until raised.
class PendingError {
 public:
  PendingError(ExcClass cls, std::string message) : cls_(cls), message_(std::move(message)) {}

  static PendingError type_error(std::string message) { return {ExcClass::TypeError, std::move(message)}; }
  static PendingError tal_quorn_error(std::string message) { return {ExcClass::TalQuornError, std::move(message)}; }
  static PendingError invariant_error(std::string message) { return {ExcClass::InvariantError, std::move(message)}; }
  static PendingError exactness_error(std::string message) { return {ExcClass::ExactnessError, std::move(message)}; }
  static PendingError serialization_error(std::string message) {
    return {ExcClass::SerializationError, std::move(message)};
  }
  static PendingError internal_error(std::string message) { return {ExcClass::InternalError, std::move(message)}; }

  ExcClass cls() const noexcept { return cls_; }
  const std::string& message() const noexcept { return message_; }

  // Instantiates the exception and sets it as the current Python error.
  // Needs the interpreter lock.
  void raise() const;

 private:
  ExcClass cls_;
  std::string message_;
};

// The Python error of a core error, chosen by kind: InvariantViolated ->
// InvariantError with the invariant's text alone; ExactnessFirewall,
// Serialization, InternalBug -> their own classes with the bare text; every
// other kind -> TalQuornError with the full display text (kind prefix
// included).
PendingError core_error_to_pyerr(const tq::CoreError& err);

// The raising functions below never throw; only the interpreter's ending
// of the thread (exit_gate.h) may unwind through them, since they run
// Python code, so none of them is noexcept.

// core_error_to_pyerr followed by raise().
void raise_core_error(const tq::CoreError& err);

// Raises InternalError "memory allocation failed" (MemoryError when even
// that cannot be built).
void raise_out_of_memory();

// Raises an internal failure with `text` (a fixed generic text when empty)
// and writes the same text to standard error. Needs the interpreter lock.
void raise_internal_failure(std::string_view text);

// Thrown by code that has already set the Python error.
struct PyErrAlreadySet {};

// Throws PyErrAlreadySet when a Python call reported failure (null result).
inline PyObject* check(PyObject* result) {
  if (result == nullptr) throw PyErrAlreadySet{};
  return result;
}

// The message of the current Python error (which is cleared); empty when
// it cannot be read.
std::string take_error_message();

// The name of an object's type, for messages ("int", "numpy.ndarray" gives
// "ndarray"); "object" when it cannot be read.
std::string type_name(PyObject* obj);

}  // namespace tq::py
