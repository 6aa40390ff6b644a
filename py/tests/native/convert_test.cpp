// Argument conversion and binding, run inside an embedded interpreter with
// NumPy imported.
#define TQ_PY_NUMPY_IMPORT
#include "convert.h"

#include <pthread.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "embedded.h"
#include "errors.h"
#include "guard.h"
#include "numpy_api.h"
#include "thread_ending.h"

using namespace tq::py;
using namespace tq::py::embedded;

bool tq::py::embedded::prepare_interpreter() {
  if (PyArray_ImportNumPyAPI() < 0) {
    PyErr_Print();
    return false;
  }
  return PyRun_SimpleString(
             "import numpy as np\n"
             "class Idx:\n"
             "    def __index__(self): return 7\n"
             "class Flt:\n"
             "    def __float__(self): return 2.5\n"
             "class Sub(np.ndarray): pass\n"
             "class NoNotes(Exception):\n"
             "    def add_note(self, note): raise RuntimeError('no notes here')\n") == 0;
}

namespace {

// The value a converter gives for a Python expression, or the class and
// message of the error it raises.
template <class T>
struct Outcome {
  std::optional<T> value;
  PyObject* error = nullptr;  // a builtin class, alive for the process
  std::string message;
};

template <class T>
Outcome<T> convert_expr(const char* expr, const std::function<T(PyObject*)>& conv) {
  PyRef obj = eval(expr);
  if (!obj) {
    PyErr_Print();
    ADD_FAILURE() << "cannot evaluate " << expr;
    return {};
  }
  try {
    return {conv(obj.get()), nullptr, {}};
  } catch (const PyErrAlreadySet&) {
    Raised r = take_error();
    return {std::nullopt, r.type.get(), r.message};
  }
}

// A converter applied to a Python expression: the value it must give, or
// the builtin class of the error it must raise (null: none).
template <class T>
struct ConvCase {
  const char* expr;
  std::function<T(PyObject*)> conv;
  T expected;
  PyObject* error;
};

template <class T>
void check_cases(const std::vector<ConvCase<T>>& cases) {
  for (const ConvCase<T>& c : cases) {
    const Outcome<T> out = convert_expr<T>(c.expr, c.conv);
    if (c.error != nullptr) {
      EXPECT_EQ(out.error, c.error) << c.expr << " gave " << out.message;
      EXPECT_FALSE(out.value.has_value()) << c.expr;
    } else {
      ASSERT_TRUE(out.value.has_value()) << c.expr << " raised " << out.message;
      EXPECT_EQ(*out.value, c.expected) << c.expr;
    }
  }
}

std::function<uint64_t(PyObject*)> widen(auto conv) {
  return [conv](PyObject* o) { return static_cast<uint64_t>(conv(o)); };
}

}  // namespace

TEST(Convert, UnsignedIntegersCheckRangeAndType) {
  const std::vector<ConvCase<uint64_t>> cases = {
      {"255", widen(to_u8), 255, nullptr},
      {"256", widen(to_u8), 0, PyExc_OverflowError},
      {"-1", widen(to_u8), 0, PyExc_OverflowError},
      {"True", widen(to_u8), 1, nullptr},
      {"Idx()", widen(to_u8), 7, nullptr},
      {"np.uint8(9)", widen(to_u8), 9, nullptr},
      {"1.0", widen(to_u8), 0, PyExc_TypeError},
      {"'1'", widen(to_u8), 0, PyExc_TypeError},
      {"None", widen(to_u8), 0, PyExc_TypeError},
      {"65535", widen(to_u16), 65535, nullptr},
      {"65536", widen(to_u16), 0, PyExc_OverflowError},
      {"2**32 - 1", widen(to_u32), 4294967295u, nullptr},
      {"2**32", widen(to_u32), 0, PyExc_OverflowError},
      {"-(2**70)", widen(to_u32), 0, PyExc_OverflowError},
      {"2**64 - 1", widen(to_u64), std::numeric_limits<uint64_t>::max(), nullptr},
      {"2**64", widen(to_u64), 0, PyExc_OverflowError},
      {"np.int64(-3)", widen(to_u64), 0, PyExc_OverflowError},
      {"2**64 - 1", widen(to_usize), std::numeric_limits<uint64_t>::max(), nullptr},
      {"-1", widen(to_usize), 0, PyExc_OverflowError},
  };
  check_cases<uint64_t>(cases);
}

TEST(Convert, FloatsFollowFloatSemantics) {
  auto f32 = [](PyObject* o) { return static_cast<double>(to_f32(o)); };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<ConvCase<double>> cases = {
      {"0.05", f32, static_cast<double>(0.05f), nullptr},
      {"0.05", to_f64, 0.05, nullptr},
      {"3", f32, 3.0, nullptr},
      {"Idx()", to_f64, 7.0, nullptr},
      {"Flt()", f32, 2.5, nullptr},
      {"np.float64(1.5)", f32, 1.5, nullptr},
      {"1e39", f32, inf, nullptr},
      {"-1e39", f32, -inf, nullptr},
      {"1e39", to_f64, 1e39, nullptr},
      {"float('-inf')", f32, -inf, nullptr},
      {"2**1024", to_f64, 0, PyExc_OverflowError},
      {"'1.5'", f32, 0, PyExc_TypeError},
      {"None", to_f64, 0, PyExc_TypeError},
  };
  check_cases<double>(cases);
  const Outcome<float> nan = convert_expr<float>("float('nan')", to_f32);
  ASSERT_TRUE(nan.value.has_value());
  EXPECT_TRUE(std::isnan(*nan.value));
}

TEST(Convert, NarrowingToF32RoundsToNearestAndOverflowsToInfinity) {
  const double half_gap = std::ldexp(1.0, 103);  // half the spacing of floats at FLT_MAX
  const double flt_max = FLT_MAX;
  EXPECT_EQ(narrow_to_f32(flt_max), FLT_MAX);
  EXPECT_EQ(narrow_to_f32(std::nextafter(flt_max + half_gap, 0.0)), FLT_MAX);
  EXPECT_EQ(narrow_to_f32(flt_max + half_gap), std::numeric_limits<float>::infinity());
  EXPECT_EQ(narrow_to_f32(-(flt_max + half_gap)), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(narrow_to_f32(0.1), 0.1f);
  EXPECT_EQ(std::signbit(narrow_to_f32(-0.0)), true);
  EXPECT_TRUE(std::isnan(narrow_to_f32(std::nan(""))));
}

TEST(Convert, BoolsTextsAndBytes) {
  check_cases<bool>({
      {"True", to_bool, true, nullptr},
      {"False", to_bool, false, nullptr},
      {"np.True_", to_bool, true, nullptr},
      {"np.bool_(False)", to_bool, false, nullptr},
      {"1", to_bool, false, PyExc_TypeError},
      {"0", to_bool, false, PyExc_TypeError},
      {"None", to_bool, false, PyExc_TypeError},
      {"np.int8(1)", to_bool, false, PyExc_TypeError},
      {"'True'", to_bool, false, PyExc_TypeError},
  });
  auto bytes = [](PyObject* o) { return std::string(to_bytes(o)); };
  check_cases<std::string>({
      {"'pois\\u00f6n'", to_str, "pois\xc3\xb6n", nullptr},
      {"'a\\x00b'", to_str, std::string("a\0b", 3), nullptr},
      {"b'x'", to_str, "", PyExc_TypeError},
      {"b'\\x00\\xffz'", bytes, std::string("\0\xffz", 3), nullptr},
      {"bytearray(b'x')", bytes, "", PyExc_TypeError},
      {"'x'", bytes, "", PyExc_TypeError},
  });
}

TEST(Convert, ANonAsciiTextsCopyIsFreedAtOnceWhileAFailureUnwinds) {
  // The UTF-8 copy that the text holds alone goes with it also while an
  // exception unwinds: it never waits on the thread's list of deferred
  // references, whose growth can fail for want of memory (py_ref.h).
  PyRef str = eval("'\\u00e9t\\u00e9' * 1000");
  ASSERT_TRUE(str);
  const std::size_t deferred = tq::py::detail::deferred_refs.size;
  try {
    const Utf8Text text = to_utf8_text(str.get());
    ASSERT_TRUE(text.encoded);
    EXPECT_EQ(text.text.size(), 5000u);
    throw std::runtime_error("the read failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(tq::py::detail::deferred_refs.size, deferred);
}

TEST(Convert, SequencesRefuseStrAtEveryLevel) {
  using Strs = std::vector<std::string>;
  using Columns = std::vector<Strs>;
  check_cases<Strs>({
      {"['a', 'b']", to_str_list, {"a", "b"}, nullptr},
      {"('a',)", to_str_list, {"a"}, nullptr},
      {"[]", to_str_list, {}, nullptr},
      {"'ab'", to_str_list, {}, PyExc_TypeError},
      {"['a', 1]", to_str_list, {}, PyExc_TypeError},
      {"(s for s in ['a'])", to_str_list, {}, PyExc_TypeError},
      {"{'a': 1}", to_str_list, {}, PyExc_TypeError},
  });
  check_cases<Columns>({
      {"[['a', 'b'], ('c',)]", to_str_columns, {{"a", "b"}, {"c"}}, nullptr},
      {"[]", to_str_columns, {}, nullptr},
      {"['ab']", to_str_columns, {}, PyExc_TypeError},
      {"'ab'", to_str_columns, {}, PyExc_TypeError},
      {"[['a', None]]", to_str_columns, {}, PyExc_TypeError},
      {"[1]", to_str_columns, {}, PyExc_TypeError},
  });
  check_cases<std::vector<int8_t>>({
      {"[-128, -1, 0, 1, 127]", to_i8_list, {-128, -1, 0, 1, 127}, nullptr},
      {"(np.int64(1), True)", to_i8_list, {1, 1}, nullptr},
      {"[128]", to_i8_list, {}, PyExc_OverflowError},
      {"[-(2**80)]", to_i8_list, {}, PyExc_OverflowError},
      {"[1.0]", to_i8_list, {}, PyExc_TypeError},
      {"'1'", to_i8_list, {}, PyExc_TypeError},
  });
  check_cases<std::vector<uint32_t>>({
      {"[0, 2**32 - 1]", to_u32_list, {0, 4294967295u}, nullptr},
      {"range(3)", to_u32_list, {0, 1, 2}, nullptr},
      {"[-1]", to_u32_list, {}, PyExc_OverflowError},
  });
}

TEST(Convert, Float32ArraysOfTheRightDimension) {
  auto two = [](PyObject* o) { return to_f32_array_2d(o).array.get() == o; };
  auto one = [](PyObject* o) { return to_f32_array_1d(o).array.get() == o; };
  check_cases<bool>({
      {"np.zeros((2, 3), np.float32)", two, true, nullptr},
      {"np.zeros((2, 3), np.float32).T", two, true, nullptr},  // layout is checked later
      {"np.zeros((2, 3), np.float32).view(Sub)", two, true, nullptr},
      {"np.zeros(3, np.float32)", one, true, nullptr},
      {"np.zeros(3, np.float32)", two, false, PyExc_TypeError},
      {"np.zeros((2, 3), np.float32)", one, false, PyExc_TypeError},
      {"np.zeros((2, 3), np.float64)", two, false, PyExc_TypeError},
      {"np.zeros(3, '>f4' if np.little_endian else '<f4')", one, false, PyExc_TypeError},
      {"[[1.0]]", two, false, PyExc_TypeError},
      {"np.float32(1.0)", one, false, PyExc_TypeError},
  });
}

TEST(Convert, FailuresCarryTheParameterNote) {
  PyRef obj = eval("'x'");
  try {
    (void)arg(obj.get(), "n_trees", to_u32);
    FAIL() << "expected a failure";
  } catch (const PyErrAlreadySet&) {
  }
  Raised r = take_error();
  EXPECT_EQ(r.type.get(), PyExc_TypeError);
  EXPECT_EQ(r.message, "n_trees: 'str' object cannot be interpreted as an integer");
  PyRef notes = PyRef::steal(PyObject_GetAttrString(r.value.get(), "__notes__"));
  ASSERT_TRUE(notes);
  PyRef expected = eval("[\"while processing 'n_trees'\"]");
  EXPECT_EQ(PyObject_RichCompareBool(notes.get(), expected.get(), Py_EQ), 1);

  // A PendingError from a converter gets the note too.
  try {
    (void)arg(obj.get(), "objective", [](PyObject*) -> int { throw PendingError::type_error("no"); });
  } catch (const PyErrAlreadySet&) {
  }
  Raised pending = take_error();
  EXPECT_EQ(pending.type.get(), PyExc_TypeError);
  EXPECT_EQ(pending.message, "objective: no");
  notes = PyRef::steal(PyObject_GetAttrString(pending.value.get(), "__notes__"));
  EXPECT_TRUE(notes);
  PyErr_Clear();

  // When the note cannot be added the error goes on without it, and is not
  // renamed either: without the note nothing would tell that it was, and
  // one instance raised again would gather a name on every call.
  PyRef no_notes = eval("NoNotes");
  try {
    (void)arg(obj.get(), "seed", [&](PyObject*) -> int {
      PyErr_SetString(no_notes.get(), "original");
      throw ConversionError{};
    });
  } catch (const PyErrAlreadySet&) {
  }
  Raised kept = take_error();
  EXPECT_EQ(kept.type.get(), no_notes.get());
  EXPECT_EQ(kept.message, "original");

  // An exception whose str() is its own keeps its text and gets the note.
  try {
    (void)arg(obj.get(), "cells", [](PyObject*) -> int {
      PyErr_SetString(PyExc_KeyError, "k");
      throw ConversionError{};
    });
  } catch (const PyErrAlreadySet&) {
  }
  Raised own = take_error();
  EXPECT_EQ(own.type.get(), PyExc_KeyError);
  EXPECT_EQ(own.message, "'k'");
  notes = PyRef::steal(PyObject_GetAttrString(own.value.get(), "__notes__"));
  expected = eval("[\"while processing 'cells'\"]");
  ASSERT_TRUE(notes);
  EXPECT_EQ(PyObject_RichCompareBool(notes.get(), expected.get(), Py_EQ), 1);

  // An error of the caller's code (a plain PyErrAlreadySet), here one
  // instance raised again from C on every call, keeps its text and carries
  // the note once.
  PyRef theirs = eval("ValueError('theirs')");
  for (int i = 0; i < 3; ++i) {
    try {
      (void)arg(obj.get(), "n_jobs", [&](PyObject*) -> int {
        PyErr_SetObject(PyExc_ValueError, theirs.get());
        throw PyErrAlreadySet{};
      });
    } catch (const PyErrAlreadySet&) {
    }
    Raised again = take_error();
    EXPECT_EQ(again.value.get(), theirs.get());
    EXPECT_EQ(again.message, "theirs");
  }
  notes = PyRef::steal(PyObject_GetAttrString(theirs.get(), "__notes__"));
  expected = eval("[\"while processing 'n_jobs'\"]");
  ASSERT_TRUE(notes);
  EXPECT_EQ(PyObject_RichCompareBool(notes.get(), expected.get(), Py_EQ), 1);
}

// The interpreter ends a thread that wants the lock back after it has begun
// to finish by unwinding its stack (exit_gate.h), also inside a call of the
// module that Python code makes while a conversion refuses: the finalizer
// of the refused item, or of a column made afresh, that the refusal drops,
// or the __init__ of the error class that a converter's failure raises.
// Here that call ends its thread as the interpreter would; the thread must
// end (the process aborted when the item was dropped, or the error raised,
// inside the handler of the refusal: the inner call's guard then met the
// ending while the refusal was still being handled). So must a thread
// ended while an item is read, which no handler may take for a refusal.
namespace {
using Refusal = void (*)();

// 0 when the thread that refused was ended.
int end_a_thread_while_it_refuses(Refusal refusal) {
  alarm(60);
  PyRef end = PyRef::steal(PyCFunction_New(&end_thread_in_a_call, nullptr));
  PyObject* internal_error = exception_class(ExcClass::InternalError);
  if (!end || internal_error == nullptr || PyDict_SetItemString(main_dict(), "end_thread", end.get()) < 0 ||
      PyObject_SetAttrString(internal_error, "__init__", end.get()) < 0)
    return 5;
  if (PyRun_SimpleString("class Calling:\n"
                         "    def __del__(self): end_thread()\n"
                         "class Ending:\n"
                         "    def __index__(self): end_thread()\n"
                         "class CallingList(list):\n"
                         "    def __del__(self): end_thread()\n"
                         "class Fresh:\n"
                         "    # Item i is made afresh by make[i]() on every read.\n"
                         "    def __init__(self, make): self.make = make\n"
                         "    def __len__(self): return len(self.make)\n"
                         "    def __getitem__(self, i): return self.make[i]()\n") != 0)
    return 6;
  return run_on_a_thread_it_ends(refusal);
}
}  // namespace

TEST(ConvertDeathTest, AThreadEndedInACallDuringAConversionEnds) {
  const std::pair<const char*, Refusal> refusals[] = {
      {"an item of a sequence of str", [] { (void)to_str_list(eval("Fresh([lambda: 'a', Calling])").get()); }},
      {"a label of a column", [] { (void)to_str_columns(eval("[Fresh([lambda: 'a', Calling])]").get()); }},
      {"a column made afresh", [] { (void)to_str_columns(eval("Fresh([lambda: CallingList(['a', 1])])").get()); }},
      {"an entry of a list of int", [] { (void)to_i8_list(eval("Fresh([lambda: 0, Calling])").get()); }},
      {"an entry read", [] { (void)to_i8_list(eval("Fresh([lambda: 0, Ending])").get()); }},
      {"a converter's PendingError",
       [] { (void)arg(Py_None, "x", [](PyObject*) -> int { throw PendingError::internal_error("no"); }); }},
      {"a converter's CoreError",
       [] { (void)arg(Py_None, "x", [](PyObject*) -> int { throw tq::CoreError::internal_bug("no"); }); }},
  };
  for (const auto& [name, refusal] : refusals) {
    SCOPED_TRACE(name);
    EXPECT_EXIT(std::_Exit(end_a_thread_while_it_refuses(refusal)), ::testing::ExitedWithCode(0), "");
  }
}

TEST(Convert, AbsentAndNoneArguments) {
  EXPECT_EQ(arg_or<uint32_t>(nullptr, "n_trees", to_u32, 1000u), 1000u);
  EXPECT_EQ(optional_arg(nullptr, "n_jobs", to_usize), std::nullopt);
  EXPECT_EQ(optional_arg(Py_None, "n_jobs", to_usize), std::nullopt);
  EXPECT_THROW((void)arg_or<bool>(Py_None, "reanchor", to_bool, false), PyErrAlreadySet);
  PyErr_Clear();
}

TEST(Bind, PositionalKeywordAndTheUsualErrors) {
  static constexpr std::array<const char*, 3> kNames = {"x", "y", "weight"};
  struct Case {
    const char* args;
    const char* kwargs;  // null: no keyword dict
    const char* bound;   // repr of the bound values, or the expected message part
    bool ok;
  };
  const Case cases[] = {
      {"(1, 2)", nullptr, "[1, 2, None]", true},
      {"(1,)", "{'y': 2, 'weight': 3}", "[1, 2, 3]", true},
      {"()", "{'weight': 3, 'x': 1, 'y': 2}", "[1, 2, 3]", true},
      {"(1,)", nullptr, "missing required argument 'y' (pos 2)", false},
      {"(1, 2)", "{'x': 5}", "given by name ('x') and position (1)", false},
      {"(1, 2, 3, 4)", nullptr, "fit() takes at most 3 arguments (4 given)", false},
      {"(1, 2)", "{'bogus': 1}", "'bogus' is an invalid keyword argument for fit()", false},
  };
  for (const Case& c : cases) {
    PyRef args = eval(c.args);
    PyRef kwargs = c.kwargs != nullptr ? eval(c.kwargs) : PyRef();
    try {
      const auto slots = bind_arguments("fit", args.get(), kwargs.get(), kNames, 2);
      EXPECT_TRUE(c.ok) << c.args << " bound";
      PyRef list = PyRef::steal(PyList_New(0));
      for (PyObject* s : slots) PyList_Append(list.get(), s != nullptr ? s : Py_None);
      PyRef text = PyRef::steal(PyObject_Repr(list.get()));
      EXPECT_STREQ(PyUnicode_AsUTF8AndSize(text.get(), nullptr), c.bound);
    } catch (const PyErrAlreadySet&) {
      Raised r = take_error();
      EXPECT_FALSE(c.ok) << c.args << ": " << r.message;
      EXPECT_EQ(r.type.get(), PyExc_TypeError);
      EXPECT_NE(r.message.find(c.bound), std::string::npos) << r.message;
    }
  }
}
