/*
 * Checks the JSON writer's text: the float layout at the bounds between fixed and exponent
 * notation, round trips of pseudo-random float and double bit patterns, string escaping, and the
 * indented layout of nested objects and arrays. f32_text and f64_text wrap append_json_f32 and
 * append_json_f64 into a fresh string. check_round_trip parses that string back with
 * std::from_chars and checks its layout. The layout test drives one JsonWriter through matched
 * begin and end calls, then expects its depth back at zero.
 */
#include "util/json_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace tq {
namespace {

std::string f32_text(float v) {
  std::string s;
  append_json_f32(s, v);
  return s;
}

std::string f64_text(double v) {
  std::string s;
  append_json_f64(s, v);
  return s;
}

// Floats are fixed from 1e-6 up to just below 1e13, so 9.5e12 stays fixed, and doubles from 1e-5
// up to 1e16. Output uses the shortest digits that read back: 123456789.0f is stored as 123456792,
// and its shortest round-tripping text is 123456790.0. NaN and both infinities become null.
TEST(JsonWriter, FloatLayoutAtTheWindowEdges) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float v;
    const char* want;
  } f32s[] = {
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"},
      {0.1f, "0.1"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1.0f, "1.0"},
      {-1.25f, "-1.25"},
      {12.34f, "12.34"},
      {0.001234f, "0.001234"},
      {1234.0f, "1234.0"},
      {123456789.0f, "123456790.0"},
      {9.5e12f, "9500000000000.0"},
      {2.5e13f, "2.5e+13"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::nanf(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : f32s) EXPECT_EQ(f32_text(c.v), c.want) << c.want;

  const struct {
    double v;
    const char* want;
  } f64s[] = {
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {2.5e16, "2.5e+16"},
      {1e-300, "1e-300"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {123.456, "123.456"},
      {-1.5e-7, "-1.5e-7"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : f64s) EXPECT_EQ(f64_text(c.v), c.want) << c.want;
}

// The written text reads back to the same bits, and is laid out as promised:
// fixed notation with a digit after the point, or a signed exponent without
// leading zeros.
template <class T, class Bits>
void check_round_trip(Bits bits, const std::string& text) {
  const T v = std::bit_cast<T>(bits);
  // Non-finite values are written as null, which from_chars cannot read, so only the text is
  // checked.
  if (!std::isfinite(v)) {
    EXPECT_EQ(text, "null");
    return;
  }
  T back{};
  const auto res = std::from_chars(text.data(), text.data() + text.size(), back);
  // The text must parse without error, be consumed to its end and give back the same bits, so -0.0
  // written as 0.0 would fail here.
  ASSERT_EQ(res.ec, std::errc()) << text;
  ASSERT_EQ(res.ptr, text.data() + text.size()) << text;
  ASSERT_EQ(std::bit_cast<Bits>(back), bits) << text;
  const size_t e = text.find('e');
  if (e == std::string::npos) {
    const size_t dot = text.find('.');
    ASSERT_NE(dot, std::string::npos) << text;
    ASSERT_LT(dot + 1, text.size()) << text;
  } else {
    // In exponent form the byte after e is a sign and the next is not zero: e+13 passes, while e13
    // or e+013 does not.
    ASSERT_TRUE(text[e + 1] == '+' || text[e + 1] == '-') << text;
    ASSERT_NE(text[e + 2], '0') << text;
  }
}

TEST(JsonWriter, FloatTextReadsBackToTheSameBits) {
  // A fixed-seed mixing generator, so every run checks the same 100000 bit patterns. Its low 32
  // bits serve as a float and all 64 as a double, reaching subnormals, NaNs and infinities as they
  // come.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  for (int i = 0; i < 100000; ++i) {
    const uint64_t r = next();
    const auto b32 = static_cast<uint32_t>(r);
    check_round_trip<float>(b32, f32_text(std::bit_cast<float>(b32)));
    check_round_trip<double>(r, f64_text(std::bit_cast<double>(r)));
    // A failed ASSERT inside check_round_trip only returns from that function, so the loop checks
    // for it and stops rather than repeating a failure.
    if (::testing::Test::HasFatalFailure()) return;
  }
  // Powers of ten cross every layout boundary.
  for (int p = -40; p <= 38; ++p) {
    const std::string s = "1e" + std::to_string(p);
    float v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    check_round_trip<float>(std::bit_cast<uint32_t>(v), f32_text(v));
    // A power of ten is fixed exactly when its exponent lies in -6..12 for floats; the doubles
    // below use -5..15, matching the table's edges.
    EXPECT_EQ(f32_text(v).find('e') == std::string::npos, p >= -6 && p <= 12) << s;
  }
  for (int p = -300; p <= 308; ++p) {
    const std::string s = "1e" + std::to_string(p);
    double v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    check_round_trip<double>(std::bit_cast<uint64_t>(v), f64_text(v));
    EXPECT_EQ(f64_text(v).find('e') == std::string::npos, p >= -5 && p <= 15) << s;
  }
}

TEST(JsonWriter, StringEscapes) {
  std::string out;
  static constexpr char kIn[] = "q\"b\\s\t\x01\x1f\x7f gr\xC3\xBCn\n\r\b\f\0";
  append_json_string(out, std::string_view(kIn, sizeof kIn - 1));
  EXPECT_EQ(out, "\"q\\\"b\\\\s\\t\\u0001\\u001f\x7f gr\xC3\xBCn\\n\\r\\b\\f\\u0000\"");
}

// Empty containers are written as [] and {}, while non-empty ones put each element on its own
// line, two spaces deeper per level, with the comma after it.
TEST(JsonWriter, PrettyLayout) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.end_array();
  w.key("b");
  w.begin_object();
  w.end_object();
  w.key("c");
  w.begin_array();
  w.value_u64(18446744073709551615ull);
  w.begin_array();
  w.value_bool(true);
  w.value_null();
  w.value_i64(-7);
  w.end_array();
  w.end_array();
  w.member_string("d", "x");
  w.member_f32("e", 2.0f);
  w.end_object();
  EXPECT_EQ(out,
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": {},\n"
            "  \"c\": [\n"
            "    18446744073709551615,\n"
            "    [\n"
            "      true,\n"
            "      null,\n"
            "      -7\n"
            "    ]\n"
            "  ],\n"
            "  \"d\": \"x\",\n"
            "  \"e\": 2.0\n"
            "}");
  // Every begin is matched by its end, so the depth is back to zero.
  EXPECT_EQ(w.depth(), 0u);
}

}  // namespace
}  // namespace tq
