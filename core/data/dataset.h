#pragma once
// Training datasets and serving matrices: raw columns in, binned matrices
// out. The training builders run one task per column on the current worker
// pool and collect the results in column order, so every matrix is the same
// for any number of threads. Each training builder checks the lengths of its
// inputs first, then the weights (check_row_weights, row_weights.h), before
// any column is binned or encoded.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "grid/grid.h"
#include "model/model.h"

namespace tq {

struct NumericColumn {
  FeatureId raw = 0;
  std::span<const float> values;
};

struct CategoricalColumn {
  FeatureId raw = 0;
  TsEncodingId id = 0;
  std::span<const std::string> labels;
  TsConfig config;
};

// Serving side: the labels are borrowed texts.
struct ServeCategoricalColumn {
  FeatureId raw = 0;
  TsEncodingId id = 0;
  std::span<const std::string_view> labels;
};

// Whether a categorical training set also holds its full-data matrix. A fit
// reads only the train matrix and the encoders; skipping the full matrix
// spares a second copy of every numeric axis's codes.
enum class FullMatrix : uint8_t { kBuild, kSkip };

struct CategoricalTrainingData {
  BinnedMatrix train_matrix;  // categorical axes coded from the leakage-free encodings
  BinnedMatrix full_matrix;   // categorical axes coded from the full-data encodings; empty under FullMatrix::kSkip
  CatEncoderStore encoders;   // one per categorical column, in column order
};

// Axis i from column i, provenance {raw i, Numeric}.
BinnedMatrix build_train_dataset(std::span<const std::span<const float>> columns, OptionalColumn weights,
                                 const BinningConfig& config, uint64_t seed);

// The same matrix as build_train_dataset over the columns of a row-major
// block (value of row r, column j at values[r * n_cols + j]): each column
// task gathers its own column just before binning it, so no copy of the
// whole block is ever made. The block is only read.
BinnedMatrix build_train_dataset_row_major(const float* values, size_t n_rows, size_t n_cols, OptionalColumn weights,
                                           const BinningConfig& config, uint64_t seed);

// Numeric axes first (given order), then the categorical ones. n_rows is the
// length of y.
CategoricalTrainingData build_train_dataset_categorical(std::span<const NumericColumn> numeric,
                                                        std::span<const CategoricalColumn> categorical,
                                                        std::span<const float> y, OptionalColumn weights,
                                                        OptionalColumn exposure, const BinningConfig& config,
                                                        uint64_t seed, FullMatrix full = FullMatrix::kBuild);

// The same data as build_train_dataset_categorical with the numeric columns
// of a row-major block of x_rows rows (column j is raw j, its value of row r
// at values[r * n_cols + j]): each numeric task gathers its own column just
// before binning it, so no copy of the whole block is ever made. The block
// is only read; a block of other than y's length fails as such a column.
CategoricalTrainingData build_train_dataset_categorical_row_major(const float* values, size_t x_rows, size_t n_cols,
                                                                  std::span<const CategoricalColumn> categorical,
                                                                  std::span<const float> y, OptionalColumn weights,
                                                                  OptionalColumn exposure, const BinningConfig& config,
                                                                  uint64_t seed, FullMatrix full = FullMatrix::kBuild);

// Codes new rows with a model's grids, provenance and encoders. Columns that
// no axis refers to are ignored. Runs on the calling thread.
BinnedMatrix build_serve_matrix(std::span<const NumericColumn> numeric,
                                std::span<const ServeCategoricalColumn> categorical,
                                const std::vector<BorderGrid>& grids, const std::vector<AxisProvenance>& provenance,
                                const CatEncoderStore& encoders);

// The same matrix as build_serve_matrix over the numeric columns of a
// row-major block (column j is raw j, its value of row r at values[r * n_cols
// + j]), each column an axis reads gathered just before it is coded, so no
// copy of the whole block is made. The block is only read.
BinnedMatrix build_serve_matrix_row_major(const float* values, size_t n_rows, size_t n_cols,
                                          std::span<const ServeCategoricalColumn> categorical,
                                          const std::vector<BorderGrid>& grids,
                                          const std::vector<AxisProvenance>& provenance,
                                          const CatEncoderStore& encoders);

// Copies column c of a row-major block of n_rows x n_cols values into out
// (n_rows values), looking at the stop request once per block of rows.
void gather_row_major_column(const float* values, size_t n_rows, size_t n_cols, size_t c, std::span<float> out);

// ln(exposure) per row, in f32. A row whose exposure is not finite and > 0
// fails, the first such row with InvalidInput "exposure[{}] must be finite
// and > 0, got {}".
std::vector<float> exposure_log_offset(std::span<const float> exposure, size_t n_rows);

}  // namespace tq
