#include "convert.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <exception>
#include <limits>
#include <new>

#include "exit_gate.h"
#include "numpy_api.h"
#include "util/fmt.h"

namespace tq::py {

namespace detail {

std::string binding_format(const char* function_name, std::size_t n_params, std::size_t n_required) {
  std::string format;
  format.reserve(n_params + 2 + std::char_traits<char>::length(function_name));
  for (std::size_t i = 0; i < n_params; ++i) {
    if (i == n_required) format.push_back('|');
    format.push_back('O');
  }
  format.push_back(':');
  format.append(function_name);
  return format;
}

}  // namespace detail

namespace {

// Every error that a conversion makes itself is raised through these, which
// mark it as the conversion's own (ConversionError).

// The Python error now set was made here, or by an interpreter call that ran
// none of the caller's code.
[[noreturn]] void own_error() { throw ConversionError{}; }

[[noreturn]] void fail(PyObject* cls, const std::string& message) {
  PyErr_SetString(cls, message.c_str());
  own_error();
}

// The result of an interpreter call that runs none of the caller's code.
PyObject* check_own(PyObject* result) {
  if (result == nullptr) own_error();
  return result;
}

// Whether the Python error now set is the DeprecationWarning `text` itself,
// which a warnings filter turned into an error, rather than an error that
// the caller's warnings.showwarning (or any hook of theirs) raised: the
// warnings machinery raises an instance of the category made from the text,
// with that text as its single argument.
bool error_is_warning(const std::string& text) {
  if (PyErr_ExceptionMatches(PyExc_DeprecationWarning) == 0) return false;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  bool same = false;
  if (value != nullptr && Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(PyExc_DeprecationWarning)) {
    PyObject* args = PyObject_GetAttrString(value, "args");
    if (args != nullptr && PyTuple_Check(args) && PyTuple_Size(args) == 1) {
      PyObject* message = PyTuple_GetItem(args, 0);
      Py_ssize_t size = 0;
      const char* utf8 = message != nullptr && PyUnicode_Check(message) ? PyUnicode_AsUTF8AndSize(message, &size) : nullptr;
      same = utf8 != nullptr && std::string_view(utf8, static_cast<std::size_t>(size)) == text;
    }
    Py_XDECREF(args);
    PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
  return same;
}

// The interpreter warns, as it does itself, when a conversion method returns
// an instance of a strict subclass of the type it must return. The warning
// turned into an error is the conversion's own; an error that the caller's
// code raised while the warning was shown (their showwarning) is theirs.
void warn_strict_subclass(const std::string& returned, const char* base) {
  const std::string text = fmt(
      "{}.  The ability to return an instance of a strict subclass of {} is deprecated, and may be removed in a "
      "future version of Python.",
      returned, base);
  if (PyErr_WarnEx(PyExc_DeprecationWarning, text.c_str(), 1) < 0) {
    if (error_is_warning(text)) own_error();
    throw PyErrAlreadySet{};
  }
}

// The slot functions that every class defined in Python shares for the
// methods a conversion calls: a type whose slot is one of them runs the
// caller's Python code there, any other type its own C code, whose refusal
// is the conversion's. Found once from a class made for the purpose and
// published by compare-and-swap (every thread finds the same functions).
enum PythonSlot : std::size_t { kIndex, kFloat, kLength, kItem, kSlotCount };
constexpr std::array<int, kSlotCount> kSlotIds = {Py_nb_index, Py_nb_float, Py_sq_length, Py_sq_item};
constexpr std::array<const char*, kSlotCount> kSlotNames = {"__index__", "__float__", "__len__", "__getitem__"};
std::array<std::atomic<void*>, kSlotCount> python_slots{};
// A child forked while another thread publishes reads the slots as they
// are: no lock may stand behind them.
static_assert(std::atomic<void*>::is_always_lock_free);

// The slot function of classes defined in Python for `which`, null (with
// no error set) when the class to find it cannot be made.
void* python_slot(PythonSlot which) {
  void* found = python_slots[which].load(std::memory_order_acquire);
  if (found != nullptr) return found;
  // A class whose methods are plain attributes: the interpreter gives each
  // of them its generic slot function, as for any method defined in Python.
  PyObject* saved_type = nullptr;
  PyObject* saved_value = nullptr;
  PyObject* saved_traceback = nullptr;
  PyErr_Fetch(&saved_type, &saved_value, &saved_traceback);
  PyRef methods = PyRef::steal(PyDict_New());
  bool filled = static_cast<bool>(methods);
  for (const char* name : kSlotNames) {
    filled = filled && PyDict_SetItemString(methods.get(), name, Py_None) == 0;
  }
  PyRef cls = filled ? PyRef::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()O",
                                                          "python_slots", methods.get()))
                     : PyRef();
  if (cls && PyType_Check(cls.get())) {
    for (std::size_t i = 0; i < kSlotCount; ++i) {
      void* slot = PyType_GetSlot(reinterpret_cast<PyTypeObject*>(cls.get()), kSlotIds[i]);
      void* expected = nullptr;
      if (slot != nullptr) python_slots[i].compare_exchange_strong(expected, slot, std::memory_order_acq_rel);
    }
  }
  PyErr_Restore(saved_type, saved_value, saved_traceback);
  return python_slots[which].load(std::memory_order_acquire);
}

// Whether `slot` of `type` (which the type has) runs the caller's Python
// code. When that cannot be told for want of memory, it is taken to: the
// error then keeps its text, as the caller's would.
bool runs_callers_code(PyTypeObject* type, PythonSlot which) {
  void* python = python_slot(which);
  return python == nullptr || PyType_GetSlot(type, kSlotIds[which]) == python;
}

// Throws for the failure (Python error set) of a slot of `type`: the
// caller's error when the slot is their Python code, else the conversion's.
[[noreturn]] void slot_failed(PyTypeObject* type, PythonSlot which) {
  if (runs_callers_code(type, which)) throw PyErrAlreadySet{};
  own_error();
}

// The value of an int, or of an object with __index__, as an exact int, as
// PyNumber_Index gives it. The __index__ is called here, through its slot,
// so that an error the caller's code raises is told apart from the refusal
// of what it returns, which is the conversion's own, as is the refusal of a
// type whose __index__ is its own C code.
PyRef index_of(PyObject* obj) {
  auto* nb_index = reinterpret_cast<unaryfunc>(PyType_GetSlot(Py_TYPE(obj), Py_nb_index));
  if (PyLong_Check(obj) || nb_index == nullptr) return PyRef::steal(check_own(PyNumber_Index(obj)));
  PyObject* returned = nb_index(obj);
  if (returned == nullptr) slot_failed(Py_TYPE(obj), kIndex);
  PyRef result = PyRef::steal(returned);
  if (!PyLong_Check(result.get()))
    fail(PyExc_TypeError, fmt("__index__ returned non-int (type {})", type_name(result.get())));
  if (!PyLong_CheckExact(result.get()))
    warn_strict_subclass(fmt("__index__ returned non-int (type {})", type_name(result.get())), "int");
  return PyRef::steal(check_own(PyNumber_Index(result.get())));
}

template <class T>
T to_unsigned(PyObject* obj, const char* width_text) {
  PyRef index = index_of(obj);
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) own_error();
  if (v > std::numeric_limits<T>::max())
    fail(PyExc_OverflowError,
         fmt("value {} is out of range for an unsigned {} integer", static_cast<uint64_t>(v), width_text));
  return static_cast<T>(v);
}

// Size of a sequence argument; a str (or a non-sequence) is refused. The
// length of a sequence comes from its own __len__; a sequence without one is
// refused by PySequence_Size, which then runs none of the caller's code.
Py_ssize_t sequence_size(PyObject* obj, const char* item_text) {
  if (PyUnicode_Check(obj) || PySequence_Check(obj) == 0)
    fail(PyExc_TypeError, fmt("expected a sequence of {}, got {}", item_text, type_name(obj)));
  const bool has_length = PyType_GetSlot(Py_TYPE(obj), Py_sq_length) != nullptr;
  const Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) {
    if (!has_length) own_error();
    slot_failed(Py_TYPE(obj), kLength);
  }
  return n;
}

// Item `i` of a sequence that sequence_size accepted (so it has the slot).
PyRef sequence_item(PyObject* obj, Py_ssize_t i) {
  PyObject* item = PySequence_GetItem(obj, i);
  if (item == nullptr) slot_failed(Py_TYPE(obj), kItem);
  return PyRef::steal(item);
}

// Room reserved up front for a sequence's items: len() is the object's own
// claim and may be anything, so larger sequences grow as they are read.
constexpr std::size_t kMaxReservedItems = 4096;

// Appends item(element, i) to `out`. The element may be the only reference
// to what the sequence's __getitem__ made (a row of a larger array, say):
// when the item fails, it is dropped here, in ordinary flow, since dropped
// while the failure unwound it would wait on the thread's list of deferred
// references, whose growth fails too when memory is short, and be kept for
// good (py_ref.h). Its finalizer, if any, may run Python code, so it is
// dropped after the handler is left (guard.h), and the failure then goes on.
template <class T, class Item>
TQ_CATCHES_THREAD_ENDING void append_item(std::vector<T>& out, PyRef& element, Py_ssize_t i, Item& item) {
  std::exception_ptr failure;
  try {
    out.push_back(item(element.get(), i));
    return;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  element = PyRef();
  std::rethrow_exception(failure);
}

template <class T, class Item>
std::vector<T> convert_sequence(PyObject* obj, const char* item_text, Item&& item) {
  const Py_ssize_t n = sequence_size(obj, item_text);
  std::vector<T> out;
  try {
    out.reserve(std::min(static_cast<std::size_t>(n), kMaxReservedItems));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyRef element = sequence_item(obj, i);
      append_item(out, element, i, item);
    }
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed(fmt("sequence of {}", item_text));
  }
  return out;
}

std::string str_item(PyObject* obj, Py_ssize_t i, const char* sequence_text) {
  if (!PyUnicode_Check(obj))
    fail(PyExc_TypeError, fmt("expected {}, item {} is {}", sequence_text, static_cast<int64_t>(i), type_name(obj)));
  return to_str(obj);
}

Float32Array to_f32_array(PyObject* obj, int ndim) {
  if (PyArray_Check(obj) == 0)
    fail(PyExc_TypeError, fmt("expected a {}-dimensional float32 numpy array, got {}", ndim, type_name(obj)));
  auto* arr = reinterpret_cast<PyArrayObject*>(obj);
  if (PyArray_NDIM(arr) != ndim)
    fail(PyExc_TypeError,
         fmt("expected a {}-dimensional float32 numpy array, got {} dimensions", ndim, PyArray_NDIM(arr)));
  if (PyArray_TYPE(arr) != NPY_FLOAT32) {
    PyRef dtype = PyRef::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(arr))));
    const char* dtype_text = dtype ? PyUnicode_AsUTF8AndSize(dtype.get(), nullptr) : nullptr;
    if (dtype_text == nullptr) {
      PyErr_Clear();
      dtype_text = "another dtype";
    }
    fail(PyExc_TypeError, fmt("expected a {}-dimensional float32 numpy array, got dtype {}", ndim, dtype_text));
  }
  if (!PyArray_ISNOTSWAPPED(arr))
    fail(PyExc_TypeError, fmt("expected a {}-dimensional float32 numpy array in native byte order", ndim));
  return Float32Array{PyRef::borrow(obj)};
}

}  // namespace

uint8_t to_u8(PyObject* obj) { return to_unsigned<uint8_t>(obj, "8-bit"); }
uint16_t to_u16(PyObject* obj) { return to_unsigned<uint16_t>(obj, "16-bit"); }
uint32_t to_u32(PyObject* obj) { return to_unsigned<uint32_t>(obj, "32-bit"); }
uint64_t to_u64(PyObject* obj) { return to_unsigned<uint64_t>(obj, "64-bit"); }
std::size_t to_usize(PyObject* obj) { return to_unsigned<std::size_t>(obj, "machine-width"); }

// As PyFloat_AsDouble reads it: a float, an object with __float__, or else
// one with __index__. The __float__ is called here, through its slot, so
// that an error the caller's code raises is told apart from the refusal of
// what it returns; the refusal of a type whose __float__ is its own C code
// (int's for an int too large, numpy's, decimal's) is the conversion's.
double to_f64(PyObject* obj) {
  if (PyFloat_Check(obj)) return PyFloat_AsDouble(obj);
  PyTypeObject* type = Py_TYPE(obj);
  void* float_slot = PyType_GetSlot(type, Py_nb_float);
  auto* nb_float = reinterpret_cast<unaryfunc>(float_slot);
  const bool int_float = PyLong_Check(obj) && float_slot == PyType_GetSlot(&PyLong_Type, Py_nb_float);
  if (nb_float == nullptr || int_float) {
    PyRef index;
    if (nb_float == nullptr && PyType_GetSlot(type, Py_nb_index) != nullptr) index = index_of(obj);
    // Neither reads any of the caller's code: an int, or an object that
    // PyFloat_AsDouble refuses.
    const double v = index ? PyLong_AsDouble(index.get()) : PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred() != nullptr) own_error();
    return v;
  }
  PyObject* returned = nb_float(obj);
  if (returned == nullptr) slot_failed(type, kFloat);
  PyRef result = PyRef::steal(returned);
  if (!PyFloat_Check(result.get()))
    fail(PyExc_TypeError,
         fmt("{}.__float__ returned non-float (type {})", type_name(obj), type_name(result.get())));
  if (!PyFloat_CheckExact(result.get()))
    warn_strict_subclass(fmt("{}.__float__ returned non-float (type {})", type_name(obj), type_name(result.get())),
                         "float");
  return PyFloat_AsDouble(result.get());
}

float narrow_to_f32(double v) noexcept {
  // Beyond FLT_MAX plus half its spacing the nearest-even rounding goes to
  // infinity; below it the conversion is in range (and defined).
  constexpr double kOverflow = static_cast<double>(FLT_MAX) + 0x1p103;
  if (v >= kOverflow) return std::numeric_limits<float>::infinity();
  if (v <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

float to_f32(PyObject* obj) { return narrow_to_f32(to_f64(obj)); }

bool to_bool(PyObject* obj) {
  if (PyBool_Check(obj)) return obj == Py_True;
  if (PyObject_TypeCheck(obj, &PyBoolArrType_Type)) {
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) throw PyErrAlreadySet{};
    return truth != 0;
  }
  fail(PyExc_TypeError, fmt("expected a bool, got {}", type_name(obj)));
}

namespace {

void check_str(PyObject* obj) {
  if (!PyUnicode_Check(obj)) fail(PyExc_TypeError, fmt("expected a str, got {}", type_name(obj)));
}

// A str's UTF-8 form could not be had: running out of memory is the
// CoreError, anything else (a lone surrogate) the interpreter's error.
[[noreturn]] void utf8_failed() {
  if (PyErr_ExceptionMatches(PyExc_MemoryError) == 0) own_error();
  PyErr_Clear();
  throw CoreError::allocation_failed("str UTF-8");
}

}  // namespace

std::string_view to_str_view(PyObject* obj) {
  check_str(obj);
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  if (utf8 == nullptr) utf8_failed();
  return std::string_view(utf8, static_cast<std::size_t>(size));
}

Utf8Text to_utf8_text(PyObject* obj) {
  check_str(obj);
  // str.isascii, called through str itself so that no method of a subclass
  // runs, reads a flag of the str: it neither copies nor caches anything.
  PyRef ascii =
      PyRef::steal(PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyUnicode_Type), "isascii", "O", obj));
  if (!ascii) utf8_failed();
  // The UTF-8 form of an ASCII str is its own buffer: nothing is cached.
  if (ascii.get() == Py_True) return Utf8Text{OwnedBytes(), to_str_view(obj)};
  Utf8Text out{OwnedBytes::steal(PyUnicode_AsUTF8String(obj)), {}};
  if (!out.encoded) utf8_failed();
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(out.encoded.get(), &data, &size) < 0) own_error();
  out.text = std::string_view(data, static_cast<std::size_t>(size));
  return out;
}

std::string to_str(PyObject* obj) {
  const std::string_view text = to_str_view(obj);
  try {
    return std::string(text);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("str");
  }
}

std::string_view to_bytes(PyObject* obj) {
  if (!PyBytes_Check(obj)) fail(PyExc_TypeError, fmt("expected bytes, got {}", type_name(obj)));
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) own_error();
  return std::string_view(data, static_cast<std::size_t>(size));
}

std::vector<std::string> to_str_list(PyObject* obj) {
  return convert_sequence<std::string>(
      obj, "str", [](PyObject* item, Py_ssize_t i) { return str_item(item, i, "a sequence of str"); });
}

std::vector<int8_t> to_i8_list(PyObject* obj) {
  return convert_sequence<int8_t>(obj, "int", [](PyObject* item, Py_ssize_t i) {
    PyRef index = index_of(item);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && PyErr_Occurred() != nullptr) own_error();
    if (overflow != 0 || v < std::numeric_limits<int8_t>::min() || v > std::numeric_limits<int8_t>::max())
      fail(PyExc_OverflowError,
           fmt("item {} is out of range for a signed 8-bit integer (-128 to 127)", static_cast<int64_t>(i)));
    return static_cast<int8_t>(v);
  });
}

std::vector<uint32_t> to_u32_list(PyObject* obj) {
  return convert_sequence<uint32_t>(obj, "int", [](PyObject* item, Py_ssize_t) { return to_u32(item); });
}

std::vector<std::vector<std::string>> to_str_columns(PyObject* obj) {
  return convert_sequence<std::vector<std::string>>(obj, "sequences of str", [](PyObject* column, Py_ssize_t i) {
    if (PyUnicode_Check(column) || PySequence_Check(column) == 0)
      fail(PyExc_TypeError,
           fmt("expected a sequence of sequences of str, item {} is {}", static_cast<int64_t>(i), type_name(column)));
    return convert_sequence<std::string>(column, "str", [i](PyObject* label, Py_ssize_t j) {
      if (!PyUnicode_Check(label))
        fail(PyExc_TypeError, fmt("expected a sequence of sequences of str, item {}[{}] is {}", static_cast<int64_t>(i),
                                  static_cast<int64_t>(j), type_name(label)));
      return to_str(label);
    });
  });
}

Float32Array to_f32_array_1d(PyObject* obj) { return to_f32_array(obj, 1); }
Float32Array to_f32_array_2d(PyObject* obj) { return to_f32_array(obj, 2); }

namespace {

constexpr std::string_view note_head = "while processing '";

bool is_name_char(char c, bool first) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (!first && c >= '0' && c <= '9');
}

// Whether `note` is a note this module writes, "while processing '<name>'"
// for any argument name (an identifier). Runs none of the caller's code.
bool is_argument_note(PyObject* note) {
  if (!PyUnicode_Check(note)) return false;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(note, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return false;
  }
  const std::string_view text(data, static_cast<std::size_t>(size));
  if (text.size() < note_head.size() + 2 || !text.starts_with(note_head) || text.back() != '\'') return false;
  const std::string_view name = text.substr(note_head.size(), text.size() - note_head.size() - 1);
  for (std::size_t i = 0; i < name.size(); ++i)
    if (!is_name_char(name[i], i == 0)) return false;
  return true;
}

// Whether `value` carries a note of this module: it was named before, on
// this call or an earlier one, for this argument or another. Notes that
// cannot be read count as none.
bool carries_argument_note(PyObject* value) {
  PyRef notes = PyRef::steal(PyObject_GetAttrString(value, "__notes__"));
  if (!notes || !PyList_Check(notes.get())) {
    PyErr_Clear();
    return false;
  }
  // The items are borrowed: nothing below runs code that could change the list.
  const Py_ssize_t n = PyList_Size(notes.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* note = PyList_GetItem(notes.get(), i);
    if (note != nullptr && is_argument_note(note)) return true;
  }
  PyErr_Clear();
  return false;
}

// Adds the note "while processing '<name>'" to `value`. Every failure here
// leaves the notes as they are.
void add_argument_note(PyObject* value, const char* name) {
  PyRef note = PyRef::steal(PyUnicode_FromFormat("while processing '%s'", name));
  PyRef added = note ? PyRef::steal(PyObject_CallMethod(value, "add_note", "O", note.get())) : PyRef();
  if (!added) PyErr_Clear();
}

// Puts "<name>: " in front of the message of `value`, when its text is its
// single str argument: the exception's str() is then read from that argument
// (the str of BaseException, not one of its own). Other exceptions, and
// every failure here, leave the text as it is.
void prefix_message(PyObject* value, const char* name) {
  void* base_str = PyType_GetSlot(reinterpret_cast<PyTypeObject*>(PyExc_BaseException), Py_tp_str);
  if (base_str == nullptr || PyType_GetSlot(Py_TYPE(value), Py_tp_str) != base_str) {
    PyErr_Clear();
    return;
  }
  PyRef args = PyRef::steal(PyObject_GetAttrString(value, "args"));
  if (!args || !PyTuple_Check(args.get()) || PyTuple_Size(args.get()) != 1) {
    PyErr_Clear();
    return;
  }
  PyObject* text = PyTuple_GetItem(args.get(), 0);
  if (text == nullptr || !PyUnicode_Check(text)) {
    PyErr_Clear();
    return;
  }
  PyRef named = PyRef::steal(PyUnicode_FromFormat("%s: %U", name, text));
  PyRef named_args = named ? PyRef::steal(PyTuple_Pack(1, named.get())) : PyRef();
  if (!named_args || PyObject_SetAttrString(value, "args", named_args.get()) < 0) PyErr_Clear();
}

}  // namespace

void name_failed_argument(const char* name, bool own) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) {
    // Whether anything but the reference just fetched holds the instance,
    // read before the note runs code that may take or drop one.
    const bool held = Py_REFCNT(value) != 1;
    // An instance is changed at most once: the caller may raise one again,
    // on a later call or for another argument, and it must not gather a
    // name on each. What tells that it was changed is the note of this
    // module on it (for any argument): the note is added first, and the
    // message renamed only once the note is there, so that a renamed
    // instance carries it too; one that cannot take the note is left as it
    // is. The note is read rather than a mark kept apart, which would show
    // on the instance (an attribute) or could not be kept (an exception
    // takes no weak reference).
    if (!carries_argument_note(value)) {
      add_argument_note(value, name);
      // Only the conversion's own error is renamed: one of the caller's
      // code keeps its text. Whose code raised is told by the slot that
      // failed, which cannot be exact (a C slot may run the caller's Python
      // code: weakref.proxy's do), so an instance held elsewhere existed
      // before and is never rewritten. One held by nothing else, which the
      // caller may have handed over whole (its one reference popped from a
      // list), can still be taken for the conversion's: a misjudged error
      // costs one prefix, which the note then keeps from growing.
      if (own && !held && carries_argument_note(value)) prefix_message(value, name);
    }
  }
  PyErr_Restore(type, value, traceback);
}

}  // namespace tq::py
