/*
 * Pins the binary model-document codec to an 82-byte reference and checks how decoding fails.
 * Encoding the small fixture must give exactly the reference bytes. Decoding must return the
 * fields and the count of bytes read, and re-encoding a decoded model must give the same bytes
 * again. Every proper prefix of a document must fail with an end-of-input message, and single
 * forged bytes must give specific Serialization messages. Values that are well-formed but out of
 * range must come through with their bits intact, since checking them is left to validation.
 */
#include "model/doc_bytes.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "doc_fixtures.h"
#include "util/core_error.h"

namespace tq {
namespace {

using Bytes = std::vector<uint8_t>;

// Wraps the model in a document that carries the current format and schema versions, which lead
// the output as in the reference layout.
Bytes model_bytes(const Model& m) {
  Bytes out;
  encode_model_doc_body(ModelDoc{FORMAT_VERSION, kSchemaVersion, m}, out);
  return out;
}

Bytes multiclass_bytes(const MultiClassModel& m) {
  Bytes out;
  // Only the model is set; the other fields keep their defaults, and those defaults decode back as
  // the kind string checked below.
  MultiClassDoc doc;
  doc.model = m;
  encode_multiclass_doc_body(doc, out);
  return out;
}

// Runs the single-model decoder and returns its message, and the error must be of the
// Serialization kind. If decoding succeeds, the test fails and the empty string is returned.
std::string decode_error(const Bytes& in) {
  try {
    decode_model_doc_fields(in);
  } catch (const CoreError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Serialization);
    return e.text();
  }
  ADD_FAILURE() << "decode did not fail";
  return {};
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Small integers take one byte, floats are four little-endian bytes, strings and lists are a
// length followed by their items, and optionals and enum variants are one tag byte. This layout
// gives the offsets the forging cases use: split count 11, axis 12, bin_le 13, missing_left 14,
// leaf 2 at 23, n_bins 62, raw 65, kind 66, link 67, mode 68, name text 71, class_labels 76, loss
// 78, correction 81.
const Bytes kSmallDoc = concat({
    {0x01, 0x02},                                      // format_version, schema_version
    {0x00, 0x00, 0x00, 0x3F},                          // f0
    {0x01, 0xCD, 0xCC, 0xCC, 0x3D},                    // trees: count, alpha
    {0x01, 0x00, 0x02, 0x00},                          // splits: count, axis, bin_le, missing_left
    {0x00, 0x00, 0xA0, 0xBF, 0x00, 0x00, 0x40, 0x3F},  // leaves -1.25, 0.75
    Bytes(24, 0x00),                                   // six zero leaves
    {0x01},                                            // depth
    {0x01, 0x03, 0x00, 0x00, 0xC0, 0x3F, 0x00, 0x00, 0x20, 0x40, 0x00, 0x00, 0x80, 0x40},  // grids
    {0x05, 0x00},                                                                          // n_bins, missing_bin
    {0x01, 0x00, 0x00},        // provenance: count, raw, kind
    {0x00, 0x00},              // link, mode
    {0x01, 0x02, 0x78, 0x30},  // feature_names
    {0x01, 0x00},              // feature_kinds
    {0x00, 0x00},              // cat_encoders, class_labels
    {0x00, 0x00, 0x00},        // objective
    {0x02, 0x00},              // schema_version, correction
});

TEST(DocBytes, SmallModelMatchesTheReferenceBytes) {
  ASSERT_EQ(kSmallDoc.size(), 82u);
  EXPECT_EQ(model_bytes(fixtures::small_model()), kSmallDoc);

  // Decoding reports how many bytes it read, so a caller can tell whether data follows the
  // document.
  const auto [doc, consumed] = decode_model_doc_fields(kSmallDoc);
  EXPECT_EQ(consumed, 82u);
  EXPECT_EQ(doc.format_version, 1u);
  EXPECT_EQ(doc.schema_version, 2u);
  EXPECT_EQ(doc.model.f0, 0.5f);
  ASSERT_EQ(doc.model.trees.size(), 1u);
  EXPECT_EQ(doc.model.trees[0].first, 0.1f);
  EXPECT_EQ(doc.model.trees[0].second.leaves[0], -1.25f);
  EXPECT_EQ(doc.model.schema.feature_names, std::vector<std::string>{"x0"});
  EXPECT_FALSE(doc.model.correction.has_value());
  EXPECT_EQ(model_bytes(doc.model), kSmallDoc);

  // 300 does not fit in one byte, so it is written as marker 0xFB followed by the 16-bit value
  // little-endian (0x2C, 0x01), while 7 and true stay single bytes.
  Bytes split;
  ByteWriter w(split);
  encode_split(w, Split{300, 7, true});
  EXPECT_EQ(split, (Bytes{0xFB, 0x2C, 0x01, 0x07, 0x01}));
}

TEST(DocBytes, RichModelsRoundTripByteExact) {
  // The rich fixture has the optional, variant and UTF-8 parts that the small document lacks, so
  // the byte-exact round trip also covers them.
  const Model m = fixtures::rich_model();
  const Bytes first = model_bytes(m);
  const auto [doc, consumed] = decode_model_doc_fields(first);
  EXPECT_EQ(consumed, first.size());
  EXPECT_EQ(model_bytes(doc.model), first);

  // Spot checks that every optional and variant part came back.
  const Model& r = doc.model;
  EXPECT_EQ(r.mode.tag, ExactnessMode::Tag::Approximate);
  EXPECT_EQ(r.mode.reason, m.mode.reason);
  EXPECT_EQ(r.provenance[2].kind, AxisKind::categorical(0));
  ASSERT_EQ(r.schema.cat_encoders.encoders.size(), 1u);
  const CatEncoder& e = r.schema.cat_encoders.encoders[0];
  EXPECT_EQ(e.levels[1].label, "grün");
  EXPECT_EQ(e.levels[0].members, (std::vector<std::string>{"crimson", "ruby"}));
  EXPECT_EQ(e.config.leakage.tag, LeakageScheme::Tag::KFold);
  EXPECT_EQ(e.config.leakage.k, 4u);
  EXPECT_EQ(e.config.smooth.m, 2.5f);
  EXPECT_EQ(e.config.target, TsTarget::LogMean);
  EXPECT_EQ(e.config.one_hot_max_size, 70000u);
  EXPECT_EQ(r.schema.class_labels, m.schema.class_labels);
  EXPECT_EQ(r.schema.objective.tweedie_rho, 1.5f);
  ASSERT_TRUE(r.correction.has_value());
  EXPECT_EQ(r.correction->tables[0].bin_to_cell, m.correction->tables[0].bin_to_cell);
  // signbit is used instead of a comparison so that a negative zero, which compares equal to 0.0,
  // must also keep its sign.
  EXPECT_TRUE(std::signbit(r.correction->tables[0].values[1]));
  EXPECT_TRUE(std::signbit(r.trees[0].second.leaves[4]));

  const Bytes mc = multiclass_bytes(fixtures::rich_multiclass());
  const auto [mdoc, mconsumed] = decode_multiclass_doc_fields(mc);
  EXPECT_EQ(mconsumed, mc.size());
  EXPECT_EQ(mdoc.kind, "tal-quorn-multiclass");
  EXPECT_EQ(mdoc.model.class_labels, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(multiclass_bytes(mdoc.model), mc);
}

TEST(DocBytes, EveryTruncationIsAnEndOfInputFailure) {
  const Bytes single = model_bytes(fixtures::rich_model());
  const Bytes multi = multiclass_bytes(fixtures::rich_multiclass());
  // Each entry pairs a full encoding with a decoder that discards its result, so one loop covers
  // both document kinds.
  const struct {
    const Bytes& full;
    void (*decode)(std::span<const uint8_t>);
  } docs[] = {
      {single, [](std::span<const uint8_t> in) { decode_model_doc_fields(in); }},
      {multi, [](std::span<const uint8_t> in) { decode_multiclass_doc_fields(in); }},
  };
  for (const auto& d : docs) {
    // Every proper prefix, from empty up to one byte short, must be rejected; none may pass as a
    // shorter valid document.
    for (size_t n = 0; n < d.full.size(); ++n) {
      try {
        d.decode(std::span(d.full).first(n));
        ADD_FAILURE() << "prefix " << n << " was read";
      } catch (const CoreError& e) {
        // rfind from position 0 can only match at the start, so this checks that the message
        // begins with the end-of-input prefix.
        EXPECT_EQ(e.text().rfind("input ended early: ", 0), 0u) << n << ": " << e.text();
      }
    }
  }
}

// Single-byte changes to the 82-byte reference document.
TEST(DocBytes, ForgedBytesAreRejected) {
  // Tag bytes must be below their variant count, bool bytes must be 0 or 1, and option tags must
  // be 0 or 1. Markers introduce wider integers: 252 is 32-bit, 253 is 64-bit, 254 is 128-bit and
  // 255 is reserved. A length refuses the last two forms, and a 32-bit field refuses the 64-bit
  // form.
  const struct {
    size_t at;
    uint8_t byte;
    const char* want;
  } cases[] = {
      {14, 0x02, "invalid bool byte 2: expected 0 or 1"},                                 // missing_left
      {67, 0x03, "invalid value: integer `3`, expected variant index 0 <= i < 3"},        // link
      {78, 0x06, "invalid value: integer `6`, expected variant index 0 <= i < 6"},        // loss
      {68, 0x02, "invalid value: integer `2`, expected variant index 0 <= i < 2"},        // mode
      {66, 0x03, "invalid value: integer `3`, expected variant index 0 <= i < 3"},        // axis kind
      {76, 0x02, "invalid option tag 2: expected 0 to 1"},                                // class_labels
      {81, 0x02, "invalid option tag 2: expected 0 to 1"},                                // correction
      {11, 0xFE, "bad integer marker 254: a 128-bit value where a length was expected"},  // splits count
      {11, 0xFF, "bad integer marker 255: a reserved marker where a length was expected"},
      {65, 0xFD, "bad integer marker 253: a 64-bit value where a 32-bit integer was expected"},  // raw
      {71, 0xC3, "text is not UTF-8: invalid sequence of length 1 after 0 valid bytes"},         // "x0" -> C3 30
  };
  for (const auto& c : cases) {
    Bytes b = kSmallDoc;
    b[c.at] = c.byte;
    EXPECT_EQ(decode_error(b), c.want) << "byte " << c.at;
  }

  // A four-byte form is refused for the u16 n_bins but read for a u32 axis.
  Bytes wide_bins = kSmallDoc;
  // The one-byte n_bins at offset 62 becomes marker 0xFC plus four bytes, still the value 5. A
  // 16-bit field refuses this form even though the value fits.
  wide_bins.erase(wide_bins.begin() + 62);
  wide_bins.insert(wide_bins.begin() + 62, {0xFC, 0x05, 0, 0, 0});
  EXPECT_EQ(decode_error(wide_bins), "bad integer marker 252: a 32-bit value where a 16-bit integer was expected");
  Bytes wide_axis = kSmallDoc;
  wide_axis.erase(wide_axis.begin() + 12);
  wide_axis.insert(wide_axis.begin() + 12, {0xFC, 0, 0, 0, 0});
  // The same widening on the 32-bit axis is accepted, so the document grows by four bytes from 82
  // to 86 and all of it is read.
  EXPECT_EQ(decode_model_doc_fields(wide_axis).consumed, 86u);

  // A count of 2^60 trees is taken as a count and fails when the input ends.
  Bytes forged = {0x01, 0x02, 0, 0, 0, 0x3F, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0x10};
  EXPECT_EQ(decode_error(forged), "input ended early: 4 more bytes needed");
  // Empty input fails on the very first byte, the format version.
  EXPECT_EQ(decode_error({}), "input ended early: 1 more byte needed");
}

// The decoder checks encoding only: bin_le 255, a NaN leaf with a payload and a trailing byte all
// decode without error.
TEST(DocBytes, ValuesAreLeftToValidation) {
  Bytes b = kSmallDoc;
  b[13] = 0xFF;                                                                       // bin_le 255
  const uint32_t nan_bits = 0x7FA00001;                                               // a signalling NaN with payload
  // Bytes are stored low first, so offset 23 receives the lowest eight bits of the NaN pattern.
  for (int i = 0; i < 4; ++i) b[23 + i] = static_cast<uint8_t>(nan_bits >> (8 * i));  // leaf 2
  b.push_back(0x00);                                                                  // one byte after the envelope
  const auto [doc, consumed] = decode_model_doc_fields(b);
  // The extra byte is not read, so consumed stays 82. Re-encoding reproduces everything but that
  // byte, the NaN bits included.
  EXPECT_EQ(consumed, 82u);
  EXPECT_EQ(doc.model.trees[0].second.splits[0].bin_le, 255);
  EXPECT_EQ(std::bit_cast<uint32_t>(doc.model.trees[0].second.leaves[2]), nan_bits);
  EXPECT_EQ(model_bytes(doc.model), Bytes(b.begin(), b.end() - 1));
}

}  // namespace
}  // namespace tq
