#pragma once
// A JSON value held in memory, for documents that are assembled before they
// are written (several exports gathered under one object, for instance).
// Objects keep their members ordered by the bytes of their keys, ascending,
// whatever order they were set in; numbers are unsigned integers or f64.
// Written through JsonWriter, so the layout, number and string rules are
// those of json_writer.h.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_writer.h"

namespace tq {

struct JsonMember;

struct JsonValue {
  enum class Kind : uint8_t { Null = 0, Bool = 1, U64 = 2, F64 = 3, String = 4, Array = 5, Object = 6 };
  Kind kind = Kind::Null;
  bool b = false;
  uint64_t u = 0;
  double f = 0.0;
  std::string s;
  std::vector<JsonValue> items;     // Array
  std::vector<JsonMember> members;  // Object, keys strictly ascending by bytes

  static JsonValue null();
  static JsonValue boolean(bool v);
  static JsonValue number_u64(uint64_t v);
  static JsonValue number_f64(double v);  // NaN and the infinities are written as null
  static JsonValue string(std::string v);
  static JsonValue array();
  static JsonValue object();

  // Object member `key` set to `v`, in its byte-ordered place; an existing
  // member of that key is replaced.
  void set(std::string_view key, JsonValue v);
  // The member of `key`, or null when there is none (or this is no object).
  const JsonValue* find(std::string_view key) const;
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

void write_json(JsonWriter& w, const JsonValue& v);
// The pretty text of one value.
std::string json_text(const JsonValue& v);

}  // namespace tq
