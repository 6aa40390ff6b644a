#include "model/doc_bytes.h"

#include <new>

#include "util/core_error.h"

namespace tq {

namespace {

template <class E>
uint32_t index_of(E e) {
  return static_cast<uint32_t>(e);
}

std::vector<uint32_t> decode_u32_list(ByteReader& r) {
  return r.list<uint32_t>([&] { return r.u32(); });
}

void encode_u32_list(ByteWriter& w, const std::vector<uint32_t>& v) {
  w.list(v, [&](uint32_t x) { w.varint(x); });
}

std::vector<std::string> decode_text_list(ByteReader& r) {
  return r.list<std::string>([&] { return r.text(); });
}

void encode_text_list(ByteWriter& w, const std::vector<std::string>& v) {
  w.list(v, [&](const std::string& s) { w.text(s); });
}

}  // namespace

// ---- envelopes -----------------------------------------------------------------

void encode_model_doc_body(const ModelDoc& doc, std::vector<uint8_t>& out) {
  try {
    ByteWriter w(out);
    w.varint(doc.format_version);
    w.varint(doc.schema_version);
    encode_model(w, doc.model);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("byte document");
  }
}

void encode_multiclass_doc_body(const MultiClassDoc& doc, std::vector<uint8_t>& out) {
  try {
    ByteWriter w(out);
    w.text(doc.kind);
    w.varint(doc.format_version);
    w.varint(doc.schema_version);
    encode_model_list(w, doc.model.classes);
    encode_text_list(w, doc.model.class_labels);
    w.varint(doc.model.schema_version);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("byte document");
  }
}

DecodedDoc<ModelDoc> decode_model_doc_fields(std::span<const uint8_t> in) {
  try {
    ByteReader r(in);
    ModelDoc doc;
    doc.format_version = r.u32();
    doc.schema_version = r.u32();
    doc.model = decode_model(r);
    return {std::move(doc), r.consumed()};
  } catch (const std::bad_alloc&) {
    throw_read_out_of_memory();
  }
}

DecodedDoc<MultiClassDoc> decode_multiclass_doc_fields(std::span<const uint8_t> in) {
  try {
    ByteReader r(in);
    MultiClassDoc doc;
    doc.kind = r.text();
    doc.format_version = r.u32();
    doc.schema_version = r.u32();
    doc.model = decode_multiclass_model(r);
    return {std::move(doc), r.consumed()};
  } catch (const std::bad_alloc&) {
    throw_read_out_of_memory();
  }
}

// ---- models ----------------------------------------------------------------------

void encode_model(ByteWriter& w, const Model& m) {
  w.f32(m.f0);
  encode_trees(w, m.trees);
  encode_grids(w, m.grids);
  w.list(m.provenance, [&](const AxisProvenance& p) { encode_axis_provenance(w, p); });
  encode_link(w, m.link);
  encode_exactness_mode(w, m.mode);
  encode_model_schema(w, m.schema);
  w.varint(m.schema_version);
  encode_optional_correction_bank(w, m.correction);
}

Model decode_model(ByteReader& r) {
  Model m;
  m.f0 = r.f32();
  m.trees = r.list<std::pair<float, ObliviousTree>>([&] { return decode_tree_pair(r); });
  m.grids = r.list<BorderGrid>([&] { return decode_border_grid(r); });
  m.provenance = r.list<AxisProvenance>([&] { return decode_axis_provenance(r); });
  m.link = decode_link(r);
  m.mode = decode_exactness_mode(r);
  m.schema = decode_model_schema(r);
  m.schema_version = r.u32();
  m.correction = decode_optional_correction_bank(r);
  return m;
}

void encode_model_list(ByteWriter& w, const std::vector<Model>& models) {
  w.list(models, [&](const Model& m) { encode_model(w, m); });
}

MultiClassModel decode_multiclass_model(ByteReader& r) {
  MultiClassModel m;
  m.classes = r.list<Model>([&] { return decode_model(r); });
  m.class_labels = decode_text_list(r);
  m.schema_version = r.u32();
  return m;
}

// ---- trees -----------------------------------------------------------------------

void encode_trees(ByteWriter& w, const std::vector<std::pair<float, ObliviousTree>>& trees) {
  w.list(trees, [&](const std::pair<float, ObliviousTree>& p) {
    w.f32(p.first);
    encode_oblivious_tree(w, p.second);
  });
}

std::pair<float, ObliviousTree> decode_tree_pair(ByteReader& r) {
  const float alpha = r.f32();
  return {alpha, decode_oblivious_tree(r)};
}

void encode_oblivious_tree(ByteWriter& w, const ObliviousTree& t) {
  encode_splits(w, t.splits);
  for (float v : t.leaves) w.f32(v);
  w.u8(t.depth);
}

ObliviousTree decode_oblivious_tree(ByteReader& r) {
  ObliviousTree t;
  t.splits = r.list<Split>([&] { return decode_split(r); });
  for (float& v : t.leaves) v = r.f32();
  t.depth = r.u8();
  return t;
}

void encode_splits(ByteWriter& w, const std::vector<Split>& splits) {
  w.list(splits, [&](const Split& s) { encode_split(w, s); });
}

void encode_split(ByteWriter& w, const Split& s) {
  w.varint(s.axis);
  w.u8(s.bin_le);
  w.boolean(s.missing_left);
}

Split decode_split(ByteReader& r) {
  Split s;
  s.axis = r.u32();
  s.bin_le = r.u8();
  s.missing_left = r.boolean();
  return s;
}

// ---- axes ------------------------------------------------------------------------

void encode_grids(ByteWriter& w, const std::vector<BorderGrid>& grids) {
  w.list(grids, [&](const BorderGrid& g) { encode_border_grid(w, g); });
}

void encode_border_grid(ByteWriter& w, const BorderGrid& g) {
  w.list(g.borders, [&](float b) { w.f32(b); });
  w.varint(g.n_bins);
  w.u8(g.missing_bin);
}

BorderGrid decode_border_grid(ByteReader& r) {
  BorderGrid g;
  g.borders = r.list<float>([&] { return r.f32(); });
  g.n_bins = r.u16();
  g.missing_bin = r.u8();
  return g;
}

void encode_axis_provenance(ByteWriter& w, const AxisProvenance& p) {
  w.varint(p.raw);
  encode_axis_kind(w, p.kind);
}

AxisProvenance decode_axis_provenance(ByteReader& r) {
  AxisProvenance p;
  p.raw = r.u32();
  p.kind = decode_axis_kind(r);
  return p;
}

void encode_axis_kind(ByteWriter& w, const AxisKind& k) {
  w.variant(index_of(k.tag));
  if (k.tag == AxisKind::Tag::CategoricalTS) w.u8(k.encoding);
}

AxisKind decode_axis_kind(ByteReader& r) {
  AxisKind k;
  k.tag = static_cast<AxisKind::Tag>(r.variant(3));
  if (k.tag == AxisKind::Tag::CategoricalTS) k.encoding = r.u8();
  return k;
}

// ---- enums of the model ----------------------------------------------------------

void encode_link(ByteWriter& w, Link l) { w.variant(index_of(l)); }

Link decode_link(ByteReader& r) { return static_cast<Link>(r.variant(3)); }

void encode_loss_kind(ByteWriter& w, LossKind l) { w.variant(index_of(l)); }

LossKind decode_loss_kind(ByteReader& r) { return static_cast<LossKind>(r.variant(6)); }

void encode_exactness_mode(ByteWriter& w, const ExactnessMode& m) {
  w.variant(index_of(m.tag));
  if (m.tag == ExactnessMode::Tag::Approximate) w.text(m.reason);
}

ExactnessMode decode_exactness_mode(ByteReader& r) {
  ExactnessMode m;
  m.tag = static_cast<ExactnessMode::Tag>(r.variant(2));
  if (m.tag == ExactnessMode::Tag::Approximate) m.reason = r.text();
  return m;
}

// ---- schema ----------------------------------------------------------------------

void encode_model_schema(ByteWriter& w, const ModelSchema& s) {
  encode_text_list(w, s.feature_names);
  w.list(s.feature_kinds, [&](const AxisKind& k) { encode_axis_kind(w, k); });
  encode_cat_encoders(w, s.cat_encoders);
  w.option_tag(s.class_labels.has_value());
  if (s.class_labels) encode_text_list(w, *s.class_labels);
  encode_objective_tag(w, s.objective);
}

ModelSchema decode_model_schema(ByteReader& r) {
  ModelSchema s;
  s.feature_names = decode_text_list(r);
  s.feature_kinds = r.list<AxisKind>([&] { return decode_axis_kind(r); });
  s.cat_encoders = decode_cat_encoder_store(r);
  if (r.option_tag()) s.class_labels = decode_text_list(r);
  s.objective = decode_objective_tag(r);
  return s;
}

void encode_objective_tag(ByteWriter& w, const ObjectiveTag& o) {
  encode_link(w, o.link);
  encode_loss_kind(w, o.loss);
  w.option_tag(o.tweedie_rho.has_value());
  if (o.tweedie_rho) w.f32(*o.tweedie_rho);
}

ObjectiveTag decode_objective_tag(ByteReader& r) {
  ObjectiveTag o;
  o.link = decode_link(r);
  o.loss = decode_loss_kind(r);
  if (r.option_tag()) o.tweedie_rho = r.f32();
  return o;
}

// ---- categorical encoders --------------------------------------------------------

void encode_cat_encoders(ByteWriter& w, const CatEncoderStore& store) {
  w.list(store.encoders, [&](const CatEncoder& e) { encode_cat_encoder(w, e); });
}

CatEncoderStore decode_cat_encoder_store(ByteReader& r) {
  CatEncoderStore store;
  store.encoders = r.list<CatEncoder>([&] { return decode_cat_encoder(r); });
  return store;
}

void encode_cat_encoder(ByteWriter& w, const CatEncoder& e) {
  w.varint(e.raw);
  w.u8(e.id);
  w.list(e.levels, [&](const CatLevel& l) { encode_cat_level(w, l); });
  w.f32(e.base);
  encode_ts_config(w, e.config);
}

CatEncoder decode_cat_encoder(ByteReader& r) {
  CatEncoder e;
  e.raw = r.u32();
  e.id = r.u8();
  e.levels = r.list<CatLevel>([&] { return decode_cat_level(r); });
  e.base = r.f32();
  e.config = decode_ts_config(r);
  return e;
}

void encode_cat_level(ByteWriter& w, const CatLevel& l) {
  w.text(l.label);
  encode_text_list(w, l.members);
  w.f32(l.encoding);
  w.u8(l.bin);
  w.f32(l.weight);
}

CatLevel decode_cat_level(ByteReader& r) {
  CatLevel l;
  l.label = r.text();
  l.members = decode_text_list(r);
  l.encoding = r.f32();
  l.bin = r.u8();
  l.weight = r.f32();
  return l;
}

void encode_ts_config(ByteWriter& w, const TsConfig& c) {
  encode_leakage_scheme(w, c.leakage);
  encode_smooth(w, c.smooth);
  encode_ts_target(w, c.target);
  w.varint(c.target_borders);
  w.varint(c.one_hot_max_size);
  w.f32(c.min_data_per_group);
}

TsConfig decode_ts_config(ByteReader& r) {
  TsConfig c;
  c.leakage = decode_leakage_scheme(r);
  c.smooth = decode_smooth(r);
  c.target = decode_ts_target(r);
  c.target_borders = r.u32();
  c.one_hot_max_size = r.u32();
  c.min_data_per_group = r.f32();
  return c;
}

void encode_leakage_scheme(ByteWriter& w, const LeakageScheme& s) {
  w.variant(index_of(s.tag));
  if (s.tag == LeakageScheme::Tag::Ordered) w.varint(s.n_perms);
  if (s.tag == LeakageScheme::Tag::KFold) w.varint(s.k);
}

LeakageScheme decode_leakage_scheme(ByteReader& r) {
  LeakageScheme s;
  s.tag = static_cast<LeakageScheme::Tag>(r.variant(3));
  if (s.tag == LeakageScheme::Tag::Ordered) s.n_perms = r.u32();
  if (s.tag == LeakageScheme::Tag::KFold) s.k = r.u32();
  return s;
}

void encode_smooth(ByteWriter& w, const Smooth& s) {
  w.variant(index_of(s.tag));
  if (s.tag == Smooth::Tag::Fixed) w.f32(s.m);
}

Smooth decode_smooth(ByteReader& r) {
  Smooth s;
  s.tag = static_cast<Smooth::Tag>(r.variant(2));
  if (s.tag == Smooth::Tag::Fixed) s.m = r.f32();
  return s;
}

void encode_ts_target(ByteWriter& w, TsTarget t) { w.variant(index_of(t)); }

TsTarget decode_ts_target(ByteReader& r) { return static_cast<TsTarget>(r.variant(2)); }

// ---- correction tables -----------------------------------------------------------

void encode_optional_correction_bank(ByteWriter& w, const std::optional<CorrectionBank>& bank) {
  w.option_tag(bank.has_value());
  if (bank) w.list(bank->tables, [&](const CorrectionTable& t) { encode_correction_table(w, t); });
}

std::optional<CorrectionBank> decode_optional_correction_bank(ByteReader& r) {
  if (!r.option_tag()) return std::nullopt;
  CorrectionBank bank;
  bank.tables = r.list<CorrectionTable>([&] { return decode_correction_table(r); });
  return bank;
}

void encode_correction_table(ByteWriter& w, const CorrectionTable& t) {
  encode_u32_list(w, t.axes);
  encode_u32_list(w, t.shape);
  w.list(t.bin_to_cell, [&](const std::vector<uint32_t>& m) { encode_u32_list(w, m); });
  w.list(t.values, [&](double v) { w.f64(v); });
}

CorrectionTable decode_correction_table(ByteReader& r) {
  CorrectionTable t;
  t.axes = decode_u32_list(r);
  t.shape = decode_u32_list(r);
  t.bin_to_cell = r.list<std::vector<uint32_t>>([&] { return decode_u32_list(r); });
  t.values = r.list<double>([&] { return r.f64(); });
  return t;
}

}  // namespace tq
