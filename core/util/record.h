#pragma once
// Records and enums described once, for the codecs that walk them
// (record_json.h, record_bytes.h).
//
// A record type T is described by a specialisation
//   template <> struct RecordFields<T> {
//     static constexpr std::string_view name = "Split";
//     static void visit(auto& v, auto& s) { v("axis", s.axis); v("bin_le", s.bin_le); ... }
//   };
// that calls v(key, member) once per field in declaration order, which is the
// order of the byte form and of the JSON keys. `s` is a T, a const T, or a
// view type with the same member names (a writer's envelope around a borrowed
// model). A record may add `static constexpr size_t min_array_len` when its
// JSON array form may stop early, and
//   static constexpr std::array<std::string_view, N> omit_when_absent = {...};
// naming std::optional fields that the JSON writers leave out, key and all,
// when they are absent (other absent optionals are written as null).
//
// An enum E (a scoped enum, or a struct with a `tag` and the fields of its
// variants) is described by
//   template <> struct EnumVariants<E> {
//     static constexpr std::string_view name = "AxisKind";
//     static constexpr std::array<std::string_view, 3> names = {...};  // declaration order
//     static void visit(auto& v, auto& e, size_t variant) { ... }        // only when a variant has fields
//   };
// where visit calls v(key, member) for the fields of `variant`.
//
// The codecs know the member types: bool, u8, u16, u32, f32, f64, text,
// std::vector, std::optional, std::array, std::pair, and described records
// and enums. The JSON writers also write any other type with begin() and end()
// (an inline id set, say) as the array of its elements; nothing reads it back.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tq {

template <class T>
struct RecordFields;
template <class E>
struct EnumVariants;

template <class T>
concept DescribedRecord = requires {
  RecordFields<T>::name;
};
template <class E>
concept DescribedEnum = requires {
  EnumVariants<E>::names;
};

template <class T>
inline constexpr bool kIsVector = false;
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsArray = false;
template <class T, size_t N>
inline constexpr bool kIsArray<std::array<T, N>> = true;
template <class T>
inline constexpr bool kIsPair = false;
template <class A, class B>
inline constexpr bool kIsPair<std::pair<A, B>> = true;
template <class T>
inline constexpr bool kUnsupportedField = false;

// Written as the array of its elements by the JSON writers only.
template <class T>
concept WrittenAsList = !DescribedRecord<T> && !DescribedEnum<T> && requires(const T& t) {
  t.begin();
  t.end();
};

// Whether the record R leaves its optional field `key` out when absent.
template <class R>
constexpr bool omitted_when_absent(std::string_view key) {
  if constexpr (requires { RecordFields<R>::omit_when_absent; }) {
    for (std::string_view k : RecordFields<R>::omit_when_absent) {
      if (k == key) return true;
    }
  }
  return false;
}

// Calls f(key, member) for field i of `r` (a described record).
template <class R, class F>
void visit_field(R& r, size_t i, F&& f) {
  size_t k = 0;
  auto pick = [&](std::string_view key, auto& member) {
    if (k++ == i) f(key, member);
  };
  RecordFields<std::remove_const_t<R>>::visit(pick, r);
}

template <class E>
size_t variant_index(const E& e) {
  if constexpr (std::is_enum_v<E>) {
    return static_cast<size_t>(e);
  } else {
    return static_cast<size_t>(e.tag);
  }
}

template <class E>
void set_variant_index(E& e, size_t i) {
  if constexpr (std::is_enum_v<E>) {
    e = static_cast<E>(i);
  } else {
    e.tag = static_cast<decltype(e.tag)>(i);
  }
}

template <class E>
constexpr size_t variant_count() {
  return EnumVariants<E>::names.size();
}

// Calls f(key, member) for each field of the variant `variant` of `e`.
template <class E, class F>
void visit_variant_fields(E& e, size_t variant, F&& f) {
  if constexpr (requires { EnumVariants<std::remove_const_t<E>>::visit(f, e, variant); }) {
    EnumVariants<std::remove_const_t<E>>::visit(f, e, variant);
  }
}

template <class E>
size_t variant_field_count(const E& e, size_t variant) {
  size_t n = 0;
  visit_variant_fields(e, variant, [&](std::string_view, const auto&) { ++n; });
  return n;
}

}  // namespace tq
