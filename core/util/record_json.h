#pragma once
// JSON text of described records and enums (record.h).
//
// Writing: a record is an object of its fields in declaration order, every
// field present but the absent optionals it omits (omit_when_absent); a unit
// variant is its name as a string, a variant with fields the object
// {"Name": {fields}}; lists, fixed arrays and other ranges are arrays, a pair
// the array [first, second], any other absent optional null. A variant index
// out of range is an InternalBug.
//
// Reading follows the typed rules of json_reader.h: a record as an object or
// an array of its field values, named "struct {name}" in messages (a struct
// variant "struct variant {Enum}::{Variant}"); its std::optional fields may be
// left out of the object form; a fixed array of N is "an array of length N",
// a pair "a tuple of size 2".
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "util/core_error.h"
#include "util/fmt.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/process_value.h"
#include "util/record.h"

namespace tq {

// What a record's reader needs to know of it, gathered from its field list.
struct RecordShapeSpec {
  std::string expected;  // "struct Split"
  std::vector<std::string_view> fields;
  uint32_t optional_fields = 0;
  size_t min_array_len = 0;
};

// A RecordShape with the texts it points to; built once per record type and
// never moved.
class RecordShapeStore {
 public:
  explicit RecordShapeStore(RecordShapeSpec spec);
  RecordShapeStore(const RecordShapeStore&) = delete;
  RecordShapeStore& operator=(const RecordShapeStore&) = delete;
  const RecordShape& shape() const { return shape_; }

 private:
  RecordShapeSpec spec_;
  std::string length_text_;  // "struct Split with 3 elements"
  RecordShape shape_;
};

// An EnumShape with the shapes of its struct variants; built once per enum.
class EnumShapeStore {
 public:
  // `structs[v]`: the shape description of variant v, or none for a unit variant.
  EnumShapeStore(const std::string_view* names, size_t n, std::vector<std::optional<RecordShapeSpec>> structs);
  EnumShapeStore(const EnumShapeStore&) = delete;
  EnumShapeStore& operator=(const EnumShapeStore&) = delete;
  const EnumShape& shape() const { return shape_; }

 private:
  std::vector<std::unique_ptr<RecordShapeStore>> stores_;
  std::vector<const RecordShape*> structs_;
  EnumShape shape_;
};

// "an array of length {N}"
template <size_t N>
std::string_view fixed_array_text() {
  static constinit std::atomic<const std::string*> text{nullptr};
  return process_value(text, [] { return fmt("an array of length {}", N); });
}

template <class R>
RecordShapeSpec record_shape_spec() {
  RecordShapeSpec spec;
  spec.expected = fmt("struct {}", RecordFields<R>::name);
  R probe{};
  auto collect = [&](std::string_view key, auto& member) {
    if constexpr (kIsOptional<std::remove_cvref_t<decltype(member)>>) {
      spec.optional_fields |= uint32_t{1} << spec.fields.size();
    }
    spec.fields.push_back(key);
  };
  RecordFields<R>::visit(collect, probe);
  if constexpr (requires { RecordFields<R>::min_array_len; }) spec.min_array_len = RecordFields<R>::min_array_len;
  return spec;
}

template <class R>
const RecordShape& record_shape() {
  static constinit std::atomic<const RecordShapeStore*> store{nullptr};
  return process_value(store, [] { return RecordShapeStore(record_shape_spec<R>()); }).shape();
}

template <class E>
const EnumShape& enum_shape() {
  static constinit std::atomic<const EnumShapeStore*> store{nullptr};
  return process_value(store, [] {
    constexpr auto& names = EnumVariants<E>::names;
    std::vector<std::optional<RecordShapeSpec>> structs(names.size());
    for (size_t v = 0; v < names.size(); ++v) {
      E probe{};
      RecordShapeSpec spec;
      visit_variant_fields(probe, v, [&](std::string_view key, auto&) { spec.fields.push_back(key); });
      if (spec.fields.empty()) continue;
      spec.expected = fmt("struct variant {}::{}", EnumVariants<E>::name, names[v]);
      structs[v] = std::move(spec);
    }
    return EnumShapeStore(names.data(), names.size(), std::move(structs));
  }).shape();
}

// ---- reading -------------------------------------------------------------

template <class T>
void read_json_value(JsonReader& r, T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    v = read_bool(r);
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    v = read_u8(r);
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    v = read_u16(r);
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    v = read_u32(r);
  } else if constexpr (std::is_same_v<T, float>) {
    v = read_f32(r);
  } else if constexpr (std::is_same_v<T, double>) {
    v = read_f64(r);
  } else if constexpr (std::is_same_v<T, std::string>) {
    v = read_text(r);
  } else if constexpr (kIsVector<T>) {
    read_list(r, [&] { read_json_value(r, v.emplace_back()); });
  } else if constexpr (kIsOptional<T>) {
    v.reset();
    if (read_present(r)) read_json_value(r, v.emplace());
  } else if constexpr (kIsArray<T>) {
    read_fixed(r, v.size(), fixed_array_text<std::tuple_size_v<T>>(), [&](size_t k) { read_json_value(r, v[k]); });
  } else if constexpr (kIsPair<T>) {
    read_fixed(r, 2, "a tuple of size 2", [&](size_t k) {
      if (k == 0) {
        read_json_value(r, v.first);
      } else {
        read_json_value(r, v.second);
      }
    });
  } else if constexpr (DescribedRecord<T>) {
    read_record(r, record_shape<T>(), [&](size_t i) {
      visit_field(v, i, [&](std::string_view, auto& member) { read_json_value(r, member); });
    });
  } else if constexpr (DescribedEnum<T>) {
    const size_t variant = read_enum(r, enum_shape<T>(), [&](size_t var, size_t i) {
      size_t k = 0;
      visit_variant_fields(v, var, [&](std::string_view, auto& member) {
        if (k++ == i) read_json_value(r, member);
      });
    });
    set_variant_index(v, variant);
  } else {
    static_assert(kUnsupportedField<T>, "no JSON reader for this field type");
  }
}

// One value of type T at the reader's position.
template <class T>
T read_json(JsonReader& r) {
  T v{};
  read_json_value(r, v);
  return v;
}

// ---- writing -------------------------------------------------------------

// How a record's text is laid out. `declared`: the fields in the order they
// are declared, every f32 as its own shortest text (the documents).
// `sorted`: the members of every object in the byte order of their keys,
// every f32 as the f64 it stands for, the bytes that a JsonValue of the
// record writes (util/record_value.h).
enum class JsonLayout { declared, sorted };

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

template <JsonLayout L = JsonLayout::declared, class T>
void write_json_value(JsonWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.value_bool(v);
  } else if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t>) {
    w.value_u64(v);
  } else if constexpr (std::is_same_v<T, float> && L == JsonLayout::declared) {
    w.value_f32(v);
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    w.value_f64(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.value_string(v);
  } else if constexpr (kIsVector<T> || kIsArray<T> || WrittenAsList<T>) {
    w.begin_array();
    for (const auto& x : v) write_json_value<L>(w, x);
    w.end_array();
  } else if constexpr (kIsOptional<T>) {
    if (v) {
      write_json_value<L>(w, *v);
    } else {
      w.value_null();
    }
  } else if constexpr (kIsPair<T>) {
    w.begin_array();
    write_json_value<L>(w, v.first);
    write_json_value<L>(w, v.second);
    w.end_array();
  } else if constexpr (DescribedRecord<T>) {
    auto written = [](std::string_view key, const auto& m) {
      if constexpr (kIsOptional<std::remove_cvref_t<decltype(m)>>) return m || !omitted_when_absent<T>(key);
      return true;
    };
    w.begin_object();
    if constexpr (L == JsonLayout::declared) {
      auto member = [&](std::string_view key, const auto& m) {
        if (!written(key, m)) return;
        w.key(key);
        write_json_value<L>(w, m);
      };
      RecordFields<T>::visit(member, v);
    } else {
      SortedFieldOrder order;
      size_t i = 0;
      auto note = [&](std::string_view key, const auto& m) {
        if (written(key, m)) order.add(key, i);
        ++i;
      };
      RecordFields<T>::visit(note, v);
      for (size_t k = 0; k < order.size(); ++k) {
        visit_field(v, order[k], [&](std::string_view key, const auto& m) {
          w.key(key);
          write_json_value<L>(w, m);
        });
      }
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
    w.begin_object();
    w.key(name);
    w.begin_object();
    if constexpr (L == JsonLayout::declared) {
      visit_variant_fields(v, i, [&](std::string_view key, const auto& m) {
        w.key(key);
        write_json_value<L>(w, m);
      });
    } else {
      SortedFieldOrder order;
      size_t n = 0;
      visit_variant_fields(v, i, [&](std::string_view key, const auto&) { order.add(key, n++); });
      for (size_t k = 0; k < order.size(); ++k) {
        size_t at = 0;
        visit_variant_fields(v, i, [&](std::string_view key, const auto& m) {
          if (at++ != order[k]) return;
          w.key(key);
          write_json_value<L>(w, m);
        });
      }
    }
    w.end_object();
    w.end_object();
  } else {
    static_assert(kUnsupportedField<T>, "no JSON writer for this field type");
  }
}

}  // namespace tq
