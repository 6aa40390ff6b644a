/*
 * Checks the JSON reader for model documents through its per-type deserialize functions and the
 * two whole-document parsers. The error cases compare exact messages with line and column, and
 * columns count bytes. The lenient cases show that a record reads either from an object with keys
 * in any order or from a positional array, and that unknown keys are skipped. Enums take a bare
 * string for a unit variant or a one-key object. The whole-document test parses a fixed text, then
 * a version with an escaped key and deeply nested unknown values.
 */
#include "model/doc_json_read.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>

#include "json_error_capture.h"
#include "util/core_error.h"

namespace tq {
namespace {

// Parses the text as one value with the given reader inside read_whole and returns it. T must be
// default-constructible because the callback fills in out.
template <class T>
T read_one(std::string_view text, T (*read)(JsonReader&)) {
  JsonReader r(text);
  T out{};
  read_whole(r, [&] { out = read(r); });
  return out;
}

using ErrorCase = std::pair<std::string, std::string>;

TEST(DocJsonRead, RecordErrors) {
  // Split reads as the array [axis, bin_le, missing_left] or as an object. Each position points at
  // the character where the problem was found.
  const ErrorCase split_cases[] = {
      {"[3, 17]", "invalid length 2, expected struct Split with 3 elements at line 1 column 7"},
      {"[3, 17, true, 1]", "trailing characters at line 1 column 15"},
      {"[3, 17, true,]", "trailing comma at line 1 column 14"},
      {"[]", "invalid length 0, expected struct Split with 3 elements at line 1 column 2"},
      {"{\"axis\": 3,}", "trailing comma at line 1 column 12"},
      // The first missing field in declaration order, at the closing brace.
      {"{\n  \"axis\": 3\n}", "missing field `bin_le` at line 3 column 1"},
      // Reported at the repeated key, before its value is read; equal values too.
      {"{\"axis\": 1, \"axis\" : 1}", "duplicate field `axis` at line 1 column 19"},
      {"{\"bin_le\": 256}", "invalid value: integer `256`, expected u8 at line 1 column 14"},
      {"{\"bin_le\": -1}", "invalid value: integer `-1`, expected u8 at line 1 column 13"},
      {"{\"axis\": 1.0}", "invalid type: floating point `1.0`, expected u32 at line 1 column 12"},
      {"{\"axis\": 1e0}", "invalid type: floating point `1.0`, expected u32 at line 1 column 12"},
      {"{\"axis\": -0}", "invalid type: floating point `-0.0`, expected u32 at line 1 column 11"},
      {"{\"missing_left\": 1}", "invalid type: integer `1`, expected a boolean at line 1 column 18"},
      {"{\"axis\": [[[[1]]]]}", "invalid type: sequence, expected u32 at line 1 column 9"},
      {"\"x\"", "invalid type: string \"x\", expected struct Split at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      // Columns count bytes: the unknown key's é takes two.
      {"{\"\xC3\xA9\": nul}", "expected ident at line 1 column 11"},
      {"{\"axis\": 3, \"bin_le\": 1, \"missing_left\": true} {}", "trailing characters at line 1 column 48"},
  };
  // Integer fields take only JSON integers in range: 256 and -1 fail for the u8 bin_le. 1.0, 1e0
  // and even -0 count as floats and fail for the u32 axis, and a bool field refuses 1.
  for (const auto& [text, want] : split_cases) EXPECT_EQ(error_of(text, deserialize_split), want) << text;

  // leaves must be exactly eight numbers. Seven fails at the closing bracket, and a ninth element
  // is reported as trailing characters.
  const ErrorCase tree_cases[] = {
      {"{\"leaves\": [1,2,3,4,5,6,7]}", "invalid length 7, expected an array of length 8 at line 1 column 26"},
      {"{\"leaves\": [1,2,3,4,5,6,7,8,9]}", "trailing characters at line 1 column 29"},
      {"{\"leaves\": 1}", "invalid type: integer `1`, expected an array of length 8 at line 1 column 12"},
  };
  for (const auto& [text, want] : tree_cases) EXPECT_EQ(error_of(text, deserialize_oblivious_tree), want) << text;
  // A tree entry is a two-element array of weight and tree; an object is refused.
  EXPECT_EQ(error_of("{}", deserialize_tree_pair), "invalid type: map, expected a tuple of size 2 at line 1 column 0");
  EXPECT_EQ(error_of("[1]", deserialize_tree_pair), "invalid length 1, expected a tuple of size 2 at line 1 column 3");

  // In array form a two-element ObjectiveTag fails, even though tweedie_rho may be left out of the
  // object form.
  EXPECT_EQ(error_of("[\"Identity\", \"Tweedie\"]", deserialize_objective_tag),
            "invalid length 2, expected struct ObjectiveTag with 3 elements at line 1 column 23");
  // The array order is feature_names, feature_kinds, cat_encoders, class_labels, objective. Here
  // null fills class_labels, and the missing objective makes the list too short.
  EXPECT_EQ(error_of("[[], [], [[]], null]", deserialize_model_schema),
            "invalid length 4, expected struct ModelSchema with 5 elements at line 1 column 20");
  // Seven positions run from f0 through schema. schema_version is eighth and correction ninth, and
  // LenientForms shows that eight positions are enough.
  const std::string seven =
      "[0, [], [], [], \"Identity\", \"Exact\", [[], [], [[]], null, [\"Log\", \"Gamma\", null]]]";
  EXPECT_EQ(error_of(seven, deserialize_model),
            "invalid length 7, expected struct Model with 9 elements at line 1 column 82");
  EXPECT_EQ(error_of("{\"f0\": null}", deserialize_model), "invalid type: null, expected f32 at line 1 column 11");
  // A number beyond floating range is an error, not infinity.
  EXPECT_EQ(error_of("{\"f0\": 1e400}", deserialize_model), "number out of range at line 1 column 12");
  // bin_to_cell is a list of lists of u32, so a third level of nesting is a type error at the
  // inner bracket.
  EXPECT_EQ(error_of("{\"bin_to_cell\": [[1], [[2]]]}", deserialize_correction_table),
            "invalid type: sequence, expected u32 at line 1 column 23");
}

TEST(DocJsonRead, EnumErrors) {
  // Link reads from a variant name as a string or from a one-key object whose value is null. Names
  // are case-sensitive, a number or null is no variant, and a second key is refused.
  const ErrorCase link_cases[] = {
      {"\"logit\"", "unknown variant `logit`, expected one of `Identity`, `Log`, `Logit` at line 1 column 7"},
      {"{\"Logit\": 0}", "invalid type: integer `0`, expected unit at line 1 column 11"},
      {"2", "expected value at line 1 column 1"},
      {"null", "expected value at line 1 column 1"},
      {"{}", "expected value at line 1 column 2"},
      {"{\"Logit\"}", "expected `:` at line 1 column 9"},
      {"{1: null}", "key must be a string at line 1 column 2"},
      // A second key after the value: the point is just before it.
      {"{\"Logit\": null, \"Log\": null}", "expected value at line 1 column 14"},
      {"{\"Logit\": null", "EOF while parsing an object at line 1 column 14"},
  };
  for (const auto& [text, want] : link_cases) EXPECT_EQ(error_of(text, deserialize_link), want) << text;

  // Approximate carries a reason, so it must come as an object mapping the name to {reason} or
  // [reason]. A bare name, an empty object, null, or Exact with content all fail.
  const ErrorCase mode_cases[] = {
      {"\"exact\"", "unknown variant `exact`, expected `Exact` or `Approximate` at line 1 column 7"},
      {"\"Approximate\"", "invalid type: unit variant, expected struct variant at line 1 column 13"},
      {"{\"Approximate\": {}}", "missing field `reason` at line 1 column 18"},
      {"{\"Approximate\": []}",
       "invalid length 0, expected struct variant ExactnessMode::Approximate with 1 element at line 1 column 18"},
      {"{\"Approximate\": null}",
       "invalid type: null, expected struct variant ExactnessMode::Approximate at line 1 column 20"},
      {"{\"Approximate\": {\"reason\": \"x\"}, \"x\": 1}", "expected value at line 1 column 31"},
      {"{\"Exact\": {}}", "invalid type: map, expected unit at line 1 column 10"},
  };
  for (const auto& [text, want] : mode_cases) EXPECT_EQ(error_of(text, deserialize_exactness_mode), want) << text;
  // Repeated known keys are refused inside struct variants as well.
  EXPECT_EQ(error_of("{\"KFold\": {\"k\": 1, \"k\": 1}}", deserialize_leakage_scheme),
            "duplicate field `k` at line 1 column 22");
  EXPECT_EQ(error_of("{\"Fixed\": [\"1\"]}", deserialize_smooth),
            "invalid type: string \"1\", expected f32 at line 1 column 14");

  // A struct variant named by a string is reported where the enclosing
  // record or list stops: after the whitespace, and after its closing
  // bracket when that follows at once.
  const ErrorCase placed[] = {
      {"{\"raw\": 0, \"kind\": \"CategoricalTS\" }", "at line 1 column 36"},
      {"{\"kind\": \"CategoricalTS\" , \"raw\": 0}", "at line 1 column 25"},
      {"[0, \"CategoricalTS\"]", "at line 1 column 20"},
  };
  // Only the position differs between cases. In the first text, column 36 is the closing brace
  // after the space; in the second, column 25 is the space before the comma.
  for (const auto& [text, at] : placed) {
    EXPECT_EQ(error_of(text, deserialize_axis_provenance), "invalid type: unit variant, expected struct variant " + at)
        << text;
  }
  EXPECT_EQ(error_of("{\"feature_kinds\": [\"Numeric\", \"CategoricalTS\"\n]}", deserialize_model_schema),
            "invalid type: unit variant, expected struct variant at line 2 column 1");
}

// Unknown keys are skipped whatever their value, even when repeated, and known keys may come in
// any order. The array and object forms give the same Split.
TEST(DocJsonRead, LenientForms) {
  const Split a = read_one("[3, 17, true]", deserialize_split);
  const Split b =
      read_one("{\"missing_left\": true, \"zz\": [{}], \"bin_le\": 17, \"zz\": 1, \"axis\": 3}", deserialize_split);
  for (const Split& s : {a, b}) {
    EXPECT_EQ(s.axis, 3u);
    EXPECT_EQ(s.bin_le, 17);
    EXPECT_TRUE(s.missing_left);
  }
  // 255 is the top of the u8 range and is accepted.
  EXPECT_EQ(read_one("{\"axis\": 0, \"bin_le\": 255, \"missing_left\": false}", deserialize_split).bin_le, 255);

  EXPECT_EQ(read_one("\"Logit\"", deserialize_link), Link::Logit);
  EXPECT_EQ(read_one(" { \"Logit\" : null } ", deserialize_link), Link::Logit);
  for (const char* text : {"{\"Approximate\": {\"reason\": \"x\"}}", "{\"Approximate\": [\"x\"]}"}) {
    const ExactnessMode m = read_one(text, deserialize_exactness_mode);
    EXPECT_EQ(m.tag, ExactnessMode::Tag::Approximate);
    EXPECT_EQ(m.reason, "x");
  }
  // CategoricalTS also takes its encoding in positional form.
  EXPECT_EQ(read_one("{\"CategoricalTS\": [3]}", deserialize_axis_kind), AxisKind::categorical(3));
  // Extra keys inside a struct variant are skipped, as in plain records.
  const LeakageScheme k =
      read_one("{\"KFold\": {\"k\": 3, \"other\": [1, {\"a\": null}]}}", deserialize_leakage_scheme);
  EXPECT_EQ(k.tag, LeakageScheme::Tag::KFold);
  EXPECT_EQ(k.k, 3u);
  EXPECT_EQ(read_one("{\"Ordered\": [4]}", deserialize_leakage_scheme).n_perms, 4u);
  // An integer is accepted for an f32 field, although a float is refused for an integer field.
  const Smooth fixed = read_one("{\"Fixed\": {\"m\": 2}}", deserialize_smooth);
  EXPECT_EQ(fixed.tag, Smooth::Tag::Fixed);
  EXPECT_EQ(fixed.m, 2.0f);

  // The three optionals may be left out; null reads as absent too.
  const ObjectiveTag o = read_one("{\"loss\": \"Tweedie\", \"link\": \"Log\"}", deserialize_objective_tag);
  EXPECT_EQ(o.loss, LossKind::Tweedie);
  EXPECT_FALSE(o.tweedie_rho.has_value());
  EXPECT_EQ(read_one("[\"Log\", \"Tweedie\", 1.5]", deserialize_objective_tag).tweedie_rho, 1.5f);
  const ModelSchema s = read_one(
      "{\"feature_names\": [\"a\"], \"feature_kinds\": [\"Missing\"], \"cat_encoders\": {\"encoders\": []}, "
      "\"objective\": [\"Identity\", \"SquaredError\", null]}",
      deserialize_model_schema);
  // class_labels left out of the object form reads as absent, and the string Missing reads as the
  // missing axis kind.
  EXPECT_FALSE(s.class_labels.has_value());
  EXPECT_EQ(s.feature_kinds.at(0), AxisKind::missing());
  // Eight positions end at schema_version, so correction is absent. class_labels is an empty list
  // here, which is present with size 0 rather than absent.
  const std::string eight =
      "[3, [], [], [], \"Identity\", \"Exact\", [[], [], [[]], [], [\"Log\", \"Gamma\", null]], 2";
  const Model m8 = read_one(eight + "]", deserialize_model);
  EXPECT_EQ(m8.f0, 3.0f);
  EXPECT_FALSE(m8.correction.has_value());
  EXPECT_EQ(m8.schema.class_labels.value().size(), 0u);
  // An explicit null ninth element also reads as absent, while [[]] is a bank whose tables list is
  // empty.
  EXPECT_FALSE(read_one(eight + ", null]", deserialize_model).correction.has_value());
  EXPECT_EQ(read_one(eight + ", [[]]]", deserialize_model).correction.value().tables.size(), 0u);
}

// A small document: one tree, one grid, one numeric axis.
constexpr const char* kDoc = R"({
  "format_version": 1,
  "schema_version": 2,
  "model": {
    "f0": 0.5,
    "trees": [[0.1, {"splits": [{"axis": 0, "bin_le": 2, "missing_left": false}],
                     "leaves": [-1.25, 0.75, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0], "depth": 1}]],
    "grids": [{"borders": [1.5, 2.5, 4.0], "n_bins": 5, "missing_bin": 0}],
    "provenance": [{"raw": 0, "kind": "Numeric"}],
    "link": "Identity",
    "mode": "Exact",
    "schema": {
      "feature_names": ["x0"],
      "feature_kinds": ["Numeric"],
      "cat_encoders": {"encoders": []},
      "class_labels": null,
      "objective": {"link": "Identity", "loss": "SquaredError", "tweedie_rho": null}
    },
    "schema_version": 2,
    "correction": null
  }
}
)";

TEST(DocJsonRead, WholeDocument) {
  const ModelDoc doc = parse_model_doc_json(kDoc);
  EXPECT_EQ(doc.format_version, 1u);
  EXPECT_EQ(doc.schema_version, 2u);
  const Model& m = doc.model;
  EXPECT_EQ(m.f0, 0.5f);
  ASSERT_EQ(m.trees.size(), 1u);
  EXPECT_EQ(m.trees[0].first, 0.1f);
  EXPECT_EQ(m.trees[0].second.leaves[0], -1.25f);
  EXPECT_EQ(m.trees[0].second.splits.at(0).bin_le, 2);
  EXPECT_EQ(m.grids.at(0).borders, (std::vector<float>{1.5f, 2.5f, 4.0f}));
  EXPECT_EQ(m.grids[0].n_bins, 5);
  EXPECT_EQ(m.schema.feature_names, std::vector<std::string>{"x0"});
  EXPECT_FALSE(m.correction.has_value());

  // An escaped key, a deeply nested unknown key in the envelope and in the
  // model, and keys in another order.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string text = kDoc;
  text.replace(text.find("\"f0\""), 4, "\"f\\u0030\"");
  text.replace(text.find("\"model\": {"), 10, "\"model\": {\"zz\": " + deep + ", ");
  text.replace(text.find("\"format_version\": 1,"), 20, "\"zz\": {\"a\": " + deep + "}, \"format_version\": 1,");
  const ModelDoc same = parse_model_doc_json(text);
  EXPECT_EQ(same.model.f0, 0.5f);
  EXPECT_EQ(same.model.trees.at(0).second.leaves[1], 0.75f);

  // Failures carry the position in a Serialization error.
  try {
    parse_model_doc_json(std::string(kDoc) + "{}");
    FAIL();
  } catch (const CoreError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Serialization);
    EXPECT_EQ(e.text(), "trailing characters at line 23 column 1");
  }
  try {
    parse_multiclass_doc_json(kDoc);
    FAIL();
  } catch (const CoreError& e) {
    EXPECT_EQ(e.text(), "missing field `classes` at line 21 column 3");
  }
}

}  // namespace
}  // namespace tq
