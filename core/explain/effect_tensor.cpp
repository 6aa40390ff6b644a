/*
 * Implements dense and sparse effect tensors over a row-major cell numbering. Coordinates go
 * through tensor_flat_index, and each read or write then branches on storage: dense cells index
 * the value vector behind a bounds check, sparse cells binary-search the sorted pairs through
 * lower_pair. sparse_set keeps the pairs ascending and free of zeros, and wherever a vector grows,
 * an allocation error becomes CoreError::allocation_failed.
 */
#include "explain/effect_tensor.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "util/core_error.h"

namespace tq {

namespace {

constexpr uint64_t kU32Max = 0xFFFFFFFFull;

// Position of the first pair whose index is not below `flat`.
size_t lower_pair(const std::vector<SparseEntry>& pairs, uint64_t flat) {
  // A binary search, so the pairs must stay strictly ascending by index; sparse_set inserts at
  // this position to keep them so.
  const auto it =
      std::lower_bound(pairs.begin(), pairs.end(), flat, [](const SparseEntry& e, uint64_t k) { return e.index < k; });
  return static_cast<size_t>(it - pairs.begin());
}

void sparse_set(std::vector<SparseEntry>& pairs, uint64_t flat, double v) {
  const size_t p = lower_pair(pairs, flat);
  const bool found = p < pairs.size() && pairs[p].index == flat;
  if (v == 0.0) {  // +0.0 and -0.0; NaN compares unequal and is stored
    if (found) pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(p));
    return;
  }
  if (found) {
    pairs[p].value = v;
    return;
  }
  // Growing through reserve before the insert means the insert itself never reallocates, so a
  // failed allocation is reported here with the pairs unchanged. Capacity doubles with 4 as the
  // least: 0 becomes 4, 4 becomes 8.
  if (pairs.size() == pairs.capacity()) {
    const size_t grown = std::max<size_t>(4, 2 * pairs.size());
    try {
      pairs.reserve(grown);
    } catch (const std::bad_alloc&) {
      throw CoreError::allocation_failed("sparse tensor");
    } catch (const std::length_error&) {
      throw CoreError::allocation_failed("sparse tensor");
    }
  }
  pairs.insert(pairs.begin() + static_cast<std::ptrdiff_t>(p), SparseEntry{flat, v});
}

double sparse_get(const std::vector<SparseEntry>& pairs, uint64_t flat) {
  const size_t p = lower_pair(pairs, flat);
  return p < pairs.size() && pairs[p].index == flat ? pairs[p].value : 0.0;
}

}  // namespace

// An empty list gives 1 and a zero extent gives 0; extents {3, 4} give 12.
std::optional<uint64_t> checked_cell_count(std::span<const uint64_t> extents) {
  uint64_t n = 1;
  for (uint64_t e : extents) {
    if (__builtin_mul_overflow(n, e, &n)) return std::nullopt;
  }
  return n;
}

TensorShape tensor_shape(std::span<const uint64_t> extents) {
  TensorShape out;
  out.shape.reserve(extents.size());
  for (size_t axis = 0; axis < extents.size(); ++axis) {
    const uint64_t e = extents[axis];
    if (e == 0) throw_invalid_input("tensor axis {} has zero extent", axis);
    if (e > kU32Max) throw_invalid_input("tensor axis {} extent {} exceeds u32", axis, e);
    out.shape.push_back(static_cast<uint32_t>(e));
    // cells starts at 1 in TensorShape, so the running product is the cell count.
    if (__builtin_mul_overflow(out.cells, static_cast<size_t>(e), &out.cells)) {
      throw_internal("tensor shape overflows usize");
    }
  }
  return out;
}

EffectTensor new_dense_tensor(std::span<const uint64_t> extents) {
  TensorShape s = tensor_shape(extents);
  EffectTensor t;
  t.storage = EffectTensor::Storage::Dense;
  t.shape = std::move(s.shape);
  try {
    t.dense.assign(s.cells, 0.0);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("tensor");
  } catch (const std::length_error&) {
    throw CoreError::allocation_failed("tensor");
  }
  return t;
}

EffectTensor new_sparse_tensor(std::span<const uint64_t> extents) {
  TensorShape s = tensor_shape(extents);
  EffectTensor t;
  t.storage = EffectTensor::Storage::Sparse;
  t.shape = std::move(s.shape);
  return t;
}

std::optional<uint64_t> tensor_flat_index(const EffectTensor& t, std::span<const uint32_t> coord) {
  if (coord.size() != t.shape.size()) return std::nullopt;
  // Example: shape {3, 4} and coord {2, 1}: flat becomes 0 x 3 + 2 = 2, then 2 x 4 + 1 = 9.
  uint64_t flat = 0;
  for (size_t i = 0; i < coord.size(); ++i) {
    if (coord[i] >= t.shape[i]) return std::nullopt;
    if (__builtin_mul_overflow(flat, uint64_t{t.shape[i]}, &flat)) return std::nullopt;
    if (__builtin_add_overflow(flat, uint64_t{coord[i]}, &flat)) return std::nullopt;
  }
  return flat;
}

std::optional<double> tensor_get(const EffectTensor& t, std::span<const uint32_t> coord) {
  const auto flat = tensor_flat_index(t, coord);
  if (!flat) return std::nullopt;
  if (t.is_sparse()) return sparse_get(t.pairs, *flat);
  // A dense vector shorter than the shape reads as no value rather than an out-of-range access.
  if (*flat >= t.dense.size()) return std::nullopt;
  return t.dense[*flat];
}

void tensor_set_flat(EffectTensor& t, uint64_t flat, double v) {
  // For sparse storage flat is stored as given; only tensor_to_dense checks it against the shape.
  if (t.is_sparse()) {
    sparse_set(t.pairs, flat, v);
    return;
  }
  if (flat >= t.dense.size()) throw_internal("tensor offset escaped buffer");
  t.dense[flat] = v;
}

void tensor_add_flat(EffectTensor& t, uint64_t flat, double delta) {
  double current = 0.0;
  if (t.is_sparse()) {
    current = sparse_get(t.pairs, flat);
  } else {
    if (flat >= t.dense.size()) throw_shape("tensor add coord out of range");
    current = t.dense[flat];
  }
  // Going through tensor_set_flat means a sparse sum of exactly zero erases the pair: stored 1.5
  // plus delta -1.5 leaves no entry.
  tensor_set_flat(t, flat, current + delta);
}

void tensor_set(EffectTensor& t, std::span<const uint32_t> coord, double v) {
  const auto flat = tensor_flat_index(t, coord);
  if (!flat) throw_shape("tensor set coord out of range");
  tensor_set_flat(t, *flat, v);
}

void tensor_add(EffectTensor& t, std::span<const uint32_t> coord, double delta) {
  const auto flat = tensor_flat_index(t, coord);
  if (!flat) throw_shape("tensor add coord out of range");
  tensor_add_flat(t, *flat, delta);
}

std::vector<double> tensor_to_dense(const EffectTensor& t) {
  // The count comes from shape, not from the storage, so a dense vector of the wrong length is
  // caught below.
  uint64_t cells = 1;
  for (uint32_t e : t.shape) {
    if (e == 0) throw_invalid_input("tensor has a zero extent");
    if (__builtin_mul_overflow(cells, uint64_t{e}, &cells)) throw_internal("tensor shape overflows u64");
  }
  std::vector<double> out;
  try {
    out.assign(static_cast<size_t>(cells), 0.0);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("tensor");
  } catch (const std::length_error&) {
    throw CoreError::allocation_failed("tensor");
  }
  if (t.is_sparse()) {
    for (const SparseEntry& e : t.pairs) {
      if (e.index >= cells) throw_shape("sparse tensor index outside shape");
      out[static_cast<size_t>(e.index)] = e.value;
    }
  } else {
    if (t.dense.size() != cells) throw_shape("tensor dense backing length does not match shape");
    std::copy(t.dense.begin(), t.dense.end(), out.begin());
  }
  return out;
}

void tensor_add_scalar(EffectTensor& t, double x) {
  if (!t.is_sparse()) {
    for (double& v : t.dense) v += x;
    return;
  }
  // The dense copy is built before any member changes, so a throw leaves the sparse tensor intact;
  // cells that had no pair then read x.
  std::vector<double> values = tensor_to_dense(t);
  for (double& v : values) v += x;
  t.dense = std::move(values);
  t.pairs = {};
  t.storage = EffectTensor::Storage::Dense;
}

}  // namespace tq
