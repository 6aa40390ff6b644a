#include "util/record_value.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/json_writer.h"
#include "util/text_blocks.h"

namespace tq {
namespace {

// Test records whose keys are declared out of byte order.
enum class Shade : uint8_t { Light = 0, Dark = 1 };

struct Knot {
  enum class Tag : uint8_t { Loose = 0, Tied = 1 };
  Tag tag = Tag::Loose;
  float zeta = 0.0f;
  uint16_t alpha = 0;
};

struct Leaf {
  std::string name;
  float weight = 0.0f;
};

struct Bundle {
  uint32_t zulu = 0;
  std::optional<float> band;   // left out when absent
  std::optional<double> Mark;  // null when absent
  std::vector<Leaf> leaves;
  std::array<uint8_t, 2> pair_of = {};
  std::pair<double, std::string> duo;
  Shade shade = Shade::Light;
  Knot knot;
  bool alpha = false;
  std::string ete_text;  // a key above 0x7F
};

}  // namespace

template <>
struct EnumVariants<Shade> {
  static constexpr std::string_view name = "Shade";
  static constexpr std::array<std::string_view, 2> names = {"Light", "Dark"};
};

template <>
struct EnumVariants<Knot> {
  static constexpr std::string_view name = "Knot";
  static constexpr std::array<std::string_view, 2> names = {"Loose", "Tied"};
  static void visit(auto& v, auto& k, size_t variant) {
    if (variant == 1) {
      v("zeta", k.zeta);
      v("alpha", k.alpha);
    }
  }
};

template <>
struct RecordFields<Leaf> {
  static constexpr std::string_view name = "Leaf";
  static void visit(auto& v, auto& l) {
    v("weight", l.weight);
    v("name", l.name);
  }
};

template <>
struct RecordFields<Bundle> {
  static constexpr std::string_view name = "Bundle";
  static constexpr std::array<std::string_view, 1> omit_when_absent = {"band"};
  static void visit(auto& v, auto& b) {
    v("zulu", b.zulu);
    v("band", b.band);
    v("Mark", b.Mark);
    v("leaves", b.leaves);
    v("pair_of", b.pair_of);
    v("duo", b.duo);
    v("shade", b.shade);
    v("knot", b.knot);
    v("alpha", b.alpha);
    v("\xC3\xA9t\xC3\xA9", b.ete_text);
  }
};

namespace {

Bundle full_bundle() {
  Bundle b;
  b.zulu = 4000000000u;
  b.band = 0.1f;
  b.leaves = {{"x\"y", 0.3f}, {"\t", -0.0f}, {"", std::nanf("")}};
  b.pair_of = {7, 255};
  b.duo = {1.0 / 3.0, "three"};
  b.shade = Shade::Dark;
  b.knot = {Knot::Tag::Tied, 1e-7f, 65535};
  b.alpha = true;
  b.ete_text = "\xC3\xA9";
  return b;
}

// Written straight from the record, the text is the one of its JSON value,
// byte for byte: members sorted by the bytes of their keys at every level
// (enum fields included), f32 widened, an omitted optional left out and an
// absent one null; into one string and into blocks of any size.
TEST(RecordValue, SortedTextIsTheValuesText) {
  Bundle unit;
  unit.knot.tag = Knot::Tag::Loose;
  const std::pair<const char*, Bundle> cases[] = {{"every member", full_bundle()}, {"defaults", unit}};
  for (const auto& [name, bundle] : cases) {
    SCOPED_TRACE(name);
    const std::string expected = json_text(to_json_value(bundle));
    std::string one;
    JsonWriter w(one);
    write_sorted_json(w, bundle);
    EXPECT_EQ(one, expected);
    for (const size_t block_bytes : {size_t{1}, size_t{50}}) {
      TextBlocks text(block_bytes);
      JsonWriter bw(text);
      write_sorted_json(bw, bundle);
      EXPECT_EQ(text.join(), expected);
    }
  }
  // Spot checks of the order that both must follow.
  const std::string text = json_text(to_json_value(full_bundle()));
  EXPECT_LT(text.find("\"Mark\": null"), text.find("\"alpha\": true"));
  EXPECT_NE(text.find("\"Tied\": {\n      \"alpha\": 65535,\n      \"zeta\": 1.0000000116860974e-7"), std::string::npos)
      << text;
  EXPECT_GT(text.find("\"\xC3\xA9t\xC3\xA9\""), text.find("\"zulu\""));
  EXPECT_EQ(json_text(to_json_value(unit)).find("band"), std::string::npos);
}

// A writer that starts inside open containers writes its first value as
// their first element, indented for its depth, with no comma before it.
TEST(RecordValue, WriterStartsInsideOpenContainers) {
  TextBlocks text;
  JsonWriter w(text, 2);
  w.key("k");
  write_sorted_json(w, Leaf{"n", 2.0f});
  EXPECT_EQ(text.join(), "\n    \"k\": {\n      \"name\": \"n\",\n      \"weight\": 2.0\n    }");
}

}  // namespace
}  // namespace tq
