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

// The fields of one object in the byte order of their keys, as the indices
// of their visits; a record has at most kMaxSortedFields.
class SortedFieldOrder {
 public:
  static constexpr size_t kMaxSortedFields = 32;

  // Field `index` under `key`, placed after every key not greater.
  void add(std::string_view key, size_t index) {
    if (n_ == kMaxSortedFields) throw_internal("more than {} fields in one JSON object", kMaxSortedFields);
    size_t at = n_;
    while (at > 0 && key < keys_[at - 1]) {
      keys_[at] = keys_[at - 1];
      indices_[at] = indices_[at - 1];
      --at;
    }
    keys_[at] = key;
    indices_[at] = static_cast<uint8_t>(index);
    ++n_;
  }
  size_t size() const { return n_; }
  size_t operator[](size_t k) const { return indices_[k]; }

 private:
  std::array<std::string_view, kMaxSortedFields> keys_{};
  std::array<uint8_t, kMaxSortedFields> indices_{};
  size_t n_ = 0;
};

// The text that write_json(w, to_json_value(v)) writes (json_value.h), the
// same bytes, written as it goes: objects' members in the byte order of
// their keys, every f32 as the f64 it stands for. The writer looks at the
// stop request as it writes.
template <class T>
void write_sorted_json(JsonWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.value_bool(v);
  } else if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t>) {
    w.value_u64(v);
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    w.value_f64(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.value_string(v);
  } else if constexpr (kIsVector<T> || kIsArray<T> || WrittenAsList<T>) {
    w.begin_array();
    for (const auto& x : v) write_sorted_json(w, x);
    w.end_array();
  } else if constexpr (kIsOptional<T>) {
    if (v) {
      write_sorted_json(w, *v);
    } else {
      w.value_null();
    }
  } else if constexpr (kIsPair<T>) {
    w.begin_array();
    write_sorted_json(w, v.first);
    write_sorted_json(w, v.second);
    w.end_array();
  } else if constexpr (DescribedRecord<T>) {
    SortedFieldOrder order;
    size_t i = 0;
    auto note = [&](std::string_view key, const auto& m) {
      bool written = true;
      if constexpr (kIsOptional<std::remove_cvref_t<decltype(m)>>) written = m || !omitted_when_absent<T>(key);
      if (written) order.add(key, i);
      ++i;
    };
    RecordFields<T>::visit(note, v);
    w.begin_object();
    for (size_t k = 0; k < order.size(); ++k) {
      visit_field(v, order[k], [&](std::string_view key, const auto& m) {
        w.key(key);
        write_sorted_json(w, m);
      });
    }
    w.end_object();
  } else if constexpr (DescribedEnum<T>) {
    const size_t i = variant_index(v);
    if (i >= variant_count<T>()) throw_internal("{} variant index {} out of range", EnumVariants<T>::name, i);
    const std::string_view name = EnumVariants<T>::names[i];
    if (variant_field_count(v, i) == 0) {
      w.value_string(name);
      return;
    }
    SortedFieldOrder order;
    size_t n = 0;
    visit_variant_fields(v, i, [&](std::string_view key, const auto&) { order.add(key, n++); });
    w.begin_object();
    w.key(name);
    w.begin_object();
    for (size_t k = 0; k < order.size(); ++k) {
      size_t at = 0;
      visit_variant_fields(v, i, [&](std::string_view key, const auto& m) {
        if (at++ != order[k]) return;
        w.key(key);
        write_sorted_json(w, m);
      });
    }
    w.end_object();
    w.end_object();
  } else {
    static_assert(kUnsupportedField<T>, "no JSON text for this field type");
  }
}

}  // namespace tq
