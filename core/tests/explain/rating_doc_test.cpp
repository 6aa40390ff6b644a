/*
 * Checks the rating document. tiny_export is written in its text form and its value form and
 * compared with golden strings. Further tests cover null, omitted and empty fields, stop requests
 * during long serial writing, text joined from blocks in one allocation, and the rating basis
 * reader's accepted and refused inputs. Both goldens hold the same export: the text form keeps the
 * export's field order and prints f32 fields at their shortest, while the value form sorts keys
 * and widens f32 fields to f64, so 0.1f reads 0.1 in one and 0.10000000149011612 in the other.
 */
#include "explain/rating_doc.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "error_capture.h"
#include "heap_watch.h"
#include "model_fixtures.h"
#include "rating_fixtures.h"
#include "util/call_stop.h"
#include "util/text_blocks.h"

namespace tq {
namespace {

using testing::dense_raw_table;
using testing::rating_axis;

// A log-link export with a rebased table, a sparse table carrying a band, a
// factored box, floats at the edges of the fixed-notation windows and a name
// that needs escaping.
RatingExport tiny_export() {
  // NaN values and octants are written as null in both forms, as is the threshold that comes from
  // the infinite border.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  TableBank bank;
  bank.intercept = 1.0;
  // The Laplace weight is an f32: the text golden shows 0.1, and the value golden shows its f64
  // widening.
  bank.reference_measure = RefMeasure::product_marginals(0.1f);
  // [0]: borders at the f32 window's edges; values at the f64 window's edges.
  bank.raw_tables.push_back(dense_raw_table({rating_axis(0, {0.000001f, 1e13f})}, {1e16, 0.00001, 0.000001, nan}, 1.0));
  // [1]: sparse, with a band; rebased at cell 1.
  RawTable t1 = testing::as_sparse(dense_raw_table({rating_axis(1, {-0.0f})}, {0.0, 0.5, -1.5}, 3.0));
  // The band reuses the support, so se_band prints the same 1, 2, 3 as support; table [0] has no
  // band and so no se_band key.
  t1.se_band = t1.support;
  bank.raw_tables.push_back(t1);
  // The masks over borders {0.000001, 1e13}, {-0.0} and {inf} give thresholds 1e+13, -0.0 and
  // null, with missing_left false, true, false; the octants, -0.0 and NaN included, are written as
  // they are.
  FactoredTable f;
  f.feature_set = FeatureSet::of({0, 1, 2});
  f.axes = {rating_axis(0, {0.000001f, 1e13f}), rating_axis(1, {-0.0f}),
            rating_axis(2, {std::numeric_limits<float>::infinity()})};
  FactoredBox box;
  box.low_masks = {std::vector<uint8_t>{0, 1, 1, 0}, {1, 1, 0}, {0, 1, 0}};
  box.octants = {0.0, -0.0, 100.0, 0.05, 12.5, 1.5e-7, -2.0, nan};
  f.boxes.push_back(box);
  // A zero variance gives this table a Sobol share of 0, leaving the raw tables at 3 / 4 and 1 /
  // 4, which puts table [1] first in both goldens.
  f.variance = 0.0;
  bank.factored_tables.push_back(f);

  testing::RatingModelParts p = testing::rating_model_parts(3, Link::Log);
  p.schema.feature_names[1] = "b\"\\\t\x01";
  p.schema.objective = {Link::Log, LossKind::Tweedie, 1.5f};
  // One reference, on feature set {1} at cell 1. Its value 0.5 is subtracted from that table,
  // giving -0.5, 0.0, -2.0, and added to the intercept, giving f0 = 1.5; the relativities are exp
  // of the rebased values.
  const RatingBasis basis{{{{1}, {1}}}};
  return rating_basis_export(bank, Link::Log, {}, p.schema, p.provenance, &basis);
}

// Table [0]'s first relativity shows the clamp: exp(30) = 10686474581524.463 rather than
// exp(1e16). Its values show the fixed-notation window: 0.00001 is fixed, while 1e-6 and 1e+16 are
// in exponent form.
constexpr std::string_view kTinyText = R"json({
  "format_version": 1,
  "schema_version": 2,
  "mode": "Exact",
  "link": "Log",
  "objective": {
    "link": "Log",
    "loss": "Tweedie",
    "tweedie_rho": 1.5
  },
  "f0": 1.5,
  "reference_measure": {
    "ProductMarginals": {
      "laplace": 0.1
    }
  },
  "tables": [
    {
      "feature_set": [
        1
      ],
      "feature_names": [
        "b\"\\\t\u0001"
      ],
      "axes": [
        {
          "raw": 1,
          "name": "b\"\\\t\u0001",
          "borders": [
            -0.0
          ],
          "cells": 3
        }
      ],
      "shape": [
        3
      ],
      "values": [
        -0.5,
        0.0,
        -2.0
      ],
      "relativities": [
        0.6065306597126334,
        1.0,
        0.1353352832366127
      ],
      "support": [
        1.0,
        2.0,
        3.0
      ],
      "se_band": [
        1.0,
        2.0,
        3.0
      ],
      "variance": 3.0,
      "sobol": 0.75
    },
    {
      "feature_set": [
        0
      ],
      "feature_names": [
        "f0"
      ],
      "axes": [
        {
          "raw": 0,
          "name": "f0",
          "borders": [
            0.000001,
            1e+13
          ],
          "cells": 4
        }
      ],
      "shape": [
        4
      ],
      "values": [
        1e+16,
        0.00001,
        1e-6,
        null
      ],
      "relativities": [
        10686474581524.463,
        1.00001000005,
        1.0000010000005,
        null
      ],
      "support": [
        1.0,
        2.0,
        3.0,
        4.0
      ],
      "variance": 1.0,
      "sobol": 0.25
    }
  ],
  "factored": [
    {
      "feature_set": [
        0,
        1,
        2
      ],
      "feature_names": [
        "f0",
        "b\"\\\t\u0001",
        "f2"
      ],
      "boxes": [
        {
          "thresholds": [
            1e+13,
            -0.0,
            null
          ],
          "missing_left": [
            false,
            true,
            false
          ],
          "octants": [
            0.0,
            -0.0,
            100.0,
            0.05,
            12.5,
            1.5e-7,
            -2.0,
            null
          ]
        }
      ],
      "variance": 0.0,
      "sobol": 0.0
    }
  ]
})json";

// The same export in value form. Keys are in alphabetical order at every level, and f32 borders
// and thresholds carry their f64 digits (1e13f is 9999999827968.0); f64 values read as in the text
// form.
constexpr std::string_view kTinyValue = R"json({
  "f0": 1.5,
  "factored": [
    {
      "boxes": [
        {
          "missing_left": [
            false,
            true,
            false
          ],
          "octants": [
            0.0,
            -0.0,
            100.0,
            0.05,
            12.5,
            1.5e-7,
            -2.0,
            null
          ],
          "thresholds": [
            9999999827968.0,
            -0.0,
            null
          ]
        }
      ],
      "feature_names": [
        "f0",
        "b\"\\\t\u0001",
        "f2"
      ],
      "feature_set": [
        0,
        1,
        2
      ],
      "sobol": 0.0,
      "variance": 0.0
    }
  ],
  "format_version": 1,
  "link": "Log",
  "mode": "Exact",
  "objective": {
    "link": "Log",
    "loss": "Tweedie",
    "tweedie_rho": 1.5
  },
  "reference_measure": {
    "ProductMarginals": {
      "laplace": 0.10000000149011612
    }
  },
  "schema_version": 2,
  "tables": [
    {
      "axes": [
        {
          "borders": [
            -0.0
          ],
          "cells": 3,
          "name": "b\"\\\t\u0001",
          "raw": 1
        }
      ],
      "feature_names": [
        "b\"\\\t\u0001"
      ],
      "feature_set": [
        1
      ],
      "relativities": [
        0.6065306597126334,
        1.0,
        0.1353352832366127
      ],
      "se_band": [
        1.0,
        2.0,
        3.0
      ],
      "shape": [
        3
      ],
      "sobol": 0.75,
      "support": [
        1.0,
        2.0,
        3.0
      ],
      "values": [
        -0.5,
        0.0,
        -2.0
      ],
      "variance": 3.0
    },
    {
      "axes": [
        {
          "borders": [
            9.999999974752427e-7,
            9999999827968.0
          ],
          "cells": 4,
          "name": "f0",
          "raw": 0
        }
      ],
      "feature_names": [
        "f0"
      ],
      "feature_set": [
        0
      ],
      "relativities": [
        10686474581524.463,
        1.00001000005,
        1.0000010000005,
        null
      ],
      "shape": [
        4
      ],
      "sobol": 0.25,
      "support": [
        1.0,
        2.0,
        3.0,
        4.0
      ],
      "values": [
        1e+16,
        0.00001,
        1e-6,
        null
      ],
      "variance": 1.0
    }
  ]
})json";

// Both goldens are exact string matches, so any change to spacing, key order or number formatting
// fails them.
TEST(RatingDoc, TextFormGolden) { EXPECT_EQ(serialize_rating_export(tiny_export()), kTinyText); }

TEST(RatingDoc, ValueFormGolden) { EXPECT_EQ(json_text(rating_export_to_value(tiny_export())), kTinyValue); }

// Without the log link relativities is null; without a band se_band is left
// out; empty lists are [].
TEST(RatingDoc, NullRelativitiesOmittedBandEmptyLists) {
  TableBank bank;
  bank.raw_tables.push_back(dense_raw_table({rating_axis(0, {})}, {0.5, -0.5}, 1.0));
  // Identity link, and one axis with no borders: two cells and no reference, so f0 is the bank's
  // default intercept, written 0.0.
  const testing::RatingModelParts p = testing::rating_model_parts(1, Link::Identity);
  const RatingExport e = rating_basis_export(bank, Link::Identity, {}, p.schema, p.provenance, nullptr);
  // Each check is made on both forms, which must agree on these fields.
  for (const std::string& text : {serialize_rating_export(e), json_text(rating_export_to_value(e))}) {
    EXPECT_NE(text.find("\"relativities\": null"), std::string::npos) << text;
    EXPECT_EQ(text.find("se_band"), std::string::npos) << text;
    EXPECT_NE(text.find("\"factored\": []"), std::string::npos) << text;
    EXPECT_NE(text.find("\"borders\": []"), std::string::npos) << text;
    EXPECT_NE(text.find("\"f0\": 0.0"), std::string::npos) << text;
    // The four-space indent pins ProductMarginals as an object nested one level inside the
    // document.
    EXPECT_NE(text.find("\"reference_measure\": {\n    \"ProductMarginals\""), std::string::npos) << text;
  }
  // A default export with only a uniform measure and f0 set: no tables, Uniform written as a bare
  // string, and tables then factored closing the document.
  RatingExport none;
  none.reference_measure = RefMeasure::uniform();
  none.f0 = 1.0;
  const std::string text = serialize_rating_export(none);
  EXPECT_NE(text.find("\"tables\": [],\n  \"factored\": []\n}"), std::string::npos) << text;
  EXPECT_NE(text.find("\"reference_measure\": \"Uniform\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"f0\": 1.0,"), std::string::npos) << text;
}

// A big export is long serial work: building it looks at the stop request
// per block of relativities, writing its text or its value once per block of
// values. With the request on each ends with the exit error as it is; with
// it off each runs.
TEST(RatingDoc, BigExportStopsWhenAsked) {
  // One table of 257 x 257 cells: its relativities span two blocks.
  std::vector<float> borders(255);
  // 255 borders give 257 cells per axis (borders plus two), so the table has 257 x 257 = 66049
  // cells.
  for (size_t b = 0; b < borders.size(); ++b) borders[b] = static_cast<float>(b);
  TableBank bank;
  bank.raw_tables.push_back(dense_raw_table({rating_axis(0, borders), rating_axis(1, borders)},
                                            std::vector<double>(257 * 257, 0.25), 1.0));
  const testing::RatingModelParts p = testing::rating_model_parts(2, Link::Log);
  // e is built outside the stopped calls, so each writer below is tried on its own.
  const RatingExport e = rating_basis_export(bank, Link::Log, {}, p.schema, p.provenance, nullptr);
  // Each labelled call is run with the stop request on and with it off, and its name labels any
  // failure.
  expect_each_stops_when_asked({
      {"rating_basis_export",
       [&] { (void)rating_basis_export(bank, Link::Log, {}, p.schema, p.provenance, nullptr); }},
      {"serialize_rating_export", [&] { (void)serialize_rating_export(e); }},
      {"rating_export_to_value", [&] { (void)rating_export_to_value(e); }},
  });
}

// The text form is written in blocks and joined (util/text_blocks.h): a text
// longer than a block is allocated once, at its own size, where one string
// grown as it is written would have been reallocated at every doubling and
// end with room to spare.
TEST(RatingDoc, TextLongerThanABlockIsJoinedFromBlocks) {
  RatingExport e;
  e.reference_measure = RefMeasure::uniform();
  RatingTable t;
  // Each value writes 13 bytes, so the text runs to about 39 MB, many blocks long.
  t.values.assign(3'000'000, 0.5);  // "        0.5,\n" each
  e.tables.push_back(std::move(t));
  std::string text;
  size_t allocations = 0;
  size_t text_bytes = 0;
  {
    // HeapWatch records the allocations made while it is in scope, up to kRoom of them.
    testing::HeapWatch heap;
    text = serialize_rating_export(e);
    allocations = heap.allocations();
    // The allocation whose buffer became the returned string tells how large the text's buffer
    // was.
    for (size_t i = 0; i < allocations && i < testing::HeapWatch::kRoom; ++i) {
      if (heap.buffer_of(i) == text.data()) text_bytes = heap.bytes_of(i);
    }
  }
  // The text must pass one block by more than an eighth of a block, so that the joining path is
  // the one used.
  ASSERT_GT(text.size(), kTextBlockBytes + kTextBlockBytes / 8);
  // Allocations beyond kRoom are not recorded, so past that the search above would be incomplete.
  ASSERT_LE(allocations, testing::HeapWatch::kRoom);
  EXPECT_EQ(text_bytes, text.size() + 1);  // the text and its terminator
}

// The reader takes the object form, or a positional form where the basis is a one-element array
// and each reference a [feature_set, coord] pair. Trailing whitespace, any field order and unknown
// fields are allowed; ids are kept in the order read, not sorted; 4294967295 is the largest u32
// accepted.
TEST(RatingBasisReader, Accepted) {
  struct Case {
    const char* text;
    std::vector<RatingReference> expected;
  };
  const Case cases[] = {
      {R"({"reference": []})", {}},
      {"{\"reference\": []}\n \t\r\n", {}},
      {R"({"reference": [{"feature_set": [1, 0], "coord": [2, 4294967295]}, {"coord": [], "feature_set": []}]})",
       {{{1, 0}, {2, 4294967295u}}, {{}, {}}}},
      {R"([[[[3], [1]]]])", {{{3}, {1}}}},
      {R"({"note": [[{}]], "reference": [{"feature_set": [0], "extra": {"a": [1, 2]}, "coord": [1]}]})", {{{0}, {1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const RatingBasis b = deserialize_rating_basis(c.text);
    ASSERT_EQ(b.reference.size(), c.expected.size());
    for (size_t i = 0; i < b.reference.size(); ++i) {
      EXPECT_EQ(b.reference[i].feature_set, c.expected[i].feature_set);
      EXPECT_EQ(b.reference[i].coord, c.expected[i].coord);
    }
  }
}

// Each refusal is a Serialization error whose text is the fixed prefix plus a message with line
// and column. The cases are missing or duplicate fields, wrong lengths in positional form, values
// outside u32, wrong types, anything after the document, and empty input at column 0.
TEST(RatingBasisReader, Refused) {
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "missing field `reference` at line 1 column 2"},
      {R"({"reference": [{"feature_set": [0]}]})", "missing field `coord` at line 1 column 35"},
      {R"({"reference": [{"feature_set": [0], "coord": [-1]}]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 48"},
      {R"({"reference": [{"feature_set": [0], "coord": [4294967296]}]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 56"},
      {"[]", "invalid length 0, expected struct RatingBasis with 1 element at line 1 column 2"},
      {R"({"reference": [[[0]]]})",
       "invalid length 1, expected struct RatingReference with 2 elements at line 1 column 20"},
      {R"({"reference": [[[0], [1], [2]]]})", "trailing characters at line 1 column 27"},
      {R"([[], 1])", "trailing characters at line 1 column 6"},
      {R"({"reference": []} {})", "trailing characters at line 1 column 19"},
      {R"({"reference": []}x)", "trailing characters at line 1 column 18"},
      {R"({"reference": [], "reference": []})", "duplicate field `reference` at line 1 column 29"},
      {"5", "invalid type: integer `5`, expected struct RatingBasis at line 1 column 1"},
      {R"({"reference": 3})", "invalid type: integer `3`, expected a sequence at line 1 column 15"},
      {R"({"reference": ["a"]})", "invalid type: string \"a\", expected struct RatingReference at line 1 column 18"},
      {R"({"reference": [{"feature_set": [0.5], "coord": [1]}]})",
       "invalid type: floating point `0.5`, expected u32 at line 1 column 35"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  // The input text doubles as the label that names a failing case.
  for (const auto& [text, message] : cases) {
    testing::expect_core_error([&] { deserialize_rating_basis(text); }, ErrorKind::Serialization,
                               std::string("serialization: could not parse RatingBasis JSON: ") + message, text);
  }
}

}  // namespace
}  // namespace tq
