#pragma once
// Model documents: the envelopes that carry a model out of the process, as
// JSON text or compact bytes, with their format and schema version checks.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/model.h"

namespace tq {

inline constexpr uint32_t FORMAT_VERSION = 1;
inline constexpr uint32_t SCHEMA_VERSION = 2;
inline constexpr std::string_view MULTICLASS_KIND = "tal-quorn-multiclass";
inline constexpr std::string_view MULTICLASS_MAGIC = "TQMC";

struct ModelDoc {
  uint32_t format_version = FORMAT_VERSION;
  uint32_t schema_version = SCHEMA_VERSION;
  Model model;
};

struct MultiClassDoc {
  std::string kind{MULTICLASS_KIND};
  uint32_t format_version = FORMAT_VERSION;
  uint32_t schema_version = SCHEMA_VERSION;
  MultiClassModel model;
};

}  // namespace tq
