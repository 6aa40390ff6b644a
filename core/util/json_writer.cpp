/*
 * Produces JSON text: floats as shortest round-trip digits laid out fixed or with an exponent, and
 * strings with control bytes escaped. JsonWriter keeps one flag per open container recording
 * whether it already holds an element. Every key and value passes through before_value, which
 * places the comma, line break and indentation from those flags. before_value also counts toward
 * the stop check and, when writing into TextBlocks, moves out_ to a new block once the last one is
 * full. A key sets after_key_ so that its value stays on the same line.
 */
#include "util/json_writer.h"

#include <charconv>
#include <cmath>

namespace tq {

namespace {

constexpr std::string_view kIndentUnit = "  ";

// Lays out a finite value from its shortest scientific digits. The window
// [e_lo, e_hi] is where the decimal exponent of the first significant digit
// keeps fixed notation.
template <class T>
void append_json_float(std::string& out, T v, int e_lo, int e_hi) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  // With no precision given, scientific to_chars yields the shortest digits that read back to the
  // same value in T's width. For example, 1234.5 becomes "1.2345e+03".
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  // The sign is written out at once so that the layout below works on the magnitude only.
  if (s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  // s is "d[.ddd]e[+-]xx"
  const size_t e_pos = s.find('e');
  // The mantissa digits without the point, e.g. "12345" with n = 5 and e = 3 for 1234.5. Seventeen
  // digits at most for f64, so 32 is enough.
  char digits[32];
  size_t n = 0;
  for (char c : s.substr(0, e_pos)) {
    if (c != '.') digits[n++] = c;
  }
  std::string_view ex = s.substr(e_pos + 1);
  const bool neg_exp = ex.front() == '-';
  ex.remove_prefix(1);
  int e = 0;
  for (char c : ex) e = e * 10 + (c - '0');
  if (neg_exp) e = -e;

  const std::string_view ds(digits, n);
  if (e >= e_lo && e <= e_hi) {
    // The first significant digit lies right of the point. For example, 0.00125 is "1.25e-03", so
    // e = -3 gives "0." followed by two zeros and then "125".
    if (e < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-e - 1), '0');
      out += ds;
      return;
    }
    // A non-negative exponent e gives e + 1 digits before the point. For 1234.5, 4 < 5 gives
    // "1234.5". For 100 ("1e+02"), n = 1 ≤ 3, so the digits are padded to "100" and ".0" is added.
    // Zero is "0e+00" and becomes "0.0", or "-0.0" with its sign.
    const size_t int_digits = static_cast<size_t>(e) + 1;
    if (n <= int_digits) {
      out += ds;
      out.append(int_digits - n, '0');
      out += ".0";
    } else {
      out += ds.substr(0, int_digits);
      out.push_back('.');
      out += ds.substr(int_digits);
    }
    return;
  }
  // Outside the window, the point appears only when more than one digit exists, and the exponent
  // always has a sign and no leading zeros. For example, 1e20 is written "1e+20".
  out.push_back(ds.front());
  if (n > 1) {
    out.push_back('.');
    out += ds.substr(1);
  }
  out.push_back('e');
  out.push_back(neg_exp ? '-' : '+');
  char eb[8];
  const auto er = std::to_chars(eb, eb + sizeof eb, neg_exp ? -e : e);
  out.append(eb, er.ptr);
}

}  // namespace

void append_json_f32(std::string& out, float v) { append_json_float(out, v, -6, 12); }

void append_json_f64(std::string& out, double v) { append_json_float(out, v, -5, 15); }

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void JsonWriter::indent(size_t levels) {
  for (size_t i = 0; i < levels; ++i) *out_ += kIndentUnit;
}

void JsonWriter::before_value() {
  stop_.count();
  // The block switch comes before anything is appended, so the comma and indentation land in the
  // new block along with the value.
  if (blocks_ != nullptr) out_ = &blocks_->start_block_if_full();
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value gets no comma or line break. A writer built with a depth starts non-empty,
  // so its first value gets a line and indentation.
  if (open_.empty()) return;  // the top-level value
  if (open_.back()) out_->push_back(',');
  open_.back() = 1;
  out_->push_back('\n');
  indent(open_.size());
}

void JsonWriter::open(char bracket) {
  // Placement happens at the parent's level before the bracket, and only then does the new
  // container start with no element.
  before_value();
  out_->push_back(bracket);
  open_.push_back(0);
}

void JsonWriter::close(char bracket) {
  // An empty container closes directly as {} or []. Otherwise the bracket goes on its own line,
  // indented to the parent level because the pop comes first. close skips before_value, so it
  // neither counts nor changes blocks.
  const bool had_elements = open_.back() != 0;
  open_.pop_back();
  if (had_elements) {
    out_->push_back('\n');
    indent(open_.size());
  }
  out_->push_back(bracket);
}

void JsonWriter::begin_object() { open('{'); }
void JsonWriter::end_object() { close('}'); }
void JsonWriter::begin_array() { open('['); }
void JsonWriter::end_array() { close(']'); }

void JsonWriter::key(std::string_view k) {
  // A key is placed like an element; after_key_ then makes the next before_value emit nothing, so
  // the value follows ": ".
  before_value();
  append_json_string(*out_, k);
  *out_ += ": ";
  after_key_ = true;
}

void JsonWriter::value_u64(uint64_t v) {
  before_value();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, res.ptr);
}

void JsonWriter::value_i64(int64_t v) {
  before_value();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, res.ptr);
}

void JsonWriter::value_f32(float v) {
  before_value();
  append_json_f32(*out_, v);
}

void JsonWriter::value_f64(double v) {
  before_value();
  append_json_f64(*out_, v);
}

void JsonWriter::value_bool(bool v) {
  before_value();
  *out_ += v ? "true" : "false";
}

void JsonWriter::value_null() {
  before_value();
  *out_ += "null";
}

void JsonWriter::value_string(std::string_view s) {
  before_value();
  append_json_string(*out_, s);
}

}  // namespace tq
