// Error mapping, the entry guard, lock release, references dropped while an
// exception unwinds and once-per-process creation, run inside an embedded
// interpreter.
#include "errors.h"

#include <Python.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "embedded.h"
#include "exit_gate.h"
#include "gil.h"
#include "guard.h"
#include "process_once.h"
#include "py_ref.h"
#include "thread_ending.h"
#include "util/call_stop.h"
#include "util/core_error.h"

using tq::CoreError;
using tq::InvariantKind;
using namespace tq::py;

bool tq::py::embedded::prepare_interpreter() { return true; }

using namespace tq::py::embedded;

TEST(CoreErrorMapping, ClassAndMessageByKind) {
  struct Case {
    CoreError err;
    ExcClass cls;
    const char* message;
  };
  const Case cases[] = {
      {CoreError::invalid_config("n_jobs must be >= 1 when set"), ExcClass::TalQuornError,
       "invalid config: n_jobs must be >= 1 when set"},
      {CoreError::invalid_input("x has 0 rows"), ExcClass::TalQuornError, "invalid input: x has 0 rows"},
      {CoreError::dtype_mismatch("float32"), ExcClass::TalQuornError, "dtype mismatch: expected float32"},
      {CoreError::shape_mismatch("y len 3 != n_rows 4"), ExcClass::TalQuornError,
       "shape mismatch: y len 3 != n_rows 4"},
      {CoreError::table_budget("t(0,1)", 9, 4), ExcClass::TalQuornError,
       "table budget exceeded: t(0,1) would materialize 9 cells (budget 4)"},
      {CoreError::invariant(InvariantKind::ThreeWayEqual), ExcClass::InvariantError,
       "ThreeWayEqual (tree == table == Shapley sum)"},
      {CoreError::invariant(InvariantKind::VarianceSum), ExcClass::InvariantError,
       "VarianceSum (\u03c3\u00b2(F) == \u03a3 \u03c3\u00b2(f_u))"},
      {CoreError::exactness("model is approximate"), ExcClass::ExactnessError, "model is approximate"},
      {CoreError::serialization("trailing bytes after ModelDoc: decoded 3, input 5"), ExcClass::SerializationError,
       "trailing bytes after ModelDoc: decoded 3, input 5"},
      {CoreError::internal_bug("clamp low"), ExcClass::InternalError, "clamp low"},
  };
  PyObject* base = exception_class(ExcClass::TalQuornError);
  ASSERT_NE(base, nullptr);
  for (const Case& c : cases) {
    const PendingError pending = core_error_to_pyerr(c.err);
    EXPECT_EQ(pending.cls(), c.cls) << c.message;
    EXPECT_EQ(pending.message(), c.message);

    raise_core_error(c.err);
    ASSERT_NE(PyErr_Occurred(), nullptr);
    EXPECT_EQ(PyErr_ExceptionMatches(base), 1) << "every core error is caught by TalQuornError";
    Raised r = take_error();
    EXPECT_EQ(r.type.get(), exception_class(c.cls));
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(CoreErrorMapping, ClassesAreCreatedOnceWithTheirNames) {
  const std::pair<ExcClass, const char*> classes[] = {
      {ExcClass::TalQuornError, "TalQuornError"},   {ExcClass::InvariantError, "InvariantError"},
      {ExcClass::ExactnessError, "ExactnessError"}, {ExcClass::SerializationError, "SerializationError"},
      {ExcClass::InternalError, "InternalError"},
  };
  for (const auto& [cls, name] : classes) {
    PyObject* obj = exception_class(cls);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj, exception_class(cls));
    PyRef qualname = PyRef::steal(PyObject_GetAttrString(obj, "__qualname__"));
    PyRef module = PyRef::steal(PyObject_GetAttrString(obj, "__module__"));
    EXPECT_STREQ(PyUnicode_AsUTF8AndSize(qualname.get(), nullptr), name);
    EXPECT_STREQ(PyUnicode_AsUTF8AndSize(module.get(), nullptr), "_tal_quorn");
  }
}

TEST(CallGuarded, PassesResultsAndMapsEveryFailure) {
  PyObject* ok = call_guarded([]() -> PyObject* { return PyLong_FromLong(7); });
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(PyLong_AsLong(ok), 7);
  Py_DECREF(ok);
  EXPECT_EQ(call_guarded([]() -> int { return 0; }), 0);

  EXPECT_EQ(call_guarded([]() -> int { throw PendingError::type_error("x must be an array"); }), -1);
  Raised type_error = take_error();
  EXPECT_EQ(type_error.type.get(), PyExc_TypeError);
  EXPECT_EQ(type_error.message, "x must be an array");

  EXPECT_EQ(call_guarded([]() -> PyObject* { throw CoreError::serialization("bad magic"); }), nullptr);
  Raised core = take_error();
  EXPECT_EQ(core.type.get(), exception_class(ExcClass::SerializationError));
  EXPECT_EQ(core.message, "bad magic");

  EXPECT_EQ(call_guarded([]() -> PyObject* {
              PyErr_SetString(PyExc_ValueError, "already set");
              throw PyErrAlreadySet{};
            }),
            nullptr);
  Raised kept = take_error();
  EXPECT_EQ(kept.type.get(), PyExc_ValueError);
  EXPECT_EQ(kept.message, "already set");
}

TEST(CallGuarded, ForeignExceptionsBecomeInternalFailures) {
  run("import io, sys\n_saved_stderr = sys.stderr\nsys.stderr = io.StringIO()\n");
  EXPECT_EQ(call_guarded([]() -> PyObject* { throw std::runtime_error("index 9 out of range"); }), nullptr);
  Raised failure = take_error();
  EXPECT_EQ(call_guarded([]() -> int { throw 42; }), -1);
  Raised unknown = take_error();
  EXPECT_EQ(call_guarded([]() -> int { throw PyErrAlreadySet{}; }), -1);  // but nothing was set
  Raised unset = take_error();
  run("_report = sys.stderr.getvalue()\nsys.stderr = _saved_stderr\n");

  PyObject* cls = internal_failure_class();
  ASSERT_NE(cls, nullptr);
  for (const Raised* r : {&failure, &unknown, &unset}) EXPECT_EQ(r->type.get(), cls);
  EXPECT_EQ(failure.message, "index 9 out of range");
  EXPECT_FALSE(unknown.message.empty());
  EXPECT_EQ(PyObject_IsSubclass(cls, PyExc_BaseException), 1);
  EXPECT_EQ(PyObject_IsSubclass(cls, PyExc_Exception), 0);
  const std::string report = main_str("_report");
  EXPECT_NE(report.find("index 9 out of range"), std::string::npos) << report;
  EXPECT_NE(report.find(unknown.message), std::string::npos) << report;
}

TEST(WithoutGil, TakesTheLockBackOnEveryPath) {
  ASSERT_EQ(PyGILState_Check(), 1);
  EXPECT_EQ(without_gil([] { return PyGILState_Check(); }), 0);
  EXPECT_EQ(PyGILState_Check(), 1);
  EXPECT_THROW(without_gil([]() -> int { throw CoreError::invalid_input("late"); }), CoreError);
  EXPECT_EQ(PyGILState_Check(), 1);
}

TEST(WithoutGil, StartsNoWorkWhileRunningCallsStop) {
  bool ran = false;
  tq::stop_running_calls(true);
  try {
    without_gil([&] { ran = true; });
    ADD_FAILURE() << "the call went on";
  } catch (const CoreError& e) {
    EXPECT_EQ(e.text(), tq::calls_stopped_error().text());
  }
  tq::stop_running_calls(false);
  EXPECT_FALSE(ran);
  EXPECT_EQ(PyGILState_Check(), 1);
  EXPECT_EQ(without_gil([] { return 7; }), 7);
}

// The interpreter ends a thread that wants the lock back after it has begun
// to finish by unwinding the thread's stack; that unwinding must pass the
// entry guard (the process aborted when a catch-all swallowed it).
TEST(CallGuardedDeathTest, LetsTheEndingOfAThreadPass) {
  EXPECT_EXIT(
      {
        pthread_t thread;
        auto ended = [](void*) -> void* {
          (void)call_guarded([]() -> PyObject* { pthread_exit(nullptr); });
          std::_Exit(3);
        };
        if (pthread_create(&thread, nullptr, ended, nullptr) != 0) std::_Exit(4);
        pthread_join(thread, nullptr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The interpreter ends a thread that wants the lock back after it has begun
// to finish by unwinding the thread's stack. Raising a core error, or the
// error of memory that ran out (which raises one), runs Python code (here
// the error class's __init__ ends the thread as the interpreter would); the
// unwinding must pass each report's catch-all (the process aborted when one
// swallowed it).
namespace {
using Report = void (*)();

// 0 when the thread that reported was ended by `end`, which is InternalError's
// __init__ and the write of sys.stderr.
int end_a_thread_while_it_reports(Report report, PyMethodDef* end_def = &end_thread) {
  alarm(60);
  PyObject* cls = exception_class(ExcClass::InternalError);
  PyRef end = PyRef::steal(PyCFunction_New(end_def, nullptr));
  if (cls == nullptr || !end || PyObject_SetAttrString(cls, "__init__", end.get()) < 0) return 5;
  PyRef stderr_writer = eval("type('Writer', (), {})()");
  if (!stderr_writer || PyObject_SetAttrString(stderr_writer.get(), "write", end.get()) < 0 ||
      PySys_SetObject("stderr", stderr_writer.get()) < 0)
    return 6;
  return run_on_a_thread_it_ends(report);
}
}  // namespace

TEST(RaiseCoreErrorDeathTest, LetsTheEndingOfAThreadPass) {
  const std::pair<const char*, Report> reports[] = {
      {"raise_core_error", [] { raise_core_error(CoreError::internal_bug("ended while reporting")); }},
      {"raise_out_of_memory", [] { raise_out_of_memory(); }},
  };
  for (const auto& [name, report] : reports) {
    SCOPED_TRACE(name);
    EXPECT_EXIT(std::_Exit(end_a_thread_while_it_reports(report)), ::testing::ExitedWithCode(0), "");
  }
}

// The entry guard reports every failure of its body by running Python code
// (the error class's __init__, the write of sys.stderr for an internal
// failure), which may call the module, where the thread is ended. The
// unwinding must pass the inner call's guard and then the outer one (the
// process aborted when the report ran inside the handler of the body's
// failure: the inner guard's handler of the ending met that failure still
// being handled).
TEST(CallGuardedDeathTest, LetsTheEndingOfAThreadPassWhileItReportsAFailure) {
  const std::pair<const char*, Report> reports[] = {
      {"PendingError",
       [] { (void)call_guarded([]() -> PyObject* { throw PendingError::internal_error("ended while reporting"); }); }},
      {"CoreError",
       [] { (void)call_guarded([]() -> PyObject* { throw CoreError::internal_bug("ended while reporting"); }); }},
      {"bad_alloc", [] { (void)call_guarded([]() -> int { throw std::bad_alloc(); }); }},
      {"another exception",
       [] { (void)call_guarded([]() -> PyObject* { throw std::runtime_error("ended while reporting"); }); }},
      {"no error set", [] { (void)call_guarded([]() -> int { throw PyErrAlreadySet{}; }); }},
  };
  for (const auto& [name, report] : reports) {
    SCOPED_TRACE(name);
    EXPECT_EXIT(std::_Exit(end_a_thread_while_it_reports(report, &end_thread_in_a_call)),
                ::testing::ExitedWithCode(0), "");
  }
}

// The check of where stoppable work leaves the interpreter lock, in a child
// process (a hang there, or an abort, fails the test), once as the process
// starts and once after a sub-interpreter was made: from then on the
// interpreter's PyGILState_Check answers yes on every thread, held or not.
// The calling thread is asked about while it holds the lock, while it does
// not, and while another thread holds it (before 3.12 the interpreter keeps
// one current thread state for the process, that of the lock's holder); and
// work that takes the lock and keeps it fails its call with InternalError,
// after which the thread holds the lock as usual and calls go on. Each
// scenario returns 0, or the number of the first check that failed.
namespace {
int check_the_lock_check(bool after_a_sub_interpreter) {
  alarm(60);
  if (!register_exit_stop() || !lock_query_found()) return 10;
  if (after_a_sub_interpreter) {
    PyThreadState* main_state = PyThreadState_Get();
    PyThreadState* sub = Py_NewInterpreter();
    if (sub == nullptr) return 11;
    Py_EndInterpreter(sub);
    PyThreadState_Swap(main_state);
  }
  if (!holds_interpreter_lock(PyThreadState_Get())) return 12;
  PyThreadState* saved = PyEval_SaveThread();
  if (holds_interpreter_lock(saved)) return 13;
  // Made sure of: the sub-interpreter switched the interpreter's own query off.
  if (after_a_sub_interpreter && PyGILState_Check() != 1) return 14;
  std::atomic<bool> other_holds{false};
  std::atomic<bool> asked{false};
  std::thread other([&] {
    const PyGILState_STATE state = PyGILState_Ensure();
    other_holds.store(true);
    while (!asked.load()) std::this_thread::yield();
    PyGILState_Release(state);
  });
  while (!other_holds.load()) std::this_thread::yield();
  const bool wrong_while_another_holds = holds_interpreter_lock(saved);
  asked.store(true);
  other.join();
  PyEval_RestoreThread(saved);
  if (wrong_while_another_holds) return 15;

  try {
    without_gil([] {
      PyGILState_Ensure();
      return 1;
    });
    return 16;
  } catch (const CoreError& e) {
    if (e.kind() != tq::ErrorKind::InternalBug || e.text() != kLockKeptText) return 17;
  }
  if (!holds_interpreter_lock(PyThreadState_Get())) return 18;
  // The next call lets the lock go: another thread takes it meanwhile.
  const int seven = without_gil([] {
    std::thread([] { PyGILState_Release(PyGILState_Ensure()); }).join();
    return 7;
  });
  if (seven != 7) return 19;
  PyRef sum = eval("sum(range(5))");
  if (!sum || PyLong_AsLong(sum.get()) != 10) return 21;
  return 0;
}
}  // namespace

TEST(LockCheckDeathTest, AnswersForTheCallingThreadAndFailsACallThatKeptTheLock) {
  for (const bool after_a_sub_interpreter : {false, true}) {
    SCOPED_TRACE(after_a_sub_interpreter ? "after a sub-interpreter was made" : "as the process starts");
    EXPECT_EXIT(std::_Exit(check_the_lock_check(after_a_sub_interpreter)), ::testing::ExitedWithCode(0), "");
  }
}

// The first registration of the stop in a run of the interpreter lifts a
// request that the last step of an earlier run in the same process left on,
// so that calls run again.
TEST(ExitGate, RegisteringTheStopLiftsAnEarlierRunsRequest) {
  tq::stop_running_calls(true);
  ASSERT_TRUE(register_exit_stop());
  EXPECT_FALSE(tq::running_calls_stop());
  EXPECT_EQ(without_gil([] { return 7; }), 7);
}

// The interpreter's query of its finishing, which keeps a thread that the
// interpreter ends from releasing objects, is found on this interpreter
// (the import of the module warns where it is not).
TEST(ExitGate, TheInterpretersFinishingQueryIsFound) {
  ASSERT_TRUE(register_exit_stop());
  EXPECT_TRUE(finishing_query_found());
  EXPECT_FALSE(interpreter_finishing());
}

// A reference dropped while an exception unwinds (the only one to its
// object) waits on its thread's list, and the object lives on until the list
// is released in ordinary flow. `name` in __main__ becomes such an object,
// watched by `name`_probe.
namespace {
void drop_while_unwinding(const std::string& name) {
  run(("import weakref\nclass _Box: pass\n" + name + " = _Box()\n" + name + "_probe = weakref.ref(" + name +
       ")\n")
          .c_str());
  PyRef box = PyRef::borrow(PyDict_GetItemString(main_dict(), name.c_str()));
  run(("del " + name + "\n").c_str());
  try {
    const PyRef dropped = std::move(box);
    throw 1;
  } catch (int) {
  }
}

bool alive(const std::string& name) {
  PyRef alive = eval((name + "_probe() is not None").c_str());
  return alive.get() == Py_True;
}

// Releases the list where the interpreter has begun to finish: 0 when it
// is left as it is.
void release_while_finishing() {
  if (!interpreter_finishing()) std::_Exit(2);
  release_deferred_refs();
  std::_Exit(detail::deferred_refs.size == 1 ? 0 : 1);
}
}  // namespace

TEST(DeferredRefs, WaitUntilReleasedInOrdinaryFlow) {
  drop_while_unwinding("_deferred");
  EXPECT_EQ(detail::deferred_refs.size, 1u);
  EXPECT_TRUE(alive("_deferred"));
  release_deferred_refs();
  EXPECT_EQ(detail::deferred_refs.size, 0u);
  EXPECT_FALSE(alive("_deferred"));
}

// Once the interpreter has begun to finish, no object may be touched: the
// list is left as it is (here at the interpreter's last exit function).
TEST(DeferredRefsDeathTest, AreLeftAsTheyAreOnceTheInterpreterFinishes) {
  EXPECT_EXIT(
      {
        if (!register_exit_stop() || !finishing_query_found()) std::_Exit(4);
        drop_while_unwinding("_left");
        if (detail::deferred_refs.size != 1 || Py_AtExit(release_while_finishing) != 0) std::_Exit(5);
        Py_FinalizeEx();
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

namespace {
ProcessSlot race_slot;
std::atomic<int> race_creations{0};

// Hands the interpreter lock to other threads half-way through creation; the
// object counts its live instances in Made.alive.
PyObject* create_slowly() {
  race_creations.fetch_add(1);
  PyRun_SimpleString("import time\ntime.sleep(0.02)\n");
  return PyObject_CallNoArgs(PyDict_GetItemString(main_dict(), "Made"));
}
}  // namespace

TEST(ProcessOnce, ConcurrentFirstUsesShareOneObject) {
  run("class Made:\n"
      "    alive = 0\n"
      "    def __init__(self): Made.alive += 1\n"
      "    def __del__(self): Made.alive -= 1\n");
  constexpr int kThreads = 8;
  std::vector<PyObject*> seen(kThreads, nullptr);
  // The lock is let go for threads that take it, which stoppable work
  // (without_gil) must not wait for: released by hand.
  PyThreadState* saved = PyEval_SaveThread();
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&seen, t] {
        PyGILState_STATE state = PyGILState_Ensure();
        seen[t] = get_or_create(race_slot, create_slowly);
        PyGILState_Release(state);
      });
    }
    for (auto& th : threads) th.join();
  }
  PyEval_RestoreThread(saved);
  EXPECT_GE(race_creations.load(), 1);
  ASSERT_NE(seen[0], nullptr);
  for (PyObject* obj : seen) EXPECT_EQ(obj, seen[0]);
  // The objects that lost the publication were dropped; the slot keeps one.
  run("alive = str(Made.alive)");
  EXPECT_EQ(main_str("alive"), "1");
}

namespace {
ProcessSlot forked_slot;
std::latch forked_inside(1);
std::latch forked_release(1);

// Waits, without the interpreter lock, until the test lets it go.
PyObject* create_held() {
  Py_BEGIN_ALLOW_THREADS
  forked_inside.count_down();
  forked_release.wait();
  Py_END_ALLOW_THREADS
  return PyList_New(0);
}
PyObject* create_at_once() { return PyList_New(0); }
}  // namespace

// A child forked while a thread of the parent creates the object creates its
// own (a creation that waited for the parent's would never end).
TEST(ProcessOnce, AChildForkedDuringACreationCreatesItsOwn) {
  PyThreadState* saved = PyEval_SaveThread();
  PyObject* held_seen = nullptr;
  std::thread holder([&held_seen] {
    PyGILState_STATE state = PyGILState_Ensure();
    held_seen = get_or_create(forked_slot, create_held);
    PyGILState_Release(state);
  });
  forked_inside.wait();
  PyEval_RestoreThread(saved);
  std::fflush(nullptr);
  PyOS_BeforeFork();
  const pid_t pid = fork();
  if (pid == 0) {
    PyOS_AfterFork_Child();
    alarm(30);
    PyObject* obj = get_or_create(forked_slot, create_at_once);
    std::_Exit(obj != nullptr && PyList_Check(obj) && get_or_create(forked_slot, create_at_once) == obj ? 0 : 1);
  }
  PyOS_AfterFork_Parent();
  saved = PyEval_SaveThread();
  forked_release.count_down();
  holder.join();
  PyEval_RestoreThread(saved);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  ASSERT_NE(held_seen, nullptr);
  EXPECT_EQ(get_or_create(forked_slot, create_at_once), held_seen);
}
