#pragma once
// The compact byte form of model documents, driven by the records' field
// lists (doc_records.h): every record written field by field in declaration
// order (no names, counts, tags or padding), read back in the same order.
// Enums are their variant index as a varint, followed by the fields of a
// variant that has any. The reader makes no semantic checks; model validation
// judges what it returns.
//
// Reader failures are Serialization CoreErrors (see util/byte_io.h); so is
// running out of memory while reading or writing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "model/doc_records.h"
#include "model/model.h"
#include "model/model_doc.h"
#include "util/byte_io.h"
#include "util/record_bytes.h"

namespace tq {

// ---- envelopes ---------------------------------------------------------------

// Append the byte form to `out` (the multiclass body carries no magic).
void encode_model_doc_body(const ModelDoc& doc, std::vector<uint8_t>& out);
void encode_multiclass_doc_body(const MultiClassDoc& doc, std::vector<uint8_t>& out);
// The same bytes around a borrowed model.
void encode_model_doc_body(const ModelDocView& doc, std::vector<uint8_t>& out);
void encode_multiclass_doc_body(const MultiClassDocView& doc, std::vector<uint8_t>& out);

template <class Doc>
struct DecodedDoc {
  Doc doc;
  size_t consumed;  // bytes the envelope occupied, from the front of the span
};

// Read one envelope from the front of `in`; bytes after it are left alone.
DecodedDoc<ModelDoc> decode_model_doc_fields(std::span<const uint8_t> in);
DecodedDoc<MultiClassDoc> decode_multiclass_doc_fields(std::span<const uint8_t> in);

// ---- records (one writer and one reader each) --------------------------------

using TreePair = std::pair<float, ObliviousTree>;

inline void encode_model(ByteWriter& w, const Model& m) { encode_value(w, m); }
inline Model decode_model(ByteReader& r) { return decode<Model>(r); }
inline void encode_model_list(ByteWriter& w, const std::vector<Model>& models) { encode_value(w, models); }
inline MultiClassModel decode_multiclass_model(ByteReader& r) { return decode<MultiClassModel>(r); }

inline void encode_trees(ByteWriter& w, const std::vector<TreePair>& trees) { encode_value(w, trees); }
inline TreePair decode_tree_pair(ByteReader& r) { return decode<TreePair>(r); }
inline void encode_oblivious_tree(ByteWriter& w, const ObliviousTree& t) { encode_value(w, t); }
inline ObliviousTree decode_oblivious_tree(ByteReader& r) { return decode<ObliviousTree>(r); }
inline void encode_splits(ByteWriter& w, const std::vector<Split>& splits) { encode_value(w, splits); }
inline void encode_split(ByteWriter& w, const Split& s) { encode_value(w, s); }
inline Split decode_split(ByteReader& r) { return decode<Split>(r); }

inline void encode_grids(ByteWriter& w, const std::vector<BorderGrid>& grids) { encode_value(w, grids); }
inline void encode_border_grid(ByteWriter& w, const BorderGrid& g) { encode_value(w, g); }
inline BorderGrid decode_border_grid(ByteReader& r) { return decode<BorderGrid>(r); }
inline void encode_axis_provenance(ByteWriter& w, const AxisProvenance& p) { encode_value(w, p); }
inline AxisProvenance decode_axis_provenance(ByteReader& r) { return decode<AxisProvenance>(r); }
inline void encode_axis_kind(ByteWriter& w, const AxisKind& k) { encode_value(w, k); }
inline AxisKind decode_axis_kind(ByteReader& r) { return decode<AxisKind>(r); }

inline void encode_link(ByteWriter& w, Link l) { encode_value(w, l); }
inline Link decode_link(ByteReader& r) { return decode<Link>(r); }
inline void encode_loss_kind(ByteWriter& w, LossKind l) { encode_value(w, l); }
inline LossKind decode_loss_kind(ByteReader& r) { return decode<LossKind>(r); }
inline void encode_exactness_mode(ByteWriter& w, const ExactnessMode& m) { encode_value(w, m); }
inline ExactnessMode decode_exactness_mode(ByteReader& r) { return decode<ExactnessMode>(r); }

inline void encode_model_schema(ByteWriter& w, const ModelSchema& s) { encode_value(w, s); }
inline ModelSchema decode_model_schema(ByteReader& r) { return decode<ModelSchema>(r); }
inline void encode_objective_tag(ByteWriter& w, const ObjectiveTag& o) { encode_value(w, o); }
inline ObjectiveTag decode_objective_tag(ByteReader& r) { return decode<ObjectiveTag>(r); }

inline void encode_cat_encoders(ByteWriter& w, const CatEncoderStore& store) { encode_value(w, store); }
inline CatEncoderStore decode_cat_encoder_store(ByteReader& r) { return decode<CatEncoderStore>(r); }
inline void encode_cat_encoder(ByteWriter& w, const CatEncoder& e) { encode_value(w, e); }
inline CatEncoder decode_cat_encoder(ByteReader& r) { return decode<CatEncoder>(r); }
inline void encode_cat_level(ByteWriter& w, const CatLevel& l) { encode_value(w, l); }
inline CatLevel decode_cat_level(ByteReader& r) { return decode<CatLevel>(r); }
inline void encode_ts_config(ByteWriter& w, const TsConfig& c) { encode_value(w, c); }
inline TsConfig decode_ts_config(ByteReader& r) { return decode<TsConfig>(r); }
inline void encode_leakage_scheme(ByteWriter& w, const LeakageScheme& s) { encode_value(w, s); }
inline LeakageScheme decode_leakage_scheme(ByteReader& r) { return decode<LeakageScheme>(r); }
inline void encode_smooth(ByteWriter& w, const Smooth& s) { encode_value(w, s); }
inline Smooth decode_smooth(ByteReader& r) { return decode<Smooth>(r); }
inline void encode_ts_target(ByteWriter& w, TsTarget t) { encode_value(w, t); }
inline TsTarget decode_ts_target(ByteReader& r) { return decode<TsTarget>(r); }

inline void encode_optional_correction_bank(ByteWriter& w, const std::optional<CorrectionBank>& bank) {
  encode_value(w, bank);
}
inline std::optional<CorrectionBank> decode_optional_correction_bank(ByteReader& r) {
  return decode<std::optional<CorrectionBank>>(r);
}
inline void encode_correction_table(ByteWriter& w, const CorrectionTable& t) { encode_value(w, t); }
inline CorrectionTable decode_correction_table(ByteReader& r) { return decode<CorrectionTable>(r); }

}  // namespace tq
