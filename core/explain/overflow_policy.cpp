/*
 * Reads the `overflow` option text into an OverflowPolicy mode, keeping Factored when the option
 * is absent.
 */
#include "explain/overflow_policy.h"

#include <string>

#include "util/core_error.h"

namespace tq {

OverflowPolicy parse_overflow_policy(std::optional<std::string_view> text) {
  OverflowPolicy policy;
  if (!text) return policy;
  std::string s(*text);
  for (char& ch : s) {
    // Only ASCII A-Z are lowered, so "Sparse" matches, and the error shows the lowered text.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (s == "error" || s == "hard") {
    policy.mode = OverflowPolicy::Mode::Error;
  } else if (s == "sparse" || s == "sparse_fallback") {
    policy.mode = OverflowPolicy::Mode::SparseFallback;
  } else if (s == "factored" || s == "factor") {
    policy.mode = OverflowPolicy::Mode::Factored;
  } else {
    throw_config("overflow must be 'factored', 'error', or 'sparse', got `{}`", s);
  }
  return policy;
}

}  // namespace tq
