/*
 * Tests EffectTensor in its dense and sparse forms. They share row-major flat indexing over a
 * shape of u32 extents, and both return an empty optional for bad coordinates. Sets and adds out
 * of range raise ShapeMismatch errors. The sparse form keeps sorted (index, value) pairs and never
 * stores a zero, and conversion to dense or adding a scalar yields the dense form. A randomized
 * test replays the same operations on both forms and requires equal reads.
 */
#include "explain/effect_tensor.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "model_fixtures.h"

namespace tq {
namespace {

using testing::expect_core_error;
using C = std::vector<uint32_t>;
using E = std::vector<uint64_t>;

TEST(EffectTensor, FlatIndexAndInvalidCoordinates) {
  for (const EffectTensor& t : {new_dense_tensor(E{3, 4}), new_sparse_tensor(E{3, 4})}) {
    // Row-major with the last axis fastest: (2, 1) is 2 x 4 + 1 = 9, and (1, 3) is 1 x 4 + 3 = 7.
    EXPECT_EQ(tensor_flat_index(t, C{2, 1}), 9u);
    EXPECT_EQ(tensor_flat_index(t, C{1, 3}), 7u);
    // A coordinate out of range or of the wrong rank reads as an empty optional, not as an error.
    EXPECT_FALSE(tensor_get(t, C{3, 0}));
    EXPECT_FALSE(tensor_get(t, C{1, 1, 0}));
    EXPECT_FALSE(tensor_get(t, C{1}));
    // t is const in the loop, so the failing writes go to a copy.
    EffectTensor u = t;
    expect_core_error(
        [&] {
      tensor_set(u, C{3, 0}, 1.0);
        },
        ErrorKind::ShapeMismatch, "shape mismatch: tensor set coord out of range");
    expect_core_error(
        [&] {
      tensor_add(u, C{0, 4}, 1.0);
        },
        ErrorKind::ShapeMismatch, "shape mismatch: tensor add coord out of range");
  }
  const EffectTensor scalar = new_dense_tensor(E{});
  // With no axes the tensor has one cell, and the empty coordinate indexes it at 0.
  EXPECT_EQ(scalar.dense.size(), 1u);
  EXPECT_EQ(tensor_flat_index(scalar, C{}), 0u);
}

TEST(EffectTensor, ShapeFailures) {
  expect_core_error(
      [] {
    tensor_shape(E{3, 0});
      },
      ErrorKind::InvalidInput, "invalid input: tensor axis 1 has zero extent");
  expect_core_error(
      [] {
    tensor_shape(E{2, 4294967296ull});
      },
      ErrorKind::InvalidInput, "invalid input: tensor axis 1 extent 4294967296 exceeds u32");
  expect_core_error(
      [] {
    // Each extent fits in u32, but their product overflows 64 bits.
    tensor_shape(E{4294967295ull, 4294967295ull, 4294967295ull});
      },
      ErrorKind::InternalBug, "internal bug: tensor shape overflows usize");
  const TensorShape s = tensor_shape(E{3, 4294967295ull});
  // The largest u32 extent is allowed, and 3 x (2^32 - 1) still fits the cell count.
  EXPECT_EQ(s.cells, 3ull * 4294967295ull);
  EXPECT_EQ(s.shape, (C{3, 4294967295u}));
}

TEST(EffectTensor, SparseNeverStoresZeroButStoresNaN) {
  EffectTensor t = new_sparse_tensor(E{2, 3});
  tensor_set(t, C{0, 1}, 0.0);
  // Negative zero counts as zero and is not stored either.
  tensor_set(t, C{0, 2}, -0.0);
  EXPECT_TRUE(t.pairs.empty());
  tensor_set(t, C{1, 0}, 2.0);
  // Setting a stored cell to -0.0 removes its pair.
  tensor_set(t, C{1, 0}, -0.0);
  EXPECT_TRUE(t.pairs.empty());
  // NaN is not equal to zero, so it is stored.
  tensor_set(t, C{1, 1}, std::numeric_limits<double>::quiet_NaN());
  ASSERT_EQ(t.pairs.size(), 1u);
  EXPECT_TRUE(std::isnan(*tensor_get(t, C{1, 1})));
  EXPECT_EQ(tensor_get(t, C{0, 0}), 0.0);
  tensor_add(t, C{0, 0}, 1.5);
  // Adds that cancel back to zero leave no pair behind.
  tensor_add(t, C{0, 0}, -1.5);
  EXPECT_EQ(t.pairs.size(), 1u);  // only the NaN
  tensor_set(t, C{1, 1}, 0.0);
  EXPECT_TRUE(t.pairs.empty());
}

TEST(EffectTensor, SparseCapacityGrowsToFourThenEight) {
  EffectTensor t = new_sparse_tensor(E{10});
  // A fresh sparse tensor reserves nothing.
  EXPECT_EQ(t.pairs.capacity(), 0u);
  // The first insertion reserves room for 4 pairs, and the fifth grows the capacity to 8.
  const size_t expected[5] = {4, 4, 4, 4, 8};
  for (uint32_t i = 0; i < 5; ++i) {
    // Indices 9, 8, 7, 6, 5 arrive in descending order. Each one goes to the front, which shows
    // the pairs stay sorted by index.
    tensor_set(t, C{9 - i}, 1.0 + i);  // inserted in front: later pairs move up
    EXPECT_EQ(t.pairs.capacity(), expected[i]) << i;
  }
  for (size_t i = 1; i < t.pairs.size(); ++i) EXPECT_LT(t.pairs[i - 1].index, t.pairs[i].index);
  // The fifth insertion, i = 4, stored index 5 with value 1.0 + 4 = 5.0.
  EXPECT_EQ(tensor_get(t, C{5}), 5.0);
}

TEST(EffectTensor, ToDenseAndAddScalar) {
  EffectTensor t = new_sparse_tensor(E{2, 3});
  tensor_set(t, C{0, 1}, 2.5);
  tensor_set(t, C{1, 2}, -1.0);
  EXPECT_EQ(tensor_to_dense(t), (std::vector<double>{0, 2.5, 0, 0, 0, -1}));
  // Adding a scalar turns a sparse tensor dense, since every cell becomes nonzero.
  tensor_add_scalar(t, 2.0);
  EXPECT_FALSE(t.is_sparse());
  EXPECT_EQ(t.shape, (C{2, 3}));
  EXPECT_EQ(t.dense, (std::vector<double>{2, 4.5, 2, 2, 2, 1}));

  EffectTensor bad = new_sparse_tensor(E{2});
  // Index 2 is past the single extent of 2 cells.
  bad.pairs.push_back({2, 1.0});
  expect_core_error([&] { tensor_add_scalar(bad, 1.0); }, ErrorKind::ShapeMismatch,
                    "shape mismatch: sparse tensor index outside shape");
  // The failing add leaves the tensor in its sparse form with its pair intact.
  EXPECT_TRUE(bad.is_sparse());  // left as it was
  EXPECT_EQ(bad.pairs.size(), 1u);
  EffectTensor short_dense = new_dense_tensor(E{3});
  // The dense backing now holds 2 values for 3 cells.
  short_dense.dense.pop_back();
  expect_core_error([&] { tensor_to_dense(short_dense); }, ErrorKind::ShapeMismatch,
                    "shape mismatch: tensor dense backing length does not match shape");
  // The flat write to offset 2 fails as an internal bug, while the coordinate add below fails as a
  // shape mismatch.
  expect_core_error([&] { tensor_set_flat(short_dense, 2, 1.0); }, ErrorKind::InternalBug,
                    "internal bug: tensor offset escaped buffer");
  expect_core_error([&] { tensor_add(short_dense, C{2}, 1.0); }, ErrorKind::ShapeMismatch,
                    "shape mismatch: tensor add coord out of range");
  // A read beyond the short backing returns empty instead of failing.
  EXPECT_FALSE(tensor_get(short_dense, C{2}));
  EffectTensor zero = new_dense_tensor(E{2});
  zero.shape = {2, 0};
  expect_core_error([&] { tensor_to_dense(zero); }, ErrorKind::InvalidInput, "invalid input: tensor has a zero extent");
}

// The same random sequence of sets and adds (zeros, exact cancellations and
// NaN included) on a dense and a sparse tensor reads the same everywhere.
TEST(EffectTensor, DenseAndSparseAgree) {
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    std::mt19937_64 rng(seed);
    const E extents{1 + rng() % 4, 1 + rng() % 5, 1 + rng() % 3};
    EffectTensor d = new_dense_tensor(extents);
    EffectTensor s = new_sparse_tensor(extents);
    const double palette[] = {0.0, -0.0, 1.5, -1.5, 0.25, 3.0, std::numeric_limits<double>::quiet_NaN()};
    for (int op = 0; op < 200; ++op) {
      const C c{static_cast<uint32_t>(rng() % extents[0]), static_cast<uint32_t>(rng() % extents[1]),
                static_cast<uint32_t>(rng() % extents[2])};
      // Odd seeds take the palette modulo 6, which leaves out NaN. Even seeds include it.
      const double v = palette[rng() % (seed % 2 == 0 ? 7 : 6)];
      if (rng() % 3 == 0) {
        tensor_set(d, c, v);
        tensor_set(s, c, v);
      } else {
        tensor_add(d, c, v);
        tensor_add(s, c, v);
      }
    }
    const auto dd = tensor_to_dense(d);
    const auto sd = tensor_to_dense(s);
    ASSERT_EQ(dd.size(), sd.size());
    size_t nonzero = 0;
    for (size_t k = 0; k < dd.size(); ++k) {
      // Equal as values; a dense -0.0 reads +0.0 from the sparse form.
      if (std::isnan(dd[k])) {
        EXPECT_TRUE(std::isnan(sd[k])) << seed << " " << k;
      } else {
        // -0.0 == 0.0 as doubles, so a dense -0.0 matches the sparse +0.0.
        EXPECT_EQ(dd[k], sd[k]) << seed << " " << k;
      }
      // NaN compares unequal to zero, so it counts as a nonzero cell here.
      nonzero += dd[k] != 0.0;
    }
    // The sparse form keeps exactly one pair per cell whose dense value is nonzero.
    EXPECT_EQ(s.pairs.size(), nonzero) << seed;
    for (const SparseEntry& e : s.pairs) EXPECT_FALSE(e.value == 0.0);
  }
}

}  // namespace
}  // namespace tq
