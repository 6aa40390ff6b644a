#include "util/quote.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tq {
namespace {

using namespace std::string_literals;

TEST(Quote, Table) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"kfold", R"("kfold")"},
      {"it's", R"("it's")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\r\n", R"("\t\r\n")"},
      {"a\0b"s, R"("a\0b")"},
      // other controls (C0, DEL, C1) in lower-case hex without leading zeros
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"\u0085\u009f", R"("\u{85}\u{9f}")"},
      // the blank stays; other separators and format characters do not
      {" \u00a0\u2028\u2029\u3000", R"(" \u{a0}\u{2028}\u{2029}\u{3000}")"},
      {"\u00ad\u200b\u200f\ufeff", R"("\u{ad}\u{200b}\u{200f}\u{feff}")"},
      // unassigned code points on both sides of assigned ones
      {"\u0377\u0378\u0379\u037a", "\"\u0377\\u{378}\\u{379}\u037a\""},
      {"\U000E0100\U000E01F0", "\"\U000E0100\\u{e01f0}\""},
      // private use, noncharacters and the last code point
      {"\ue000\ufdd0\ufffd\uffff", "\"\\u{e000}\\u{fdd0}\ufffd\\u{ffff}\""},
      {"\U0001F600\U0010FFFF", "\"\U0001F600\\u{10ffff}\""},
      // printable non-ASCII as it stands
      {"\u00e9T\u00c9\u4e2d", "\"\u00e9T\u00c9\u4e2d\""},
      // bytes that are no UTF-8: a stray continuation, a cut sequence, an
      // overlong form, an encoded surrogate, beyond U+10FFFF
      {"a\x80"s, R"("a\x80")"},
      {"\xc3"s, R"("\xc3")"},
      {"\xc3x"s, R"("\xc3x")"},
      {"\xc0\x80"s, R"("\xc0\x80")"},
      {"\xed\xa0\x80"s, R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80"s, R"("\xf4\x90\x80\x80")"},
      {"\xff"s, R"("\xff")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tq::quoted(c.text), c.expected) << c.expected;
    std::string out = "x";
    append_quoted(out, c.text);
    EXPECT_EQ(out, "x" + c.expected);
  }
}

// The printable set as a whole: its size and the sum of its code points are
// those of Unicode 14.0 (tools/gen_unprintable_ranges.py prints both), so a
// moved, lost or widened range shows.
TEST(Quote, PrintableSetIsUnicode14) {
  uint64_t count = 0;
  uint64_t sum = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (is_printable(cp)) {
      ++count;
      sum += cp;
    }
  }
  EXPECT_EQ(count, 144516u);
  EXPECT_EQ(sum, 14867683184u);
  EXPECT_FALSE(is_printable(0x110000));
}

}  // namespace
}  // namespace tq
