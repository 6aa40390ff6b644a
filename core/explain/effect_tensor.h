#pragma once
// The f64 values of one effect table over its merged cells, stored densely
// (one value per cell) or sparsely (sorted (flat index, value) pairs, absent
// cells reading 0.0). Cells are numbered row-major, first axis most
// significant: flat = (..((c0 * e1 + c1) * e2 + c2)..); an empty shape has one
// cell, flat index 0.
//
// A sparse tensor never stores +0.0 or -0.0: setting a stored cell to zero
// removes its pair, so an add that sums to exactly zero leaves no pair. NaN is
// stored like any other value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tq {

struct SparseEntry {
  uint64_t index = 0;
  double value = 0.0;
};

struct EffectTensor {
  enum class Storage : uint8_t { Dense = 0, Sparse = 1 };
  Storage storage = Storage::Dense;
  std::vector<uint32_t> shape;     // every extent >= 1
  std::vector<double> dense;       // Dense: one value per cell, flat order
  std::vector<SparseEntry> pairs;  // Sparse: strictly ascending by index

  bool is_sparse() const { return storage == Storage::Sparse; }
};

struct TensorShape {
  std::vector<uint32_t> shape;
  size_t cells = 1;
};

// Extents to a shape and its cell count, axis by axis: InvalidInput
// "tensor axis {} has zero extent", InvalidInput "tensor axis {} extent {}
// exceeds u32", InternalBug "tensor shape overflows usize"; first failure wins.
TensorShape tensor_shape(std::span<const uint64_t> extents);

// Zero-filled dense tensor; allocation failure is InternalBug "tensor
// allocation failed".
EffectTensor new_dense_tensor(std::span<const uint64_t> extents);
// Sparse tensor without pairs.
EffectTensor new_sparse_tensor(std::span<const uint64_t> extents);

// Flat index of a coordinate, or none when it has the wrong length, an entry
// not below its extent, or the index would overflow u64.
std::optional<uint64_t> tensor_flat_index(const EffectTensor& t, std::span<const uint32_t> coord);

// Value of a cell; none for an invalid coordinate or a dense index beyond the
// stored values. An absent sparse cell reads 0.0.
std::optional<double> tensor_get(const EffectTensor& t, std::span<const uint32_t> coord);

// Invalid coordinate: ShapeMismatch "tensor set coord out of range"; dense
// index beyond the values: InternalBug "tensor offset escaped buffer"; a
// sparse list that cannot grow: InternalBug "sparse tensor allocation failed".
void tensor_set(EffectTensor& t, std::span<const uint32_t> coord, double v);

// t[coord] = t[coord] + delta. Invalid coordinate (or dense index beyond the
// values): ShapeMismatch "tensor add coord out of range"; then as tensor_set.
void tensor_add(EffectTensor& t, std::span<const uint32_t> coord, double delta);

// tensor_set / tensor_add by flat index. The index must be below the cell
// count (dense: below the stored values, else the operation's error).
void tensor_set_flat(EffectTensor& t, uint64_t flat, double v);
void tensor_add_flat(EffectTensor& t, uint64_t flat, double delta);

// Every cell in flat order. InvalidInput "tensor has a zero extent";
// InternalBug "tensor shape overflows u64"; InternalBug "tensor allocation
// failed"; ShapeMismatch "sparse tensor index outside shape"; ShapeMismatch
// "tensor dense backing length does not match shape".
std::vector<double> tensor_to_dense(const EffectTensor& t);

// Adds x to every cell. A sparse tensor becomes dense (through
// tensor_to_dense); when that fails the tensor is left as it was.
void tensor_add_scalar(EffectTensor& t, double x);

// Product of the extents in u64, or none on overflow.
std::optional<uint64_t> checked_cell_count(std::span<const uint64_t> extents);

}  // namespace tq
