// Chunked loss evaluation: results independent of the thread count, the
// chunk-ordered deviance fold, error rows across chunks, and the composite
// operations (one-pass, aggregate, hessian reuse) against their parts.
#include <gtest/gtest.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "error_capture.h"
#include "loss_ref.h"
#include "util/core_error.h"

namespace tq::test {
namespace {

const L kAll[] = {L::SE, L::Logistic, L::Poisson, L::Gamma, L::Tweedie};

struct Data {
  std::vector<float> y, raw, w;
};

// Targets valid for the loss, raw scores over [-35, 35] (past the clamp),
// weights in [0, 3] with some exact zeros.
Data make_data(L l, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u01(0.0f, 1.0f);
  Data d;
  d.y.resize(n);
  d.raw.resize(n);
  d.w.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const float u = u01(rng);
    switch (l) {
      case L::SE: d.y[i] = 20.0f * u - 10.0f; break;
      case L::Logistic: d.y[i] = u < 0.4f ? 0.0f : (u > 0.8f ? 1.0f : u); break;
      case L::Gamma: d.y[i] = 0.01f + 5.0f * u; break;
      default: d.y[i] = u < 0.3f ? 0.0f : std::floor(10.0f * u); break;
    }
    d.raw[i] = (i % 97 == 0) ? (u < 0.5f ? -35.0f : 35.0f) : 4.0f * u01(rng) - 2.0f;
    d.w[i] = (i % 13 == 0) ? 0.0f : 3.0f * u01(rng);
  }
  return d;
}

struct Result {
  std::vector<float> g, h;
  float dev = 0, one_pass_dev = 0;
  GradHess one_pass;
};

Result evaluate(const Loss& loss, const Data& d, int threads) {
  tbb::task_arena arena(threads);
  Result r;
  arena.execute([&] {
    GradHess gh;
    loss.grad_hess(d.y, d.raw, d.w, gh);
    r.g = gh.g;
    r.h = gh.h;
    r.dev = loss.deviance(d.y, d.raw, d.w);
    r.one_pass_dev = loss.grad_hess_and_deviance(d.y, d.raw, d.w, r.one_pass);
  });
  return r;
}

// Deviance the documented way: row-order f64 sums per 8192-row chunk, the
// partials added in chunk order from zero (squared error: one serial sum,
// halved).
float reference_deviance(L l, const Data& d) {
  const size_t n = d.y.size();
  const size_t chunk = l == L::SE ? (n == 0 ? 1 : n) : 8192;
  double tw = 0, td = 0;
  for (size_t b = 0; b < n; b += chunk) {
    double cw = 0, cd = 0;
    for (size_t i = b; i < std::min(n, b + chunk); ++i) {
      cw += d.w[i];
      cd += ref_row(l, d.y[i], d.raw[i], d.w[i]).term;
    }
    tw += cw;
    td += cd;
  }
  return static_cast<float>(l == L::SE ? 0.5 * td : td);
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (bits(a[i]) != bits(b[i])) return false;
  return true;
}

// Around and past the chunk size: g, h and the deviance are the same bits on 1
// and 8 threads, equal the reference per row and the chunk-ordered fold, and
// the one-pass operation matches the two separate calls.
TEST(LossChunks, ThreadCountIndependentAndChunkOrdered) {
  for (L l : kAll) {
    for (size_t n : {size_t{8191}, size_t{8192}, size_t{20000}}) {
      SCOPED_TRACE(fmt("{} n={}", loss_name(l), n));
      const auto loss = build(l);
      const Data d = make_data(l, n, static_cast<uint32_t>(n) + static_cast<uint32_t>(l));
      const Result one = evaluate(*loss, d, 1);
      const Result many = evaluate(*loss, d, 8);
      EXPECT_TRUE(same_bits(one.g, many.g));
      EXPECT_TRUE(same_bits(one.h, many.h));
      EXPECT_EQ(bits(one.dev), bits(many.dev));
      EXPECT_EQ(bits(one.one_pass_dev), bits(many.one_pass_dev));

      EXPECT_EQ(bits(one.dev), bits(reference_deviance(l, d)));
      EXPECT_EQ(bits(one.one_pass_dev), bits(one.dev));
      EXPECT_TRUE(same_bits(one.one_pass.g, one.g));
      EXPECT_TRUE(same_bits(one.one_pass.h, one.h));
      size_t mismatches = 0;
      for (size_t i = 0; i < n; ++i) {
        const RefRow r = ref_row(l, d.y[i], d.raw[i], d.w[i]);
        mismatches += bits(r.g) != bits(one.g[i]) || bits(r.h) != bits(one.h[i]);
      }
      EXPECT_EQ(mismatches, 0u);
    }
  }
}

// A fixture where the chunk-ordered fold and one running sum round to
// different f32 values. Poisson rows with y = 0 and raw = 0 add exactly 2w.
// Chunk 0 sums to T = 2^53 + 2^29 - 2; chunk 1 holds 8192 terms of 1, which a
// running sum would lose one by one (T + 1 rounds to T + 2, then stays), ending
// on the f32 tie 2^53 + 2^29 that rounds down to 2^53. Added as one chunk
// partial they carry the total past the tie, to 2^53 + 2^30.
TEST(LossChunks, DevianceAddsChunkPartials) {
  const size_t n = 20000;
  Data d{std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)};
  d.w[0] = 0x1p52f;
  for (int k = 0; k < 28; ++k) d.w[1 + k] = std::ldexp(1.0f, 27 - k);
  for (size_t i = 8192; i < 16384; ++i) d.w[i] = 0.5f;
  const PoissonLoss po;
  for (int threads : {1, 8}) {
    const Result r = evaluate(po, d, threads);
    EXPECT_EQ(r.dev, 0x1p53f + 0x1p30f);
    EXPECT_EQ(r.one_pass_dev, 0x1p53f + 0x1p30f);
  }
}

// With bad rows in several chunks, the lowest one is reported with its global
// row number, on any thread count and every time.
TEST(LossChunks, LowestFailingRowIsReported) {
  const size_t n = 40000;
  for (L l : kAll) {
    const auto loss = build(l);
    Data d = make_data(l, n, 7);
    d.y[33000] = std::numeric_limits<float>::quiet_NaN();
    d.raw[10000] = std::numeric_limits<float>::infinity();
    d.w[25000] = -1.0f;
    const std::string want = fmt("invalid input: {} raw[10000] must be finite, got inf", loss_name(l));
    for (int threads : {1, 8}) {
      tbb::task_arena arena(threads);
      for (int rep = 0; rep < 5; ++rep) {
        arena.execute([&] {
          GradHess gh;
          EXPECT_EQ(error_text([&] { loss->grad_hess(d.y, d.raw, d.w, gh); }), want) << threads;
          EXPECT_EQ(error_text([&] { loss->deviance(d.y, d.raw, d.w); }), want) << threads;
          EXPECT_EQ(error_text([&] { loss->grad_hess_and_deviance(d.y, d.raw, d.w, gh); }), want) << threads;
        });
      }
    }
  }
}

// The default aggregate sums the grad_hess buffer by leaf in pair order;
// squared error computes its pairs directly. Both equal a direct sum, rows
// may repeat or be skipped, and surplus leaves are ignored.
TEST(LossChunks, AggregateEqualsDirectSum) {
  const size_t n = 9000;
  std::mt19937 rng(3);
  std::vector<uint32_t> rows(5000);
  std::vector<uint8_t> leaves(rows.size() + 17);
  for (auto& r : rows) r = rng() % n;
  for (auto& l : leaves) l = static_cast<uint8_t>(rng() % 8);
  for (L l : kAll) {
    SCOPED_TRACE(loss_name(l));
    const auto loss = build(l);
    const Data d = make_data(l, n, 11);
    GradHess gh, scratch;
    loss->grad_hess(d.y, d.raw, d.w, gh);
    LeafSums want;
    for (size_t i = 0; i < rows.size(); ++i) {
      want.g[leaves[i]] += double(gh.g[rows[i]]);
      want.h[leaves[i]] += double(gh.h[rows[i]]);
    }
    const LeafSums got = loss->grad_hess_aggregate(d.y, d.raw, d.w, rows, leaves, scratch);
    for (int k = 0; k < 8; ++k) {
      EXPECT_EQ(got.g[k], want.g[k]) << k;
      EXPECT_EQ(got.h[k], want.h[k]) << k;
    }
    // Only the default form fills the scratch buffer.
    EXPECT_EQ(scratch.g.size(), l == L::SE ? 0u : n);
  }
}

TEST(LossChunks, AggregateErrors) {
  const Data d = make_data(L::Poisson, 4, 1);
  const std::vector<float> short_raw(3, 0.0f), short_w(3, 1.0f);
  const std::vector<uint32_t> ok_rows{0, 1}, far_row{0, 4}, row3{3};
  const std::vector<uint8_t> ok_leaves{0, 7}, leaf8{1, 8}, leaf0{0};
  GradHess scratch;
  struct Case {
    L l;
    const std::vector<float>* raw;
    const std::vector<float>* w;
    const std::vector<uint32_t>* rows;
    const std::vector<uint8_t>* leaves;
    const char* msg;
  };
  const Case cases[] = {
      {L::Poisson, &d.raw, &d.w, &far_row, &ok_leaves, "grad_hess_aggregate gradient row escaped"},
      {L::Gamma, &d.raw, &d.w, &ok_rows, &leaf8, "grad_hess_aggregate leaf id escaped"},
      {L::SE, &d.raw, &d.w, &far_row, &ok_leaves, "se grad_hess_aggregate y row escaped"},
      {L::SE, &short_raw, &d.w, &row3, &leaf0, "se grad_hess_aggregate raw row escaped"},
      {L::SE, &d.raw, &short_w, &row3, &leaf0, "se grad_hess_aggregate weight row escaped"},
      {L::SE, &d.raw, &d.w, &ok_rows, &leaf8, "se grad_hess_aggregate g leaf escaped"},
  };
  for (const auto& c : cases) {
    const CoreError e =
        error_of([&] { build(c.l)->grad_hess_aggregate(d.y, *c.raw, *c.w, *c.rows, *c.leaves, scratch); });
    EXPECT_EQ(e.kind(), ErrorKind::InternalBug);
    EXPECT_EQ(e.text(), c.msg);
  }
  // The default form's grad_hess errors pass through unchanged; squared error
  // checks only the rows it reads.
  const std::vector<float> bad_w{1.0f, 1.0f, 1.0f, -1.0f};
  EXPECT_THROW(build(L::Logistic)->grad_hess_aggregate(d.y, d.raw, bad_w, ok_rows, ok_leaves, scratch), CoreError);
  EXPECT_NO_THROW(build(L::SE)->grad_hess_aggregate(d.y, d.raw, bad_w, ok_rows, ok_leaves, scratch));
}

TEST(LossChunks, SquaredErrorReusesHessian) {
  const SquaredErrorLoss se;
  const Data d = make_data(L::SE, 100, 5);
  Data moved = d;
  for (auto& r : moved.raw) r += 0.5f;
  GradHess gh;
  se.grad_hess(d.y, d.raw, d.w, gh);
  for (auto& h : gh.h) h = 123.0f;  // sentinel: must survive
  gh.g.assign(7, 0.0f);             // g is resized
  se.grad_reuse_hessian(moved.y, moved.raw, moved.w, gh);
  GradHess fresh;
  se.grad_hess(moved.y, moved.raw, moved.w, fresh);
  EXPECT_TRUE(same_bits(gh.g, fresh.g));
  EXPECT_EQ(gh.h, std::vector<float>(100, 123.0f));
  // With h of another length both lists are computed.
  GradHess other{{}, std::vector<float>(3, 123.0f)};
  se.grad_reuse_hessian(moved.y, moved.raw, moved.w, other);
  EXPECT_TRUE(same_bits(other.g, fresh.g));
  EXPECT_TRUE(same_bits(other.h, fresh.h));
  // Its own message for a non-finite g.
  GradHess two{{0, 0}, {1, 1}};
  EXPECT_EQ(error_text([&] {
              se.grad_reuse_hessian({{0.0f, -3e38f}}, {{0.0f, 3e38f}}, {{1.0f, 1.0f}}, two);
            }),
            "invalid input: squared-error grad row 1 produced non-finite g: g=inf");
  // Across chunks the lowest bad row is named, on any thread count.
  Data big = make_data(L::SE, 40000, 6);
  big.raw[30000] = std::numeric_limits<float>::infinity();
  big.y[12000] = std::numeric_limits<float>::quiet_NaN();
  for (int threads : {1, 8}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      GradHess reuse{std::vector<float>(40000, 0.0f), std::vector<float>(40000, 1.0f)};
      EXPECT_EQ(error_text([&] { se.grad_reuse_hessian(big.y, big.raw, big.w, reuse); }),
                "invalid input: squared-error y[12000] must be finite, got NaN")
          << threads;
    });
  }
  // The other losses recompute everything.
  for (L l : {L::Logistic, L::Poisson, L::Gamma, L::Tweedie}) {
    const auto loss = build(l);
    const Data dl = make_data(l, 100, 9);
    GradHess a, b{std::vector<float>(100, 5.0f), std::vector<float>(100, 5.0f)};
    loss->grad_hess(dl.y, dl.raw, dl.w, a);
    loss->grad_reuse_hessian(dl.y, dl.raw, dl.w, b);
    EXPECT_TRUE(same_bits(a.g, b.g) && same_bits(a.h, b.h)) << loss_name(l);
  }
}

// One loss object serves several callers at once (the bags of outer
// bagging): concurrent calls give the results of serial ones.
TEST(LossChunks, SharedObjectAcrossConcurrentCalls) {
  for (L l : kAll) {
    const auto loss = build(l);
    std::vector<Data> data;
    std::vector<Result> serial;
    for (uint32_t s = 0; s < 4; ++s) {
      data.push_back(make_data(l, 20000, 100 + s));
      serial.push_back(evaluate(*loss, data.back(), 1));
    }
    std::vector<Result> conc(4);
    tbb::task_arena arena(8);
    arena.execute([&] {
      tbb::parallel_for(0, 4, [&](int k) {
        GradHess gh;
        loss->grad_hess(data[k].y, data[k].raw, data[k].w, gh);
        conc[k].g = gh.g;
        conc[k].h = gh.h;
        conc[k].dev = loss->deviance(data[k].y, data[k].raw, data[k].w);
      });
    });
    for (int k = 0; k < 4; ++k) {
      EXPECT_TRUE(same_bits(conc[k].g, serial[k].g) && same_bits(conc[k].h, serial[k].h));
      EXPECT_EQ(bits(conc[k].dev), bits(serial[k].dev));
    }
  }
}

}  // namespace
}  // namespace tq::test
