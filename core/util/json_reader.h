#pragma once
// JSON reading in one forward pass over a whole text, token by token, with
// exact error messages and positions. The token layer (whitespace, literals,
// strings, numbers, skipping, value descriptions) sits in JsonReader; on top
// of it are the generic typed rules that document readers are built from:
// records (object or array form), lists, fixed-length arrays, enums (string
// or one-key object form), optional values and scalars.
//
// Every failure throws JsonReadError; a stopped call (util/call_stop.h)
// throws its own error. Its display text is the message
// followed by " at line {} column {}"; the column counts bytes from the last
// line feed. Typed values may nest as deep as the reader's depth allows
// (128 levels by default); skipped values keep their own explicit stack and
// may nest arbitrarily deep.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "util/stop_blocks.h"

namespace tq {

class JsonReadError : public std::exception {
 public:
  JsonReadError(std::string message, size_t offset, bool positioned)
      : message_(std::move(message)), offset_(offset), positioned_(positioned) {}

  const std::string& message() const noexcept { return message_; }
  // Byte offset of the error point in the text; meaningful once positioned.
  size_t offset() const noexcept { return offset_; }
  bool positioned() const noexcept { return positioned_; }
  void set_offset(size_t offset) noexcept {
    offset_ = offset;
    positioned_ = true;
  }
  // "{message} at line {} column {}" for a positioned error, else the message.
  std::string display(std::string_view text) const;
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
  size_t offset_;
  bool positioned_;
};

// Line (from 1) and column (bytes since the last line feed) of an offset.
struct TextPosition {
  uint64_t line;
  uint64_t column;
};
TextPosition text_position(std::string_view text, size_t offset);

struct JsonNumber {
  enum class Kind : uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0.0;
  size_t begin = 0;  // the number's text in the input
  size_t end = 0;
};

class JsonReader {
 public:
  static constexpr uint8_t kMaxDepth = 128;

  explicit JsonReader(std::string_view text, uint8_t depth = kMaxDepth) : text_(text), depth_(depth) {}

  std::string_view text() const { return text_; }
  size_t pos() const { return pos_; }
  // The byte at the position without skipping whitespace, or -1 at the end.
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  // Skips whitespace and returns the next byte (not consumed), or -1.
  int peek_ws();
  void bump() { ++pos_; }

  // Errors. `fail_peeked` places the point just after the next byte (the end
  // of the text when there is none); `fail_here` at the position.
  [[noreturn]] void fail_at(std::string message, size_t offset) const;
  [[noreturn]] void fail_peeked(std::string message) const;
  [[noreturn]] void fail_here(std::string message) const { fail_at(std::move(message), pos_); }
  // An error whose position the enclosing record or list fixes.
  [[noreturn]] static void fail_unpositioned(std::string message);

  // The rest of a literal whose first byte has been consumed ("rue", "ull").
  void expect_ident(std::string_view rest);
  // At an opening quote: the string's content, unescaped. The view points
  // into the input or into the scratch buffer and is valid until the next
  // string is read.
  std::string_view parse_string();
  // At '-' or a digit.
  JsonNumber parse_number();
  // The nearest f32 to the number's decimal value (infinite beyond the f32
  // range, zero below it).
  float number_to_f32(const JsonNumber& n) const;
  // Reads one value of any kind for its syntax only.
  void skip_value();

  // Reads the value at the next byte (arrays and objects are not entered)
  // and describes it: "null", "boolean `true`", "integer `3`", "floating
  // point `1.5`", "string \"x\"", "sequence", "map".
  std::string describe_value();
  // "invalid type: {found}, expected {expected}", positioned just after the
  // scalar found or just before the bracket found.
  [[noreturn]] void fail_invalid_type(std::string_view expected);

  // One level of typed nesting; fails at the bracket when none is left.
  void take_depth();
  void give_depth() { ++depth_; }

  // Counts one element of an array read by the typed rules: a long document
  // is long serial work, which looks at the stop request once per block of
  // elements (util/stop_blocks.h).
  void count_element() { stop_.count(); }

 private:
  void skip_string();
  void skip_number();
  JsonNumber scan_number(bool form);
  uint16_t hex4();

  std::string_view text_;
  size_t pos_ = 0;
  uint8_t depth_;
  std::string scratch_;
  StopCounter stop_;
};

// ---- Generic typed rules ------------------------------------------------

// A borrowed callable, so that the rules can live out of line.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef>) FnRef(F&& f)  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(a...); }) {}
  R operator()(A... a) const { return call_(obj_, a...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

struct RecordShape {
  std::string_view expected;     // "struct Split"
  std::string_view length_text;  // "struct Split with 3 elements"
  const std::string_view* fields;
  size_t n_fields;
  uint32_t optional_fields = 0;  // bit i: field i may be left out of the object form
  size_t min_array_len = 0;      // the array form may end after this many; 0: all fields
};

// Field index of a key, or -1 for a key that names no field.
int record_field_index(const RecordShape& shape, std::string_view key);

// A record as an object (keys in any order, unknown keys skipped) or as an
// array of its field values. `read_field(i)` reads field i's value at the
// reader's position. Optional fields left out are not visited.
void read_record(JsonReader& r, const RecordShape& shape, FnRef<void(size_t)> read_field);

// A list of any length; `read_element()` reads one element.
void read_list(JsonReader& r, FnRef<void()> read_element);
// An array of exactly n elements; `read_element(i)` reads element i.
void read_fixed(JsonReader& r, size_t n, std::string_view expected, FnRef<void(size_t)> read_element);

struct EnumShape {
  const std::string_view* variants;
  size_t n_variants;
  const RecordShape* const* struct_variants;  // per variant: fields, or nullptr for a unit variant
};
// An enum as a variant name string or a one-key object. Returns the variant
// index; the fields of a struct variant are read by `read_field(variant, i)`.
size_t read_enum(JsonReader& r, const EnumShape& shape, FnRef<void(size_t, size_t)> read_field);

// Optional value: consumes a null and returns false, otherwise returns true
// with the value still to be read.
bool read_present(JsonReader& r);

uint8_t read_u8(JsonReader& r);
uint16_t read_u16(JsonReader& r);
uint32_t read_u32(JsonReader& r);
float read_f32(JsonReader& r);
double read_f64(JsonReader& r);
bool read_bool(JsonReader& r);
std::string read_text(JsonReader& r);

// Reads one value with `read_value`, then allows only whitespace up to the
// end of the text ("trailing characters").
void read_whole(JsonReader& r, FnRef<void()> read_value);

}  // namespace tq
