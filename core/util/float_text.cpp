/*
 * Renders floats and doubles as message text. NaN and infinities get fixed words. Every other
 * value is printed by std::to_chars in its shortest scientific form, and layout_plain then
 * rewrites those digits without an exponent, either by moving the decimal point or by padding with
 * zeros.
 */
#include "util/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tq {
namespace {

// Lays out the shortest scientific form "d.dddde±x" produced by to_chars in
// plain positional notation.
void layout_plain(std::string& out, const char* first, const char* last) {
  std::string_view sci(first, static_cast<size_t>(last - first));
  // The sign is peeled off first so that only digits, a point and the exponent remain; -0.0 prints
  // as "-0e+00" and comes out as "-0".
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e_pos = sci.find('e');
  std::string_view mant = sci.substr(0, e_pos);
  int exp10 = 0;
  if (e_pos != std::string_view::npos) {
    std::string_view ex = sci.substr(e_pos + 1);
    bool neg = false;
    if (!ex.empty() && (ex.front() == '+' || ex.front() == '-')) {
      neg = ex.front() == '-';
      ex.remove_prefix(1);
    }
    for (char c : ex) exp10 = exp10 * 10 + (c - '0');
    if (neg) exp10 = -exp10;
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  // value = 0.digits * 10^(exp10 + 1)
  const int point = exp10 + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  // Worked cases: "1.25e-3" gives digits "125" and point -2, so "0.00125"; "1.5e3" gives "15" and
  // point 4, so "1500"; "1.25e0" gives point 1, so "1.25".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
}

template <class T>
void append_impl(std::string& out, T v) {
  // These are caught before to_chars so that every NaN reads "NaN" whatever its sign bit, and so
  // that infinities use the words documented in the header.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // The shortest scientific form of a double is well under 64 characters, sign and exponent
  // included.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  layout_plain(out, buf, res.ptr);
}

}  // namespace

void append_float_text(std::string& out, float v) { append_impl(out, v); }
void append_float_text(std::string& out, double v) { append_impl(out, v); }

std::string float_text(float v) {
  std::string s;
  append_impl(s, v);
  return s;
}

std::string float_text(double v) {
  std::string s;
  append_impl(s, v);
  return s;
}

}  // namespace tq
