#include "model/level_lookup.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "model/model.h"
#include "util/core_error.h"
#include "util/stop_blocks.h"

namespace tq {

namespace {

// Calls f(text, encoding) for each text of the lookup in order: each
// level's label, then those of its members that differ from the label (a
// member equal to its own level's label sets nothing new), looking at the
// stop request once per block of texts, skipped ones included.
template <class F>
void for_each_text(const CatEncoder& encoder, F&& f) {
  StopCounter stop;
  for (const CatLevel& lv : encoder.levels) {
    stop.count();
    f(std::string_view(lv.label), lv.encoding);
    for (const std::string& mem : lv.members) {
      stop.count();
      if (mem != lv.label) f(std::string_view(mem), lv.encoding);
    }
  }
}

}  // namespace

LevelLookup level_lookup_map(const CatEncoder& encoder) {
  // Sized for every text up front, so that no step of the build rehashes
  // the whole table.
  size_t texts = 1;
  for_each_text(encoder, [&](std::string_view, float) { ++texts; });
  LevelLookup map(texts);
  // Texts go in in order, each a fixed number of texts after its hash was
  // computed and its slot prefetched, so that the slots of the texts in
  // between (far apart in a large table) are on their way together rather
  // than fetched one after another.
  struct Pending {
    LevelLookup::Entry entry;
    size_t home;
  };
  constexpr size_t kAhead = 16;
  std::array<Pending, kAhead> ahead;
  size_t added = 0;
  for_each_text(encoder, [&](std::string_view text, float encoding) {
    const uint64_t hash = label_hash(text);
    const size_t home = map.home(hash);
    map.prefetch(home);
    Pending& oldest = ahead[added % kAhead];
    if (added >= kAhead) map.put(oldest.home, oldest.entry);
    oldest = Pending{map.entry(text, hash, encoding), home};
    ++added;
  });
  for (size_t i = added > kAhead ? added - kAhead : 0; i < added; ++i) {
    const Pending& p = ahead[i % kAhead];
    map.put(p.home, p.entry);
  }
  return map;
}

void keep_level_lookups(CatEncoderStore& store) {
  for (CatEncoder& e : store.encoders) e.lookup.keep(std::make_unique<const LevelLookup>(level_lookup_map(e)));
}

void keep_level_lookups(Model& model) { keep_level_lookups(model.schema.cat_encoders); }

void keep_level_lookups(MultiClassModel& model) {
  if (!model.classes.empty()) keep_level_lookups(model.classes[0]);
}

namespace {

template <class M>
void keep_fitted(M& model) {
  try {
    keep_level_lookups(model);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("categorical label lookup");
  }
}

}  // namespace

void keep_fitted_level_lookups(Model& model) { keep_fitted(model); }

void keep_fitted_level_lookups(MultiClassModel& model) { keep_fitted(model); }

const LevelLookup& kept_level_lookup(const CatEncoder& encoder) {
  const LevelLookup* map = encoder.lookup.get();
  if (map == nullptr) {
    throw_internal("categorical encoder {}/{} has no label lookup", FeatureIdText{encoder.raw},
                   TsEncodingIdText{encoder.id});
  }
  return *map;
}

}  // namespace tq
