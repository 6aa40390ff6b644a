/*
 * Keeps a per-thread table of named phase durations that ProfileSpan fills through
 * profile_add_phase, and turns it into a stderr report sorted by time. A second path reads the
 * process status file and prints resident and peak memory. Both entry points check the per-thread
 * switch first. The format functions are pure, so tests can feed them a table or a status text
 * directly.
 */
#include "util/profile.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "util/byte_io.h"

namespace tq {
namespace {

constexpr uint32_t kNanosPerSecond = 1000000000u;

// Empty until the thread's first init_profile_enabled call, then fixed for the thread, so a later
// change to the environment is not seen.
thread_local std::optional<bool> t_enabled;
thread_local std::vector<ProfilePhase> t_phases;

// Fixed-point text of v with `precision` decimals, right-aligned in `width`
// (std::to_chars rounds the exact binary value, ties to even).
void append_fixed(std::string& out, double v, int precision, size_t width) {
  // Sized for the fixed-point text of the largest finite double, about 309 integer digits, plus
  // sign, point and a few decimals.
  char buf[400];
  size_t len;
  if (std::isnan(v)) {
    std::memcpy(buf, "NaN", 3);
    len = 3;
  } else if (std::isinf(v)) {
    // "-inf" is 4 bytes and "inf" is 3.
    len = v < 0 ? 4 : 3;
    std::memcpy(buf, v < 0 ? "-inf" : "inf", len);
  } else {
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
    len = static_cast<size_t>(res.ptr - buf);
  }
  if (len < width) out.append(width - len, ' ');
  out.append(buf, len);
}

// Text left-aligned in `width`, never cut.
void append_padded(std::string& out, std::string_view s, size_t width) {
  out.append(s);
  if (s.size() < width) out.append(width - s.size(), ' ');
}

double phase_seconds(const ProfilePhase& p) {
  // For example, 2 seconds and 500000000 nanos give 2.5.
  return static_cast<double>(p.nanos) / 1e9 + static_cast<double>(p.seconds);
}

// A name containing '.' is a nested span whose time is already inside its parent, so it is left
// out of the total and gets no percentage.
bool is_top_level(const char* name) { return std::strchr(name, '.') == nullptr; }

void write_stderr(const std::string& text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stderr);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The first two whitespace-separated tokens of a line.
std::pair<std::string_view, std::string_view> first_two_tokens(std::string_view line) {
  std::string_view tok[2];
  size_t i = 0;
  for (auto& t : tok) {
    while (i < line.size() && is_space(line[i])) ++i;
    const size_t b = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    // When the line runs out, a missing token becomes an empty view at the line's end, which the
    // callers treat as no figure.
    t = line.substr(b, i - b);
  }
  return {tok[0], tok[1]};
}

std::optional<double> parse_number(std::string_view tok) {
  if (tok.empty()) return std::nullopt;
  double v = 0;
  const auto res = std::from_chars(tok.data(), tok.data() + tok.size(), v);
  // The whole token must be a number: "12x" gives nothing rather than 12.
  if (res.ec != std::errc() || res.ptr != tok.data() + tok.size()) return std::nullopt;
  return v;
}

}  // namespace

bool init_profile_enabled() {
  if (!t_enabled) t_enabled = std::getenv("TALQUORN_PROFILE") != nullptr;
  return *t_enabled;
}

void profile_add_phase(const char* name, std::chrono::nanoseconds d) {
  // A negative duration counts as zero. Example: 2500000001 ns splits into secs 2 and nanos
  // 500000001.
  const int64_t total = std::max<int64_t>(0, d.count());
  const uint64_t secs = static_cast<uint64_t>(total) / kNanosPerSecond;
  const auto nanos = static_cast<uint32_t>(static_cast<uint64_t>(total) % kNanosPerSecond);
  for (ProfilePhase& p : t_phases) {
    if (std::strcmp(p.name, name) != 0) continue;
    uint64_t s = p.seconds + secs;
    uint32_t ns = p.nanos + nanos;
    // Unsigned addition wraps, so a sum smaller than an operand means overflow.
    if (s < p.seconds) throw std::overflow_error("overflow when adding durations");
    // Both nanos values are below 1e9, so their sum fits in uint32 and needs at most one carry
    // into seconds.
    if (ns >= kNanosPerSecond) {
      ns -= kNanosPerSecond;
      if (s == UINT64_MAX) throw std::overflow_error("overflow when adding durations");
      ++s;
    }
    p.seconds = s;
    p.nanos = ns;
    return;
  }
  // The name pointer is stored as given and later compared by text, so it must stay valid as long
  // as the table.
  t_phases.push_back({name, secs, nanos});
}

void profile_reset() { t_phases.clear(); }

const std::vector<ProfilePhase>& profile_phases() { return t_phases; }

std::string format_fit_profile(const std::vector<ProfilePhase>& phases) {
  double total = 0.0;
  for (const ProfilePhase& p : phases) {
    if (is_top_level(p.name)) total += phase_seconds(p);
  }
  std::string out = "[tal-quorn fit profile] top-level phases ";
  append_fixed(out, total, 2, 0);
  out += "s (nested '.' spans are subsets):\n";
  std::vector<const ProfilePhase*> order;
  for (const ProfilePhase& p : phases) order.push_back(&p);
  // Longest first; stable, so equal durations keep the order in which they were first added.
  std::stable_sort(order.begin(), order.end(), [](const ProfilePhase* a, const ProfilePhase* b) {
    return a->seconds != b->seconds ? a->seconds > b->seconds : a->nanos > b->nanos;
  });
  for (const ProfilePhase* p : order) {
    const double d = phase_seconds(*p);
    out += "  ";
    append_padded(out, p->name, 24);
    out += ' ';
    append_fixed(out, d, 3, 8);
    out += "s  ";
    if (is_top_level(p->name)) {
      // The floor on the divisor keeps an all-zero total from dividing by zero; each top-level
      // phase then shows 0.0%.
      append_fixed(out, d * 100.0 / std::max(total, 1e-9), 1, 5);
      out += '%';
    }
    out += '\n';
  }
  return out;
}

std::string format_memory_line(std::string_view label, std::string_view status_text) {
  std::optional<double> rss;
  std::optional<double> peak;
  while (!status_text.empty()) {
    const size_t nl = status_text.find('\n');
    std::string_view line = status_text.substr(0, nl);
    status_text = nl == std::string_view::npos ? std::string_view{} : status_text.substr(nl + 1);
    // Drops a trailing carriage return so CRLF text parses like LF text.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto [key, value] = first_two_tokens(line);
    // A line without a readable figure sets nothing.
    if (key == "VmRSS:") {
      if (auto v = parse_number(value)) rss = v;
    } else if (key == "VmHWM:") {
      if (auto v = parse_number(value)) peak = v;
    }
  }
  // Both figures are required; when either is missing nothing is printed.
  if (!rss || !peak) return {};
  std::string out = "[mem] ";
  append_padded(out, label, 22);
  out += " rss ";
  // The status figures are in kB, so dividing by 1024 gives MB with no decimals: 204800 prints as
  // 200.
  append_fixed(out, *rss / 1024.0, 0, 6);
  out += " MB   peak ";
  append_fixed(out, *peak / 1024.0, 0, 6);
  out += " MB\n";
  return out;
}

std::string fixed_text(double v, int decimals) {
  std::string out;
  append_fixed(out, v, decimals, 0);
  return out;
}

void profile_write(std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stderr);
}

void profile_report() {
  if (!init_profile_enabled()) return;
  write_stderr(format_fit_profile(t_phases));
}

void profile_log_memory(std::string_view label) {
  if (!init_profile_enabled()) return;
  // Binary mode keeps the bytes exactly as read.
  std::ifstream in("/proc/self/status", std::ios::binary);
  if (!in) return;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || utf8_check(text)) return;
  write_stderr(format_memory_line(label, text));
}

}  // namespace tq
