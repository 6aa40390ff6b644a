#pragma once
// Described records and enums (record.h) as in-memory JSON values
// (json_value.h): the members, nesting, enum forms, nulls and omissions of
// the text written by record_json.h, with two differences: every object keeps
// its members ordered by the bytes of their keys, and every f32 is widened to
// f64 (so an f32 0.1 reads 0.10000000149011612 once written). A variant index
// out of range is an InternalBug. Every value made counts towards the stop
// request's blocks (util/stop_blocks.h): a big value is long serial work.
//
// write_sorted_json writes the text of that value straight from the record,
// without making it: a value holds every number as a node of its own, many
// times the size of its text, where the writer needs none.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/core_error.h"
#include "util/json_value.h"
#include "util/record.h"
#include "util/record_json.h"
#include "util/stop_blocks.h"

namespace tq {

template <class T>
JsonValue to_json_value(const T& v, StopCounter& stop) {
  stop.count();
  if constexpr (std::is_same_v<T, bool>) {
    return JsonValue::boolean(v);
  } else if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t>) {
    return JsonValue::number_u64(v);
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    return JsonValue::number_f64(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return JsonValue::string(std::string(v));
  } else if constexpr (kIsVector<T> || kIsArray<T> || WrittenAsList<T>) {
    JsonValue out = JsonValue::array();
    for (const auto& x : v) out.items.push_back(to_json_value(x, stop));
    return out;
  } else if constexpr (kIsOptional<T>) {
    return v ? to_json_value(*v, stop) : JsonValue::null();
  } else if constexpr (kIsPair<T>) {
    JsonValue out = JsonValue::array();
    out.items.push_back(to_json_value(v.first, stop));
    out.items.push_back(to_json_value(v.second, stop));
    return out;
  } else if constexpr (DescribedRecord<T>) {
    JsonValue out = JsonValue::object();
    auto member = [&](std::string_view key, const auto& m) {
      if constexpr (kIsOptional<std::remove_cvref_t<decltype(m)>>) {
        if (!m && omitted_when_absent<T>(key)) return;
      }
      out.set(key, to_json_value(m, stop));
    };
    RecordFields<T>::visit(member, v);
    return out;
  } else if constexpr (DescribedEnum<T>) {
    const size_t i = variant_index(v);
    if (i >= variant_count<T>()) throw_internal("{} variant index {} out of range", EnumVariants<T>::name, i);
    const std::string_view name = EnumVariants<T>::names[i];
    if (variant_field_count(v, i) == 0) return JsonValue::string(std::string(name));
    JsonValue fields = JsonValue::object();
    visit_variant_fields(v, i, [&](std::string_view key, const auto& m) { fields.set(key, to_json_value(m, stop)); });
    JsonValue out = JsonValue::object();
    out.set(name, std::move(fields));
    return out;
  } else {
    static_assert(kUnsupportedField<T>, "no JSON value for this field type");
  }
}

template <class T>
JsonValue to_json_value(const T& v) {
  StopCounter stop;
  return to_json_value(v, stop);
}

// The text that write_json(w, to_json_value(v)) writes (json_value.h), the
// same bytes, written as it goes: objects' members in the byte order of
// their keys, every f32 as the f64 it stands for. The writer looks at the
// stop request as it writes.
template <class T>
void write_sorted_json(JsonWriter& w, const T& v) {
  write_json_value<JsonLayout::sorted>(w, v);
}

}  // namespace tq
