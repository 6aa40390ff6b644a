/*
 * Builds binned matrices for training and serving. For training, each numeric column, given as
 * separate spans or gathered from a row-major block, gets a border grid and u8 codes. Each
 * categorical column gets a target-statistics encoder, a grid and codes; these columns are binned
 * as parallel tasks after the shapes, row count and weights are checked. Axes are placed numeric
 * first, then categorical, and each carries its provenance. For serving, each axis of a trained
 * grid/provenance list is first resolved to an input column, and to an encoder for categorical
 * axes, through sorted key lists; then values are coded against the stored grids. Two helpers
 * gather a row-major column and compute exposure log offsets.
 */
#include "data/dataset.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "cat/ts_encoder.h"
#include "data/row_weights.h"
#include "util/core_error.h"
#include "util/parallel.h"
#include "util/stop_blocks.h"

namespace tq {
namespace {

// Row counts are stored as uint32_t in BinnedMatrix::n_rows, so anything beyond u32 max is
// rejected before that cast.
constexpr uint64_t kMaxRows = std::numeric_limits<uint32_t>::max();

void check_row_count(size_t n_rows) {
  if (static_cast<uint64_t>(n_rows) > kMaxRows) throw_invalid_input("more than u32::MAX rows is out of scope for v1");
}

// The rows of a numeric-only training set: the weights' length, the row
// count, then every weight, before any column is binned.
void check_rows_and_weights(size_t n_rows, OptionalColumn weights) {
  // The checks run in a fixed order (weight length, then row count, then weight values), so a
  // wrong length is reported before any bad weight.
  if (weights && weights->size() != n_rows) throw_shape("weight len {} != n_rows {}", weights->size(), n_rows);
  check_row_count(n_rows);
  if (weights) check_row_weights(*weights);
}

struct NumericAxis {
  BorderGrid grid;
  std::vector<uint8_t> codes;
};

NumericAxis bin_numeric_column(std::span<const float> values, OptionalColumn weights, const BinningConfig& config,
                               uint64_t seed, uint32_t feature) {
  NumericAxis out;
  // The grid is built from the values and weights first, and the codes are then quantized against
  // that same grid.
  out.grid = build_feature_grid(values, weights, config, seed, feature);
  out.codes = quantize_column(values, out.grid);
  return out;
}

// The task of column i of a numeric-only training set.
NumericAxis numeric_column_borders(size_t i, std::span<const float> column, OptionalColumn weights,
                                   const BinningConfig& config, uint64_t seed) {
  // The feature index is passed on as uint32_t, so a larger index would wrap without this check.
  if (i > std::numeric_limits<uint32_t>::max()) throw_internal("feature index exceeded u32");
  return bin_numeric_column(column, weights, config, seed, static_cast<uint32_t>(i));
}

// Numeric columns given one span each.
struct NumericColumnList {
  // NumericColumnList and RowMajorBlock expose the same size/raw/length/bin interface that
  // assemble_categorical_data uses.
  std::span<const NumericColumn> columns;

  size_t size() const { return columns.size(); }
  FeatureId raw(size_t t) const { return columns[t].raw; }
  size_t length(size_t t) const { return columns[t].values.size(); }
  NumericAxis bin(size_t t, OptionalColumn weights, const BinningConfig& config, uint64_t seed) const {
    return bin_numeric_column(columns[t].values, weights, config, seed, columns[t].raw);
  }
};

// The columns of a row-major block, column j being raw j: each is gathered
// into its own buffer just before it is binned.
struct RowMajorBlock {
  const float* values = nullptr;
  size_t n_rows = 0;
  size_t n_cols = 0;

  size_t size() const { return n_cols; }
  // A row-major block carries no raw ids, so column t is raw t.
  FeatureId raw(size_t t) const { return static_cast<FeatureId>(t); }
  size_t length(size_t) const { return n_rows; }
  NumericAxis bin(size_t t, OptionalColumn weights, const BinningConfig& config, uint64_t seed) const {
    // Each task gathers its own column buffer, so parallel tasks never share memory, and each
    // buffer lives only while its column is binned.
    std::vector<float> column;
    try {
      column.resize(n_rows);
    } catch (const std::bad_alloc&) {
      throw CoreError::allocation_failed("feature column");
    }
    gather_row_major_column(values, n_rows, n_cols, t, column);
    return numeric_column_borders(t, column, weights, config, seed);
  }
};

// A numeric-only training matrix of n_cols axes over n_rows rows; `bin(i)`
// gives the axis of column i (the columns are binned in parallel).
template <class Bin>
BinnedMatrix assemble_numeric_matrix(size_t n_cols, size_t n_rows, Bin&& bin) {
  BinnedMatrix m;
  try {
    // Every slot is sized before the parallel tasks start, so task i writes only slot i and
    // nothing is reallocated concurrently.
    m.data.resize(n_cols);
    m.grids.resize(n_cols);
    m.provenance.resize(n_cols);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("training matrix");
  }
  parallel_tasks(n_cols, [&](size_t i) {
    NumericAxis axis = bin(i);
    m.grids[i] = std::move(axis.grid);
    m.data[i] = std::move(axis.codes);
    // Both numeric-only paths record the column index as the raw id.
    m.provenance[i] = AxisProvenance{static_cast<uint32_t>(i), AxisKind::numeric()};
  });
  // The cast is within range because check_row_count ran before binning.
  m.n_rows = static_cast<uint32_t>(n_rows);
  return m;
}

// A categorical training set over the numeric columns of `numeric` (a
// NumericColumnList or a RowMajorBlock), each binned in its own task.
template <class Numeric>
CategoricalTrainingData assemble_categorical_data(const Numeric& numeric,
                                                  std::span<const CategoricalColumn> categorical,
                                                  std::span<const float> y, OptionalColumn weights,
                                                  OptionalColumn exposure, const BinningConfig& config, uint64_t seed,
                                                  FullMatrix full) {
  validate_binning_config(config);
  // y sets the row count that every other column must match.
  const size_t n_rows = y.size();
  if (weights && weights->size() != n_rows) throw_shape("weight len {} != n_rows {}", weights->size(), n_rows);
  if (exposure && exposure->size() != n_rows) throw_shape("exposure len {} != n_rows {}", exposure->size(), n_rows);
  check_row_count(n_rows);
  // Numeric lengths are checked before any task runs, so a mismatch throws before binning begins.
  for (size_t t = 0; t < numeric.size(); ++t) {
    if (numeric.length(t) != n_rows) {
      throw_shape("numeric raw {} len {} != n_rows {}", FeatureIdText{numeric.raw(t)}, numeric.length(t), n_rows);
    }
  }
  if (weights) check_row_weights(*weights);

  // The categorical shape checks come after the numeric columns are binned;
  // they are made here so that, when one fails, only the numeric tasks run.
  std::optional<CoreError> categorical_error;
  for (size_t c = 0; c < categorical.size() && !categorical_error; ++c) {
    const CategoricalColumn& col = categorical[c];
    if (col.labels.size() != n_rows) {
      categorical_error = CoreError::shape_mismatch(
          fmt("categorical raw {} len {} != n_rows {}", FeatureIdText{col.raw}, col.labels.size(), n_rows));
      break;
    }
    // Compares each column with all earlier ones. A second column with the same raw and id pair is
    // a config error, because serving looks columns up by that pair.
    for (size_t e = 0; e < c; ++e) {
      if (categorical[e].raw == col.raw && categorical[e].id == col.id) {
        categorical_error = CoreError::invalid_config(
            fmt("duplicate categorical encoder {} for raw {}", TsEncodingIdText{col.id}, FeatureIdText{col.raw}));
        break;
      }
    }
  }

  const size_t n_num = numeric.size();
  const size_t n_cat = categorical.size();
  std::vector<NumericAxis> num_out;
  std::vector<CategoricalColumnCodes> cat_out;
  try {
    num_out.resize(n_num);
    cat_out.resize(n_cat);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("training matrix");
  }
  // Numeric tasks first: when several tasks fail the lowest one is reported,
  // so a numeric failure wins over a categorical one.
  const size_t n_tasks = n_num + (categorical_error ? 0 : n_cat);
  const bool with_full = full == FullMatrix::kBuild;
  parallel_tasks(n_tasks, [&](size_t t) {
    if (t < n_num) {
      num_out[t] = numeric.bin(t, weights, config, seed);
    } else {
      const CategoricalColumn& col = categorical[t - n_num];
      CategoricalColumnCodes& r = cat_out[t - n_num];
      r = bin_categorical_column(col.labels, col.raw, col.id, col.config, y, weights, exposure, seed);
      // Swapping with an empty vector releases the full-data codes when no full matrix is wanted.
      if (!with_full) std::vector<uint8_t>().swap(r.full_codes);
    }
  });
  if (categorical_error) throw *categorical_error;

  CategoricalTrainingData out;
  try {
    const size_t n_axes = n_num + n_cat;
    // The reserve happens inside the try, so a failed reservation is reported as a training-matrix
    // allocation failure.
    const auto reserve = [&](BinnedMatrix& m) {
      m.data.reserve(n_axes);
      m.grids.reserve(n_axes);
      m.provenance.reserve(n_axes);
      m.n_rows = static_cast<uint32_t>(n_rows);
    };
    reserve(out.train_matrix);
    if (with_full) reserve(out.full_matrix);
    for (size_t i = 0; i < n_num; ++i) {
      const AxisProvenance prov{numeric.raw(i), AxisKind::numeric()};
      if (with_full) {
        // Numeric codes and grids are the same in both matrices. The full matrix gets copies, so
        // the moves into the train matrix below must come after these copies.
        out.full_matrix.data.push_back(num_out[i].codes);
        out.full_matrix.grids.push_back(num_out[i].grid);
        out.full_matrix.provenance.push_back(prov);
      }
      out.train_matrix.data.push_back(std::move(num_out[i].codes));
      out.train_matrix.grids.push_back(std::move(num_out[i].grid));
      out.train_matrix.provenance.push_back(prov);
    }
    out.encoders.encoders.reserve(n_cat);
    for (size_t c = 0; c < n_cat; ++c) {
      const AxisProvenance prov{categorical[c].raw, AxisKind::categorical(categorical[c].id)};
      CategoricalColumnCodes& r = cat_out[c];
      out.train_matrix.data.push_back(std::move(r.train_codes));
      // The grid is copied into the train matrix before it is moved into the full matrix.
      // Reversing these two steps would leave the train matrix with a moved-from grid.
      out.train_matrix.grids.push_back(r.grid);
      out.train_matrix.provenance.push_back(prov);
      if (with_full) {
        out.full_matrix.data.push_back(std::move(r.full_codes));
        out.full_matrix.grids.push_back(std::move(r.grid));
        out.full_matrix.provenance.push_back(prov);
      }
      out.encoders.encoders.push_back(std::move(r.encoder));
    }
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("training matrix");
  }
  return out;
}

// A serving column or encoder under its lookup key, ordered by key and then
// by its position in the input.
struct KeyedIndex {
  // The defaulted comparison orders by key, then index, so after sorting, entries with equal keys
  // stay in input order.
  uint64_t key;
  size_t index;
  friend auto operator<=>(const KeyedIndex&, const KeyedIndex&) = default;
};

// raw goes in the high bits and id in the low 8. For example, raw 3 with id 1 gives (3 << 8) | 1 =
// 769. Numeric columns are keyed by raw alone.
uint64_t serve_key(FeatureId raw, TsEncodingId id) { return (uint64_t{raw} << 8) | id; }

// The entries of a sorted list whose key is `key`, in input order.
std::pair<std::vector<KeyedIndex>::const_iterator, std::vector<KeyedIndex>::const_iterator> keyed_range(
    const std::vector<KeyedIndex>& sorted, uint64_t key) {
  // lower_bound and upper_bound bracket every entry with this key; an empty range means no entry
  // has it.
  const auto first =
      std::lower_bound(sorted.begin(), sorted.end(), key, [](const KeyedIndex& k, uint64_t v) { return k.key < v; });
  const auto last =
      std::upper_bound(first, sorted.end(), key, [](uint64_t v, const KeyedIndex& k) { return v < k.key; });
  return {first, last};
}

}  // namespace

BinnedMatrix build_train_dataset(std::span<const std::span<const float>> columns, OptionalColumn weights,
                                 const BinningConfig& config, uint64_t seed) {
  validate_binning_config(config);
  // Without columns, the row count is 0.
  const size_t n_rows = columns.empty() ? 0 : columns[0].size();
  for (const auto& c : columns) {
    if (c.size() != n_rows) throw_shape("feature columns have unequal lengths");
  }
  check_rows_and_weights(n_rows, weights);

  return assemble_numeric_matrix(
      columns.size(), n_rows, [&](size_t i) { return numeric_column_borders(i, columns[i], weights, config, seed); });
}

BinnedMatrix build_train_dataset_row_major(const float* values, size_t n_rows, size_t n_cols, OptionalColumn weights,
                                           const BinningConfig& config, uint64_t seed) {
  validate_binning_config(config);
  // With no columns there are no rows, so a non-empty weight column fails the length check.
  if (n_cols == 0) n_rows = 0;
  check_rows_and_weights(n_rows, weights);

  const RowMajorBlock block{values, n_rows, n_cols};
  return assemble_numeric_matrix(n_cols, n_rows, [&](size_t i) { return block.bin(i, weights, config, seed); });
}

CategoricalTrainingData build_train_dataset_categorical(std::span<const NumericColumn> numeric,
                                                        std::span<const CategoricalColumn> categorical,
                                                        std::span<const float> y, OptionalColumn weights,
                                                        OptionalColumn exposure, const BinningConfig& config,
                                                        uint64_t seed, FullMatrix full) {
  return assemble_categorical_data(NumericColumnList{numeric}, categorical, y, weights, exposure, config, seed, full);
}

CategoricalTrainingData build_train_dataset_categorical_row_major(const float* values, size_t x_rows, size_t n_cols,
                                                                  std::span<const CategoricalColumn> categorical,
                                                                  std::span<const float> y, OptionalColumn weights,
                                                                  OptionalColumn exposure, const BinningConfig& config,
                                                                  uint64_t seed, FullMatrix full) {
  return assemble_categorical_data(RowMajorBlock{values, x_rows, n_cols}, categorical, y, weights, exposure, config,
                                   seed, full);
}

namespace {

// The numeric columns of build_serve_matrix: raw id of column c, its values
// handed to code(values) when an axis reads it.
struct SpanColumns {
  std::span<const NumericColumn> columns;
  size_t size() const { return columns.size(); }
  // Reads only the first column; serve_matrix_of calls this only when there is at least one
  // column.
  size_t n_rows() const { return columns[0].values.size(); }
  FeatureId raw(size_t c) const { return columns[c].raw; }
  void check_lengths() const {
    for (const auto& c : columns) {
      if (c.values.size() != columns[0].values.size()) throw_shape("serve numeric columns have unequal lengths");
    }
  }
  template <class Code>
  auto with_values(size_t c, Code&& code) const {
    return code(columns[c].values);
  }
};

// ... of build_serve_matrix_row_major: column c is raw c, gathered from the
// block into one reused buffer just before it is coded.
struct BlockColumns {
  const float* values;
  size_t rows;
  size_t cols;
  // mutable lets the const with_values reuse one buffer. The span handed to code points into it,
  // so each call must finish before the next gather, which the serial coding loop ensures.
  mutable std::vector<float> buffer;
  size_t size() const { return cols; }
  size_t n_rows() const { return rows; }
  FeatureId raw(size_t c) const { return static_cast<FeatureId>(c); }
  void check_lengths() const {}
  template <class Code>
  auto with_values(size_t c, Code&& code) const {
    buffer.resize(rows);
    gather_row_major_column(values, rows, cols, c, buffer);
    return code(std::span<const float>(buffer));
  }
};

template <class Numeric>
BinnedMatrix serve_matrix_of(const Numeric& numeric, std::span<const ServeCategoricalColumn> categorical,
                             const std::vector<BorderGrid>& grids, const std::vector<AxisProvenance>& provenance,
                             const CatEncoderStore& encoders) {
  if (grids.size() != provenance.size()) {
    throw_shape("serve grids len {} != provenance len {}", grids.size(), provenance.size());
  }
  // The row count comes from the numeric columns if there are any, otherwise from the first
  // categorical column, otherwise it is 0.
  const size_t n_rows = numeric.size() != 0    ? numeric.n_rows()
                        : !categorical.empty() ? categorical[0].labels.size()
                                               : 0;
  numeric.check_lengths();
  for (const auto& c : categorical) {
    if (c.labels.size() != n_rows) throw_shape("serve categorical columns have unequal lengths");
  }

  // Resolve every axis to its input column before coding anything. Columns
  // and encoders are looked up by key in sorted lists (n log n for wide
  // models); among equal keys the first in input order comes first.
  std::vector<KeyedIndex> numeric_keys;
  std::vector<KeyedIndex> categorical_keys;
  std::vector<KeyedIndex> encoder_keys;
  try {
    numeric_keys.reserve(numeric.size());
    // Numeric columns are keyed by raw id alone, unlike categorical columns and encoders, which
    // use serve_key.
    for (size_t c = 0; c < numeric.size(); ++c) numeric_keys.push_back({numeric.raw(c), c});
    categorical_keys.reserve(categorical.size());
    for (size_t c = 0; c < categorical.size(); ++c) {
      categorical_keys.push_back({serve_key(categorical[c].raw, categorical[c].id), c});
    }
    encoder_keys.reserve(encoders.encoders.size());
    for (size_t k = 0; k < encoders.encoders.size(); ++k) {
      encoder_keys.push_back({serve_key(encoders.encoders[k].raw, encoders.encoders[k].id), k});
    }
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("serving column index");
  }
  std::sort(numeric_keys.begin(), numeric_keys.end());
  std::sort(categorical_keys.begin(), categorical_keys.end());
  std::sort(encoder_keys.begin(), encoder_keys.end());

  struct Source {
    size_t column;
    const CatEncoder* encoder;  // categorical axes only
  };
  // Every axis is resolved before any column is coded, so a missing or duplicate column throws
  // before any work is spent.
  std::vector<Source> sources(grids.size());
  for (size_t j = 0; j < grids.size(); ++j) {
    const AxisProvenance& p = provenance[j];
    const FeatureId r = p.raw;
    switch (p.kind.tag) {
      case AxisKind::Tag::Numeric: {
        const auto [first, last] = keyed_range(numeric_keys, r);
        // Exactly one input column per raw id is accepted; both duplicates and absences are shape
        // errors.
        if (last - first > 1) throw_shape("duplicate numeric raw column {}", FeatureIdText{r});
        if (first == last) throw_shape("missing numeric raw column {}", FeatureIdText{r});
        sources[j] = Source{first->index, nullptr};
        break;
      }
      case AxisKind::Tag::CategoricalTS: {
        const TsEncodingId e = p.kind.encoding;
        const uint64_t key = serve_key(r, e);
        const auto [first, last] = keyed_range(categorical_keys, key);
        if (last - first > 1) {
          throw_shape("duplicate categorical raw/id column {}/{}", FeatureIdText{r}, TsEncodingIdText{e});
        }
        if (first == last)
          throw_shape("missing categorical raw/id column {}/{}", FeatureIdText{r}, TsEncodingIdText{e});
        const auto [enc_first, enc_last] = keyed_range(encoder_keys, key);
        if (enc_first == enc_last) {
          // Encoders are taken from the model, so a missing one is an internal error rather than
          // an input error. Among duplicate encoders, the first in store order is used.
          throw_internal("categorical encoder {} for raw feature {} not found", TsEncodingIdText{e}, FeatureIdText{r});
        }
        sources[j] = Source{first->index, &encoders.encoders[enc_first->index]};
        break;
      }
      case AxisKind::Tag::Missing:
        // Standalone Missing axes are rejected at serving.
        throw_invalid_input("serve axis {} is a standalone Missing axis; unsupported in v1", j);
    }
  }
  // The row count is checked only after every axis has been resolved.
  check_row_count(n_rows);

  BinnedMatrix m;
  try {
    m.data.resize(grids.size());
    for (size_t j = 0; j < grids.size(); ++j) {
      const Source& s = sources[j];
      if (s.encoder == nullptr) {
        // Each numeric axis codes its column against its own stored grid. For BlockColumns the
        // column is regathered on every read.
        m.data[j] = numeric.with_values(s.column, [&](std::span<const float> v) { return quantize_column(v, grids[j]); });
      } else {
        // Categorical labels become encodings through the kept level lookup, with unknown labels
        // given the encoder's base, and are then quantized with the axis's training grid.
        const LevelLookup& map = kept_level_lookup(*s.encoder);
        const std::vector<float> enc = lookup_serve_encoding(categorical[s.column].labels, map, s.encoder->base);
        m.data[j] = quantize_column(enc, grids[j]);
      }
    }
    // The matrix keeps copies of the caller's grids and provenance, in axis order.
    m.grids = grids;
    m.provenance = provenance;
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("serving matrix");
  }
  m.n_rows = static_cast<uint32_t>(n_rows);
  return m;
}

}  // namespace

BinnedMatrix build_serve_matrix(std::span<const NumericColumn> numeric,
                                std::span<const ServeCategoricalColumn> categorical,
                                const std::vector<BorderGrid>& grids, const std::vector<AxisProvenance>& provenance,
                                const CatEncoderStore& encoders) {
  return serve_matrix_of(SpanColumns{numeric}, categorical, grids, provenance, encoders);
}

BinnedMatrix build_serve_matrix_row_major(const float* values, size_t n_rows, size_t n_cols,
                                          std::span<const ServeCategoricalColumn> categorical,
                                          const std::vector<BorderGrid>& grids,
                                          const std::vector<AxisProvenance>& provenance,
                                          const CatEncoderStore& encoders) {
  // The gather buffer starts empty and is sized at the first numeric read.
  return serve_matrix_of(BlockColumns{values, n_rows, n_cols, {}}, categorical, grids, provenance, encoders);
}

// Element (r, c) sits at r * n_cols + c. For example, n_cols = 4, r = 3, c = 2 gives index 14. out
// must hold n_rows entries.
void gather_row_major_column(const float* values, size_t n_rows, size_t n_cols, size_t c, std::span<float> out) {
  for_stop_blocks(n_rows, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) out[r] = values[r * n_cols + c];
  });
}

std::vector<float> exposure_log_offset(std::span<const float> exposure, size_t n_rows) {
  if (exposure.size() != n_rows) throw_shape("exposure len {} != n_rows {}", exposure.size(), n_rows);
  std::vector<float> out;
  try {
    out.resize(n_rows);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("exposure offset");
  }
  for (size_t i = 0; i < n_rows; ++i) {
    const float e = exposure[i];
    // !(e > 0) also rejects NaN, and isfinite rejects infinities. For example, exposure 2 gives an
    // offset of ln 2 ≈ 0.693.
    if (!std::isfinite(e) || !(e > 0.0f)) throw_invalid_input("exposure[{}] must be finite and > 0, got {}", i, e);
    out[i] = std::log(e);
  }
  return out;
}

}  // namespace tq
