#pragma once
// Pretty JSON text of model documents, driven by the records' field lists
// (doc_records.h). Every record is an object whose keys are its field names in
// declaration order, every field present; a unit variant is its name as a
// string, a variant with fields an object with one key (the name) holding an
// object of those fields; a tree pair is the array [alpha, tree]; an absent
// optional is null; id wrappers are bare numbers.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/doc_records.h"
#include "model/model.h"
#include "model/model_doc.h"
#include "util/json_writer.h"
#include "util/record_json.h"

namespace tq {

// The whole document text. Running out of memory is a Serialization error
// (throw_write_out_of_memory); nothing else fails.
std::string write_model_doc_json(const ModelDoc& doc);
std::string write_multiclass_doc_json(const MultiClassDoc& doc);
// The same texts around a borrowed model.
std::string write_model_doc_json(const ModelDocView& doc);
std::string write_multiclass_doc_json(const MultiClassDocView& doc);

// One writer per record or enum, each writing one value at the writer's
// current position.
inline void serialize_model_doc(JsonWriter& w, const ModelDoc& doc) { write_json_value(w, doc); }
inline void serialize_multiclass_doc(JsonWriter& w, const MultiClassDoc& doc) { write_json_value(w, doc); }
inline void serialize_multiclass_model(JsonWriter& w, const MultiClassModel& m) { write_json_value(w, m); }
inline void serialize_model(JsonWriter& w, const Model& m) { write_json_value(w, m); }
inline void serialize_trees(JsonWriter& w, const std::vector<std::pair<float, ObliviousTree>>& trees) {
  write_json_value(w, trees);
}
inline void serialize_oblivious_tree(JsonWriter& w, const ObliviousTree& t) { write_json_value(w, t); }
inline void serialize_split(JsonWriter& w, const Split& s) { write_json_value(w, s); }
inline void serialize_border_grid(JsonWriter& w, const BorderGrid& g) { write_json_value(w, g); }
inline void serialize_axis_provenance(JsonWriter& w, const AxisProvenance& p) { write_json_value(w, p); }
inline void serialize_axis_kind(JsonWriter& w, const AxisKind& k) { write_json_value(w, k); }
inline void serialize_exactness_mode(JsonWriter& w, const ExactnessMode& m) { write_json_value(w, m); }
inline void serialize_model_schema(JsonWriter& w, const ModelSchema& s) { write_json_value(w, s); }
inline void serialize_objective_tag(JsonWriter& w, const ObjectiveTag& o) { write_json_value(w, o); }
inline void serialize_link(JsonWriter& w, Link l) { write_json_value(w, l); }
inline void serialize_loss_kind(JsonWriter& w, LossKind l) { write_json_value(w, l); }
inline void serialize_optional_correction(JsonWriter& w, const std::optional<CorrectionBank>& bank) {
  write_json_value(w, bank);
}
inline void serialize_correction_bank(JsonWriter& w, const CorrectionBank& bank) { write_json_value(w, bank); }
inline void serialize_correction_table(JsonWriter& w, const CorrectionTable& t) { write_json_value(w, t); }
inline void serialize_cat_encoder_store(JsonWriter& w, const CatEncoderStore& store) { write_json_value(w, store); }
inline void serialize_cat_encoder(JsonWriter& w, const CatEncoder& e) { write_json_value(w, e); }
inline void serialize_cat_level(JsonWriter& w, const CatLevel& l) { write_json_value(w, l); }
inline void serialize_ts_config(JsonWriter& w, const TsConfig& c) { write_json_value(w, c); }
inline void serialize_leakage_scheme(JsonWriter& w, const LeakageScheme& s) { write_json_value(w, s); }
inline void serialize_smooth(JsonWriter& w, const Smooth& s) { write_json_value(w, s); }
inline void serialize_ts_target(JsonWriter& w, TsTarget t) { write_json_value(w, t); }

}  // namespace tq
