#pragma once
// Argument binding and conversion for every method of the module.
//
// Parameters are positional-or-keyword, in signature order. bind_arguments
// fills one borrowed slot per parameter (null when absent) and reports the
// interpreter's usual TypeErrors for a wrong argument list. The converters
// turn one object into its native value or set a Python error and throw
// PyErrAlreadySet; arg(), arg_or(), optional_arg() and optional_array_arg()
// run a converter on one bound slot and name the parameter in its failure:
// the note "while processing '<name>'", and "<name>: " before the message of
// an error the conversion made itself (ConversionError).
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "errors.h"
#include "owned_bytes.h"
#include "py_ref.h"

namespace tq::py {

namespace detail {
// Parses with the interpreter's own keyword parser; every slot is an "O".
template <std::size_t... I>
bool parse_all(PyObject* args, PyObject* kwargs, const char* format, char** keywords, PyObject** out,
               std::index_sequence<I...>) {
  return PyArg_ParseTupleAndKeywords(args, kwargs, format, keywords, &out[I]...) != 0;
}
std::string binding_format(const char* function_name, std::size_t n_params, std::size_t n_required);
}  // namespace detail

// Binds `args` and `kwargs` to the parameters `names` (signature order), the
// first `n_required` of them required. Returns one borrowed reference per
// parameter, null for an absent one; the caller's argument tuple and dict
// keep them alive for the call.
template <std::size_t N>
std::array<PyObject*, N> bind_arguments(const char* function_name, PyObject* args, PyObject* kwargs,
                                        const std::array<const char*, N>& names, std::size_t n_required = 0) {
  std::array<char*, N + 1> keywords{};
  for (std::size_t i = 0; i < N; ++i) keywords[i] = const_cast<char*>(names[i]);
  std::array<PyObject*, N> slots{};
  PyRef empty;
  if (args == nullptr) {
    empty = PyRef::steal(check(PyTuple_New(0)));
    args = empty.get();
  }
  const std::string format = detail::binding_format(function_name, N, n_required);
  if (!detail::parse_all(args, kwargs, format.c_str(), keywords.data(), slots.data(), std::make_index_sequence<N>{}))
    throw PyErrAlreadySet{};
  return slots;
}

// Thrown, with the Python error set, by a conversion for an error that it
// made itself (or that an interpreter call made for it while running none of
// the caller's code). An error raised by the caller's code that a conversion
// runs (an __index__, __float__, __len__ or __getitem__ defined in Python,
// or their warnings.showwarning while a conversion warns) travels as a plain
// PyErrAlreadySet: it may be an instance the caller holds and raises again,
// whose text is theirs. Those methods of a type written in C (numpy's,
// decimal's) are not the caller's code: their refusal is the conversion's.
struct ConversionError : PyErrAlreadySet {};

// Converters. Each sets a Python error and throws PyErrAlreadySet (a
// ConversionError for its own refusals) when it refuses the object; when
// memory runs out it throws the CoreError "{} allocation failed". Sequences
// are read item by item and never reserve room for more than a bounded
// number of items before reading them.

// Unsigned integers: a Python int or an object with __index__; OverflowError
// when out of range (negative values included), TypeError otherwise.
uint8_t to_u8(PyObject* obj);
uint16_t to_u16(PyObject* obj);
uint32_t to_u32(PyObject* obj);
uint64_t to_u64(PyObject* obj);
std::size_t to_usize(PyObject* obj);

// Floats with float() semantics (float, int, __float__, __index__);
// TypeError otherwise. A value outside the f32 range becomes an infinity.
double to_f64(PyObject* obj);
float to_f32(PyObject* obj);

// Narrows an f64 to the nearest f32 (ties to even), overflowing to an
// infinity with the value's sign; NaN stays NaN.
float narrow_to_f32(double v) noexcept;

// Python bool or NumPy bool scalar only (ints are refused).
bool to_bool(PyObject* obj);

// A str, as UTF-8.
std::string to_str(PyObject* obj);
// A str's UTF-8 text without a copy: the str holds the buffer, which lives
// as long as the object.
std::string_view to_str_view(PyObject* obj);

// A str's UTF-8 text for reading a long text, held without touching the
// str: to_str_view caches the UTF-8 copy of a non-ASCII str on the str for
// its whole life. The text of an ASCII str is the str's own buffer; any
// other str is encoded into a bytes object that the result holds and drops
// with it, at once also when the call fails (owned_bytes.h). The text stays
// as it is while the result lives and the str is kept alive, so it can be
// read without the interpreter lock.
struct Utf8Text {
  OwnedBytes encoded;  // the UTF-8 copy of a non-ASCII str, null for an ASCII one
  std::string_view text;
};
Utf8Text to_utf8_text(PyObject* obj);

// A bytes object; the view lives as long as the object.
std::string_view to_bytes(PyObject* obj);

// Sequences (a str is refused at every level).
std::vector<std::string> to_str_list(PyObject* obj);
std::vector<int8_t> to_i8_list(PyObject* obj);
std::vector<uint32_t> to_u32_list(PyObject* obj);
// Columns of categorical labels: a sequence of sequences of str.
std::vector<std::vector<std::string>> to_str_columns(PyObject* obj);

// A float32 NumPy array (ndarray or subclass) of exactly the given number of
// dimensions, in native byte order. The reference keeps it alive while it
// is read; layout checks are left to the marshalling code. An optional
// array that was not given holds none.
struct Float32Array {
  PyRef array;
  explicit operator bool() const noexcept { return static_cast<bool>(array); }
};
Float32Array to_f32_array_1d(PyObject* obj);
Float32Array to_f32_array_2d(PyObject* obj);

// Names the argument `name` in the current Python error, at most once for
// one exception instance: one that already carries a note of this module
// ("while processing '<any name>'") is left as it is. Any other gets the
// note "while processing '<name>'". An error the conversion made itself
// (`own`) has its message become "<name>: <message>" when the message is
// the exception's single str argument (an exception with a str() of its
// own keeps its text), nothing but the error holds the exception (an
// instance that something else holds is never renamed) and the note could
// be added (a renamed instance always carries it); an error raised by the
// caller's code keeps its text. What cannot be done is left undone; the
// error itself stays set.
void name_failed_argument(const char* name, bool own);

// Converts a present argument, naming it in a failure. The handlers only
// note the failure; raising and naming it run Python code, after they are
// left (guard.h).
template <class Conv>
auto arg(PyObject* obj, const char* name, Conv&& conv) -> std::invoke_result_t<Conv&&, PyObject*> {
  bool own = true;
  std::exception_ptr kept;  // the exception object that `pending` or `core` points into
  const PendingError* pending = nullptr;
  const tq::CoreError* core = nullptr;
  try {
    return std::forward<Conv>(conv)(obj);
  } catch (const ConversionError&) {
  } catch (const PyErrAlreadySet&) {
    own = false;
  } catch (const PendingError& e) {
    kept = std::current_exception();
    pending = &e;
  } catch (const tq::CoreError& e) {
    kept = std::current_exception();
    core = &e;
  }
  if (pending != nullptr) pending->raise();
  if (core != nullptr) raise_core_error(*core);
  name_failed_argument(name, own);
  throw PyErrAlreadySet{};
}

// Converts an argument, or gives `fallback` when it is absent.
template <class T, class Conv>
T arg_or(PyObject* obj, const char* name, Conv&& conv, T fallback) {
  if (obj == nullptr) return fallback;
  return arg(obj, name, std::forward<Conv>(conv));
}

// An argument whose default is None: absent and None both give nullopt.
template <class Conv>
auto optional_arg(PyObject* obj, const char* name, Conv&& conv)
    -> std::optional<std::invoke_result_t<Conv&&, PyObject*>> {
  static_assert(std::is_nothrow_destructible_v<std::invoke_result_t<Conv&&, PyObject*>>,
                "a std::optional holds no reference (py_ref.h): an optional array is taken with optional_array_arg");
  if (obj == nullptr || obj == Py_None) return std::nullopt;
  return arg(obj, name, std::forward<Conv>(conv));
}

// An array argument whose default is None: absent and None both give an
// array that holds none.
inline Float32Array optional_array_arg(PyObject* obj, const char* name, Float32Array (*conv)(PyObject*)) {
  if (obj == nullptr || obj == Py_None) return {};
  return arg(obj, name, conv);
}

}  // namespace tq::py
