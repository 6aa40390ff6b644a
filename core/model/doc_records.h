/*
 * For every model-document record, declares the (key, field) pairs that the codecs walk, plus each
 * enum's variant names and its per-variant fields. Each visit calls v once per field in a fixed
 * order, and that order sets both the byte layout and the JSON key order, so moving or inserting a
 * line changes both formats. A names array is indexed by variant number. An enum's visit adds
 * fields only for the variant that carries them. The View structs reuse the owning documents'
 * lists, so a borrowed model gives identical output.
 */
#pragma once
// The field lists of every record in a model document, in declaration order:
// the order of the byte form and of the JSON keys. The byte codec, the JSON
// writer and the JSON reader are all driven by these lists (util/record.h).
#include <array>
#include <cstddef>
#include <string_view>

#include "model/model.h"
#include "model/model_doc.h"
#include "util/record.h"

namespace tq {

// Envelopes around a borrowed model, for writing without copying it.
struct ModelDocView {
  // Version numbers are held by value; only the model is borrowed.
  uint32_t format_version;
  uint32_t schema_version;
  // A reference member: the view must not outlive the model it refers to.
  const Model& model;
};

struct MultiClassDocView {
  // Borrowed text, like the model below, so its source must stay alive while the view is written.
  std::string_view kind;
  uint32_t format_version;
  uint32_t schema_version;
  const MultiClassModel& model;
};

template <>
struct RecordFields<ModelDoc> {
  static constexpr std::string_view name = "ModelDoc";
  static void visit(auto& v, auto& d) {
    v("format_version", d.format_version);
    v("schema_version", d.schema_version);
    v("model", d.model);
  }
};
// Inheriting the list gives the view the same keys and order as ModelDoc; the generic visit reads
// d.model whether it is a value or a reference.
template <>
struct RecordFields<ModelDocView> : RecordFields<ModelDoc> {};

template <>
struct RecordFields<MultiClassDoc> {
  static constexpr std::string_view name = "MultiClassDoc";
  static void visit(auto& v, auto& d) {
    // kind comes first, so it leads both the byte form and the JSON object.
    v("kind", d.kind);
    v("format_version", d.format_version);
    v("schema_version", d.schema_version);
    v("model", d.model);
  }
};
// Same reuse as the single-model view: identical keys and order to MultiClassDoc.
template <>
struct RecordFields<MultiClassDocView> : RecordFields<MultiClassDoc> {};

template <>
struct RecordFields<MultiClassModel> {
  static constexpr std::string_view name = "MultiClassModel";
  static void visit(auto& v, auto& m) {
    v("classes", m.classes);
    v("class_labels", m.class_labels);
    v("schema_version", m.schema_version);
  }
};

template <>
struct RecordFields<Model> {
  static constexpr std::string_view name = "Model";
  // The array form may stop before `correction`.
  static constexpr size_t min_array_len = 8;
  static void visit(auto& v, auto& m) {
    v("f0", m.f0);
    v("trees", m.trees);  // (alpha, tree) pairs
    v("grids", m.grids);
    v("provenance", m.provenance);
    v("link", m.link);
    v("mode", m.mode);
    v("schema", m.schema);
    v("schema_version", m.schema_version);
    // The ninth field; an absent correction is written as null in JSON, and the JSON reader
    // accepts its omission.
    v("correction", m.correction);
  }
};

template <>
struct RecordFields<ObliviousTree> {
  static constexpr std::string_view name = "ObliviousTree";
  static void visit(auto& v, auto& t) {
    v("splits", t.splits);
    v("leaves", t.leaves);
    v("depth", t.depth);
  }
};

template <>
struct RecordFields<Split> {
  static constexpr std::string_view name = "Split";
  static void visit(auto& v, auto& s) {
    v("axis", s.axis);
    v("bin_le", s.bin_le);
    v("missing_left", s.missing_left);
  }
};

template <>
struct RecordFields<BorderGrid> {
  static constexpr std::string_view name = "BorderGrid";
  static void visit(auto& v, auto& g) {
    v("borders", g.borders);
    v("n_bins", g.n_bins);
    v("missing_bin", g.missing_bin);
  }
};

template <>
struct RecordFields<AxisProvenance> {
  static constexpr std::string_view name = "AxisProvenance";
  static void visit(auto& v, auto& p) {
    v("raw", p.raw);
    v("kind", p.kind);
  }
};

template <>
struct RecordFields<ModelSchema> {
  static constexpr std::string_view name = "ModelSchema";
  static void visit(auto& v, auto& s) {
    v("feature_names", s.feature_names);
    v("feature_kinds", s.feature_kinds);
    v("cat_encoders", s.cat_encoders);
    v("class_labels", s.class_labels);
    v("objective", s.objective);
  }
};

template <>
struct RecordFields<ObjectiveTag> {
  static constexpr std::string_view name = "ObjectiveTag";
  static void visit(auto& v, auto& o) {
    v("link", o.link);
    v("loss", o.loss);
    // Optional; written as null when absent, and the JSON reader accepts a document that leaves it
    // out.
    v("tweedie_rho", o.tweedie_rho);
  }
};

template <>
struct RecordFields<CatEncoderStore> {
  static constexpr std::string_view name = "CatEncoderStore";
  static void visit(auto& v, auto& s) { v("encoders", s.encoders); }
};

template <>
struct RecordFields<CatEncoder> {
  static constexpr std::string_view name = "CatEncoder";
  static void visit(auto& v, auto& e) {
    v("raw", e.raw);
    v("id", e.id);
    v("levels", e.levels);
    v("base", e.base);
    v("config", e.config);
  }
};

template <>
struct RecordFields<CatLevel> {
  static constexpr std::string_view name = "CatLevel";
  static void visit(auto& v, auto& l) {
    v("label", l.label);
    v("members", l.members);
    v("encoding", l.encoding);
    v("bin", l.bin);
    v("weight", l.weight);
  }
};

template <>
struct RecordFields<TsConfig> {
  static constexpr std::string_view name = "TsConfig";
  static void visit(auto& v, auto& c) {
    v("leakage", c.leakage);
    v("smooth", c.smooth);
    v("target", c.target);
    v("target_borders", c.target_borders);
    v("one_hot_max_size", c.one_hot_max_size);
    v("min_data_per_group", c.min_data_per_group);
  }
};

template <>
struct RecordFields<CorrectionBank> {
  static constexpr std::string_view name = "CorrectionBank";
  static void visit(auto& v, auto& b) { v("tables", b.tables); }
};

template <>
struct RecordFields<CorrectionTable> {
  static constexpr std::string_view name = "CorrectionTable";
  static void visit(auto& v, auto& t) {
    v("axes", t.axes);
    v("shape", t.shape);
    v("bin_to_cell", t.bin_to_cell);
    v("values", t.values);
  }
};

// ---- enums ---------------------------------------------------------------------

template <>
struct EnumVariants<Link> {
  static constexpr std::string_view name = "Link";
  // The index is the byte form (Identity 0, Log 1, Logit 2), while JSON writes the name, so
  // reordering changes stored bytes but not the text.
  static constexpr std::array<std::string_view, 3> names = {"Identity", "Log", "Logit"};
};

template <>
struct EnumVariants<LossKind> {
  static constexpr std::string_view name = "LossKind";
  // Softmax is variant 5; a new kind appended at the end keeps existing indices.
  static constexpr std::array<std::string_view, 6> names = {"SquaredError", "Logistic", "Poisson",
                                                            "Gamma",        "Tweedie",  "Softmax"};
};

template <>
struct EnumVariants<TsTarget> {
  static constexpr std::string_view name = "TsTarget";
  static constexpr std::array<std::string_view, 2> names = {"Mean", "LogMean"};
};

template <>
struct EnumVariants<ExactnessMode> {
  static constexpr std::string_view name = "ExactnessMode";
  static constexpr std::array<std::string_view, 2> names = {"Exact", "Approximate"};
  static void visit(auto& v, auto& m, size_t variant) {
    // Only Approximate carries a field, written in JSON as {"Approximate": {"reason": ...}}; Exact
    // is the bare string "Exact".
    if (variant == static_cast<size_t>(ExactnessMode::Tag::Approximate)) v("reason", m.reason);
  }
};

template <>
struct EnumVariants<AxisKind> {
  static constexpr std::string_view name = "AxisKind";
  static constexpr std::array<std::string_view, 3> names = {"Numeric", "CategoricalTS", "Missing"};
  static void visit(auto& v, auto& k, size_t variant) {
    // CategoricalTS, index 1, carries its encoding; Numeric and Missing are unit variants with no
    // fields.
    if (variant == static_cast<size_t>(AxisKind::Tag::CategoricalTS)) v("encoding", k.encoding);
  }
};

template <>
struct EnumVariants<LeakageScheme> {
  static constexpr std::string_view name = "LeakageScheme";
  static constexpr std::array<std::string_view, 3> names = {"Ordered", "KFold", "LeaveOneOut"};
  static void visit(auto& v, auto& s, size_t variant) {
    // Ordered carries n_perms and KFold carries k, so KFold with k=5 is {"KFold": {"k": 5}} in
    // JSON and index 1 followed by k in bytes; LeaveOneOut has no fields.
    if (variant == static_cast<size_t>(LeakageScheme::Tag::Ordered)) v("n_perms", s.n_perms);
    if (variant == static_cast<size_t>(LeakageScheme::Tag::KFold)) v("k", s.k);
  }
};

template <>
struct EnumVariants<Smooth> {
  static constexpr std::string_view name = "Smooth";
  static constexpr std::array<std::string_view, 2> names = {"Fixed", "Auto"};
  static void visit(auto& v, auto& s, size_t variant) {
    // Fixed carries its m; Auto is written as the bare name.
    if (variant == static_cast<size_t>(Smooth::Tag::Fixed)) v("m", s.m);
  }
};

}  // namespace tq
