#pragma once
// Pretty JSON text of model documents. Every record is an object whose keys
// are its field names in declaration order, every field present; a unit
// variant is its name as a string, a variant with fields an object with one
// key (the name) holding an object of those fields; a tree pair is the array
// [alpha, tree]; an absent optional is null; id wrappers are bare numbers.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/model_doc.h"
#include "model/model.h"
#include "util/json_writer.h"

namespace tq {

// The whole document text. Running out of memory is an InternalBug
// allocation failure; nothing else fails.
std::string write_model_doc_json(const ModelDoc& doc);
std::string write_multiclass_doc_json(const MultiClassDoc& doc);

// One writer per record or enum, each writing one value at the writer's
// current position.
void serialize_model_doc(JsonWriter& w, const ModelDoc& doc);
void serialize_multiclass_doc(JsonWriter& w, const MultiClassDoc& doc);
void serialize_multiclass_model(JsonWriter& w, const MultiClassModel& m);
void serialize_model(JsonWriter& w, const Model& m);
void serialize_trees(JsonWriter& w, const std::vector<std::pair<float, ObliviousTree>>& trees);
void serialize_oblivious_tree(JsonWriter& w, const ObliviousTree& t);
void serialize_split(JsonWriter& w, const Split& s);
void serialize_border_grid(JsonWriter& w, const BorderGrid& g);
void serialize_axis_provenance(JsonWriter& w, const AxisProvenance& p);
void serialize_axis_kind(JsonWriter& w, const AxisKind& k);
void serialize_exactness_mode(JsonWriter& w, const ExactnessMode& m);
void serialize_model_schema(JsonWriter& w, const ModelSchema& s);
void serialize_objective_tag(JsonWriter& w, const ObjectiveTag& o);
void serialize_link(JsonWriter& w, Link l);
void serialize_loss_kind(JsonWriter& w, LossKind l);
void serialize_optional_correction(JsonWriter& w, const std::optional<CorrectionBank>& bank);
void serialize_correction_bank(JsonWriter& w, const CorrectionBank& bank);
void serialize_correction_table(JsonWriter& w, const CorrectionTable& t);
void serialize_cat_encoder_store(JsonWriter& w, const CatEncoderStore& store);
void serialize_cat_encoder(JsonWriter& w, const CatEncoder& e);
void serialize_cat_level(JsonWriter& w, const CatLevel& l);
void serialize_ts_config(JsonWriter& w, const TsConfig& c);
void serialize_leakage_scheme(JsonWriter& w, const LeakageScheme& s);
void serialize_smooth(JsonWriter& w, const Smooth& s);
void serialize_ts_target(JsonWriter& w, TsTarget t);

}  // namespace tq
