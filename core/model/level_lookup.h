#pragma once
// The label lookup of a categorical encoder: label (and member) text ->
// level encoding, the map that serving codes a column of labels with.
//
// A model is complete when it is made: whatever makes one (the end of a fit,
// a document reader) builds the lookup of each encoder it serves with on its
// own thread, before any other thread can see the model, so that a model
// shared between threads is only read. Serving never builds one.
//
// The map borrows the encoder's texts. A move of the encoder keeps them where
// they are (the levels' buffer changes hands), and the lookup goes with it; a
// copy has texts of its own, so it starts without a lookup until whatever
// made it builds one. Nothing may change an encoder's levels once its lookup
// is built.
#include <memory>

#include "util/label_table.h"

namespace tq {

struct CatEncoder;
struct CatEncoderStore;
struct Model;
struct MultiClassModel;

using LevelLookup = LabelTable;

// Where an encoder keeps its lookup: empty until built; empty in copies.
class KeptLevelLookup {
 public:
  KeptLevelLookup() = default;
  KeptLevelLookup(const KeptLevelLookup&) noexcept {}
  KeptLevelLookup(KeptLevelLookup&&) noexcept = default;
  KeptLevelLookup& operator=(const KeptLevelLookup&) noexcept {
    map_.reset();
    return *this;
  }
  KeptLevelLookup& operator=(KeptLevelLookup&&) noexcept = default;
  ~KeptLevelLookup() = default;

  const LevelLookup* get() const noexcept { return map_.get(); }
  void keep(std::unique_ptr<const LevelLookup> map) noexcept { map_ = std::move(map); }

 private:
  std::unique_ptr<const LevelLookup> map_;
};

// For each level in level order: label -> encoding, then each member ->
// encoding; a later text replaces an earlier equal one. Looks at the stop
// request (util/stop_blocks.h) once per block of texts. Running out of
// memory throws std::bad_alloc, for the caller to report as the error of the
// call that makes the model.
LevelLookup level_lookup_map(const CatEncoder& encoder);

// Builds and keeps the lookup of every encoder of the store, or of the
// model's schema. A multiclass model keeps class 0's alone: every class is
// served with class 0's encoders (model/multiclass.h).
void keep_level_lookups(CatEncoderStore& store);
void keep_level_lookups(Model& model);
void keep_level_lookups(MultiClassModel& model);

// keep_level_lookups at the end of a fit: running out of memory is
// InternalBug "categorical label lookup allocation failed", as for the fit's
// other buffers that name themselves.
void keep_fitted_level_lookups(Model& model);
void keep_fitted_level_lookups(MultiClassModel& model);

// The lookup the encoder keeps. An encoder without one belongs to a model
// that was not completed where it was made: InternalBug "categorical encoder
// {}/{} has no label lookup" [FeatureId, TsEncodingId].
const LevelLookup& kept_level_lookup(const CatEncoder& encoder);

}  // namespace tq
