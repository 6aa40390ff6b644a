#pragma once
// The standard templates whose destructors are noexcept refuse, at compile
// time, a value whose destructor may throw.
//
// A PyRef's destructor is the only one of this library that may throw
// (py_ref.h: dropping an object may run Python code, during which the
// interpreter may end the thread by unwinding it). A type that holds a PyRef
// by value, however it comes to (a data member, a base, an array, a pair or
// tuple, a lambda's capture, a type the compiler deduces), has an implicit
// destructor that may throw too, so "holds a PyRef by value" is exactly
// "destructible, but not nothrow-destructible", and a pointer or a reference
// to one holds none.
// The containers (std::valarray among them), std::optional, std::variant,
// the smart pointers, std::function, std::any, and std::promise,
// std::future, std::shared_future and std::packaged_task over their result
// (which their shared state keeps) destroy what they hold inside destructors
// that are noexcept, where an unwinding would end the process: each is
// refused here for such a type, with the message below, wherever it is
// named, made or deduced (std::async through the future it returns). A
// std::packaged_task made from a callable that holds one is refused too:
// its state, which keeps the callable, would override a noexcept destructor
// with one that may throw, which the language forbids, and it is made as a
// std::shared_ptr of it. A pair, a tuple or an array destroys its elements
// with their own destructors' exception guarantee, so it is a holder like
// any other class.
//
// What the compiler cannot see: a template named while the holder is still
// incomplete (declared ahead, defined after) is taken as not holding one,
// since these templates may be named over incomplete types; so a holder is
// defined before it is named in one of them. A type whose destructor is not
// public (protected, private or deleted) is taken as not holding one, since
// no holder may destroy it itself: the standard library holds such types of
// its own (std::promise's result), and an interface with a protected
// destructor is shared through a pointer to it. Likewise a std::shared_ptr
// made from a pointer to a derived type sees only the type it is named
// over. Destruction that a class writes itself in a noexcept function (a
// destructor declared noexcept, a deleter, a C callback such as a type's
// dealloc) is asserted where it is written.
//
// How: each refusal is a constrained partial specialization, in namespace
// std, of a standard class template. The standard lets a program specialize
// one only for a type of its own and only as a working replacement; these
// are neither, on purpose, and rely on GCC and clang accepting them (checked
// with both, on libstdc++). std::function and std::any are refused through
// class templates internal to libstdc++ (_Function_handler,
// any::_Manager_external), which another library, or a later release of this
// one, may name otherwise; elsewhere they go unrefused. The compile table of
// py/tests/native (ctest -R py_ref_holders) fails when a refusal stops
// refusing.
#include <any>
#include <deque>
#include <forward_list>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <valarray>
#include <variant>
#include <vector>

namespace tq::py {

// A complete object type whose destructor may throw: a PyRef, or a type that
// holds one by value. void and incomplete types, which the smart pointers
// and some containers are named over, are not, nor is a type that no holder
// may destroy (its destructor not public).
template <class T>
concept ThrowingDestructor =
    requires { sizeof(T); } && std::is_destructible_v<T> && !std::is_nothrow_destructible_v<T>;

namespace detail {
template <class...>
inline constexpr bool kRefusedHolder = false;
}  // namespace detail

}  // namespace tq::py

// The body of a refused specialization: instantiating it fails with the
// message, naming the template.
#define TQ_REFUSE_PY_REF_HOLDER(what, ...)                                                                            \
  {                                                                                                                   \
    static_assert(tq::py::detail::kRefusedHolder<__VA_ARGS__>,                                                        \
                  what " would hold a value whose destructor may throw (a PyRef, or a type that holds one by value), " \
                       "and destroys it where no exception may leave: dropping a PyRef may unwind (py_ref.h)");       \
  }

namespace std {

template <class T, class A>
  requires tq::py::ThrowingDestructor<T>
class vector<T, A> TQ_REFUSE_PY_REF_HOLDER("std::vector", T);

template <class T, class A>
  requires tq::py::ThrowingDestructor<T>
class deque<T, A> TQ_REFUSE_PY_REF_HOLDER("std::deque", T);

template <class T, class A>
  requires tq::py::ThrowingDestructor<T>
class list<T, A> TQ_REFUSE_PY_REF_HOLDER("std::list", T);

template <class T, class A>
  requires tq::py::ThrowingDestructor<T>
class forward_list<T, A> TQ_REFUSE_PY_REF_HOLDER("std::forward_list", T);

template <class K, class C, class A>
  requires tq::py::ThrowingDestructor<K>
class set<K, C, A> TQ_REFUSE_PY_REF_HOLDER("std::set", K);

template <class K, class C, class A>
  requires tq::py::ThrowingDestructor<K>
class multiset<K, C, A> TQ_REFUSE_PY_REF_HOLDER("std::multiset", K);

template <class K, class V, class C, class A>
  requires(tq::py::ThrowingDestructor<K> || tq::py::ThrowingDestructor<V>)
class map<K, V, C, A> TQ_REFUSE_PY_REF_HOLDER("std::map", K, V);

template <class K, class V, class C, class A>
  requires(tq::py::ThrowingDestructor<K> || tq::py::ThrowingDestructor<V>)
class multimap<K, V, C, A> TQ_REFUSE_PY_REF_HOLDER("std::multimap", K, V);

template <class K, class H, class E, class A>
  requires tq::py::ThrowingDestructor<K>
class unordered_set<K, H, E, A> TQ_REFUSE_PY_REF_HOLDER("std::unordered_set", K);

template <class K, class H, class E, class A>
  requires tq::py::ThrowingDestructor<K>
class unordered_multiset<K, H, E, A> TQ_REFUSE_PY_REF_HOLDER("std::unordered_multiset", K);

template <class K, class V, class H, class E, class A>
  requires(tq::py::ThrowingDestructor<K> || tq::py::ThrowingDestructor<V>)
class unordered_map<K, V, H, E, A> TQ_REFUSE_PY_REF_HOLDER("std::unordered_map", K, V);

template <class K, class V, class H, class E, class A>
  requires(tq::py::ThrowingDestructor<K> || tq::py::ThrowingDestructor<V>)
class unordered_multimap<K, V, H, E, A> TQ_REFUSE_PY_REF_HOLDER("std::unordered_multimap", K, V);

template <class T>
  requires tq::py::ThrowingDestructor<T>
class valarray<T> TQ_REFUSE_PY_REF_HOLDER("std::valarray", T);

template <class T>
  requires tq::py::ThrowingDestructor<T>
class optional<T> TQ_REFUSE_PY_REF_HOLDER("std::optional", T);

template <class... T>
  requires(tq::py::ThrowingDestructor<T> || ...)
class variant<T...> TQ_REFUSE_PY_REF_HOLDER("std::variant", T...);

template <class T, class D>
  requires tq::py::ThrowingDestructor<T>
class unique_ptr<T, D> TQ_REFUSE_PY_REF_HOLDER("std::unique_ptr", T);

template <class T, class D>
  requires tq::py::ThrowingDestructor<T>
class unique_ptr<T[], D> TQ_REFUSE_PY_REF_HOLDER("std::unique_ptr", T);

// A result is kept in the shared state until its last owner goes, however
// it was taken (a moved-out value stays there, moved from).
template <class R>
  requires tq::py::ThrowingDestructor<R>
class promise<R> TQ_REFUSE_PY_REF_HOLDER("std::promise", R);

template <class R>
  requires tq::py::ThrowingDestructor<R>
class future<R> TQ_REFUSE_PY_REF_HOLDER("std::future", R);

template <class R>
  requires tq::py::ThrowingDestructor<R>
class shared_future<R> TQ_REFUSE_PY_REF_HOLDER("std::shared_future", R);

template <class R, class... Args>
  requires tq::py::ThrowingDestructor<R>
class packaged_task<R(Args...)> TQ_REFUSE_PY_REF_HOLDER("std::packaged_task", R);

// std::make_shared, std::allocate_shared and the constructors all name the
// class.
template <class T>
  requires tq::py::ThrowingDestructor<std::remove_extent_t<T>>
class shared_ptr<T> TQ_REFUSE_PY_REF_HOLDER("std::shared_ptr", T);

#if defined(__GLIBCXX__)
// std::function and std::any take any copyable type: their constructors are
// templates, and what they are made from reaches only these class templates
// of the library's own (a PyRef is not copyable, so a holder enters them
// only when it defines its own copy). std::any keeps a value in place only
// when its move is noexcept, which the traits never grant a type whose
// destructor may throw (they count the destruction of what is made): such a
// value is always kept by _Manager_external.
template <class R, class F, class... Args>
  requires tq::py::ThrowingDestructor<F>
class _Function_handler<R(Args...), F> TQ_REFUSE_PY_REF_HOLDER("std::function", F);

template <class T>
  requires tq::py::ThrowingDestructor<T>
struct any::_Manager_external<T> TQ_REFUSE_PY_REF_HOLDER("std::any", T);
#endif

}  // namespace std

#undef TQ_REFUSE_PY_REF_HOLDER
