#include "util/label_table.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tq {
namespace {

// A table for at most 7 texts has 16 slots: a text starts at the slot
// numbered by its hash's top 4 bits.
constexpr size_t kSmall = 7;

size_t home16(const std::string& text) { return static_cast<size_t>(label_hash(text) >> 60); }

// The first `count` texts "t0", "t1", ... whose hash starts at slot `home`
// of a 16-slot table and, when `low` is given, whose low 7 hash bits (the
// slot's few bits of the hash) are `*low`.
std::vector<std::string> texts_at(size_t home, size_t count, std::optional<uint64_t> low = std::nullopt) {
  std::vector<std::string> out;
  for (size_t i = 0; out.size() < count; ++i) {
    std::string t = "t" + std::to_string(i);
    if (home16(t) != home) continue;
    if (low && (label_hash(t) & 0x7F) != *low) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// Two texts of one length that a 16-slot table cannot tell apart by slot
// or hash bits: "w00000" to "w99999" have 2^11 kinds of (slot, bits).
std::pair<std::string, std::string> twins() {
  std::vector<std::string> first(size_t{1} << 11);
  for (int i = 0; i < 100000; ++i) {
    std::string t = "w" + std::string(5 - std::to_string(i).size(), '0') + std::to_string(i);
    const size_t kind = home16(t) << 7 | (label_hash(t) & 0x7F);
    if (first[kind].empty()) {
      first[kind] = t;
    } else {
      return {first[kind], t};
    }
  }
  return {};
}

// A long text: its length does not fit the slot, which points to a side
// record of the text.
std::string long_text(char last) {
  std::string t(size_t{1} << 24, 'a');
  t.back() = last;
  return t;
}

TEST(LabelTable, FindsWhatWentInLaterEqualTextsReplace) {
  const std::vector<std::string> same_slot = texts_at(3, 3);
  const std::vector<std::string> wrap = texts_at(15, 3);
  const auto [twin_a, twin_b] = twins();
  const std::string long_a = long_text('a');
  const std::string long_b = long_text('b');
  const std::string long_c = long_text('c');

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, float>> put;  // in order
    std::vector<std::pair<std::string, std::optional<float>>> want;
    size_t size;
  };
  const std::vector<Case> cases = {
      {"texts sharing a slot",
       {{same_slot[0], 1.0f}, {same_slot[1], 2.0f}, {same_slot[2], 3.0f}},
       {{same_slot[0], 1.0f}, {same_slot[1], 2.0f}, {same_slot[2], 3.0f}, {texts_at(3, 4)[3], std::nullopt}},
       3},
      {"a run past the last slot wraps to the first; a later equal text there replaces",
       {{wrap[0], 1.0f}, {wrap[1], 2.0f}, {wrap[2], 3.0f}, {wrap[2], 4.0f}, {wrap[1], 5.0f}},
       {{wrap[0], 1.0f}, {wrap[1], 5.0f}, {wrap[2], 4.0f}, {texts_at(0, 1)[0], std::nullopt}},
       3},
      {"texts of one length, slot and hash bits are told apart by their bytes",
       {{twin_a, 1.0f}, {twin_b, 2.0f}, {twin_a, 3.0f}},
       {{twin_a, 3.0f}, {twin_b, 2.0f}},
       2},
      {"the empty text",
       {{"", 1.0f}, {"e", 2.0f}, {"", 3.0f}},
       {{"", 3.0f}, {"e", 2.0f}, {std::string(1, '\0'), std::nullopt}},
       2},
      {"long texts of one length",
       {{long_a, 1.0f}, {long_b, 2.0f}, {"a", 3.0f}, {long_a, 4.0f}},
       {{long_a, 4.0f}, {long_b, 2.0f}, {long_c, std::nullopt}, {"a", 3.0f}, {"b", std::nullopt}},
       3},
      {"nothing in", {}, {{"", std::nullopt}, {"a", std::nullopt}}, 0},
  };
  ASSERT_EQ(twin_a.size(), twin_b.size());
  ASSERT_EQ(home16(twin_a), home16(twin_b));
  ASSERT_EQ(label_hash(twin_a) & 0x7F, label_hash(twin_b) & 0x7F);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LabelTable filled(kSmall);
    ASSERT_EQ(filled.capacity(), 16u);
    for (const auto& [text, value] : c.put) filled.assign_hashed(text, label_hash(text), value);
    LabelTable table = std::move(filled);
    EXPECT_EQ(filled.size(), 0u);
    EXPECT_EQ(filled.find(c.put.empty() ? "a" : c.put[0].first), nullptr);
    EXPECT_EQ(table.size(), c.size);
    for (const auto& [text, value] : c.want) {
      SCOPED_TRACE(text.size() > 16 ? "long text ending in " + text.substr(text.size() - 1) : text);
      const float* found = table.find(text);
      ASSERT_EQ(found != nullptr, value.has_value());
      if (found) {
        EXPECT_EQ(*found, *value);
      }
    }
  }
}

// Sizes: at most half the slots are used; a large table is mapped apart
// from the heap, and goes with a move.
TEST(LabelTable, HoldsAsManyTextsAsItWasMadeFor) {
  for (const size_t n : {size_t{0}, size_t{1}, size_t{8}, size_t{9}, size_t{200000}}) {
    SCOPED_TRACE(n);
    std::vector<std::string> texts(n);  // the table borrows them
    LabelTable table(n);
    EXPECT_GE(table.capacity(), 2 * n);
    for (size_t i = 0; i < n; ++i) {
      texts[i] = "L" + std::to_string(i);
      table.assign_hashed(texts[i], label_hash(texts[i]), static_cast<float>(i));
    }
    LabelTable moved;
    moved = std::move(table);
    ASSERT_EQ(moved.size(), n);
    for (size_t i = 0; i < n; ++i) {
      const float* found = moved.find("L" + std::to_string(i));
      ASSERT_NE(found, nullptr);
      ASSERT_EQ(*found, static_cast<float>(i));
    }
    EXPECT_EQ(moved.find("L" + std::to_string(n)), nullptr);
  }
}

}  // namespace
}  // namespace tq
