#include "util/text_blocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "error_capture.h"
#include "heap_watch.h"
#include "stop_checks.h"
#include "util/json_writer.h"

namespace tq {
namespace {

// Documents that cross many small blocks: long arrays, nesting that closes
// several brackets at once, a string longer than a block, multi-byte text.
struct DocCase {
  const char* name;
  std::function<void(JsonWriter&)> write;
};

const DocCase kDocs[] = {
    {"numbers",
     [](JsonWriter& w) {
       w.begin_array();
       for (int i = 0; i < 300; ++i) w.value_f64(i * 0.1 - 7.0);
       w.end_array();
     }},
    {"nested",
     [](JsonWriter& w) {
       w.begin_object();
       for (int i = 0; i < 40; ++i) {
         w.key("k" + std::to_string(i));
         w.begin_array();
         w.begin_object();
         w.member_u64("n", static_cast<uint64_t>(i));
         w.member_bool("b", i % 2 == 0);
         w.key("e");
         w.begin_array();
         w.end_array();
         w.end_object();
         w.end_array();
       }
       w.end_object();
     }},
    {"long and multi-byte strings",
     [](JsonWriter& w) {
       w.begin_array();
       w.value_string(std::string(500, 'x'));
       for (int i = 0; i < 60; ++i) w.value_string("gr\xC3\xBCn \xE2\x82\xAC\t");
       w.value_null();
       w.end_array();
     }},
};

constexpr size_t kBlockSizes[] = {1, 7, 64, 1000};

// Written into blocks and joined, a document is the text written into one
// string. Every block but the last is full, none is more than full by the
// value that filled it and the brackets after, and none starts inside a
// character.
TEST(TextBlocks, WriterBlocksJoinToTheTextOfOneString) {
  for (const DocCase& doc : kDocs) {
    std::string whole;
    JsonWriter one(whole);
    doc.write(one);
    for (const size_t block_bytes : kBlockSizes) {
      SCOPED_TRACE(std::string(doc.name) + ", blocks of " + std::to_string(block_bytes));
      TextBlocks text(block_bytes);
      JsonWriter w(text);
      doc.write(w);
      EXPECT_EQ(text.size(), whole.size());
      EXPECT_GT(text.block_count(), whole.size() / (block_bytes + 600));
      for (size_t i = 0; i < text.block_count(); ++i) {
        const std::string& b = text.block(i);
        if (i + 1 < text.block_count()) {
          EXPECT_GE(b.size(), block_bytes) << i;
        }
        EXPECT_LE(b.size(), block_bytes + 600) << i;
        if (!b.empty()) {
          EXPECT_NE(static_cast<unsigned char>(b.front()) & 0xC0, 0x80) << i;
        }
      }
      EXPECT_EQ(text.join(), whole);
      EXPECT_EQ(text.size(), 0u);
      EXPECT_EQ(text.block_count(), 1u);
    }
  }
}

// Joining looks at the stop request before every block but the first: a text
// of several blocks ends with the exit error (and is dropped), a text of one
// block is handed over as it is.
TEST(TextBlocks, JoinStopsWhenAskedBetweenBlocks) {
  const auto text_of = [](size_t block_bytes) {
    TextBlocks text(block_bytes);
    JsonWriter w(text);
    kDocs[0].write(w);
    return text;
  };
  TextBlocks several = text_of(64);
  ASSERT_GT(several.block_count(), 1u);
  EXPECT_EQ(error_text_when_stopping([&] { (void)several.join(); }), calls_stopped_error().display());
  EXPECT_EQ(several.size(), 0u);
  EXPECT_EQ(several.block_count(), 1u);

  TextBlocks one = text_of(kTextBlockBytes);
  ASSERT_EQ(one.block_count(), 1u);
  const std::string expected = one.block(0);
  std::string joined;
  EXPECT_EQ(error_text_when_stopping([&] { joined = one.join(); }), "no error");
  EXPECT_EQ(joined, expected);
}

// Looks at the stop request made so far: the clock of the heap watch below.
uint64_t looks() { return testing::stop_checks.load(); }

// Joining allocates the whole text once, before it copies anything, and
// frees each block as soon as it is copied: the first before the look at the
// stop request that precedes the second block, block i (i > 0) after the
// look that precedes it and before the next one. So the join holds the text
// and the blocks not yet copied, never all the blocks besides the text, and
// never copies the text it has joined so far. A text of one block is handed
// over as it is: nothing is allocated.
TEST(TextBlocks, JoinAllocatesTheTextOnceAndFreesEachBlockOnceCopied) {
  TextBlocks text(64);
  JsonWriter w(text);
  kDocs[0].write(w);
  const size_t n = text.block_count();
  ASSERT_GT(n, 3u);
  ASSERT_LE(n, testing::HeapWatch::kRoom);
  std::string whole;
  for (size_t i = 0; i < n; ++i) whole += text.block(i);

  std::string joined;
  const uint64_t looks_before = looks();
  std::vector<uint64_t> freed_at(n);
  size_t allocations = 0;
  size_t bytes = 0;
  uint64_t allocated_at = 0;
  {
    testing::HeapWatch heap(looks);
    for (size_t i = 0; i < n; ++i) heap.watch(text.block(i).data());
    joined = text.join();
    allocations = heap.allocations();
    if (allocations > 0) {
      bytes = heap.bytes_of(0);
      allocated_at = heap.moment_of(0) - looks_before;
    }
    for (size_t i = 0; i < n; ++i) {
      const uint64_t at = heap.freed_at(i);
      freed_at[i] = at == testing::HeapWatch::kNever ? at : at - looks_before;
    }
  }
  EXPECT_EQ(joined, whole);
  EXPECT_EQ(looks() - looks_before, n - 1);
  EXPECT_EQ(allocations, 1u);
  EXPECT_GE(bytes, whole.size() + 1);  // the text and its terminator
  EXPECT_EQ(allocated_at, 0u);
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(freed_at[i], i) << "block " << i;

  TextBlocks one(kTextBlockBytes);
  JsonWriter one_writer(one);
  kDocs[1].write(one_writer);
  ASSERT_EQ(one.block_count(), 1u);
  const char* const buffer = one.block(0).data();
  size_t one_allocations = 0;
  uint64_t one_freed_at = 0;
  std::string handed;
  {
    testing::HeapWatch heap;
    heap.watch(buffer);
    handed = one.join();
    one_allocations = heap.allocations();
    one_freed_at = heap.freed_at(0);
  }
  EXPECT_EQ(one_allocations, 0u);
  EXPECT_EQ(one_freed_at, testing::HeapWatch::kNever);
  EXPECT_EQ(handed.data(), buffer);
}

// Appending one text to another moves its blocks over, the bytes staying
// where they are, and leaves it one empty block; writing goes on in the last
// block moved, and the joined text is the two texts one after the other.
TEST(TextBlocks, AppendMovesTheBlocksOver) {
  TextBlocks head(64);
  head.last() = "{";
  TextBlocks tail(64);
  JsonWriter w(tail);
  kDocs[0].write(w);
  ASSERT_GT(tail.block_count(), 2u);
  std::string expected = "{";
  std::vector<const char*> bytes;
  for (size_t i = 0; i < tail.block_count(); ++i) {
    expected += tail.block(i);
    bytes.push_back(tail.block(i).data());
  }
  const size_t tail_blocks = tail.block_count();
  head.append(std::move(tail));
  EXPECT_EQ(tail.block_count(), 1u);
  EXPECT_EQ(tail.size(), 0u);
  ASSERT_EQ(head.block_count(), 1 + tail_blocks);
  // (Every block but the last is full, so its bytes are on the heap rather
  // than inside the string.)
  for (size_t i = 0; i + 1 < tail_blocks; ++i) EXPECT_EQ(head.block(1 + i).data(), bytes[i]) << i;
  head.last() += "}";
  EXPECT_EQ(head.join(), expected + "}");
}

}  // namespace
}  // namespace tq
