#pragma once
// A small pretty JSON writer: two spaces per level, one member or element
// per line, "key": value, empty containers as {} and [], no newline after the
// last closing bracket. Floats take the shortest text that reads back to the
// same value in their own width (see append_json_f32/f64); NaN and the
// infinities become null.
//
// A long text is long serial work: the writer looks at the stop request
// (util/call_stop.h) once per block of values and keys written, and throws
// its error when the request is on. A text that may grow long is better
// written into TextBlocks (util/text_blocks.h) than into one string, whose
// growth copies all of it at once.
//
// The caller drives the structure: begin/end calls must pair up, and inside
// an object every value is preceded by key().
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/stop_blocks.h"
#include "util/text_blocks.h"

namespace tq {

class JsonWriter {
 public:
  // Appends to `out`.
  explicit JsonWriter(std::string& out) : out_(&out) {}
  // Appends to `text`, starting a block of it, when its last one is full,
  // before a value or key.
  explicit JsonWriter(TextBlocks& text) : out_(&text.last()), blocks_(&text) {}
  // Appends to `text` as a writer inside `depth` open containers that hold
  // no element yet: the first value (or key) written is the first element
  // of the innermost, on a line of its own and indented for its depth. For a
  // piece of a larger document written apart from it; the caller writes what
  // comes between such pieces and closes the containers.
  JsonWriter(TextBlocks& text, size_t depth) : out_(&text.last()), blocks_(&text), open_(depth, 0) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);

  void value_u64(uint64_t v);
  void value_i64(int64_t v);
  void value_f32(float v);
  void value_f64(double v);
  void value_bool(bool v);
  void value_null();
  void value_string(std::string_view s);

  // Shorthands for one object member.
  void member_u64(std::string_view k, uint64_t v) {
    key(k);
    value_u64(v);
  }
  void member_f32(std::string_view k, float v) {
    key(k);
    value_f32(v);
  }
  void member_f64(std::string_view k, double v) {
    key(k);
    value_f64(v);
  }
  void member_bool(std::string_view k, bool v) {
    key(k);
    value_bool(v);
  }
  void member_string(std::string_view k, std::string_view v) {
    key(k);
    value_string(v);
  }

  size_t depth() const { return open_.size(); }

 private:
  // Line break and indentation before an element, with the comma after the
  // previous one; nothing when the value follows a key.
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void indent(size_t levels);

  std::string* out_;              // the string, or the last block of blocks_
  TextBlocks* blocks_ = nullptr;  // when writing into blocks
  std::vector<uint8_t> open_;  // per open container: has an element been written
  bool after_key_ = false;
  StopCounter stop_;
};

// Standalone pieces, for callers that lay out text themselves.
// A JSON string: quote and backslash escaped, \b \t \n \f \r, other bytes
// below 0x20 as \u00xx (lower-case hex); everything else copied as is.
void append_json_string(std::string& out, std::string_view s);
// Shortest round-trip digits; fixed notation with at least one digit after
// the point when the decimal exponent lies in -6..12 (f32) or -5..15 (f64),
// otherwise d[.ddd]e+X / e-X; zero is 0.0 or -0.0; NaN and infinities null.
void append_json_f32(std::string& out, float v);
void append_json_f64(std::string& out, double v);

}  // namespace tq
