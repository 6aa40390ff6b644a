#pragma once
// Rating tables: a finished table bank turned into the document of effect
// tables that pricing reads, each raw table with its axes, dense cell values,
// support, variance and Sobol share (and, under the log link, relativities
// exp(value)), each factored order-3 table with its boxes. A rating basis
// names reference cells: a table with a reference is rebased so that the cell
// reads 0 (relativity 1), the amount removed moving into f0, so that f0 plus
// the tables still reproduce the model. The bank itself is never changed.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "explain/factored_table.h"
#include "explain/feature_set.h"
#include "explain/ref_measure.h"
#include "explain/table_bank.h"
#include "model/model.h"

namespace tq {

// One reference cell: the ids as written (neither sorted nor deduplicated)
// and one merged cell per id.
struct RatingReference {
  std::vector<uint32_t> feature_set;
  std::vector<uint32_t> coord;
};

// The references in the order given.
struct RatingBasis {
  std::vector<RatingReference> reference;
};

struct RatingAxis {
  uint32_t raw = 0;
  std::string name;
  std::vector<float> borders;  // the merged grid's borders
  uint32_t cells = 0;          // borders + 2
};

// One raw table; every list is dense, row-major, first axis most significant.
struct RatingTable {
  FeatureSet feature_set;
  std::vector<std::string> feature_names;           // one per id of feature_set
  std::vector<RatingAxis> axes;                     // the table's axes, in order
  std::vector<uint32_t> shape;                      // cells per axis
  std::vector<double> values;                       // after rebasing
  std::optional<std::vector<double>> relativities;  // Log link only: exp(clamp(value, -30, 30))
  std::vector<double> support;                      // serving rows per cell
  std::optional<std::vector<double>> se_band;       // only when the bank's table has one
  double variance = 0.0;
  double sobol = 0.0;
};

// One factored order-3 table.
struct FactoredRating {
  FeatureSet feature_set;
  std::vector<std::string> feature_names;
  std::vector<RatingBox> boxes;
  double variance = 0.0;
  double sobol = 0.0;
};

struct RatingExport {
  uint32_t format_version = 1;
  uint32_t schema_version = kSchemaVersion;
  ExactnessMode mode;
  Link link = Link::Identity;
  ObjectiveTag objective;
  double f0 = 0.0;  // the bank's intercept plus every rebasing amount
  RefMeasure reference_measure;
  std::vector<RatingTable> tables;       // by Sobol share, largest first, ties by feature set
  std::vector<FactoredRating> factored;  // bank order, never rebased
};

// The coord of the first reference whose feature_set equals `set` id by id
// (so unsorted ids never match), or none.
std::optional<std::span<const uint32_t>> find_reference_coord(const RatingBasis& basis, const FeatureSet& set);

// The rating export of `bank`, explained from a model with this link, mode,
// schema and axis provenance; `basis` may be null. In order, the first error
// ending it:
//   - an Approximate mode: ExactnessFirewall with the mode's reason;
//   - every reference, in list order, before any table is built: on a factored
//     table's set InvalidConfig "rating basis cannot rebase factored high-order
//     effect {}", on no raw table's set InvalidConfig "rating basis references
//     support {} not present in the bank" (the ids shown as "[1, 0]");
//   - then the coord each raw table is rebased at, in bank order: a length
//     other than the table's order is ShapeMismatch "rating basis for
//     order-{} table has {} coordinates", a coordinate not below its axis's
//     cells InvalidConfig "rating basis coord of support {} on raw feature {}
//     must be < {} (its cell count), got {}";
//   - per raw table in bank order: a coordinate that escapes the table's
//     values anyway is InternalBug "rating basis coordinate escaped table"; a
//     raw id that no axis carries, or whose axis has no schema name,
//     ShapeMismatch "schema missing feature name for raw {}"; a sparse table
//     whose dense form cannot be made fails with that error;
//   - the errors of export_factored_boxes.
// A feature's name is the schema name of the axis whose provenance carries its
// raw id. Runs on the calling thread; one dense copy of one table at a time
// besides the export itself.
RatingExport rating_basis_export(const TableBank& bank, Link link, const ExactnessMode& mode, const ModelSchema& schema,
                                 std::span<const AxisProvenance> provenance, const RatingBasis* basis);

}  // namespace tq
