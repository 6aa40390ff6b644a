#pragma once
// The envelopes that carry a model in and out of the process, and the
// constants that tie a document to this build. Fields are in declaration
// order, which is the byte order and the JSON key order.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/model.h"

namespace tq {

inline constexpr uint32_t kFormatVersion = 1;
inline constexpr std::string_view kMulticlassKind = "tal-quorn-multiclass";
// Prefix of every multiclass byte document.
inline constexpr std::array<uint8_t, 4> kMulticlassMagic = {'T', 'Q', 'M', 'C'};

struct ModelDoc {
  uint32_t format_version = kFormatVersion;
  uint32_t schema_version = kSchemaVersion;
  Model model;
};

struct MultiClassDoc {
  std::string kind = std::string(kMulticlassKind);
  uint32_t format_version = kFormatVersion;
  uint32_t schema_version = kSchemaVersion;
  MultiClassModel model;
};

}  // namespace tq
