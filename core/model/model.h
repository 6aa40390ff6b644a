#pragma once
// The single-output model and every type it is made of, plus the binned
// matrix. Fields are in declaration order: the document code writes and reads
// them in exactly this order, and enum tags are the variant indices. Every
// type can hold invalid values; validation (validate.h) decides.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/level_lookup.h"

namespace tq {

using FeatureId = uint32_t;    // raw feature index
using TsEncodingId = uint8_t;  // target-statistic encoding number

inline constexpr uint32_t kSchemaVersion = 2;

// Message renderings: FeatureId(3), TsEncodingId(0).
struct FeatureIdText {
  FeatureId v;
};
struct TsEncodingIdText {
  TsEncodingId v;
};
void append_display(std::string& out, FeatureIdText id);
void append_display(std::string& out, TsEncodingIdText id);

struct AxisKind {
  enum class Tag : uint8_t { Numeric = 0, CategoricalTS = 1, Missing = 2 };
  Tag tag = Tag::Numeric;
  TsEncodingId encoding = 0;  // meaningful for CategoricalTS only

  static AxisKind numeric() { return {Tag::Numeric, 0}; }
  static AxisKind categorical(TsEncodingId enc) { return {Tag::CategoricalTS, enc}; }
  static AxisKind missing() { return {Tag::Missing, 0}; }
  bool is_categorical() const { return tag == Tag::CategoricalTS; }
  // Same variant and, for CategoricalTS, the same encoding.
  friend bool operator==(const AxisKind& a, const AxisKind& b) {
    return a.tag == b.tag && (a.tag != Tag::CategoricalTS || a.encoding == b.encoding);
  }
};
// "Numeric", "Missing", "CategoricalTS { encoding: TsEncodingId(0) }"
void append_display(std::string& out, const AxisKind& k);

struct AxisProvenance {
  FeatureId raw = 0;
  AxisKind kind;
  friend bool operator==(const AxisProvenance& a, const AxisProvenance& b) {
    return a.raw == b.raw && a.kind == b.kind;
  }
};

struct BorderGrid {
  std::vector<float> borders;  // finite, strictly ascending
  uint16_t n_bins = 1;         // borders + 2, or 1 with no borders; <= 255
  uint8_t missing_bin = 0;     // always 0
};
// Same n_bins, missing_bin, border count and borders equal as floats
// (0.0 == -0.0, NaN never equal).
bool grids_equal(const BorderGrid& a, const BorderGrid& b);
bool grid_lists_equal(const std::vector<BorderGrid>& a, const std::vector<BorderGrid>& b);
bool provenance_lists_equal(const std::vector<AxisProvenance>& a, const std::vector<AxisProvenance>& b);

struct Split {
  uint32_t axis = 0;
  uint8_t bin_le = 0;
  bool missing_left = false;
};

struct ObliviousTree {
  std::vector<Split> splits;      // one per level, level 0 first; 1..3
  std::array<float, 8> leaves{};  // indexed by leaf index
  uint8_t depth = 0;              // == splits.size()
};

enum class Link : uint8_t { Identity = 0, Log = 1, Logit = 2 };
enum class LossKind : uint8_t { SquaredError = 0, Logistic = 1, Poisson = 2, Gamma = 3, Tweedie = 4, Softmax = 5 };

struct ObjectiveTag {
  Link link = Link::Identity;
  LossKind loss = LossKind::SquaredError;
  std::optional<float> tweedie_rho;
};

struct ExactnessMode {
  enum class Tag : uint8_t { Exact = 0, Approximate = 1 };
  Tag tag = Tag::Exact;
  std::string reason;  // Approximate only
  bool is_exact() const { return tag == Tag::Exact; }
};

struct LeakageScheme {
  enum class Tag : uint8_t { Ordered = 0, KFold = 1, LeaveOneOut = 2 };
  Tag tag = Tag::Ordered;
  uint32_t n_perms = 1;  // Ordered
  uint32_t k = 5;        // KFold
};

struct Smooth {
  enum class Tag : uint8_t { Fixed = 0, Auto = 1 };
  Tag tag = Tag::Auto;
  float m = 0.0f;  // Fixed
};

enum class TsTarget : uint8_t { Mean = 0, LogMean = 1 };

struct TsConfig {
  LeakageScheme leakage;
  Smooth smooth;
  TsTarget target = TsTarget::Mean;
  uint32_t target_borders = 16;
  uint32_t one_hot_max_size = 2;
  float min_data_per_group = 10.0f;
};

struct CatLevel {
  std::string label;
  std::vector<std::string> members;
  float encoding = 0.0f;
  uint8_t bin = 0;
  float weight = 0.0f;
};

struct CatEncoder {
  FeatureId raw = 0;
  TsEncodingId id = 0;
  std::vector<CatLevel> levels;
  float base = 0.0f;
  TsConfig config;
  // The label lookup that serving codes with, built from `levels` where the
  // model is made (model/level_lookup.h); not part of the encoder's value,
  // empty in copies.
  KeptLevelLookup lookup;
};

struct CatEncoderStore {
  std::vector<CatEncoder> encoders;
  // First encoder whose raw and id both match, or nullptr.
  const CatEncoder* find(FeatureId raw, TsEncodingId id) const;
};

struct ModelSchema {
  std::vector<std::string> feature_names;
  std::vector<AxisKind> feature_kinds;
  CatEncoderStore cat_encoders;
  std::optional<std::vector<std::string>> class_labels;
  ObjectiveTag objective;
};

struct CorrectionTable {
  std::vector<uint32_t> axes;                      // 1..3, strictly ascending
  std::vector<uint32_t> shape;                     // cells per table axis
  std::vector<std::vector<uint32_t>> bin_to_cell;  // per axis, one cell per bin code
  std::vector<double> values;                      // first axis most significant
};

struct CorrectionBank {
  std::vector<CorrectionTable> tables;
};

struct Model {
  float f0 = 0.0f;
  std::vector<std::pair<float, ObliviousTree>> trees;  // (alpha, tree)
  std::vector<BorderGrid> grids;
  std::vector<AxisProvenance> provenance;
  Link link = Link::Identity;
  ExactnessMode mode;
  ModelSchema schema;
  uint32_t schema_version = kSchemaVersion;
  std::optional<CorrectionBank> correction;
};

struct MultiClassModel {
  std::vector<Model> classes;
  std::vector<std::string> class_labels;
  uint32_t schema_version = kSchemaVersion;
};

// Bin codes of a set of rows: one contiguous u8 column per axis.
struct BinnedMatrix {
  std::vector<std::vector<uint8_t>> data;
  std::vector<BorderGrid> grids;
  std::vector<AxisProvenance> provenance;
  uint32_t n_rows = 0;
};

}  // namespace tq
