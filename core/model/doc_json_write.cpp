#include "model/doc_json_write.h"

#include <array>
#include <new>
#include <string_view>

#include "util/core_error.h"

namespace tq {

namespace {

template <size_t N, class E>
std::string_view variant_name(const std::array<std::string_view, N>& names, E e, std::string_view enum_name) {
  const auto i = static_cast<size_t>(e);
  if (i >= N) throw_internal("{} variant index {} out of range", enum_name, i);
  return names[i];
}

constexpr std::array<std::string_view, 3> kLinkNames = {"Identity", "Log", "Logit"};
constexpr std::array<std::string_view, 6> kLossKindNames = {"SquaredError", "Logistic", "Poisson",
                                                            "Gamma",        "Tweedie",  "Softmax"};
constexpr std::array<std::string_view, 2> kTsTargetNames = {"Mean", "LogMean"};

void write_u32_array(JsonWriter& w, const std::vector<uint32_t>& v) {
  w.begin_array();
  for (uint32_t x : v) w.value_u64(x);
  w.end_array();
}

void write_string_array(JsonWriter& w, const std::vector<std::string>& v) {
  w.begin_array();
  for (const auto& s : v) w.value_string(s);
  w.end_array();
}

// {"Name": {<fields>}} for a variant with fields; the caller writes the
// fields between begin and end.
void begin_struct_variant(JsonWriter& w, std::string_view name) {
  w.begin_object();
  w.key(name);
  w.begin_object();
}

void end_struct_variant(JsonWriter& w) {
  w.end_object();
  w.end_object();
}

template <class Doc, class F>
std::string write_document(const Doc& doc, F&& serialize) {
  try {
    std::string out;
    out.reserve(128);
    JsonWriter w(out);
    serialize(w, doc);
    return out;
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("JSON document");
  }
}

}  // namespace

// ---- envelopes -----------------------------------------------------------------

std::string write_model_doc_json(const ModelDoc& doc) { return write_document(doc, serialize_model_doc); }

std::string write_multiclass_doc_json(const MultiClassDoc& doc) {
  return write_document(doc, serialize_multiclass_doc);
}

void serialize_model_doc(JsonWriter& w, const ModelDoc& doc) {
  w.begin_object();
  w.member_u64("format_version", doc.format_version);
  w.member_u64("schema_version", doc.schema_version);
  w.key("model");
  serialize_model(w, doc.model);
  w.end_object();
}

void serialize_multiclass_doc(JsonWriter& w, const MultiClassDoc& doc) {
  w.begin_object();
  w.member_string("kind", doc.kind);
  w.member_u64("format_version", doc.format_version);
  w.member_u64("schema_version", doc.schema_version);
  w.key("model");
  serialize_multiclass_model(w, doc.model);
  w.end_object();
}

void serialize_multiclass_model(JsonWriter& w, const MultiClassModel& m) {
  w.begin_object();
  w.key("classes");
  w.begin_array();
  for (const Model& c : m.classes) serialize_model(w, c);
  w.end_array();
  w.key("class_labels");
  write_string_array(w, m.class_labels);
  w.member_u64("schema_version", m.schema_version);
  w.end_object();
}

// ---- models ----------------------------------------------------------------------

void serialize_model(JsonWriter& w, const Model& m) {
  w.begin_object();
  w.member_f32("f0", m.f0);
  w.key("trees");
  serialize_trees(w, m.trees);
  w.key("grids");
  w.begin_array();
  for (const BorderGrid& g : m.grids) serialize_border_grid(w, g);
  w.end_array();
  w.key("provenance");
  w.begin_array();
  for (const AxisProvenance& p : m.provenance) serialize_axis_provenance(w, p);
  w.end_array();
  w.key("link");
  serialize_link(w, m.link);
  w.key("mode");
  serialize_exactness_mode(w, m.mode);
  w.key("schema");
  serialize_model_schema(w, m.schema);
  w.member_u64("schema_version", m.schema_version);
  w.key("correction");
  serialize_optional_correction(w, m.correction);
  w.end_object();
}

void serialize_trees(JsonWriter& w, const std::vector<std::pair<float, ObliviousTree>>& trees) {
  w.begin_array();
  for (const auto& [alpha, tree] : trees) {
    w.begin_array();
    w.value_f32(alpha);
    serialize_oblivious_tree(w, tree);
    w.end_array();
  }
  w.end_array();
}

void serialize_oblivious_tree(JsonWriter& w, const ObliviousTree& t) {
  w.begin_object();
  w.key("splits");
  w.begin_array();
  for (const Split& s : t.splits) serialize_split(w, s);
  w.end_array();
  w.key("leaves");
  w.begin_array();
  for (float v : t.leaves) w.value_f32(v);
  w.end_array();
  w.member_u64("depth", t.depth);
  w.end_object();
}

void serialize_split(JsonWriter& w, const Split& s) {
  w.begin_object();
  w.member_u64("axis", s.axis);
  w.member_u64("bin_le", s.bin_le);
  w.member_bool("missing_left", s.missing_left);
  w.end_object();
}

// ---- axes ------------------------------------------------------------------------

void serialize_border_grid(JsonWriter& w, const BorderGrid& g) {
  w.begin_object();
  w.key("borders");
  w.begin_array();
  for (float b : g.borders) w.value_f32(b);
  w.end_array();
  w.member_u64("n_bins", g.n_bins);
  w.member_u64("missing_bin", g.missing_bin);
  w.end_object();
}

void serialize_axis_provenance(JsonWriter& w, const AxisProvenance& p) {
  w.begin_object();
  w.member_u64("raw", p.raw);
  w.key("kind");
  serialize_axis_kind(w, p.kind);
  w.end_object();
}

void serialize_axis_kind(JsonWriter& w, const AxisKind& k) {
  switch (k.tag) {
    case AxisKind::Tag::Numeric:
      w.value_string("Numeric");
      return;
    case AxisKind::Tag::Missing:
      w.value_string("Missing");
      return;
    case AxisKind::Tag::CategoricalTS:
      begin_struct_variant(w, "CategoricalTS");
      w.member_u64("encoding", k.encoding);
      end_struct_variant(w);
      return;
  }
  throw_internal("AxisKind variant index {} out of range", static_cast<unsigned>(k.tag));
}

// ---- enums of the model ----------------------------------------------------------

void serialize_link(JsonWriter& w, Link l) { w.value_string(variant_name(kLinkNames, l, "Link")); }

void serialize_loss_kind(JsonWriter& w, LossKind l) {
  w.value_string(variant_name(kLossKindNames, l, "LossKind"));
}

void serialize_exactness_mode(JsonWriter& w, const ExactnessMode& m) {
  switch (m.tag) {
    case ExactnessMode::Tag::Exact:
      w.value_string("Exact");
      return;
    case ExactnessMode::Tag::Approximate:
      begin_struct_variant(w, "Approximate");
      w.member_string("reason", m.reason);
      end_struct_variant(w);
      return;
  }
  throw_internal("ExactnessMode variant index {} out of range", static_cast<unsigned>(m.tag));
}

// ---- schema ----------------------------------------------------------------------

void serialize_model_schema(JsonWriter& w, const ModelSchema& s) {
  w.begin_object();
  w.key("feature_names");
  write_string_array(w, s.feature_names);
  w.key("feature_kinds");
  w.begin_array();
  for (const AxisKind& k : s.feature_kinds) serialize_axis_kind(w, k);
  w.end_array();
  w.key("cat_encoders");
  serialize_cat_encoder_store(w, s.cat_encoders);
  w.key("class_labels");
  if (s.class_labels) {
    write_string_array(w, *s.class_labels);
  } else {
    w.value_null();
  }
  w.key("objective");
  serialize_objective_tag(w, s.objective);
  w.end_object();
}

void serialize_objective_tag(JsonWriter& w, const ObjectiveTag& o) {
  w.begin_object();
  w.key("link");
  serialize_link(w, o.link);
  w.key("loss");
  serialize_loss_kind(w, o.loss);
  w.key("tweedie_rho");
  if (o.tweedie_rho) {
    w.value_f32(*o.tweedie_rho);
  } else {
    w.value_null();
  }
  w.end_object();
}

// ---- categorical encoders --------------------------------------------------------

void serialize_cat_encoder_store(JsonWriter& w, const CatEncoderStore& store) {
  w.begin_object();
  w.key("encoders");
  w.begin_array();
  for (const CatEncoder& e : store.encoders) serialize_cat_encoder(w, e);
  w.end_array();
  w.end_object();
}

void serialize_cat_encoder(JsonWriter& w, const CatEncoder& e) {
  w.begin_object();
  w.member_u64("raw", e.raw);
  w.member_u64("id", e.id);
  w.key("levels");
  w.begin_array();
  for (const CatLevel& l : e.levels) serialize_cat_level(w, l);
  w.end_array();
  w.member_f32("base", e.base);
  w.key("config");
  serialize_ts_config(w, e.config);
  w.end_object();
}

void serialize_cat_level(JsonWriter& w, const CatLevel& l) {
  w.begin_object();
  w.member_string("label", l.label);
  w.key("members");
  write_string_array(w, l.members);
  w.member_f32("encoding", l.encoding);
  w.member_u64("bin", l.bin);
  w.member_f32("weight", l.weight);
  w.end_object();
}

void serialize_ts_config(JsonWriter& w, const TsConfig& c) {
  w.begin_object();
  w.key("leakage");
  serialize_leakage_scheme(w, c.leakage);
  w.key("smooth");
  serialize_smooth(w, c.smooth);
  w.key("target");
  serialize_ts_target(w, c.target);
  w.member_u64("target_borders", c.target_borders);
  w.member_u64("one_hot_max_size", c.one_hot_max_size);
  w.member_f32("min_data_per_group", c.min_data_per_group);
  w.end_object();
}

void serialize_leakage_scheme(JsonWriter& w, const LeakageScheme& s) {
  switch (s.tag) {
    case LeakageScheme::Tag::Ordered:
      begin_struct_variant(w, "Ordered");
      w.member_u64("n_perms", s.n_perms);
      end_struct_variant(w);
      return;
    case LeakageScheme::Tag::KFold:
      begin_struct_variant(w, "KFold");
      w.member_u64("k", s.k);
      end_struct_variant(w);
      return;
    case LeakageScheme::Tag::LeaveOneOut:
      w.value_string("LeaveOneOut");
      return;
  }
  throw_internal("LeakageScheme variant index {} out of range", static_cast<unsigned>(s.tag));
}

void serialize_smooth(JsonWriter& w, const Smooth& s) {
  switch (s.tag) {
    case Smooth::Tag::Fixed:
      begin_struct_variant(w, "Fixed");
      w.member_f32("m", s.m);
      end_struct_variant(w);
      return;
    case Smooth::Tag::Auto:
      w.value_string("Auto");
      return;
  }
  throw_internal("Smooth variant index {} out of range", static_cast<unsigned>(s.tag));
}

void serialize_ts_target(JsonWriter& w, TsTarget t) {
  w.value_string(variant_name(kTsTargetNames, t, "TsTarget"));
}

// ---- correction tables -----------------------------------------------------------

void serialize_optional_correction(JsonWriter& w, const std::optional<CorrectionBank>& bank) {
  if (bank) {
    serialize_correction_bank(w, *bank);
  } else {
    w.value_null();
  }
}

void serialize_correction_bank(JsonWriter& w, const CorrectionBank& bank) {
  w.begin_object();
  w.key("tables");
  w.begin_array();
  for (const CorrectionTable& t : bank.tables) serialize_correction_table(w, t);
  w.end_array();
  w.end_object();
}

void serialize_correction_table(JsonWriter& w, const CorrectionTable& t) {
  w.begin_object();
  w.key("axes");
  write_u32_array(w, t.axes);
  w.key("shape");
  write_u32_array(w, t.shape);
  w.key("bin_to_cell");
  w.begin_array();
  for (const auto& m : t.bin_to_cell) write_u32_array(w, m);
  w.end_array();
  w.key("values");
  w.begin_array();
  for (double v : t.values) w.value_f64(v);
  w.end_array();
  w.end_object();
}

}  // namespace tq
