/*
 * Checks the JSON reader against exact expected outputs: syntax errors with their line and column,
 * string unescaping, whether a number comes out unsigned, signed or floating, single rounding of
 * f32 reads, the value descriptions in type errors, and the nesting limit. Small helpers each
 * build a JsonReader over one text, run a single read through read_whole or error_of, and return
 * what came out. Each test then walks a table of inputs and wanted strings or bits, tagging any
 * failure with its input.
 */
#include "util/json_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "json_error_capture.h"

namespace tq {
namespace {

// Reads one value of any kind for its syntax; "ok" or the error's display.
std::string skip_error(std::string_view text) {
  return error_of(text, [](JsonReader& r) { r.skip_value(); });
}

// Reads one JSON string through read_text and returns its decoded bytes, so each escape can be
// compared with the UTF-8 bytes it should produce.
std::string string_of(std::string_view text) {
  JsonReader r(text);
  std::string out;
  read_whole(r, [&] { out = read_text(r); });
  return out;
}

// Returns the raw bits of the float read, so a wrong sign of zero or a result one float off shows
// as a different integer, where a float comparison would treat -0.0f and 0.0f as equal.
uint32_t f32_bits(std::string_view text) {
  JsonReader r(text);
  float v = 0;
  read_whole(r, [&] { v = read_f32(r); });
  return std::bit_cast<uint32_t>(v);
}

// Returns the JsonNumber as parse_number classified it, with its kind and whichever of u, i or f
// was filled.
JsonNumber number_of(std::string_view text) {
  JsonReader r(text);
  JsonNumber n;
  read_whole(r, [&] { n = r.parse_number(); });
  return n;
}

TEST(JsonReader, SyntaxErrorsAndPositions) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n\t\r", "EOF while parsing a value at line 2 column 2"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\": 1 \"b\": 2}", "expected `,` or `}` at line 1 column 9"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nulL", "expected ident at line 1 column 4"},
      {"@", "expected value at line 1 column 1"},
      {"[1, ?]", "expected value at line 1 column 5"},
      {"\xEF\xBB\xBF"
       "1",
       "expected value at line 1 column 1"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {"{\"a\": 1, 2: 3}", "key must be a string at line 1 column 10"},
      {"[1,\n ]", "trailing comma at line 2 column 2"},
      {"{\"a\": 1,}", "trailing comma at line 1 column 9"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1] // note", "trailing characters at line 1 column 5"},
      // Columns count bytes: the two-byte é shifts the column by one more.
      {"\"\xC3\xA9\" x", "trailing characters at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      // Skipping reads numbers by their grammar only and leaves surrogates alone.
      {"[1e400, \"\\uDC00\", {\"a\": [{}, []]}, true, null, -0.5e-3]", "ok"},
  };
  // The input is streamed after a failed comparison so the message names the case.
  for (const auto& [text, want] : cases) EXPECT_EQ(skip_error(text), want) << text;
}

TEST(JsonReader, StringEscapes) {
  EXPECT_EQ(string_of("\"f\\u0030\""), "f0");
  EXPECT_EQ(string_of("\"\\\"\\\\\\/\\b\\f\\n\\r\\t\""), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(string_of("\"\\u00e9\\u00C9 \xC3\xA9\""), "\xC3\xA9\xC3\x89 \xC3\xA9");
  EXPECT_EQ(string_of("\"\\ud83d\\ude00\""), "\xF0\x9F\x98\x80");
  // An escaped NUL stays inside the decoded string, so the expected value is built with an
  // explicit length of 3; a plain literal would end at the zero.
  EXPECT_EQ(string_of("\"a\\u0000b\""), std::string("a\0b", 3));

  // A surrogate escape without its partner is rejected where the reader stopped: column 7 is the
  // last hex digit of the only escape in the first case, and column 13 the last hex digit of the
  // second escape in the next.
  const std::pair<std::string, std::string> errors[] = {
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD83D\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD83Dx\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD83D\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD83D", "EOF while parsing a string at line 1 column 7"},
  };
  for (const auto& [text, want] : errors) EXPECT_EQ(error_of(text, read_text), want) << text;
}

TEST(JsonReader, NumberClassification) {
  using K = JsonNumber::Kind;
  // Non-negative integers stay U64 up to the uint64 maximum and negative ones I64 down to the
  // int64 minimum; one past either bound, the text becomes F64, as the first two float rows show.
  EXPECT_EQ(number_of("0").kind, K::U64);
  const JsonNumber max = number_of("18446744073709551615");
  EXPECT_EQ(max.kind, K::U64);
  EXPECT_EQ(max.u, std::numeric_limits<uint64_t>::max());
  const JsonNumber min = number_of("-9223372036854775808");
  EXPECT_EQ(min.kind, K::I64);
  EXPECT_EQ(min.i, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(number_of("-1").i, -1);

  // Doubles are compared by bits, so -0 keeps its sign and an underflow to -0.0 is told apart from
  // 0.0. A zero mantissa with a huge exponent is simply zero, and 0.01e310 scales down to 1e308
  // instead of overflowing.
  const std::pair<const char*, double> floats[] = {
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775809", -9223372036854775809.0},
      {"-0", -0.0},
      {"1.0", 1.0},
      {"1e0", 1.0},
      {"2.5E-3", 2.5e-3},
      {"0e99999999999999999999", 0.0},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"4.9e-324", 4.9e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"0.01e310", 1e308},
      {"-0.000e99999", -0.0},
  };
  for (const auto& [text, want] : floats) {
    const JsonNumber n = number_of(text);
    EXPECT_EQ(n.kind, K::F64) << text;
    EXPECT_EQ(std::bit_cast<uint64_t>(n.f), std::bit_cast<uint64_t>(want)) << text;
  }
  const auto parse = [](JsonReader& r) { return r.parse_number(); };
  // Beyond the double range parse_number reports an error instead of giving infinity, while
  // underflow quietly rounds to zero. The column is the end of the number: 22 for the 22-byte last
  // text.
  EXPECT_EQ(error_of("1e400", parse), "number out of range at line 1 column 5");
  EXPECT_EQ(error_of("-1.8e308", parse), "number out of range at line 1 column 8");
  EXPECT_EQ(error_of("10e308", parse), "number out of range at line 1 column 6");
  EXPECT_EQ(error_of("1e99999999999999999999", parse), "number out of range at line 1 column 22");
}

TEST(JsonReader, F32FieldsRoundOnceFromTheDecimalText) {
  // Through the nearest f64 this text would land one f32 too high.
  EXPECT_EQ(f32_bits("7.038531e-26"), 0x15AE43FDu);
  EXPECT_EQ(f32_bits("-7.038531e-26"), 0x95AE43FDu);
  // 16777217 lies halfway between 16777216 and the next float, 16777218, and the tie rounds to the
  // even significand, 16777216.
  EXPECT_EQ(f32_bits("3"), std::bit_cast<uint32_t>(3.0f));
  EXPECT_EQ(f32_bits("16777217"), std::bit_cast<uint32_t>(16777216.0f));
  EXPECT_EQ(f32_bits("-0"), std::bit_cast<uint32_t>(-0.0f));
  // Unlike parse_number, an f32 read past the float range gives a signed infinity, and below half
  // the smallest subnormal a signed zero. 1e-45 rounds up to the smallest subnormal, bit pattern
  // 1.
  EXPECT_EQ(f32_bits("1e39"), std::bit_cast<uint32_t>(std::numeric_limits<float>::infinity()));
  EXPECT_EQ(f32_bits("-1e39"), std::bit_cast<uint32_t>(-std::numeric_limits<float>::infinity()));
  EXPECT_EQ(f32_bits("1e-46"), 0u);
  EXPECT_EQ(f32_bits("-1e-46"), std::bit_cast<uint32_t>(-0.0f));
  EXPECT_EQ(f32_bits("1e-45"), 1u);
}

TEST(JsonReader, ValueDescriptionsInTypeErrors) {
  // Values of the right kind but out of range are "invalid value", so -1 and 4294967296 differ
  // from null or a float, which are "invalid type". -0 is classed F64 and so described as a float.
  // Floats show in the same fixed or exponent layout as the f64 writer test.
  const std::pair<std::string, std::string> cases[] = {
      {"null", "invalid type: null, expected u32 at line 1 column 4"},
      {" true", "invalid type: boolean `true`, expected u32 at line 1 column 5"},
      {"false", "invalid type: boolean `false`, expected u32 at line 1 column 5"},
      {"1.5", "invalid type: floating point `1.5`, expected u32 at line 1 column 3"},
      {"1e16", "invalid type: floating point `1e+16`, expected u32 at line 1 column 4"},
      {"1e15", "invalid type: floating point `1000000000000000.0`, expected u32 at line 1 column 4"},
      {"1e-6", "invalid type: floating point `1e-6`, expected u32 at line 1 column 4"},
      {"0.00001", "invalid type: floating point `0.00001`, expected u32 at line 1 column 7"},
      {"-0", "invalid type: floating point `-0.0`, expected u32 at line 1 column 2"},
      {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"\"a\\\"b\\\\\\n\\u0001\\u00a0'\xC3\xA9\"",
       "invalid type: string \"a\\\"b\\\\\\n\\u{1}\\u{a0}'\xC3\xA9\", expected u32 at line 1 column 25"},
      // Brackets are not entered: the point is just before them.
      {"\n  [1]", "invalid type: sequence, expected u32 at line 2 column 2"},
      {"{\"a\": 1}", "invalid type: map, expected u32 at line 1 column 0"},
      // A malformed value reports its own syntax error.
      {"\"a", "EOF while parsing a string at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(error_of(text, read_u32), want) << text;
  EXPECT_EQ(error_of("256", read_u8), "invalid value: integer `256`, expected u8 at line 1 column 3");
  EXPECT_EQ(error_of("65536", read_u16), "invalid value: integer `65536`, expected u16 at line 1 column 5");
  EXPECT_EQ(error_of("null", read_f64), "invalid type: null, expected f64 at line 1 column 4");
  EXPECT_EQ(error_of("1", read_bool), "invalid type: integer `1`, expected a boolean at line 1 column 1");
  EXPECT_EQ(error_of("1", read_text), "invalid type: integer `1`, expected a string at line 1 column 1");
}

// A list of lists of any depth: the recursion of a typed value is bounded by
// the depth the reader allows, not by the input.
size_t nest_depth(JsonReader& r) {
  // The result is the deepest child's depth plus one for this list: 1 for [] and 2 for [[]].
  size_t depth = 0;
  read_list(r, [&] { depth = std::max(depth, nest_depth(r)); });
  return depth + 1;
}

// skip_value accepts 100000 levels, so skipping is not held to the depth limit. A typed read
// through nest_depth passes 127 levels and fails on the 128th, pointing at the 128th bracket
// however deep the input goes.
TEST(JsonReader, DeepNesting) {
  const auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_EQ(skip_error(nested(100000)), "ok");
  EXPECT_EQ(skip_error("{\"a\":" + nested(100000) + "}"), "ok");
  EXPECT_EQ(skip_error(std::string(100000, '[')), "EOF while parsing a list at line 1 column 100000");

  EXPECT_EQ(error_of(nested(127), nest_depth), "ok");
  EXPECT_EQ(error_of(nested(128), nest_depth), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(error_of(nested(100000), nest_depth), "recursion limit exceeded at line 1 column 128");
}

}  // namespace
}  // namespace tq
