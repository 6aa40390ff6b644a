#include "explain/multiclass_export.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "error_capture.h"
#include "explain/rating_doc.h"
#include "rating_fixtures.h"
#include "util/call_stop.h"
#include "util/json_value.h"

namespace tq {
namespace {

using testing::dense_raw_table;
using testing::rating_axis;

// A class's export with every kind of member: a rebased log-link table, a
// sparse table with a band, a factored box, f32 and f64 values that need
// many digits, NaN, an enum with fields and a name that needs escaping; `k`
// sets its numbers apart from the other classes'.
RatingExport class_export(int k) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  TableBank bank;
  bank.intercept = 0.25 * k - 1.0;
  bank.reference_measure = RefMeasure::product_marginals(0.1f * static_cast<float>(k + 1));
  bank.raw_tables.push_back(dense_raw_table({rating_axis(0, {0.000001f, 1e13f})}, {1e16, 0.1 * k, 1.0 / 3.0, nan}, 1.0));
  RawTable t1 = testing::as_sparse(dense_raw_table({rating_axis(1, {-0.0f})}, {0.0, 0.5, -1.5 * k}, 3.0));
  t1.se_band = t1.support;
  bank.raw_tables.push_back(t1);
  FactoredTable f;
  f.feature_set = FeatureSet::of({0, 1, 2});
  f.axes = {rating_axis(0, {0.000001f, 1e13f}), rating_axis(1, {-0.0f}),
            rating_axis(2, {std::numeric_limits<float>::infinity()})};
  FactoredBox box;
  box.low_masks = {std::vector<uint8_t>{0, 1, 1, 0}, {1, 1, 0}, {0, 1, 0}};
  box.octants = {0.0, -0.0, 100.0, 0.05, 12.5 * k, 1.5e-7, -2.0, nan};
  f.boxes.push_back(box);
  f.variance = 0.0;
  bank.factored_tables.push_back(f);
  testing::RatingModelParts p = testing::rating_model_parts(3, Link::Log);
  p.schema.feature_names[1] = "b\"\\\t\x01";
  p.schema.objective = {Link::Log, LossKind::Tweedie, 1.5f};
  const RatingBasis basis{{{{1}, {1}}}};
  return rating_basis_export(bank, Link::Log, {}, p.schema, p.provenance, &basis);
}

// A class's export of one table of 257 x 257 cells: writing it takes more
// than one block of values (util/stop_blocks.h).
RatingExport big_export() {
  std::vector<float> borders(255);
  for (size_t b = 0; b < borders.size(); ++b) borders[b] = static_cast<float>(b);
  TableBank bank;
  bank.raw_tables.push_back(dense_raw_table({rating_axis(0, borders), rating_axis(1, borders)},
                                            std::vector<double>(257 * 257, 0.25), 1.0));
  const testing::RatingModelParts p = testing::rating_model_parts(2, Link::Log);
  return rating_basis_export(bank, Link::Log, {}, p.schema, p.provenance, nullptr);
}

// What the document must equal: each class's export as a JSON value, set in
// class order under its label into one object, written as one text.
std::string composed(const std::vector<std::string>& labels, const std::vector<RatingExport>& exports) {
  JsonValue object = JsonValue::object();
  for (size_t i = 0; i < labels.size(); ++i) object.set(labels[i], rating_export_to_value(exports[i]));
  return json_text(object);
}

// Equal texts; else where they first differ, with a little of each around
// it (a diff of two long texts would take the test's memory).
::testing::AssertionResult same_text(const std::string& got, const std::string& expected) {
  if (got == expected) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
  const size_t from = at < 40 ? 0 : at - 40;
  return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << expected.size()
                                       << ", first difference at byte " << at << ":\n"
                                       << got.substr(from, 80) << "\n-- expected --\n"
                                       << expected.substr(from, 80);
}

std::string written(const std::vector<std::string>& labels, const std::vector<RatingExport>& exports,
                    size_t block_bytes) {
  MulticlassExportText doc(block_bytes);
  for (size_t i = 0; i < labels.size(); ++i) doc.add(labels[i], exports[i]);
  return doc.join();
}

// Written class by class into blocks and joined, the document is byte for
// byte the object composed of the classes' export values: labels in byte
// order whatever the class order, a label met again in the first place with
// the later class's export, none at all "{}"; with blocks far smaller than
// one export and with the default ones.
TEST(MulticlassExport, EqualsTheComposedObjectByteForByte) {
  struct Case {
    const char* name;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {"class order not byte order", {"b", "a", "B"}},
      {"a label met again", {"b", "a", "b"}},
      {"one class", {"only"}},
      {"no class", {}},
      {"multi-byte and escaped labels", {"\xC3\xA9t\xC3\xA9", "z", "Z", "a\"b\\c", "", "\x7F"}},
  };
  for (const Case& c : cases) {
    std::vector<RatingExport> exports;
    for (size_t i = 0; i < c.labels.size(); ++i) exports.push_back(class_export(static_cast<int>(i)));
    const std::string expected = composed(c.labels, exports);
    for (const size_t block_bytes : {size_t{1}, size_t{97}, size_t{4096}, kTextBlockBytes}) {
      SCOPED_TRACE(std::string(c.name) + ", blocks of " + std::to_string(block_bytes));
      EXPECT_TRUE(same_text(written(c.labels, exports, block_bytes), expected));
    }
  }
  // The tables' own big members too (the values reach the writer's blocks).
  const std::vector<std::string> labels = {"y", "x"};
  const std::vector<RatingExport> exports = {big_export(), class_export(3)};
  EXPECT_TRUE(same_text(written(labels, exports, 1 << 16), composed(labels, exports)));
}

// Writing and joining the document are long serial work that a stop ends:
// writing a big export looks at the request once per block of values (a
// small one, of less than a block, runs to its end), joining before every
// block of text but the first. With the request lifted each runs.
TEST(MulticlassExport, StopsWhenAskedBetweenBlocks) {
  const RatingExport big = big_export();
  const RatingExport small = class_export(1);
  expect_each_stops_when_asked({
      {"writing a big export", [&] { MulticlassExportText().add("a", big); }},
      {"joining several blocks",
       [&] {
         MulticlassExportText doc(64);
         doc.add("a", small);
         doc.add("b", small);
         (void)doc.join();
       }},
  });
  EXPECT_EQ(error_text_when_stopping([&] { MulticlassExportText(64).add("a", small); }), "no error");
}

}  // namespace
}  // namespace tq
