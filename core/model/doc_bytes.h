#pragma once
// The compact byte form of model documents: every record written field by
// field in declaration order (no names, counts, tags or padding), read back
// in the same order. Enums are their variant index as a varint, followed by
// the fields of a variant that has any. The reader makes no semantic checks;
// model validation judges what it returns.
//
// Reader failures are Serialization CoreErrors (see util/byte_io.h); so is
// running out of memory while reading.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "model/model_doc.h"
#include "model/model.h"
#include "util/byte_io.h"

namespace tq {

// ---- envelopes ---------------------------------------------------------------

// Append the byte form to `out` (the multiclass body carries no magic).
void encode_model_doc_body(const ModelDoc& doc, std::vector<uint8_t>& out);
void encode_multiclass_doc_body(const MultiClassDoc& doc, std::vector<uint8_t>& out);

template <class Doc>
struct DecodedDoc {
  Doc doc;
  size_t consumed;  // bytes the envelope occupied, from the front of the span
};

// Read one envelope from the front of `in`; bytes after it are left alone.
DecodedDoc<ModelDoc> decode_model_doc_fields(std::span<const uint8_t> in);
DecodedDoc<MultiClassDoc> decode_multiclass_doc_fields(std::span<const uint8_t> in);

// ---- records (one writer and one reader each) --------------------------------

void encode_model(ByteWriter& w, const Model& m);
Model decode_model(ByteReader& r);
void encode_model_list(ByteWriter& w, const std::vector<Model>& models);
MultiClassModel decode_multiclass_model(ByteReader& r);

void encode_trees(ByteWriter& w, const std::vector<std::pair<float, ObliviousTree>>& trees);
std::pair<float, ObliviousTree> decode_tree_pair(ByteReader& r);
void encode_oblivious_tree(ByteWriter& w, const ObliviousTree& t);
ObliviousTree decode_oblivious_tree(ByteReader& r);
void encode_splits(ByteWriter& w, const std::vector<Split>& splits);
void encode_split(ByteWriter& w, const Split& s);
Split decode_split(ByteReader& r);

void encode_grids(ByteWriter& w, const std::vector<BorderGrid>& grids);
void encode_border_grid(ByteWriter& w, const BorderGrid& g);
BorderGrid decode_border_grid(ByteReader& r);
void encode_axis_provenance(ByteWriter& w, const AxisProvenance& p);
AxisProvenance decode_axis_provenance(ByteReader& r);
void encode_axis_kind(ByteWriter& w, const AxisKind& k);
AxisKind decode_axis_kind(ByteReader& r);

void encode_link(ByteWriter& w, Link l);
Link decode_link(ByteReader& r);
void encode_loss_kind(ByteWriter& w, LossKind l);
LossKind decode_loss_kind(ByteReader& r);
void encode_exactness_mode(ByteWriter& w, const ExactnessMode& m);
ExactnessMode decode_exactness_mode(ByteReader& r);

void encode_model_schema(ByteWriter& w, const ModelSchema& s);
ModelSchema decode_model_schema(ByteReader& r);
void encode_objective_tag(ByteWriter& w, const ObjectiveTag& o);
ObjectiveTag decode_objective_tag(ByteReader& r);

void encode_cat_encoders(ByteWriter& w, const CatEncoderStore& store);
CatEncoderStore decode_cat_encoder_store(ByteReader& r);
void encode_cat_encoder(ByteWriter& w, const CatEncoder& e);
CatEncoder decode_cat_encoder(ByteReader& r);
void encode_cat_level(ByteWriter& w, const CatLevel& l);
CatLevel decode_cat_level(ByteReader& r);
void encode_ts_config(ByteWriter& w, const TsConfig& c);
TsConfig decode_ts_config(ByteReader& r);
void encode_leakage_scheme(ByteWriter& w, const LeakageScheme& s);
LeakageScheme decode_leakage_scheme(ByteReader& r);
void encode_smooth(ByteWriter& w, const Smooth& s);
Smooth decode_smooth(ByteReader& r);
void encode_ts_target(ByteWriter& w, TsTarget t);
TsTarget decode_ts_target(ByteReader& r);

void encode_optional_correction_bank(ByteWriter& w, const std::optional<CorrectionBank>& bank);
std::optional<CorrectionBank> decode_optional_correction_bank(ByteReader& r);
void encode_correction_table(ByteWriter& w, const CorrectionTable& t);
CorrectionTable decode_correction_table(ByteReader& r);

}  // namespace tq
