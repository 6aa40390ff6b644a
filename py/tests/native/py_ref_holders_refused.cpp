// Compiled, never run: with -DTQ_HOLDER_CASE_<name>, one holder of a PyRef
// planted where it would be destroyed in a noexcept function, which the
// compiler must refuse with the message of py_ref_holders.h or of the
// generic holder named in CMakeLists.txt (every case also defines
// TQ_HOLDER_CASE). Without a case, the uses that hold no PyRef where it
// matters, which must compile; with -DTQ_HOLDER_CONTROL_<name> (and
// TQ_HOLDER_CONTROL), one more such use that must compile.
#if defined(TQ_HOLDER_CONTROL_future_before_header)
// The library instantiates its own holders here, before the refusals are
// declared.
#include <future>
#endif
#include "convert.h"

#include <any>
#include <array>
#include <deque>
#include <forward_list>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <valarray>
#include <variant>
#include <vector>

#include "py_ref.h"
#if defined(TQ_HOLDER_CONTROL_future_after_header)
#include <future>
#endif
// The generic holders of this library, each only where it is needed: they
// cost most of the compile.
#if !defined(TQ_HOLDER_CASE) && !defined(TQ_HOLDER_CONTROL)
#define TQ_HOLDER_ALLOWED
#endif
#if defined(TQ_HOLDER_ALLOWED) || defined(TQ_HOLDER_CASE_without_gil)
#include "gil.h"
#endif
#if defined(TQ_HOLDER_ALLOWED) || defined(TQ_HOLDER_CASE_per_thread) || defined(TQ_HOLDER_CASE_fold_chunks) || \
    defined(TQ_HOLDER_CASE_run_isolated)
#include "util/parallel.h"
#endif

using tq::py::Float32Array;
using tq::py::PyRef;

namespace holder_cases {

// A holder that defines its own copy, as std::function and std::any ask. It
// is small and its move is noexcept, yet std::any keeps it on the heap, the
// one way py_ref_holders.h refuses.
struct SharedRef {
  PyRef ref;
  SharedRef() = default;
  SharedRef(const SharedRef& o) : ref(PyRef::borrow(o.ref.get())) {}
  SharedRef(SharedRef&&) noexcept = default;
};

#if defined(TQ_HOLDER_CASE_member_with_initializer)
struct Held {
  PyRef ref = PyRef::steal(nullptr);
};
std::vector<Held> planted;
#elif defined(TQ_HOLDER_CASE_typedef)
typedef Float32Array Array;
std::deque<Array> planted;
#elif defined(TQ_HOLDER_CASE_deduced_pair)
std::pair pair{1, PyRef()};
std::list<decltype(pair)> planted;
#elif defined(TQ_HOLDER_CASE_moved_capture)
auto capture = [ref = PyRef()] { (void)ref; };
std::forward_list<decltype(capture)> planted;
#elif defined(TQ_HOLDER_CASE_set)
std::set<Float32Array> planted;
#elif defined(TQ_HOLDER_CASE_tuple)
std::multiset<std::tuple<int, PyRef>> planted;
#elif defined(TQ_HOLDER_CASE_map_value)
std::map<int, Float32Array> planted;
#elif defined(TQ_HOLDER_CASE_multimap_key)
std::multimap<Float32Array, int> planted;
#elif defined(TQ_HOLDER_CASE_unordered_set)
std::unordered_set<PyRef> planted;
#elif defined(TQ_HOLDER_CASE_unordered_multiset)
std::unordered_multiset<Float32Array> planted;
#elif defined(TQ_HOLDER_CASE_unordered_map_value)
std::unordered_map<int, std::array<PyRef, 2>> planted;
#elif defined(TQ_HOLDER_CASE_unordered_multimap_key)
std::unordered_multimap<Float32Array, int> planted;
#elif defined(TQ_HOLDER_CASE_make_optional)
auto planted = std::make_optional(Float32Array{});
#elif defined(TQ_HOLDER_CASE_variant)
std::variant<int, Float32Array> planted;
#elif defined(TQ_HOLDER_CASE_valarray)
std::valarray<Float32Array> planted;
#elif defined(TQ_HOLDER_CASE_promise)
std::promise<std::pair<int, PyRef>> planted;
#elif defined(TQ_HOLDER_CASE_async)
auto planted = std::async([] { return Float32Array{}; });
#elif defined(TQ_HOLDER_CASE_shared_future)
std::shared_future<PyRef> planted;
#elif defined(TQ_HOLDER_CASE_packaged_task)
std::packaged_task<Float32Array(int)> planted;
#elif defined(TQ_HOLDER_CASE_packaged_callable)
std::packaged_task<void()> planted([ref = PyRef()] { (void)ref; });
#elif defined(TQ_HOLDER_CASE_alias_template)
template <class T>
using Box = std::unique_ptr<T>;
Box<PyRef> planted;
#elif defined(TQ_HOLDER_CASE_base_class)
struct Named : Float32Array {
  const char* name;
};
std::unique_ptr<Named[]> planted;
#elif defined(TQ_HOLDER_CASE_make_shared)
auto planted = std::make_shared<Float32Array>();
#elif defined(TQ_HOLDER_CASE_lambda_capture)
std::function<void()> planted = [held = SharedRef()] { (void)held; };
#elif defined(TQ_HOLDER_CASE_any)
std::any planted = SharedRef();
#elif defined(TQ_HOLDER_CASE_per_thread)
tq::PerThread<Float32Array> planted;
#elif defined(TQ_HOLDER_CASE_fold_chunks)
void planted() {
  tq::fold_chunks_in_order<Float32Array>(10, 1, [](tq::ChunkRange) { return Float32Array{}; }, [](Float32Array&&) {});
}
#elif defined(TQ_HOLDER_CASE_run_isolated)
void planted() {
  tq::run_isolated([] { return Float32Array{}; });
}
#elif defined(TQ_HOLDER_CASE_without_gil)
Float32Array planted() {
  return tq::py::without_gil([] { return Float32Array{}; });
}
#elif defined(TQ_HOLDER_CASE_optional_arg)
void planted(PyObject* obj) {
  (void)tq::py::optional_arg(obj, "x", [](PyObject* o) { return std::pair{tq::py::to_f32_array_1d(o), 0}; });
}
#elif defined(TQ_HOLDER_CONTROL_future_before_header) || defined(TQ_HOLDER_CONTROL_future_after_header)
// The library's shared state holds its result through a unique_ptr to a base
// whose destructor is not public.
std::promise<int> promise;
std::future<int> future = promise.get_future();
#elif defined(TQ_HOLDER_CONTROL_destructor_not_public)
// A type whose destructor is not public is destroyed only by those it lets
// (a derived class, a friend deleter), never by a standard holder itself.
struct Interface {
  virtual int size() const = 0;

 protected:
  ~Interface() = default;
};
struct Sized final : Interface {
  int size() const override { return 1; }
};
std::shared_ptr<const Interface> interface = std::make_shared<const Sized>();
class Closed {
  ~Closed() = default;
  friend struct CloseDeleter;
};
struct CloseDeleter {
  void operator()(Closed* p) const noexcept { delete p; }
};
std::unique_ptr<Closed, CloseDeleter> closed;
struct Immortal {
  ~Immortal() = delete;
};
std::shared_ptr<Immortal> immortal;
#else
// What holds no PyRef where it would be destroyed in a noexcept function.
std::function<void(PyRef)> takes_one;
std::function<void(const Float32Array&)> reads_one = [](const Float32Array&) {};
std::function<PyRef()> makes_one = [] { return PyRef(); };
std::vector<PyRef*> pointers;
std::optional<const Float32Array*> maybe_pointer;
std::map<int, std::reference_wrapper<PyRef>> references;
std::pair<int, PyRef> pair;
std::tuple<PyRef, Float32Array> tuple;
std::array<PyRef, 2> array;
auto lambda = [ref = PyRef()] { (void)ref; };
struct Later;
std::unique_ptr<Later> ahead;
struct Later {
  int n;
};
std::vector<std::optional<int>> values;
std::future<PyRef*> future_pointer;
std::packaged_task<void(PyRef)> task_taking_one;
std::valarray<float> floats;
std::shared_ptr<const std::vector<float>> shared = std::make_shared<const std::vector<float>>();
tq::PerThread<std::vector<float>> per_thread;
#endif

}  // namespace holder_cases
