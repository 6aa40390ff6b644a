// Running out of memory on a document road. This program replaces the global
// operator new with one that can be told to fail its n-th allocation, and
// walks n upwards over every allocation a road makes: each failure must end
// as a Serialization error with the road's text, never as another error, and
// the road must succeed once n passes its last allocation.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "doc_fixtures.h"
#include "model/model_doc.h"
#include "util/byte_io.h"
#include "util/core_error.h"

namespace {

// Allocations left before the one that fails; negative: none fails. Only that
// one fails, so that the error it causes can still be built.
thread_local int64_t g_allocations_left = -1;
// Bytes requested so far on this thread.
thread_local uint64_t g_bytes_requested = 0;

}  // namespace

// Both halves sit on malloc and free; the compiler cannot see that they pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (g_allocations_left == 0) {
    g_allocations_left = -1;
    throw std::bad_alloc();
  }
  if (g_allocations_left > 0) --g_allocations_left;
  g_bytes_requested += n;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace tq {
namespace {

const char* const kReadText = "out of memory while reading the input";
const char* const kWriteText = "out of memory while writing the document";

// Runs `road` failing its k-th allocation for k = 0, 1, ... until it
// completes; returns the number of allocations it made.
int64_t walk_failures(const std::function<void()>& road, const char* want) {
  for (int64_t k = 0;; ++k) {
    g_allocations_left = k;
    try {
      road();
      g_allocations_left = -1;
      return k;
    } catch (const CoreError& e) {
      g_allocations_left = -1;
      EXPECT_EQ(e.kind(), ErrorKind::Serialization) << "allocation " << k << ": " << e.display();
      EXPECT_EQ(e.text(), want) << "allocation " << k;
    } catch (...) {
      g_allocations_left = -1;
      ADD_FAILURE() << "allocation " << k << ": not a CoreError";
    }
    if (k > 100000) {
      ADD_FAILURE() << "road never completes";
      return k;
    }
  }
}

// The rich fixture, with its categorical axis made numeric so that model
// validation itself allocates nothing; the encoders stay in the document.
Model document_model() {
  Model m = fixtures::rich_model();
  m.provenance[2].kind = AxisKind::numeric();
  m.schema.feature_kinds[2] = AxisKind::numeric();
  return m;
}

TEST(DocumentAllocation, EveryFailureIsASerializationError) {
  const Model m = document_model();
  MultiClassModel mc = fixtures::rich_multiclass();
  for (Model& c : mc.classes) {
    c.provenance[2].kind = AxisKind::numeric();
    c.schema.feature_kinds[2] = AxisKind::numeric();
  }
  const std::vector<uint8_t> bytes = model_to_bytes(m);
  const std::string json = model_to_json(m);
  const std::vector<uint8_t> mc_bytes = multiclass_to_bytes(mc);
  const std::string mc_json = multiclass_to_json(mc);
  struct Road {
    const char* name;
    std::function<void()> run;
    const char* want;
  };
  const std::vector<Road> roads = {
      {"model_to_bytes", [&] { (void)model_to_bytes(m); }, kWriteText},
      {"model_to_json", [&] { (void)model_to_json(m); }, kWriteText},
      {"model_from_bytes", [&] { (void)model_from_bytes(bytes); }, kReadText},
      {"model_from_json", [&] { (void)model_from_json(json); }, kReadText},
      {"multiclass_to_bytes", [&] { (void)multiclass_to_bytes(mc); }, kWriteText},
      {"multiclass_to_json", [&] { (void)multiclass_to_json(mc); }, kWriteText},
      {"multiclass_from_bytes", [&] { (void)multiclass_from_bytes(mc_bytes); }, kReadText},
      {"multiclass_from_json", [&] { (void)multiclass_from_json(mc_json); }, kReadText},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    // Every road allocates (so the walk saw failures) and completes.
    EXPECT_GT(walk_failures(road.run, road.want), 0);
  }
}

// A refused document whose message cannot be built is still a Serialization
// error.
TEST(DocumentAllocation, FailuresWhileReportingAnErrorStaySerialization) {
  const std::string json = model_to_json(document_model());
  const std::string bad = json.substr(0, json.size() / 2);
  int64_t refused = 0;
  for (int64_t k = 0; k < 64; ++k) {
    g_allocations_left = k;
    try {
      (void)model_from_json(bad);
    } catch (const CoreError& e) {
      g_allocations_left = -1;
      EXPECT_EQ(e.kind(), ErrorKind::Serialization) << e.display();
      if (e.text() != kReadText) ++refused;
    }
    g_allocations_left = -1;
  }
  EXPECT_GT(refused, 0);
}

// A forged count makes the reader reserve at most one mebibyte of elements
// before they arrive, however large the count; the input then ends early.
TEST(DocumentAllocation, ForgedCountsReserveAtMostAMebibyte) {
  // format_version, schema_version, f0, then the tree count as FD + 8 bytes.
  const std::vector<uint8_t> head = {0x01, 0x02, 0, 0, 0, 0x3F, 0xFD};
  for (uint64_t count : {uint64_t{1} << 20, uint64_t{1} << 40, ~uint64_t{0}}) {
    std::vector<uint8_t> doc = head;
    for (int b = 0; b < 8; ++b) doc.push_back(static_cast<uint8_t>(count >> (8 * b)));
    const uint64_t before = g_bytes_requested;
    const std::string text = [&] {
      try {
        (void)model_from_bytes(doc);
      } catch (const CoreError& e) {
        return e.text();
      }
      return std::string("no error");
    }();
    EXPECT_EQ(text, "input ended early: 4 more bytes needed") << count;
    EXPECT_LE(g_bytes_requested - before, kListReserveBytes + 4096) << count;
  }
}

}  // namespace
}  // namespace tq
