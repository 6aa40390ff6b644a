/*
 * Checks the JSON writer against exact text. The small fixture must give a pretty-printed
 * reference, and each variant, optional and number form is checked as a standalone fragment. Key
 * order and nesting are checked in the rich single-model and multiclass documents. The output
 * indents two spaces per level, puts one item per line, writes empty lists as [], and has no
 * trailing newline.
 */
#include "model/doc_json_write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "doc_fixtures.h"

namespace tq {
namespace {

// Fields appear in declaration order. The absent class_labels, tweedie_rho and correction are
// written as null rather than left out.
const char* const kSmallDocJson = R"({
  "format_version": 1,
  "schema_version": 2,
  "model": {
    "f0": 0.5,
    "trees": [
      [
        0.1,
        {
          "splits": [
            {
              "axis": 0,
              "bin_le": 2,
              "missing_left": false
            }
          ],
          "leaves": [
            -1.25,
            0.75,
            0.0,
            0.0,
            0.0,
            0.0,
            0.0,
            0.0
          ],
          "depth": 1
        }
      ]
    ],
    "grids": [
      {
        "borders": [
          1.5,
          2.5,
          4.0
        ],
        "n_bins": 5,
        "missing_bin": 0
      }
    ],
    "provenance": [
      {
        "raw": 0,
        "kind": "Numeric"
      }
    ],
    "link": "Identity",
    "mode": "Exact",
    "schema": {
      "feature_names": [
        "x0"
      ],
      "feature_kinds": [
        "Numeric"
      ],
      "cat_encoders": {
        "encoders": []
      },
      "class_labels": null,
      "objective": {
        "link": "Identity",
        "loss": "SquaredError",
        "tweedie_rho": null
      }
    },
    "schema_version": 2,
    "correction": null
  }
})";

TEST(DocJsonWrite, SmallModelMatchesTheReferenceText) {
  EXPECT_EQ(write_model_doc_json(ModelDoc{1, 2, fixtures::small_model()}), kSmallDocJson);
}

// One value written at depth 0.
std::string fragment(const std::function<void(JsonWriter&)>& write) {
  std::string out;
  JsonWriter w(out);
  write(w);
  return out;
}

TEST(DocJsonWrite, VariantsOptionalsAndGridsAsFragments) {
  // A default LeakageScheme writes as Ordered, so setting n_perms alone is enough for that case; a
  // default Smooth writes Auto.
  LeakageScheme kfold;
  kfold.tag = LeakageScheme::Tag::KFold;
  kfold.k = 5;
  LeakageScheme ordered;
  ordered.n_perms = 3;
  LeakageScheme loo;
  loo.tag = LeakageScheme::Tag::LeaveOneOut;
  Smooth fixed{Smooth::Tag::Fixed, 1.5f};
  ExactnessMode approx{ExactnessMode::Tag::Approximate, "bagged"};

  // Unit variants are written as a bare string, and struct variants as an object whose only key is
  // the variant name.
  const struct {
    std::string got;
    const char* want;
  } cases[] = {
      {fragment([](JsonWriter& w) { serialize_axis_kind(w, AxisKind::categorical(3)); }),
       "{\n  \"CategoricalTS\": {\n    \"encoding\": 3\n  }\n}"},
      {fragment([](JsonWriter& w) { serialize_axis_kind(w, AxisKind::missing()); }), "\"Missing\""},
      {fragment([&](JsonWriter& w) { serialize_exactness_mode(w, approx); }),
       "{\n  \"Approximate\": {\n    \"reason\": \"bagged\"\n  }\n}"},
      {fragment([&](JsonWriter& w) { serialize_leakage_scheme(w, kfold); }), "{\n  \"KFold\": {\n    \"k\": 5\n  }\n}"},
      {fragment([&](JsonWriter& w) { serialize_leakage_scheme(w, ordered); }),
       "{\n  \"Ordered\": {\n    \"n_perms\": 3\n  }\n}"},
      {fragment([&](JsonWriter& w) { serialize_leakage_scheme(w, loo); }), "\"LeaveOneOut\""},
      {fragment([&](JsonWriter& w) { serialize_smooth(w, fixed); }), "{\n  \"Fixed\": {\n    \"m\": 1.5\n  }\n}"},
      {fragment([](JsonWriter& w) { serialize_smooth(w, Smooth{}); }), "\"Auto\""},
      {fragment([](JsonWriter& w) { serialize_link(w, Link::Logit); }), "\"Logit\""},
      {fragment([](JsonWriter& w) { serialize_link(w, Link::Log); }), "\"Log\""},
      {fragment([](JsonWriter& w) { serialize_loss_kind(w, LossKind::Tweedie); }), "\"Tweedie\""},
      {fragment([](JsonWriter& w) { serialize_loss_kind(w, LossKind::Softmax); }), "\"Softmax\""},
      {fragment([](JsonWriter& w) { serialize_ts_target(w, TsTarget::LogMean); }), "\"LogMean\""},
      {fragment([](JsonWriter& w) {
         // A NaN tweedie_rho is written as null, like an absent one.
         serialize_objective_tag(w, ObjectiveTag{Link::Log, LossKind::Tweedie, NAN});
       }),
       "{\n  \"link\": \"Log\",\n  \"loss\": \"Tweedie\",\n  \"tweedie_rho\": null\n}"},
      {fragment([](JsonWriter& w) { serialize_border_grid(w, BorderGrid{}); }),
       "{\n  \"borders\": [],\n  \"n_bins\": 1,\n  \"missing_bin\": 0\n}"},
      {fragment([](JsonWriter& w) { serialize_optional_correction(w, CorrectionBank{}); }), "{\n  \"tables\": []\n}"},
      {fragment([](JsonWriter& w) {
         // The number form depends on magnitude: 1e16 gets an exponent, 1e15 is written in full
         // with .0, 1e-5 as 0.00001, and 1e-6 with an exponent again.
         CorrectionTable t{{1}, {2}, {{0, 1, 1}}, {1e16, 1e15, 1e-5, 1e-6}};
         serialize_correction_table(w, t);
       }),
       "{\n  \"axes\": [\n    1\n  ],\n  \"shape\": [\n    2\n  ],\n  \"bin_to_cell\": [\n    [\n      0,\n      1,\n"
       "      1\n    ]\n  ],\n  \"values\": [\n    1e+16,\n    1000000000000000.0,\n    0.00001,\n    1e-6\n  ]\n}"},
      {fragment([](JsonWriter& w) {
         CatLevel l{"a\"b\\c\td\x01", {}, 1e13f, 7, 1e-7f};
         serialize_cat_level(w, l);
       }),
       "{\n  \"label\": \"a\\\"b\\\\c\\td\\u0001\",\n  \"members\": [],\n  \"encoding\": 1e+13,\n  \"bin\": 7,\n"
       "  \"weight\": 1e-7\n}"},
  };
  // Each fragment is compared whole, so indentation, key order and number form all count. A
  // default BorderGrid writes n_bins 1 with no borders, and a present correction bank is written
  // as its object.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(DocJsonWrite, RichDocumentsKeepKeyOrderAndNesting) {
  const std::string rich = write_model_doc_json(ModelDoc{1, 2, fixtures::rich_model()});
  // Key order of the model and of the nested records.
  size_t at = 0;
  for (const char* key : {"\"f0\"",
                          "\"trees\"",
                          "\"grids\"",
                          "\"provenance\"",
                          "\"link\"",
                          "\"mode\"",
                          "\"schema\"",
                          "\"feature_names\"",
                          "\"feature_kinds\"",
                          "\"cat_encoders\"",
                          "\"raw\"",
                          "\"id\"",
                          "\"levels\"",
                          "\"label\"",
                          "\"members\"",
                          "\"encoding\"",
                          "\"bin\"",
                          "\"weight\"",
                          "\"base\"",
                          "\"config\"",
                          "\"leakage\"",
                          "\"smooth\"",
                          "\"target\"",
                          "\"target_borders\"",
                          "\"one_hot_max_size\"",
                          "\"min_data_per_group\"",
                          "\"class_labels\"",
                          "\"objective\"",
                          "\"tweedie_rho\"",
                          "\"schema_version\"",
                          "\"correction\"",
                          "\"tables\"",
                          "\"axes\"",
                          "\"shape\"",
                          "\"bin_to_cell\"",
                          "\"values\""}) {
    // Each key is searched from the previous match, so the list passes only if the keys appear in
    // this order in the text.
    const size_t next = rich.find(key, at);
    ASSERT_NE(next, std::string::npos) << key;
    at = next;
  }
  // A categorical kind inside provenance is indented to its depth, with eight spaces before the
  // kind key.
  EXPECT_NE(rich.find("\n        \"kind\": {\n          \"CategoricalTS\": {\n            \"encoding\": 0\n"),
            std::string::npos);
  EXPECT_NE(rich.find("\"label\": \"grün\""), std::string::npos);
  EXPECT_NE(rich.find("\"tweedie_rho\": 1.5\n"), std::string::npos);
  EXPECT_EQ(rich.back(), '}');

  // The multiclass document writes kind first, then the two versions, then the model with the
  // per-class models under classes.
  const std::string mc = write_multiclass_doc_json(MultiClassDoc{.model = fixtures::rich_multiclass()});
  EXPECT_EQ(mc.rfind("{\n  \"kind\": \"tal-quorn-multiclass\",\n  \"format_version\": 1,\n  \"schema_version\": 2,\n"
                     "  \"model\": {\n    \"classes\": [\n      {\n        \"f0\": 0.0,\n",
                     0),
            0u);
  // class_labels and schema_version follow the classes list at the end of the model.
  EXPECT_NE(mc.find("\n    ],\n    \"class_labels\": [\n      \"a\",\n      \"b\",\n      \"c\"\n    ],\n"
                    "    \"schema_version\": 2\n  }\n}"),
            std::string::npos);
  // The text ends with the closing brace and no trailing newline.
  EXPECT_EQ(mc.substr(mc.size() - 2), "\n}");
}

}  // namespace
}  // namespace tq
