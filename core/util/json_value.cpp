/*
 * Builds in-memory JSON values through named constructors and writes a value tree recursively
 * through JsonWriter. Object members stay sorted by the bytes of their keys because set inserts
 * each new key at its binary-search position. find relies on that order for its own binary search.
 * json_text writes one value into a fresh string.
 */
#include "util/json_value.h"

#include <algorithm>
#include <utility>

namespace tq {

namespace {

// Byte order: std::string compares through char_traits<char>, whose order is
// that of unsigned char.
bool key_less(const JsonMember& m, std::string_view key) { return std::string_view(m.key) < key; }

}  // namespace

JsonValue JsonValue::null() { return {}; }

JsonValue JsonValue::boolean(bool v) {
  JsonValue out;
  out.kind = Kind::Bool;
  out.b = v;
  return out;
}

JsonValue JsonValue::number_u64(uint64_t v) {
  JsonValue out;
  out.kind = Kind::U64;
  out.u = v;
  return out;
}

JsonValue JsonValue::number_f64(double v) {
  JsonValue out;
  out.kind = Kind::F64;
  out.f = v;
  return out;
}

JsonValue JsonValue::string(std::string v) {
  JsonValue out;
  out.kind = Kind::String;
  out.s = std::move(v);
  return out;
}

JsonValue JsonValue::array() {
  JsonValue out;
  out.kind = Kind::Array;
  return out;
}

JsonValue JsonValue::object() {
  JsonValue out;
  out.kind = Kind::Object;
  return out;
}

// lower_bound returns the first member whose key is not below `key`. An equal key is replaced in
// place; otherwise the new member goes there. For example, with keys "a" and "c", setting "b"
// inserts it between them, which keeps the order strictly ascending with no duplicates.
void JsonValue::set(std::string_view key, JsonValue v) {
  const auto it = std::lower_bound(members.begin(), members.end(), key, key_less);
  if (it != members.end() && it->key == key) {
    it->value = std::move(v);
    return;
  }
  members.insert(it, JsonMember{std::string(key), std::move(v)});
}

// Any kind other than Object answers nullptr even if members were filled in. The binary search is
// only correct because set keeps the keys ordered.
const JsonValue* JsonValue::find(std::string_view key) const {
  if (kind != Kind::Object) return nullptr;
  const auto it = std::lower_bound(members.begin(), members.end(), key, key_less);
  return it != members.end() && it->key == key ? &it->value : nullptr;
}

// Recurses once per nesting level of the value. Object members come out in their stored,
// byte-ascending order, not in the order they were set.
void write_json(JsonWriter& w, const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Null: w.value_null(); return;
    case JsonValue::Kind::Bool: w.value_bool(v.b); return;
    case JsonValue::Kind::U64: w.value_u64(v.u); return;
    case JsonValue::Kind::F64: w.value_f64(v.f); return;
    case JsonValue::Kind::String: w.value_string(v.s); return;
    case JsonValue::Kind::Array:
      w.begin_array();
      for (const JsonValue& x : v.items) write_json(w, x);
      w.end_array();
      return;
    case JsonValue::Kind::Object:
      w.begin_object();
      for (const JsonMember& m : v.members) {
        w.key(m.key);
        write_json(w, m.value);
      }
      w.end_object();
      return;
  }
}

std::string json_text(const JsonValue& v) {
  std::string out;
  // 128 is only a starting capacity; the string still grows as the writer appends.
  out.reserve(128);
  JsonWriter w(out);
  write_json(w, v);
  return out;
}

}  // namespace tq
