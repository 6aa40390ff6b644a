/*
 * Tests the byte codec in util/byte_io.h through tables. Each case either gives a value to a
 * ByteWriter or gives bytes to a ByteReader, then compares the result with the expected one, or
 * compares the Serialization error text that read_error captures. The tables pin the varint form:
 * one byte up to 250, otherwise a marker byte followed by a 2-, 4- or 8-byte little-endian value.
 * They also pin the per-width marker checks, scalar and text rejections, bit-exact float and text
 * round trips, and where the UTF-8 checker reports errors.
 */
#include "util/byte_io.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/core_error.h"

namespace tq {
namespace {

using Bytes = std::vector<uint8_t>;

// The Serialization text of a read that must fail.
std::string read_error(const std::function<void()>& read) {
  // Only CoreError is caught here, so a read that throws any other type propagates out of this
  // helper.
  try {
    read();
  } catch (const CoreError& e) {
    // A failure of the wrong kind still returns its text, so the caller's text comparison can pass
    // while this expectation records the wrong kind.
    EXPECT_EQ(e.kind(), ErrorKind::Serialization);
    return e.text();
  }
  // Reached only when the read returned normally; the empty text returned then matches none of the
  // non-empty expected messages in the tables.
  ADD_FAILURE() << "read did not fail";
  return {};
}

TEST(ByteIo, VarintWriterTakesShortestForm) {
  const struct {
    uint64_t v;
    Bytes want;
  } cases[] = {
      {0, {0x00}},
      {250, {0xFA}},
      {251, {0xFB, 0xFB, 0x00}},
      {300, {0xFB, 0x2C, 0x01}},
      {65535, {0xFB, 0xFF, 0xFF}},
      {65536, {0xFC, 0x00, 0x00, 0x01, 0x00}},
      {70000, {0xFC, 0x70, 0x11, 0x01, 0x00}},
      {4294967295u, {0xFC, 0xFF, 0xFF, 0xFF, 0xFF}},
      {4294967296u, {0xFD, 0, 0, 0, 0, 1, 0, 0, 0}},
  };
  // Each case is checked both ways: the written bytes must equal the expected form, and length()
  // must read them back whole. For example, 300 is 0x012C, above 250, so it takes marker 0xFB and
  // the little-endian bytes 0x2C, 0x01; 65536 no longer fits two bytes and moves to 0xFC with
  // four.
  for (const auto& c : cases) {
    Bytes out;
    ByteWriter(out).varint(c.v);
    EXPECT_EQ(out, c.want) << c.v;
    ByteReader r(out);
    EXPECT_EQ(r.length(), c.v);
    EXPECT_EQ(r.consumed(), out.size());
  }
}

// Each marker against each field width: the value read, or the failure.
TEST(ByteIo, VarintMarkersPerWidth) {
  // Markers 252 and 253 announce 4- and 8-byte values, which the narrower readers refuse by marker
  // alone, whatever value follows: {0xFC, 0x05, 0, 0, 0} reads as 5 through u32() but fails
  // through u16().
  const std::string m252_16 = "bad integer marker 252: a 32-bit value where a 16-bit integer was expected";
  const std::string m253_16 = "bad integer marker 253: a 64-bit value where a 16-bit integer was expected";
  const std::string m253_32 = "bad integer marker 253: a 64-bit value where a 32-bit integer was expected";
  const struct {
    Bytes in;
    // Each column holds either the value the reader must return or the exact error it must raise,
    // for u16(), u32() and length() in that order.
    std::variant<uint64_t, std::string> u16, u32, len;
  } cases[] = {
      {{0xFA}, 250u, 250u, 250u},
      {{0xFB, 0x2C, 0x01}, 300u, 300u, 300u},
      {{0xFB, 0x00, 0x00}, 0u, 0u, 0u},  // over-long forms are accepted
      {{0xFC, 0x70, 0x11, 0x01, 0x00}, m252_16, 70000u, 70000u},
      {{0xFC, 0x05, 0, 0, 0}, m252_16, 5u, 5u},
      {{0xFD, 0, 0, 0, 0, 1, 0, 0, 0}, m253_16, m253_32, 4294967296u},
      {{0xFE},
       "bad integer marker 254: a 128-bit value where a 16-bit integer was expected",
       "bad integer marker 254: a 128-bit value where a 32-bit integer was expected",
       "bad integer marker 254: a 128-bit value where a length was expected"},
      {{0xFF},
       "bad integer marker 255: a reserved marker where a 16-bit integer was expected",
       "bad integer marker 255: a reserved marker where a 32-bit integer was expected",
       "bad integer marker 255: a reserved marker where a length was expected"},
      {{0xFB, 0x2C},
       "input ended early: 1 more byte needed",
       "input ended early: 1 more byte needed",
       "input ended early: 1 more byte needed"},
      {{0xFD, 1, 2}, m253_16, m253_32, "input ended early: 6 more bytes needed"},
      {{},
       "input ended early: 1 more byte needed",
       "input ended early: 1 more byte needed",
       "input ended early: 1 more byte needed"},
  };
  using Read = uint64_t (*)(ByteReader&);
  // The int picks the column of each case (0 u16, 1 u32, 2 length); the lambdas capture nothing,
  // so they convert to the plain pointer Read.
  const std::pair<Read, int> widths[] = {
      {[](ByteReader& r) -> uint64_t { return r.u16(); }, 0},
      {[](ByteReader& r) -> uint64_t { return r.u32(); }, 1},
      {[](ByteReader& r) -> uint64_t { return r.length(); }, 2},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    for (const auto& [read, w] : widths) {
      const auto& want = w == 0 ? c.u16 : w == 1 ? c.u32 : c.len;
      // A fresh reader per width, since the previous read has already advanced or failed on the
      // shared input.
      ByteReader r(c.in);
      if (const auto* v = std::get_if<uint64_t>(&want)) {
        EXPECT_EQ(read(r), *v) << "case " << i << " width " << w;
        // A successful read must take the whole input, so the over-long form 0xFB 0x00 0x00 is
        // consumed in full, not just its marker.
        EXPECT_EQ(r.consumed(), c.in.size());
      } else {
        // The {0xFD, 1, 2} case shows the order of checks: u16 and u32 fail on the marker before
        // looking at length, while length() accepts the marker and then finds 6 of its 8 bytes
        // missing.
        EXPECT_EQ(read_error([&] { read(r); }), std::get<std::string>(want)) << "case " << i << " width " << w;
      }
    }
  }
}

TEST(ByteIo, ScalarRejections) {
  const struct {
    Bytes in;
    std::function<void(ByteReader&)> read;
    std::string want;
  } cases[] = {
      {{0x02}, [](ByteReader& r) { r.boolean(); }, "invalid bool byte 2: expected 0 or 1"},
      {{0x02}, [](ByteReader& r) { r.option_tag(); }, "invalid option tag 2: expected 0 to 1"},
      {{0x03}, [](ByteReader& r) { r.variant(3); }, "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {{0x06}, [](ByteReader& r) { r.variant(6); }, "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {{0xFB, 0x00, 0x01},
       [](ByteReader& r) { r.variant(2); },
       "invalid value: integer `256`, expected variant index 0 <= i < 2"},
      {{0x00, 0x00, 0x80}, [](ByteReader& r) { r.f32(); }, "input ended early: 1 more byte needed"},
      {{0, 0, 0, 0}, [](ByteReader& r) { r.f64(); }, "input ended early: 4 more bytes needed"},
      {{0x02, 0xC3, 0x28},
       [](ByteReader& r) { r.text(); },
       "text is not UTF-8: invalid sequence of length 1 after 0 valid bytes"},
      {{0x03, 'a', 0xE2, 0x82},
       [](ByteReader& r) { r.text(); },
       "text is not UTF-8: incomplete sequence after 1 valid bytes"},
      {{0x05, 'a', 'b'}, [](ByteReader& r) { r.text(); }, "input ended early: 3 more bytes needed"},
      // A forged text length is refused before anything is allocated.
      {{0xFD, 0, 0, 0, 0, 0, 0, 0, 0x10, 'a'},
       [](ByteReader& r) { r.text(); },
       "input ended early: 1152921504606846975 more bytes needed"},
      // Forged list counts end at the end of the input, never in a huge
      // reservation.
      {{0xFC, 0xFF, 0xFF, 0xFF, 0xFF},
       [](ByteReader& r) { r.list<double>([&] { return r.f64(); }); },
       "input ended early: 8 more bytes needed"},
      {{0xFD, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x01, 0x41},
       [](ByteReader& r) { r.list<std::string>([&] { return r.text(); }); },
       "input ended early: 1 more byte needed"},
  };
  // Worked example: the forged text length has top byte 0x10, that is 2^60 bytes, and with one
  // byte present 1152921504606846975 are reported missing. In the second list case the first
  // element "A" reads fine and the next text's length byte is what runs out.
  for (const auto& c : cases) {
    ByteReader r(c.in);
    EXPECT_EQ(read_error([&] { c.read(r); }), c.want);
  }
}

TEST(ByteIo, FloatsAndTextsRoundTripExactly) {
  // These include a NaN with payload bits, negative zero and the smallest subnormal, so the checks
  // compare bit patterns: == would fail on NaN and equate -0.0 with 0.0.
  const float f32s[] = {0.0f, -0.0f, 0.1f, std::bit_cast<float>(0x7FA00001u), -INFINITY, 1e-45f};
  const double f64s[] = {-0.0, 1e-300, std::bit_cast<double>(0xFFF8000000000123ull), INFINITY};
  // The NUL-containing text is built with an explicit length of 3, since the plain literal
  // constructor would stop at the NUL.
  const std::string texts[] = {"", "x0", "grün €😀", std::string("a\0b", 3)};
  Bytes out;
  ByteWriter w(out);
  for (float v : f32s) w.f32(v);
  for (double v : f64s) w.f64(v);
  for (const auto& t : texts) w.text(t);
  // Values are read back in write order from one buffer, so every read must take exactly what its
  // write produced; consumed() equal to size shows nothing is left over.
  ByteReader r(out);
  for (float v : f32s) EXPECT_EQ(std::bit_cast<uint32_t>(r.f32()), std::bit_cast<uint32_t>(v));
  for (double v : f64s) EXPECT_EQ(std::bit_cast<uint64_t>(r.f64()), std::bit_cast<uint64_t>(v));
  for (const auto& t : texts) EXPECT_EQ(r.text(), t);
  EXPECT_EQ(r.consumed(), out.size());
  // 0.5f is stored little-endian.
  Bytes half;
  ByteWriter(half).f32(0.5f);
  // 0.5f has the bit pattern 0x3F000000, and its lowest byte comes first.
  EXPECT_EQ(half, (Bytes{0x00, 0x00, 0x00, 0x3F}));
}

TEST(ByteIo, Utf8Check) {
  const struct {
    std::string s;
    // valid_up_to is the length of the valid prefix; an empty error_len means the input ended
    // inside a sequence that could still complete, while a number is the length of the invalid
    // sequence, e.g. 3 when 'A' breaks a 4-byte start.
    std::optional<size_t> valid_up_to;  // none: valid
    std::optional<size_t> error_len;
  } cases[] = {
      {"plain ascii \x7F", {}, {}},
      {"gr\xC3\xBCn \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", {}, {}},
      {"a\xC3\x28", 1, 1},
      {"\xC0\x80", 0, 1},          // overlong
      {"\xE0\x80\x80", 0, 1},      // overlong
      {"\xED\xA0\x80", 0, 1},      // surrogate
      {"\xF4\x90\x80\x80", 0, 1},  // above U+10FFFF
      {"\xFF", 0, 1},
      {"\x80", 0, 1},
      {"ab\xE2\x82", 2, {}},
      {"\xF0\x9F\x98", 0, {}},
      {"\xF0\x9F\x98"
       "A",
       0, 3},
      {"\xE2\x82"
       "A",
       0, 2},
  };
  for (const auto& c : cases) {
    const auto err = utf8_check(c.s);
    // ASSERT rather than EXPECT, because on a mismatch the lines below would dereference an empty
    // optional.
    ASSERT_EQ(err.has_value(), c.valid_up_to.has_value()) << c.s;
    if (!err) continue;
    EXPECT_EQ(err->valid_up_to, *c.valid_up_to) << c.s;
    EXPECT_EQ(err->error_len, c.error_len) << c.s;
  }
}

}  // namespace
}  // namespace tq
