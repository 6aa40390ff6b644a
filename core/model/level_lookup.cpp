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

LevelLookup level_lookup_map(const CatEncoder& encoder) {
  // Sized for every text up front, so that no step of the build rehashes the
  // whole map. A member equal to its own level's label sets nothing new:
  // every text of one level maps to that level's encoding.
  StopCounter stop;
  size_t texts = encoder.levels.size() + 1;
  for (const CatLevel& lv : encoder.levels) {
    stop.count(1 + lv.members.size());
    for (const std::string& mem : lv.members) texts += mem != lv.label;
  }
  LevelLookup map(texts);
  // Texts go in in order, each a fixed number of texts after its hash was
  // computed and its slot prefetched, so that the slots of the texts in
  // between (far apart in a large map) are on their way together rather
  // than fetched one after another.
  struct Pending {
    std::string_view text;
    uint64_t hash;
    float encoding;
  };
  constexpr size_t kAhead = 16;
  std::array<Pending, kAhead> ahead;
  size_t added = 0;
  auto add = [&](std::string_view text, float encoding) {
    stop.count();
    const uint64_t hash = label_hash(text);
    map.prefetch(hash);
    Pending& oldest = ahead[added % kAhead];
    if (added >= kAhead) map.assign_hashed(oldest.text, oldest.hash, oldest.encoding);
    oldest = Pending{text, hash, encoding};
    ++added;
  };
  for (const CatLevel& lv : encoder.levels) {
    add(lv.label, lv.encoding);
    for (const std::string& mem : lv.members) {
      if (mem != lv.label) {
        add(mem, lv.encoding);
      } else {
        stop.count();
      }
    }
  }
  for (size_t i = added > kAhead ? added - kAhead : 0; i < added; ++i) {
    const Pending& p = ahead[i % kAhead];
    map.assign_hashed(p.text, p.hash, p.encoding);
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
