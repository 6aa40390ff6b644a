#pragma once
// The byte form of described records and enums (record.h): the fields one
// after another in declaration order, nothing around them. u8 and bool are one
// byte, u16 and u32 varints, floats their bit patterns, texts and lists a
// varint length and their contents, an optional a 0/1 tag and the value, a
// fixed array its elements without a count, a pair its two values, an enum
// its variant index as a varint followed by that variant's fields.
// Reading fails as byte_io.h's reader does.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/byte_io.h"
#include "util/record.h"

namespace tq {

template <class T>
void encode_value(ByteWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    w.u8(v);
  } else if constexpr (std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t>) {
    w.varint(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.f32(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.f64(v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.text(v);
  } else if constexpr (kIsVector<T>) {
    w.list(v, [&](const auto& x) { encode_value(w, x); });
  } else if constexpr (kIsOptional<T>) {
    w.option_tag(v.has_value());
    if (v) encode_value(w, *v);
  } else if constexpr (kIsArray<T>) {
    for (const auto& x : v) encode_value(w, x);
  } else if constexpr (kIsPair<T>) {
    encode_value(w, v.first);
    encode_value(w, v.second);
  } else if constexpr (DescribedRecord<T>) {
    auto field = [&](std::string_view, const auto& m) { encode_value(w, m); };
    RecordFields<T>::visit(field, v);
  } else if constexpr (DescribedEnum<T>) {
    const size_t i = variant_index(v);
    w.variant(static_cast<uint32_t>(i));
    visit_variant_fields(v, i, [&](std::string_view, const auto& m) { encode_value(w, m); });
  } else {
    static_assert(kUnsupportedField<T>, "no byte writer for this field type");
  }
}

template <class T>
void decode_value(ByteReader& r, T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    v = r.boolean();
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    v = r.u8();
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    v = r.u16();
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    v = r.u32();
  } else if constexpr (std::is_same_v<T, float>) {
    v = r.f32();
  } else if constexpr (std::is_same_v<T, double>) {
    v = r.f64();
  } else if constexpr (std::is_same_v<T, std::string>) {
    v = r.text();
  } else if constexpr (kIsVector<T>) {
    using E = typename T::value_type;
    v = r.list<E>([&] {
      E x{};
      decode_value(r, x);
      return x;
    });
  } else if constexpr (kIsOptional<T>) {
    v.reset();
    if (r.option_tag()) decode_value(r, v.emplace());
  } else if constexpr (kIsArray<T>) {
    for (auto& x : v) decode_value(r, x);
  } else if constexpr (kIsPair<T>) {
    decode_value(r, v.first);
    decode_value(r, v.second);
  } else if constexpr (DescribedRecord<T>) {
    auto field = [&](std::string_view, auto& m) { decode_value(r, m); };
    RecordFields<T>::visit(field, v);
  } else if constexpr (DescribedEnum<T>) {
    const size_t i = r.variant(static_cast<uint32_t>(variant_count<T>()));
    set_variant_index(v, i);
    visit_variant_fields(v, i, [&](std::string_view, auto& m) { decode_value(r, m); });
  } else {
    static_assert(kUnsupportedField<T>, "no byte reader for this field type");
  }
}

// One value of type T from the reader's position.
template <class T>
T decode(ByteReader& r) {
  T v{};
  decode_value(r, v);
  return v;
}

}  // namespace tq
