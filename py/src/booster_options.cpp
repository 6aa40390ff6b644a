#include "booster_options.h"

#include <array>
#include <string_view>
#include <type_traits>

#include "convert.h"

namespace tq::py {

namespace {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// ---- The text signature ---------------------------------------------------

// Whether a signature text denotes `value` as the constructor takes it: "None"
// an absent optional, "False" and "True" a bool, decimal digits an unsigned
// integer, digits "." digits a float (read as the nearest f64, then narrowed
// to the member's type, as the float converters do).
template <class T>
constexpr bool denotes(std::string_view text, const T& value) {
  if constexpr (is_optional<T>::value) {
    return value ? text != "None" && denotes(text, *value) : text == "None";
  } else if constexpr (std::is_same_v<T, bool>) {
    return text == (value ? "True" : "False");
  } else if constexpr (std::is_arithmetic_v<T>) {
    uint64_t digits = 0;
    uint32_t n_fraction = 0;
    bool point = false;
    if (text.empty() || text.front() == '.' || text.back() == '.') return false;
    for (char c : text) {
      if (c == '.' && !point) {
        point = true;
      } else if (c >= '0' && c <= '9' && digits < (uint64_t{1} << 53) / 10) {
        digits = digits * 10 + static_cast<uint64_t>(c - '0');
        n_fraction += point ? 1 : 0;
      } else {
        return false;
      }
    }
    if constexpr (std::is_floating_point_v<T>) {
      // Both operands are exact, so the quotient is the correctly rounded f64.
      double scale = 1.0;
      for (uint32_t i = 0; i < n_fraction; ++i) scale *= 10.0;
      return point && static_cast<T>(static_cast<double>(digits) / scale) == value;
    } else {
      return !point && digits == value;
    }
  } else {
    return false;
  }
}

#define TQ_CHECK_SIGNATURE_TEXT(field, keyword, type, converter, value, text) \
  static_assert(denotes(text, option_default::field), "the signature text of " keyword " is not its default");
TQ_BOOSTER_OPTIONS(TQ_CHECK_SIGNATURE_TEXT)
#undef TQ_CHECK_SIGNATURE_TEXT

struct SignatureEntry {
  std::string_view keyword;
  std::string_view text;
};

constexpr SignatureEntry kSignature[] = {
#define TQ_SIGNATURE_ENTRY(field, keyword, type, converter, value, text) {keyword, text},
    TQ_BOOSTER_OPTIONS(TQ_SIGNATURE_ENTRY)
#undef TQ_SIGNATURE_ENTRY
};

constexpr std::string_view kDocHead = "_Booster(";
constexpr std::string_view kDocTail = ")\n--\n\nLow-level Python booster wrapper.";

constexpr std::size_t doc_length() {
  std::size_t n = kDocHead.size() + kDocTail.size();
  for (const SignatureEntry& e : kSignature) n += e.keyword.size() + 1 + e.text.size();
  return n + 2 * (std::size(kSignature) - 1);
}

// "_Booster(keyword=text, keyword=text, ...)", the separator and the
// docstring proper, NUL-terminated.
constexpr std::array<char, doc_length() + 1> build_doc() {
  std::array<char, doc_length() + 1> out{};
  std::size_t at = 0;
  auto put = [&](std::string_view s) {
    for (char c : s) out[at++] = c;
  };
  put(kDocHead);
  for (std::size_t i = 0; i < std::size(kSignature); ++i) {
    if (i > 0) put(", ");
    put(kSignature[i].keyword);
    put("=");
    put(kSignature[i].text);
  }
  put(kDocTail);
  return out;
}

constexpr std::array<char, doc_length() + 1> kDocText = build_doc();

// ---- Binding and conversion ------------------------------------------------

// The positional index of every option.
enum OptionIndex : std::size_t {
#define TQ_OPTION_INDEX(field, keyword, type, converter, value, text) kIndex_##field,
  TQ_BOOSTER_OPTIONS(TQ_OPTION_INDEX)
#undef TQ_OPTION_INDEX
      kOptionCount
};

constexpr std::array<const char*, kOptionCount> kKeywords = {
#define TQ_OPTION_KEYWORD(field, keyword, type, converter, value, text) keyword,
    TQ_BOOSTER_OPTIONS(TQ_OPTION_KEYWORD)
#undef TQ_OPTION_KEYWORD
};

// Converts one bound slot into `field`; absent keeps the member's default
// and, for an optional member, None is absent too.
template <class Field, class Conv>
void convert_option(PyObject* slot, const char* keyword, Conv conv, Field& field) {
  using Value = std::invoke_result_t<Conv, PyObject*>;
  if constexpr (is_optional<Field>::value) {
    static_assert(std::is_same_v<std::optional<Value>, Field>, "the converter does not give the option's type");
    field = optional_arg(slot, keyword, conv);
  } else {
    static_assert(std::is_same_v<Value, Field>, "the converter does not give the option's type");
    field = arg_or(slot, keyword, conv, field);
  }
}

}  // namespace

const char* const kBoosterDoc = kDocText.data();

BoosterOptions parse_booster_options(PyObject* args, PyObject* kwargs) {
  const auto a = bind_arguments("_Booster", args, kwargs, kKeywords);
  BoosterOptions o;
  // In signature order: the first failed conversion is the one reported.
#define TQ_CONVERT_OPTION(field, keyword, type, converter, value, text) \
  convert_option(a[kIndex_##field], keyword, converter, o.field);
  TQ_BOOSTER_OPTIONS(TQ_CONVERT_OPTION)
#undef TQ_CONVERT_OPTION
  return o;
}

}  // namespace tq::py
