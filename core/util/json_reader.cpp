/*
 * Reads JSON text with JsonReader, a cursor (pos_) over text_ that throws JsonReadError at the
 * first fault. The token methods skip whitespace and read or skip literals, strings and numbers.
 * Strings are unescaped into scratch_ only once an escape turns up. skip_value walks a whole
 * nested value with a bracket stack instead of recursing. The typed rules below build on these
 * tokens: read_record, read_list, read_fixed and read_enum take one depth unit, consume the
 * brackets and call back for each field or element. An unpositioned error gets placed at the
 * container's close, and read_whole then allows only whitespace after the value.
 */
#include "util/json_reader.h"

#include <charconv>
#include <cstring>
#include <limits>

#include "util/fmt.h"
#include "util/json_writer.h"
#include "util/quote.h"

namespace tq {
namespace {

// These shared end-of-text messages each name the construct that was being read when the text ran
// out.
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// For error messages only. Integers print in decimal, and doubles use the JSON writer's f64 text,
// all in backticks.
std::string describe_number(const JsonNumber& n) {
  std::string out;
  switch (n.kind) {
    case JsonNumber::Kind::U64: out = fmt("integer `{}`", n.u); break;
    case JsonNumber::Kind::I64: out = fmt("integer `{}`", n.i); break;
    case JsonNumber::Kind::F64:
      out = "floating point `";
      append_json_f64(out, n.f);
      out += '`';
      break;
  }
  return out;
}

}  // namespace

// ---- Errors and positions -------------------------------------------------

TextPosition text_position(std::string_view text, size_t offset) {
  if (offset > text.size()) offset = text.size();
  uint64_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start};
}

std::string JsonReadError::display(std::string_view text) const {
  // An unpositioned error displays as the bare message.
  if (!positioned_) return message_;
  const TextPosition p = text_position(text, offset_);
  return fmt("{} at line {} column {}", message_, p.line, p.column);
}

void JsonReader::fail_at(std::string message, size_t offset) const {
  throw JsonReadError(std::move(message), offset, true);
}

void JsonReader::fail_peeked(std::string message) const {
  // The offset is one past the peeked byte, so text_position's column names that byte counting
  // from 1; at end of text it names the end.
  fail_at(std::move(message), pos_ < text_.size() ? pos_ + 1 : text_.size());
}

// This is static so that rules without a usable position can throw; place_at_close or read_whole
// fills in the offset later.
void JsonReader::fail_unpositioned(std::string message) { throw JsonReadError(std::move(message), 0, false); }

// ---- Tokens -------------------------------------------------------------

int JsonReader::peek_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  return peek();
}

// The caller has already consumed the first letter. Each remaining byte is consumed before it is
// compared, and running out of text is reported as an EOF inside a value.
void JsonReader::expect_ident(std::string_view rest) {
  for (char want : rest) {
    if (pos_ == text_.size()) fail_at(kEofValue, pos_);
    if (text_[pos_++] != want) fail_here("expected ident");
  }
}

// Exactly four hex digits are read, most significant first: "00e9" gives 0xE9.
uint16_t JsonReader::hex4() {
  uint16_t v = 0;
  for (int k = 0; k < 4; ++k) {
    if (pos_ == text_.size()) fail_at(kEofString, pos_);
    const int h = hex_value(text_[pos_++]);
    if (h < 0) fail_here("invalid escape");
    v = static_cast<uint16_t>((v << 4) | h);
  }
  return v;
}

// pos_ stands at the opening quote. Without escapes the result views text_ directly. With escapes
// it views scratch_, which the next escaped string clears and refills, so such a view must be
// copied before that happens.
std::string_view JsonReader::parse_string() {
  const size_t n = text_.size();
  ++pos_;  // opening quote
  size_t start = pos_;
  bool escaped = false;
  for (;;) {
    // Plain bytes are scanned in bulk. The scan stops at a quote, a backslash or a control byte
    // below 0x20, and bytes from 0x80 up pass through as they are.
    while (pos_ < n) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ == n) fail_at(kEofString, n);
    const char c = text_[pos_];
    if (c == '"') {
      const std::string_view run = text_.substr(start, pos_ - start);
      ++pos_;
      if (!escaped) return run;
      scratch_.append(run);
      return scratch_;
    }
    if (c != '\\') {
      ++pos_;
      fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // scratch_ is cleared only at a string's first escape, so strings without escapes never touch
    // it.
    if (!escaped) scratch_.clear();
    escaped = true;
    // The plain run before the backslash is copied first, keeping the decoded text in order.
    scratch_.append(text_.substr(start, pos_ - start));
    ++pos_;  // backslash
    if (pos_ == n) fail_at(kEofString, n);
    const char e = text_[pos_++];
    switch (e) {
      case '"':
      case '\\':
      case '/': scratch_.push_back(e); break;
      case 'b': scratch_.push_back('\b'); break;
      case 'f': scratch_.push_back('\f'); break;
      case 'n': scratch_.push_back('\n'); break;
      case 'r': scratch_.push_back('\r'); break;
      case 't': scratch_.push_back('\t'); break;
      case 'u': {
        const uint16_t unit = hex4();
        uint32_t cp = unit;
        if (unit >= 0xDC00 && unit <= 0xDFFF) fail_here("lone leading surrogate in hex escape");
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          for (char want : {'\\', 'u'}) {
            if (pos_ == n) fail_at(kEofString, n);
            if (text_[pos_++] != want) fail_here("unexpected end of hex escape");
          }
          const uint16_t low = hex4();
          if (low < 0xDC00 || low > 0xDFFF) fail_here("lone leading surrogate in hex escape");
          cp = 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) + (low - 0xDC00u);
        }
        append_utf8(scratch_, cp);
        break;
      }
      default: fail_here("invalid escape");
    }
    // The next plain run starts just after the escape.
    start = pos_;
  }
}

void JsonReader::skip_string() {
  const size_t n = text_.size();
  ++pos_;  // opening quote
  for (;;) {
    while (pos_ < n) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ == n) fail_at(kEofString, n);
    const char c = text_[pos_++];
    if (c == '"') return;
    if (c != '\\') fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (pos_ == n) fail_at(kEofString, n);
    switch (text_[pos_++]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': break;
      case 'u': hex4(); break;
      default: fail_here("invalid escape");
    }
  }
}

// Skipping and parsing share one scanner, so both accept exactly the same number grammar.
void JsonReader::skip_number() { (void)scan_number(false); }

JsonNumber JsonReader::parse_number() { return scan_number(true); }

// Reads the number grammar; with `form` also the value.
JsonNumber JsonReader::scan_number(bool form) {
  const size_t n = text_.size();
  JsonNumber out;
  out.begin = pos_;
  const bool neg = text_[pos_] == '-';
  if (neg) ++pos_;
  if (pos_ == n) fail_at(kEofValue, n);
  bool is_float = false;
  bool overflow = false;  // the integer digits exceeded u64
  uint64_t sig = 0;
  // Decimal exponent of the first significant digit, before the exponent
  // part; only meaningful when a digit is non-zero.
  int64_t lead = -1;
  bool nonzero = false;
  const char first = text_[pos_++];
  // A leading zero may not be followed by another digit, so "01" fails.
  if (first == '0') {
    if (pos_ < n && is_digit(text_[pos_])) fail_peeked("invalid number");
  } else if (first >= '1' && first <= '9') {
    nonzero = true;
    lead = 0;
    sig = static_cast<uint64_t>(first - '0');
    while (pos_ < n && is_digit(text_[pos_])) {
      const auto d = static_cast<uint64_t>(text_[pos_] - '0');
      // This keeps sig * 10 + d within u64. The first digit that would pass 18446744073709551615
      // sets overflow, and the number is then read as F64.
      if (overflow || sig > (std::numeric_limits<uint64_t>::max() - d) / 10) {
        overflow = true;
      } else {
        sig = sig * 10 + d;
      }
      // lead ends as the number of integer digits minus one: "123" gives 2.
      ++lead;
      ++pos_;
    }
  } else {
    fail_here("invalid number");
  }
  if (pos_ < n && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ == n) fail_at(kEofValue, n);
    if (!is_digit(text_[pos_])) fail_peeked("invalid number");
    // Fraction digits only locate the first nonzero digit, so "0.005" gives lead -3. The value
    // itself comes from from_chars later.
    for (int64_t place = -1; pos_ < n && is_digit(text_[pos_]); ++pos_, --place) {
      if (!nonzero && text_[pos_] != '0') {
        nonzero = true;
        lead = place;
      }
    }
  }
  int64_t exp10 = 0;
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    bool exp_neg = false;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) exp_neg = text_[pos_++] == '-';
    if (pos_ == n) fail_at(kEofValue, n);
    if (!is_digit(text_[pos_++])) fail_here("invalid number");
    exp10 = text_[pos_ - 1] - '0';
    for (; pos_ < n && is_digit(text_[pos_]); ++pos_) {
      // The exponent stops growing near 1e9, so long exponents cannot overflow int64; any
      // magnitude that large is out of range or zero anyway.
      if (exp10 < 1'000'000'000) exp10 = exp10 * 10 + (text_[pos_] - '0');
    }
    if (exp_neg) exp10 = -exp10;
  }
  out.end = pos_;
  if (!form) return out;

  // A non-negative integer becomes U64. A negative one becomes I64 when its magnitude is at most
  // 2^63, so "-9223372036854775808" gives INT64_MIN. "-0" has sig 0 and ends as F64 -0.0.
  if (!is_float && !overflow) {
    if (!neg) {
      out.kind = JsonNumber::Kind::U64;
      out.u = sig;
      return out;
    }
    constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
    if (sig >= 1 && sig <= kMinMagnitude) {
      out.kind = JsonNumber::Kind::I64;
      out.i = sig == kMinMagnitude ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(sig);
      return out;
    }
  }

  // Floating point, correctly rounded. A zero significand is zero whatever
  // its exponent; beyond the f64 range is an error, below it zero.
  out.kind = JsonNumber::Kind::F64;
  out.f = neg ? -0.0 : 0.0;
  // Significands that are all zeros, such as "0.000e999", give a signed zero without calling
  // from_chars.
  if (!nonzero) return out;
  double v = 0.0;
  const auto res = std::from_chars(text_.data() + out.begin, text_.data() + out.end, v);
  if (res.ec == std::errc()) {
    out.f = v;
    return out;
  }
  // lead + exp10 is the decimal exponent of the first significant digit. If it is 0 or more the
  // magnitude is at least 1 and the value overflowed, so "1e400" fails. If it is negative the
  // value underflowed, so "1e-400" keeps the signed zero already stored.
  if (lead + exp10 >= 0) fail_here("number out of range");
  return out;
}

float JsonReader::number_to_f32(const JsonNumber& n) const {
  switch (n.kind) {
    case JsonNumber::Kind::U64: return static_cast<float>(n.u);
    case JsonNumber::Kind::I64: return static_cast<float>(n.i);
    case JsonNumber::Kind::F64: break;
  }
  // Returning here keeps the sign of a zero.
  if (n.f == 0.0) return static_cast<float>(n.f);
  // Straight from the decimal text: rounding through the f64 first could
  // land on the wrong f32.
  float v = 0.0f;
  const auto res = std::from_chars(text_.data() + n.begin, text_.data() + n.end, v);
  if (res.ec == std::errc()) return v;
  // When the f32 parse is out of range, an f64 magnitude above 1 means overflow and gives ±inf, as
  // for "1e39"; otherwise it underflowed and gives ±0, as for "1e-50".
  const float mag = (n.f > 1.0 || n.f < -1.0) ? std::numeric_limits<float>::infinity() : 0.0f;
  return n.f < 0 ? -mag : mag;
}

void JsonReader::take_depth() {
  // depth_ counts down, and reaching zero fails with the error placed just past the opening
  // bracket that was peeked.
  if (--depth_ == 0) fail_peeked("recursion limit exceeded");
}

// Scalars are consumed so they can be named; containers are only named. This feeds the
// invalid-type message alone, which is raised right after.
std::string JsonReader::describe_value() {
  const int c = peek_ws();
  switch (c) {
    case -1: fail_at(kEofValue, pos_);
    case 'n':
      ++pos_;
      expect_ident("ull");
      return "null";
    case 't':
      ++pos_;
      expect_ident("rue");
      return "boolean `true`";
    case 'f':
      ++pos_;
      expect_ident("alse");
      return "boolean `false`";
    case '"': {
      std::string out = "string ";
      append_quoted(out, parse_string());
      return out;
    }
    case '[': return "sequence";
    case '{': return "map";
    default:
      if (c == '-' || is_digit(c)) return describe_number(parse_number());
      fail_peeked("expected value");
  }
}

void JsonReader::fail_invalid_type(std::string_view expected) {
  // Because describe_value consumed the scalar, the error is placed after the offending value.
  std::string found = describe_value();
  fail_here(fmt("invalid type: {}, expected {}", found, expected));
}

// Skips any value without recursion or take_depth, so the nesting it accepts is bounded only by
// the text. After a complete value, the inner loop closes brackets until another element or member
// is due.
void JsonReader::skip_value() {
  // Open brackets of the value being skipped, innermost last.
  std::string open;
  const auto colon = [this] {
    const int c = peek_ws();
    if (c == ':') {
      ++pos_;
      return;
    }
    fail_peeked(c < 0 ? kEofObject : "expected `:`");
  };
  for (;;) {
    // One value.
    const int c = peek_ws();
    switch (c) {
      case -1: fail_at(kEofValue, pos_);
      case 'n':
        ++pos_;
        expect_ident("ull");
        break;
      case 't':
        ++pos_;
        expect_ident("rue");
        break;
      case 'f':
        ++pos_;
        expect_ident("alse");
        break;
      case '"': skip_string(); break;
      case '[': {
        ++pos_;
        const int d = peek_ws();
        if (d == ']') {
          ++pos_;
          break;
        }
        if (d < 0) fail_peeked(kEofList);
        open.push_back('[');
        // This goes back to the top of the loop, which reads the first element as the next value.
        continue;  // first element
      }
      case '{': {
        ++pos_;
        const int d = peek_ws();
        if (d == '}') {
          ++pos_;
          break;
        }
        if (d < 0) fail_peeked(kEofObject);
        if (d != '"') fail_peeked("key must be a string");
        skip_string();
        colon();
        open.push_back('{');
        continue;  // first member's value
      }
      default:
        if (c == '-' || is_digit(c)) {
          skip_number();
          break;
        }
        fail_peeked("expected value");
    }
    // After a complete value: close brackets until another element is due.
    for (;;) {
      if (open.empty()) return;
      const int d = peek_ws();
      if (open.back() == '[') {
        if (d == ']') {
          ++pos_;
          open.pop_back();
          continue;
        }
        if (d == ',') {
          ++pos_;
          const int e = peek_ws();
          if (e == ']') fail_peeked("trailing comma");
          if (e < 0) fail_peeked(kEofValue);
          break;
        }
        fail_peeked(d < 0 ? kEofList : "expected `,` or `]`");
      }
      if (d == '}') {
        ++pos_;
        open.pop_back();
        continue;
      }
      if (d == ',') {
        ++pos_;
        const int e = peek_ws();
        // After a comma in an object, the next key and its colon are read here, so the outer loop
        // always starts at a value.
        if (e == '"') {
          skip_string();
          colon();
          break;
        }
        if (e == '}') fail_peeked("trailing comma");
        fail_peeked(e < 0 ? kEofValue : "key must be a string");
      }
      fail_peeked(d < 0 ? kEofObject : "expected `,` or `}`");
    }
  }
}

// ---- Typed rules ------------------------------------------------------------

namespace {

// Before an element of an array: whether one follows (the reader then stands
// at it); false at the closing bracket, which is left unread.
bool next_element(JsonReader& r, bool first) {
  // The element is counted before it is read, on the first pass as on every later one; a closing
  // bracket is neither counted nor consumed.
  int c = r.peek_ws();
  if (c == ']') return false;
  r.count_element();
  if (first) {
    if (c < 0) r.fail_peeked(kEofList);
    return true;
  }
  if (c == ',') {
    r.bump();
    c = r.peek_ws();
    if (c == ']') r.fail_peeked("trailing comma");
    if (c < 0) r.fail_peeked(kEofValue);
    return true;
  }
  r.fail_peeked(c < 0 ? kEofList : "expected `,` or `]`");
}

// After the last element of a fixed-length array: the closing bracket.
void close_fixed(JsonReader& r) {
  int c = r.peek_ws();
  if (c == ']') {
    r.bump();
    return;
  }
  if (c == ',') {
    r.bump();
    c = r.peek_ws();
    if (c == ']') r.fail_peeked("trailing comma");
    if (c < 0) r.fail_peeked(kEofValue);
    // A comma followed by another value means the fixed array has more elements than expected.
    r.fail_peeked("trailing characters");
  }
  r.fail_peeked(c < 0 ? kEofList : "trailing characters");
}

void colon(JsonReader& r) {
  const int c = r.peek_ws();
  if (c == ':') {
    r.bump();
    return;
  }
  r.fail_peeked(c < 0 ? kEofObject : "expected `:`");
}

// An error raised without a position inside a record or list takes the
// position where that record or list stops reading: after the whitespace
// and, when it follows at once, after the closing bracket.
void place_at_close(JsonReadError& e, JsonReader& r, char close) {
  // Only an error with no position is moved. For example, a unit-variant error raised inside a
  // field ends up just past the record's closing bracket when that bracket follows at once.
  if (e.positioned()) return;
  if (r.peek_ws() == close) r.bump();
  e.set_offset(r.pos());
}

void read_record_array(JsonReader& r, const RecordShape& s, FnRef<void(size_t)> read_field) {
  // A min_array_len of 0 means every field is required. With 3 fields and a minimum of 2, "[1,2]"
  // is accepted and "[1]" fails with "invalid length 1".
  const size_t min_len = s.min_array_len ? s.min_array_len : s.n_fields;
  for (size_t i = 0; i < s.n_fields; ++i) {
    if (!next_element(r, i == 0)) {
      // The ']' is consumed first, so the length error points past it.
      r.bump();
      if (i >= min_len) return;
      r.fail_here(fmt("invalid length {}, expected {}", i, s.length_text));
    }
    read_field(i);
  }
  close_fixed(r);
}

void read_record_object(JsonReader& r, const RecordShape& s, FnRef<void(size_t)> read_field) {
  // filled holds one bit per field index, so field indexes must stay below 64.
  uint64_t filled = 0;
  for (bool first = true;; first = false) {
    int c = r.peek_ws();
    if (c == '}') break;
    if (first) {
      if (c < 0) r.fail_peeked(kEofObject);
      if (c != '"') r.fail_peeked("key must be a string");
    } else {
      if (c != ',') r.fail_peeked(c < 0 ? kEofObject : "expected `,` or `}`");
      r.bump();
      c = r.peek_ws();
      if (c == '}') r.fail_peeked("trailing comma");
      if (c < 0) r.fail_peeked(kEofValue);
      if (c != '"') r.fail_peeked("key must be a string");
    }
    const int idx = record_field_index(s, r.parse_string());
    // Duplicates are checked before the colon. An unknown key (index -1) is skipped each time,
    // however often it repeats.
    if (idx >= 0 && ((filled >> idx) & 1)) {
      r.peek_ws();
      r.fail_here(fmt("duplicate field `{}`", s.fields[idx]));
    }
    colon(r);
    if (idx < 0) {
      r.skip_value();
    } else {
      filled |= uint64_t{1} << idx;
      read_field(static_cast<size_t>(idx));
    }
  }
  // The closing brace is consumed before the missing-field check, so that error lies past it.
  r.bump();  // closing brace
  for (size_t i = 0; i < s.n_fields; ++i) {
    // A field may be absent only when its bit in optional_fields is set.
    if (((filled >> i) & 1) == 0 && ((s.optional_fields >> i) & 1) == 0) {
      r.fail_here(fmt("missing field `{}`", s.fields[i]));
    }
  }
}

size_t match_variant(JsonReader& r, const EnumShape& s, std::string_view name) {
  for (size_t v = 0; v < s.n_variants; ++v) {
    if (s.variants[v] == name) return v;
  }
  std::string list;
  // Two variants read "`a` or `b`"; any other count reads "one of `a`, `b`, `c`".
  if (s.n_variants == 2) {
    list = fmt("`{}` or `{}`", s.variants[0], s.variants[1]);
  } else {
    list = "one of ";
    for (size_t v = 0; v < s.n_variants; ++v) {
      if (v) list += ", ";
      list += fmt("`{}`", s.variants[v]);
    }
  }
  r.fail_here(fmt("unknown variant `{}`, expected {}", name, list));
}

uint64_t read_unsigned(JsonReader& r, uint64_t max, std::string_view expected) {
  const int c = r.peek_ws();
  if (c < 0) r.fail_peeked(kEofValue);
  if (c != '-' && !is_digit(c)) r.fail_invalid_type(expected);
  const JsonNumber n = r.parse_number();
  switch (n.kind) {
    case JsonNumber::Kind::U64:
      // For read_u8, 256 gives "invalid value: integer `256`" and any negative integer is also an
      // invalid value, while 1.5 gives "invalid type: floating point `1.5`".
      if (n.u <= max) return n.u;
      [[fallthrough]];
    case JsonNumber::Kind::I64: r.fail_here(fmt("invalid value: {}, expected {}", describe_number(n), expected));
    case JsonNumber::Kind::F64: break;
  }
  r.fail_here(fmt("invalid type: {}, expected {}", describe_number(n), expected));
}

}  // namespace

int record_field_index(const RecordShape& shape, std::string_view key) {
  for (size_t i = 0; i < shape.n_fields; ++i) {
    if (shape.fields[i] == key) return static_cast<int>(i);
  }
  return -1;
}

void read_record(JsonReader& r, const RecordShape& s, FnRef<void(size_t)> read_field) {
  const int c = r.peek_ws();
  if (c < 0) r.fail_peeked(kEofValue);
  if (c != '[' && c != '{') r.fail_invalid_type(s.expected);
  // The depth is taken before the bracket is consumed, so a recursion-limit error points just past
  // that bracket.
  r.take_depth();
  r.bump();
  try {
    if (c == '[') {
      read_record_array(r, s, read_field);
    } else {
      read_record_object(r, s, read_field);
    }
  } catch (JsonReadError& e) {
    place_at_close(e, r, c == '[' ? ']' : '}');
    throw;
  }
  r.give_depth();
}

void read_list(JsonReader& r, FnRef<void()> read_element) {
  const int c = r.peek_ws();
  if (c < 0) r.fail_peeked(kEofValue);
  if (c != '[') r.fail_invalid_type("a sequence");
  r.take_depth();
  r.bump();
  try {
    // next_element stops at ']' without consuming it, and bump then consumes it.
    for (bool first = true; next_element(r, first); first = false) read_element();
    r.bump();
  } catch (JsonReadError& e) {
    place_at_close(e, r, ']');
    throw;
  }
  r.give_depth();
}

// Reads exactly n elements. Fewer fail with "invalid length", and more fail with "trailing
// characters" at the extra element.
void read_fixed(JsonReader& r, size_t n, std::string_view expected, FnRef<void(size_t)> read_element) {
  const int c = r.peek_ws();
  if (c < 0) r.fail_peeked(kEofValue);
  if (c != '[') r.fail_invalid_type(expected);
  r.take_depth();
  r.bump();
  try {
    for (size_t i = 0; i < n; ++i) {
      if (!next_element(r, i == 0)) {
        r.bump();
        r.fail_here(fmt("invalid length {}, expected {}", i, expected));
      }
      read_element(i);
    }
    close_fixed(r);
  } catch (JsonReadError& e) {
    place_at_close(e, r, ']');
    throw;
  }
  r.give_depth();
}

// A bare string names a unit variant. The object form {"name": value} must hold exactly one
// member, whose value is a record for a struct variant and null for a unit variant. Returns the
// variant index.
size_t read_enum(JsonReader& r, const EnumShape& s, FnRef<void(size_t, size_t)> read_field) {
  int c = r.peek_ws();
  if (c == '"') {
    const size_t v = match_variant(r, s, r.parse_string());
    if (s.struct_variants[v] != nullptr) {
      // There is no position here; place_at_close or read_whole supplies one.
      JsonReader::fail_unpositioned("invalid type: unit variant, expected struct variant");
    }
    return v;
  }
  if (c != '{') r.fail_peeked(c < 0 ? kEofValue : "expected value");
  r.take_depth();
  r.bump();
  c = r.peek_ws();
  // An empty object "{}" names no variant.
  if (c == '}') r.fail_peeked("expected value");
  if (c < 0) r.fail_peeked(kEofObject);
  if (c != '"') r.fail_peeked("key must be a string");
  const size_t v = match_variant(r, s, r.parse_string());
  colon(r);
  if (const RecordShape* fields = s.struct_variants[v]) {
    // The record callback also receives the variant index, so read_field knows which variant's
    // field i it fills.
    read_record(r, *fields, [&](size_t i) { read_field(v, i); });
  } else {
    c = r.peek_ws();
    if (c < 0) r.fail_peeked(kEofValue);
    if (c != 'n') r.fail_invalid_type("unit");
    r.bump();
    r.expect_ident("ull");
  }
  r.give_depth();
  c = r.peek_ws();
  if (c == '}') {
    r.bump();
    return v;
  }
  if (c < 0) r.fail_peeked(kEofObject);
  // A second member after the variant fails here.
  r.fail_here("expected value");
}

bool read_present(JsonReader& r) {
  // Only null is consumed, giving false; any other value is left unread for the caller.
  if (r.peek_ws() != 'n') return true;
  r.bump();
  r.expect_ident("ull");
  return false;
}

// These narrowing casts are exact, since read_unsigned rejects anything above max.
uint8_t read_u8(JsonReader& r) { return static_cast<uint8_t>(read_unsigned(r, 0xFF, "u8")); }
uint16_t read_u16(JsonReader& r) { return static_cast<uint16_t>(read_unsigned(r, 0xFFFF, "u16")); }
uint32_t read_u32(JsonReader& r) { return static_cast<uint32_t>(read_unsigned(r, 0xFFFFFFFF, "u32")); }

float read_f32(JsonReader& r) {
  const int c = r.peek_ws();
  if (c < 0) r.fail_peeked(kEofValue);
  if (c != '-' && !is_digit(c)) r.fail_invalid_type("f32");
  // number_to_f32 rereads decimal fractions straight from the text, so they round to f32 only
  // once.
  return r.number_to_f32(r.parse_number());
}

double read_f64(JsonReader& r) {
  const int c = r.peek_ws();
  if (c < 0) r.fail_peeked(kEofValue);
  if (c != '-' && !is_digit(c)) r.fail_invalid_type("f64");
  const JsonNumber n = r.parse_number();
  switch (n.kind) {
    case JsonNumber::Kind::U64: return static_cast<double>(n.u);
    case JsonNumber::Kind::I64: return static_cast<double>(n.i);
    case JsonNumber::Kind::F64: break;
  }
  return n.f;
}

bool read_bool(JsonReader& r) {
  const int c = r.peek_ws();
  if (c < 0) r.fail_peeked(kEofValue);
  if (c == 't') {
    r.bump();
    r.expect_ident("rue");
    return true;
  }
  if (c == 'f') {
    r.bump();
    r.expect_ident("alse");
    return false;
  }
  r.fail_invalid_type("a boolean");
}

std::string read_text(JsonReader& r) {
  const int c = r.peek_ws();
  if (c < 0) r.fail_peeked(kEofValue);
  if (c != '"') r.fail_invalid_type("a string");
  // This is copied because parse_string's view may point into scratch_, which the next escaped
  // string overwrites.
  return std::string(r.parse_string());
}

void read_whole(JsonReader& r, FnRef<void()> read_value) {
  try {
    read_value();
  } catch (JsonReadError& e) {
    // An unpositioned error gets the reader's position at the moment it was thrown. After the
    // value, only whitespace may remain.
    if (!e.positioned()) e.set_offset(r.pos());
    throw;
  }
  if (r.peek_ws() >= 0) r.fail_peeked("trailing characters");
}

}  // namespace tq
