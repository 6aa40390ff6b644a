#pragma once
// The JSON forms of rating exports and rating bases, as field lists on the
// record machinery (util/record.h). Exports are only written, bases only read.
//
// Text form: pretty JSON, members in declaration order, f32 fields in their
// shortest f32 text; an absent relativities is null, an absent se_band is
// left out. Value form: the same tree with every object's members ordered by
// the bytes of their keys and every f32 widened to f64.
//
// A basis is {"reference": [{"feature_set": [ids], "coord": [cells]}, ...]},
// each record also accepted as the array of its fields in declaration order;
// other members are ignored.
#include <array>
#include <string>
#include <string_view>

#include "explain/rating_export.h"
#include "explain/ref_measure.h"
#include "model/doc_records.h"
#include "util/json_reader.h"
#include "util/json_value.h"
#include "util/record.h"

namespace tq {

template <>
struct RecordFields<RatingExport> {
  static constexpr std::string_view name = "RatingExport";
  static void visit(auto& v, auto& e) {
    v("format_version", e.format_version);
    v("schema_version", e.schema_version);
    v("mode", e.mode);
    v("link", e.link);
    v("objective", e.objective);
    v("f0", e.f0);
    v("reference_measure", e.reference_measure);
    v("tables", e.tables);
    v("factored", e.factored);
  }
};

template <>
struct RecordFields<RatingTable> {
  static constexpr std::string_view name = "RatingTable";
  static constexpr std::array<std::string_view, 1> omit_when_absent = {"se_band"};
  static void visit(auto& v, auto& t) {
    v("feature_set", t.feature_set);
    v("feature_names", t.feature_names);
    v("axes", t.axes);
    v("shape", t.shape);
    v("values", t.values);
    v("relativities", t.relativities);
    v("support", t.support);
    v("se_band", t.se_band);
    v("variance", t.variance);
    v("sobol", t.sobol);
  }
};

template <>
struct RecordFields<RatingAxis> {
  static constexpr std::string_view name = "RatingAxis";
  static void visit(auto& v, auto& a) {
    v("raw", a.raw);
    v("name", a.name);
    v("borders", a.borders);
    v("cells", a.cells);
  }
};

template <>
struct RecordFields<FactoredRating> {
  static constexpr std::string_view name = "FactoredRating";
  static void visit(auto& v, auto& f) {
    v("feature_set", f.feature_set);
    v("feature_names", f.feature_names);
    v("boxes", f.boxes);
    v("variance", f.variance);
    v("sobol", f.sobol);
  }
};

template <>
struct RecordFields<RatingBox> {
  static constexpr std::string_view name = "RatingBox";
  static void visit(auto& v, auto& b) {
    v("thresholds", b.thresholds);
    v("missing_left", b.missing_left);
    v("octants", b.octants);
  }
};

template <>
struct RecordFields<RatingBasis> {
  static constexpr std::string_view name = "RatingBasis";
  static void visit(auto& v, auto& b) { v("reference", b.reference); }
};

template <>
struct RecordFields<RatingReference> {
  static constexpr std::string_view name = "RatingReference";
  static void visit(auto& v, auto& r) {
    v("feature_set", r.feature_set);
    v("coord", r.coord);
  }
};

template <>
struct EnumVariants<RefMeasure> {
  static constexpr std::string_view name = "RefMeasure";
  static constexpr std::array<std::string_view, 3> names = {"ProductMarginals", "Uniform", "Joint"};
  static void visit(auto& v, auto& m, size_t variant) {
    if (variant == static_cast<size_t>(RefMeasure::Tag::ProductMarginals)) v("laplace", m.laplace);
  }
};

// The text form, written in one pass into blocks (util/text_blocks.h) and
// joined at the end. A writer failure is Serialization "could not serialize
// RatingExport JSON: {}".
std::string serialize_rating_export(const RatingExport& e);

// The value form. A failure is Serialization "rating export to JSON value: {}".
JsonValue rating_export_to_value(const RatingExport& e);

// One whole basis text (nesting at most 128 levels, only JSON whitespace
// after the value). Any failure, running out of memory included, is
// Serialization "could not parse RatingBasis JSON: {}" with the reader's
// message and position.
RatingBasis deserialize_rating_basis(std::string_view text);

// One reference at the reader's position; failures as json_reader.h.
RatingReference deserialize_rating_reference(JsonReader& r);

}  // namespace tq
