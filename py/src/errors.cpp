/*
 * Turns core and internal failures into Python exceptions and makes the module's exception classes
 * on demand. exception_class maps an ExcClass to a built-in or to a class kept in one of the
 * ProcessSlots, created through get_or_create with its factory. core_error_to_pyerr picks a class
 * and message for a CoreError as a PendingError, and raise_core_error sets it as the current
 * Python error. If reporting itself fails, the code falls back to MemoryError or to
 * InternalFailure. take_error_message and type_name read interpreter state back into C++ strings
 * and leave no error set.
 */
#include "errors.h"

#include <cxxabi.h>

#include <new>

#include "exit_gate.h"
#include "process_once.h"
#include "py_ref.h"

namespace tq::py {

namespace {

// Used by raise_internal_failure in place of an empty text, so the report never has a blank
// message.
constexpr const char* kGenericFailureText = "unexpected internal failure (no further details)";
constexpr const char* kExceptionFactoryFailed = "Failed to initialize new exception type.";

// One slot per class; the four subclass factories all read tal_quorn_error_slot, so they share a
// single base class.
ProcessSlot tal_quorn_error_slot;
ProcessSlot invariant_error_slot;
ProcessSlot exactness_error_slot;
ProcessSlot serialization_error_slot;
ProcessSlot internal_error_slot;
ProcessSlot internal_failure_slot;

PyObject* new_exception(const char* qualified_name, const char* doc, PyObject* base) {
  return PyErr_NewExceptionWithDoc(qualified_name, doc, base, nullptr);
}

PyObject* create_tal_quorn_error() {
  return new_exception("_tal_quorn.TalQuornError", "Base tal-quorn exception.", PyExc_Exception);
}

// The four subclasses take TalQuornError as their base, creating it first
// when needed.
PyObject* create_subclass(const char* qualified_name, const char* doc) {
  // A null base makes the subclass factory return null too, so no subclass is ever made without
  // TalQuornError as its base.
  PyObject* base = get_or_create(tal_quorn_error_slot, create_tal_quorn_error);
  if (base == nullptr) return nullptr;
  return new_exception(qualified_name, doc, base);
}

PyObject* create_invariant_error() {
  return create_subclass("_tal_quorn.InvariantError", "A lossless decomposability invariant failed.");
}
PyObject* create_exactness_error() {
  return create_subclass("_tal_quorn.ExactnessError", "An exact-only operation was attempted on an approximate model.");
}
PyObject* create_serialization_error() {
  return create_subclass("_tal_quorn.SerializationError", "Model serialization or deserialization failed.");
}
PyObject* create_internal_error() {
  return create_subclass("_tal_quorn.InternalError", "An internal tal-quorn implementation invariant failed.");
}
// Its base is BaseException, not TalQuornError, so `except TalQuornError` does not catch it
// either.
PyObject* create_internal_failure() {
  return new_exception("_tal_quorn.InternalFailure",
                       "An unexpected internal failure inside tal-quorn. It derives from BaseException so that "
                       "`except Exception` does not hide it; the process stays usable.",
                       PyExc_BaseException);
}

// The "replace" handler turns invalid UTF-8 into U+FFFD instead of failing; a lone 0xFF byte
// becomes one replacement character.
PyRef message_text(std::string_view text) {
  return PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// When the text cannot be made into a str, the decoder's error stays set in place of `cls`.
void set_error(PyObject* cls, std::string_view text) {
  PyRef message = message_text(text);
  if (message) PyErr_SetObject(cls, message.get());
}

}  // namespace

PyObject* exception_class(ExcClass cls) {
  ProcessSlot* slot = nullptr;
  PyObject* (*create)() = nullptr;
  switch (cls) {
    // TypeError is the built-in class and needs no slot.
    case ExcClass::TypeError: return PyExc_TypeError;
    case ExcClass::TalQuornError:
      slot = &tal_quorn_error_slot;
      create = create_tal_quorn_error;
      break;
    case ExcClass::InvariantError:
      slot = &invariant_error_slot;
      create = create_invariant_error;
      break;
    case ExcClass::ExactnessError:
      slot = &exactness_error_slot;
      create = create_exactness_error;
      break;
    case ExcClass::SerializationError:
      slot = &serialization_error_slot;
      create = create_serialization_error;
      break;
    case ExcClass::InternalError:
      slot = &internal_error_slot;
      create = create_internal_error;
      break;
  }
  // Reached only for a value outside the listed enumerators, for example an integer cast to
  // ExcClass.
  if (slot == nullptr) {
    raise_internal_failure("unknown exception class");
    return nullptr;
  }
  PyObject* obj = get_or_create(*slot, create);
  // A factory that gives null is reported as an InternalFailure carrying kExceptionFactoryFailed.
  if (obj == nullptr) raise_internal_failure(kExceptionFactoryFailed);
  return obj;
}

PyObject* internal_failure_class() { return get_or_create(internal_failure_slot, create_internal_failure); }

void PendingError::raise() const {
  PyObject* cls = exception_class(cls_);
  if (cls == nullptr) return;  // the internal failure is set
  set_error(cls, message_);
}

// Invariant errors carry only the invariant kind's text, not err.text(). The input, dtype, shape,
// config and budget kinds fall through to TalQuornError with the full display text.
PendingError core_error_to_pyerr(const tq::CoreError& err) {
  switch (err.kind()) {
    case ErrorKind::InvariantViolated:
      return PendingError::invariant_error(std::string(invariant_kind_text(err.invariant_kind())));
    case ErrorKind::ExactnessFirewall: return PendingError::exactness_error(err.text());
    case ErrorKind::Serialization: return PendingError::serialization_error(err.text());
    case ErrorKind::InternalBug: return PendingError::internal_error(err.text());
    case ErrorKind::InvalidInput:
    case ErrorKind::DtypeMismatch:
    case ErrorKind::ShapeMismatch:
    case ErrorKind::InvalidConfig:
    case ErrorKind::TableBudgetExceeded: break;
  }
  std::string display;
  core_error_display(err, display);
  return PendingError::tal_quorn_error(std::move(display));
}

// Each handler below only notes what failed: the error is raised once the
// handler is left, since raising runs Python code (guard.h).

TQ_CATCHES_THREAD_ENDING void raise_core_error(const tq::CoreError& err) {
  enum class Failed { nothing, memory, other };
  Failed failed = Failed::nothing;
  try {
    core_error_to_pyerr(err).raise();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    failed = Failed::memory;
  } catch (...) {
    failed = Failed::other;
  }
  // Set only after the handler is left, as the comment above requires.
  if (failed == Failed::memory) PyErr_NoMemory();
  if (failed == Failed::other) raise_internal_failure("could not report a core error");
}

TQ_CATCHES_THREAD_ENDING void raise_out_of_memory() {
  bool failed = false;
  try {
    // Goes through the usual core-error path; if that throws, a plain MemoryError is set instead.
    raise_core_error(CoreError::allocation_failed("memory"));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    failed = true;
  }
  if (failed) PyErr_NoMemory();
}

void raise_internal_failure(std::string_view text) {
  if (text.empty()) text = kGenericFailureText;
  PyRef message = message_text(text);
  // If the message str cannot be made, the decode error stays set and nothing is printed.
  if (!message) return;
  // The report goes to sys.stderr (C stderr when there is none); its own
  // failures are swallowed and the pending exception is left alone.
  PySys_FormatStderr("tal_quorn: internal failure: %U\n", message.get());
  PyObject* cls = internal_failure_class();
  if (cls == nullptr) {
    // The factory failed for the internal-failure class itself: keep its
    // error but make the text visible.
    PyErr_Clear();
    // SystemError stands in for the missing class and still carries the text.
    PyErr_SetObject(PyExc_SystemError, message.get());
    return;
  }
  PyErr_SetObject(cls, message.get());
}

std::string take_error_message() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalizing makes the value an exception instance, so str() gives its message even when the
  // error was set from a bare string or tuple.
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef t = PyRef::steal(type);
  PyRef v = PyRef::steal(value);
  PyRef tb = PyRef::steal(traceback);
  std::string text;
  if (v) {
    PyRef s = PyRef::steal(PyObject_Str(v.get()));
    Py_ssize_t size = 0;
    const char* utf8 = s ? PyUnicode_AsUTF8AndSize(s.get(), &size) : nullptr;
    if (utf8 != nullptr) text.assign(utf8, static_cast<std::size_t>(size));
  }
  // Clears any error raised by str() or the UTF-8 read. The result is empty when no error was set
  // or the text could not be read.
  PyErr_Clear();
  return text;
}

std::string type_name(PyObject* obj) {
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(obj)));
  if (name) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size))
      return std::string(utf8, static_cast<size_t>(size));
  }
  // Any failure to get or read the name is cleared and "object" is used instead.
  PyErr_Clear();
  return "object";
}

}  // namespace tq::py
