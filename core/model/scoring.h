#pragma once
// Tree scoring and prediction: leaf lookup of oblivious trees, raw scores of
// a binned matrix (offset, f0, every tree, every correction table, summed in
// f32 in that order), the per-row f64 lookups used by the invariant checks,
// and the three links.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/model.h"

namespace tq {

// The code columns of one tree's split axes, one per split in split order.
// Views into a matrix: the matrix must outlive the scorer.
struct TreeScorer {
  std::array<std::span<const uint8_t>, 3> columns{};
  size_t n_columns = 0;
};

// The columns of the tree's split axes taken from `columns` (a matrix's code
// columns). A tree with more than 3 splits cannot name a leaf among its 8 and
// is refused.
TreeScorer tree_scorer_columns(const ObliviousTree& tree, std::span<const std::vector<uint8_t>> columns);

// Leaf index (0..7) of `row`: bit d is set when the code on split d's column
// is non-zero and <= bin_le, or is 0 (missing) and missing_left is set.
uint32_t tree_leaf_index(const ObliviousTree& tree, const TreeScorer& scorer, size_t row);

// Leaf indices of rows begin .. begin + out.size() - 1, written to `out`.
// Bounds are checked once for the whole range.
void tree_leaf_indices(const ObliviousTree& tree, const TreeScorer& scorer, size_t begin, std::span<uint8_t> out);

// raw[r] = raw[r] + alpha * leaves[leaf of row r] for every row r of `raw`
// (the product rounded to f32, then added): one tree applied to running raw
// scores.
void add_tree_scores(float alpha, const ObliviousTree& tree, const TreeScorer& scorer, std::span<float> raw);

// Leaf value of a row given as one code per axis.
float tree_value_for_row(const ObliviousTree& tree, std::span<const uint8_t> row);
// Sum of the row's correction values in f64 (0 without a correction bank).
double correction_for_row(const Model& model, std::span<const uint8_t> row);
// Raw score of one row in f64: f0 + sum alpha * leaf + corrections.
double score_row(const Model& model, std::span<const uint8_t> row);
// score_row without f0: from 0.0, the same products added in the same order,
// then the corrections.
double score_row_terms(const Model& model, std::span<const uint8_t> row);

// Checks that a matrix can be scored by the model: column count, grids,
// provenance, column lengths and codes below each grid's n_bins.
void validate_matrix_for_model(const Model& model, const BinnedMatrix& matrix);

// Raw score of every row into `out` (n_rows entries), accumulated in f32:
// offset (0 without), then f0, then alpha * leaf per tree in model order
// (product rounded, then added), then each correction value rounded to f32.
// The matrix is not checked against the model here.
void score_trees(const Model& model, const BinnedMatrix& matrix, std::optional<std::span<const float>> offset,
                 std::span<float> out);

// Raw scores of the listed rows only (no offset); other entries of `out`
// (n_rows entries) keep their values. Corrections are summed in f64 and added
// once, rounded to f32.
void score_trees_rows(const Model& model, const BinnedMatrix& matrix, std::span<const uint32_t> rows,
                      std::span<float> out);

// validate_matrix_for_model, then score_trees.
void model_predict_raw(const Model& model, const BinnedMatrix& matrix, std::optional<std::span<const float>> offset,
                       std::span<float> out);

// Predictions on the response scale: raw scores through the model's link.
std::vector<float> model_predict(const Model& model, const BinnedMatrix& matrix,
                                 std::optional<std::span<const float>> offset = std::nullopt);

// Whether score_row_major can score raw rows for this model with the same
// results and errors as binning every axis with the model's grids, checking
// the matrix and scoring it: every grid has n_bins = borders + 2 (at most 253
// strictly ascending borders, missing bin 0), every split and correction
// table reads an axis of the model, and every table's bin_to_cell covers its
// axis's bins. Models that fail it go the way of a full serving matrix.
bool row_major_scoring_supported(const Model& model);

// The same for several class models read through the first one's grids
// (score_row_major_classes): the first model's grids pass the checks above
// and every model's splits and tables fit those grids. False when empty.
bool row_major_scoring_supported(std::span<const Model> classes);

// Raw scores of n_rows rows given as raw f32 values in row-major order (the
// value of axis a of row r at values[r * stride + a], stride >= the number of
// axes), equal bit for bit to score_trees over the serving matrix of the same
// values, without an offset. Rows are binned a block at a time, only on the
// axes some tree or correction table reads and only as finely as those read
// them. `out` holds n_rows entries. Requires row_major_scoring_supported.
void score_row_major(const Model& model, const float* values, size_t n_rows, size_t stride, std::span<float> out);

// Called on each block of rows once all its classes are scored: `rows` holds
// the block's n x k scores, row-major.
using RowBlockFinish = void (*)(std::span<float> rows, size_t k);

// score_row_major for K class models binned with the first one's grids (as
// one serving matrix made with those grids serves every class): each row is
// coded once, at the cuts of every class, and scored for all K classes.
// `out` holds n_rows * K entries, class k of row r at r * K + k, each equal
// bit for bit to score_trees of class k. `finish`, when given, runs on each
// scored block in row order. Requires row_major_scoring_supported(classes).
void score_row_major_classes(std::span<const Model> classes, const float* values, size_t n_rows, size_t stride,
                             std::span<float> out, RowBlockFinish finish);

// The inverse link in f32. NaN stays NaN under every link.
inline float apply_link(Link link, float z) {
  switch (link) {
    case Link::Identity: return z;
    case Link::Log: return std::exp(std::clamp(z, -30.0f, 30.0f));
    case Link::Logit:
      if (z >= 0.0f) return 1.0f / (1.0f + std::exp(std::max(-z, -30.0f)));
      {
        const float e = std::exp(std::max(z, -30.0f));
        return e / (1.0f + e);
      }
  }
  return z;
}

void apply_link_in_place(Link link, std::span<float> values);

}  // namespace tq
