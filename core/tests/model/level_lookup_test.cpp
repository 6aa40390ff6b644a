#include "model/level_lookup.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "doc_fixtures.h"
#include "error_capture.h"
#include "model/model.h"
#include "model/model_doc.h"

namespace tq {
namespace {

CatEncoder encoder_of(std::vector<CatLevel> levels) {
  CatEncoder e;
  e.raw = 4;
  e.id = 2;
  e.levels = std::move(levels);
  return e;
}

// `count` texts that start at the last slot of the lookup of an encoder of
// at most 7 texts (16 slots: the hash's top 4 bits pick the slot), so that
// all but the first wrap around to the first slots.
std::vector<std::string> at_last_slot(size_t count) {
  std::vector<std::string> out;
  for (size_t i = 0; out.size() < count; ++i) {
    std::string t = "t" + std::to_string(i);
    if (label_hash(t) >> 60 == 15) out.push_back(std::move(t));
  }
  return out;
}

// Every level's label and members map to its encoding, in level order: a
// later level's text replaces an earlier equal one, whether label or member.
TEST(LevelLookup, MapsLabelsAndMembersInLevelOrder) {
  const std::vector<std::string> w = at_last_slot(3);
  struct Case {
    const char* name;
    std::vector<CatLevel> levels;
    std::vector<std::pair<std::string, std::optional<float>>> want;
    size_t size;
  };
  const std::vector<Case> cases = {
      {"labels and members",
       {{"a", {"a"}, 1.0f, 1, 1.0f}, {"__tal_quorn_rare__", {"r1", "r2"}, 2.0f, 2, 1.0f}},
       {{"a", 1.0f}, {"r1", 2.0f}, {"r2", 2.0f}, {"__tal_quorn_rare__", 2.0f}, {"b", std::nullopt}, {"", std::nullopt}},
       4},
      {"a later member replaces an earlier label",
       {{"x", {"x"}, 1.0f, 1, 1.0f}, {"y", {"x", "y"}, 3.0f, 2, 1.0f}},
       {{"x", 3.0f}, {"y", 3.0f}},
       2},
      {"a later label replaces an earlier member",
       {{"x", {"x", "y"}, 1.0f, 1, 1.0f}, {"y", {}, 5.0f, 2, 1.0f}},
       {{"x", 1.0f}, {"y", 5.0f}},
       2},
      {"the empty text is a label like any other",
       {{"", {""}, -1.0f, 1, 1.0f}},
       {{"", -1.0f}, {" ", std::nullopt}},
       1},
      {"texts wrapping around the table's end",
       {{w[0], {w[1], w[2]}, 1.0f, 1, 1.0f}, {w[2], {w[1]}, 2.0f, 2, 1.0f}},
       {{w[0], 1.0f}, {w[1], 2.0f}, {w[2], 2.0f}, {"t", std::nullopt}},
       3},
      {"no levels", {}, {{"a", std::nullopt}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CatEncoder e = encoder_of(c.levels);
    const LevelLookup map = level_lookup_map(e);
    EXPECT_EQ(map.size(), c.size);
    for (const auto& [text, encoding] : c.want) {
      SCOPED_TRACE(text);
      const float* found = map.find(text);
      ASSERT_EQ(found != nullptr, encoding.has_value());
      if (found) {
        EXPECT_EQ(*found, *encoding);
      }
    }
  }
}

// A kept lookup travels with a move of its encoder, whose texts stay where
// they are, and serves there; a copy starts without one and cannot serve.
TEST(LevelLookup, MovesKeepTheLookupAndCopiesStartWithout) {
  std::vector<CatLevel> levels;
  for (int i = 0; i < 100; ++i) {
    const std::string label = "L" + std::to_string(i);  // short: kept inside each string
    levels.push_back({label, {label, label + "m"}, static_cast<float>(i), 1, 1.0f});
  }
  CatEncoderStore store;
  store.encoders.push_back(encoder_of(levels));
  EXPECT_EQ(error_text([&] { kept_level_lookup(store.encoders[0]); }),
            "internal bug: categorical encoder FeatureId(4)/TsEncodingId(2) has no label lookup");
  keep_level_lookups(store);
  const LevelLookup* kept = &kept_level_lookup(store.encoders[0]);

  const CatEncoderStore copied = store;
  EXPECT_EQ(copied.encoders[0].lookup.get(), nullptr);
  CatEncoderStore assigned;
  assigned.encoders.push_back(encoder_of(levels));
  keep_level_lookups(assigned);
  assigned = store;
  EXPECT_EQ(assigned.encoders[0].lookup.get(), nullptr);

  CatEncoderStore moved = std::move(store);
  std::vector<CatEncoder> grown;
  grown.push_back(std::move(moved.encoders[0]));
  for (int i = 0; i < 20; ++i) grown.push_back(encoder_of({}));  // reallocates: the encoder moves again
  ASSERT_EQ(&kept_level_lookup(grown[0]), kept);
  for (int i = 0; i < 100; ++i) {
    const std::string label = "L" + std::to_string(i);
    ASSERT_NE(kept->find(label + "m"), nullptr);
    EXPECT_EQ(*kept->find(label + "m"), static_cast<float>(i));
    EXPECT_EQ(*kept->find(label), static_cast<float>(i));
  }
}

// Every reading road returns a complete model: the encoders it serves with
// (a multiclass model's: class 0's) hold their lookups.
TEST(LevelLookup, DocumentReadersReturnModelsWithTheirLookupsBuilt) {
  const Model single = fixtures::rich_model();
  const MultiClassModel multi = fixtures::rich_multiclass();
  const Model from_bytes = model_from_bytes(model_to_bytes(single));
  const Model from_json = model_from_json(model_to_json(single));
  const MultiClassModel mc_bytes = multiclass_from_bytes(multiclass_to_bytes(multi));
  const MultiClassModel mc_json = multiclass_from_json(multiclass_to_json(multi));
  const std::vector<std::pair<const char*, const CatEncoder*>> encoders = {
      {"model_from_bytes", &from_bytes.schema.cat_encoders.encoders.at(0)},
      {"model_from_json", &from_json.schema.cat_encoders.encoders.at(0)},
      {"multiclass_from_bytes", &mc_bytes.classes.at(0).schema.cat_encoders.encoders.at(0)},
      {"multiclass_from_json", &mc_json.classes.at(0).schema.cat_encoders.encoders.at(0)},
  };
  for (const auto& [name, e] : encoders) {
    SCOPED_TRACE(name);
    ASSERT_NE(e->lookup.get(), nullptr);
    const LevelLookup& map = kept_level_lookup(*e);
    EXPECT_EQ(map.size(), 4u);
    ASSERT_NE(map.find("ruby"), nullptr);
    EXPECT_EQ(*map.find("ruby"), 0.25f);
    ASSERT_NE(map.find("grün"), nullptr);
    EXPECT_EQ(*map.find("grün"), -0.5f);
  }
}

}  // namespace
}  // namespace tq
