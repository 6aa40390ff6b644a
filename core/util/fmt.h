#pragma once
// Message formatting: fills each "{}" of a template, in order, with the
// rendering of the next argument. Integers in plain decimal, floats through
// float_text, texts as they are; other types provide
//   void append_display(std::string&, const T&)
// found by argument-dependent lookup. Locale-independent.
#include <charconv>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/float_text.h"

namespace tq {

namespace fmt_detail {

inline void append_arg(std::string& out, std::string_view s) { out.append(s); }
inline void append_arg(std::string& out, const std::string& s) { out.append(s); }
inline void append_arg(std::string& out, const char* s) { out.append(s); }
inline void append_arg(std::string& out, float v) { append_float_text(out, v); }
inline void append_arg(std::string& out, double v) { append_float_text(out, v); }
inline void append_arg(std::string& out, bool v) { out.append(v ? "true" : "false"); }

template <class T>
requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>) void append_arg(std::string& out, T v) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

template <class T>
requires requires(std::string& o, const T& t) { append_display(o, t); }
void append_arg(std::string& out, const T& v) { append_display(out, v); }

inline void format_into(std::string& out, std::string_view tmpl) { out.append(tmpl); }

template <class A, class... Rest>
void format_into(std::string& out, std::string_view tmpl, const A& a, const Rest&... rest) {
  const size_t pos = tmpl.find("{}");
  if (pos == std::string_view::npos) {
    out.append(tmpl);
    return;
  }
  out.append(tmpl.substr(0, pos));
  append_arg(out, a);
  format_into(out, tmpl.substr(pos + 2), rest...);
}

}  // namespace fmt_detail

template <class... Args>
std::string fmt(std::string_view tmpl, const Args&... args) {
  std::string out;
  out.reserve(tmpl.size() + 16 * sizeof...(Args));
  fmt_detail::format_into(out, tmpl, args...);
  return out;
}

}  // namespace tq
