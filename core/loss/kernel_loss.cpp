/*
 * Compiles the Loss members once per kernel K, choosing each member's path at compile time from
 * the K::kTraits flags. Row work goes through loss_detail helpers: for_row_chunks fills gradients,
 * dev_rows gives deviance sums either in one serial call or combined by fold_row_chunks, and the
 * initial score is one serial loop feeding the kernel's init_row and init_finish. The explicit
 * instantiations at the end produce the members for the five kernels whose headers are included
 * here.
 */
#include "loss/kernel_loss.h"

#include <new>

#include "loss/gamma_loss.h"
#include "loss/logistic_loss.h"
#include "loss/poisson_loss.h"
#include "loss/row_eval.h"
#include "loss/squared_error_loss.h"
#include "loss/tweedie_loss.h"

namespace tq {

using namespace loss_detail;

// Rows are independent: filling them in parallel chunks gives the values of a
// serial pass, and the lowest failing chunk's error names the first bad row.
template <class K>
void KernelLoss<K>::grad_hess(FloatView y, FloatView raw, FloatView weight, GradHess& out) const {
  K::check_lengths("grad_hess", y.size(), raw.size(), weight.size());
  const size_t n = y.size();
  // Both lists are sized to n before their data pointers are taken, so the pointers stay valid for
  // the whole pass.
  resize_grad_hess(out, n);
  float* g = out.g.data();
  float* h = out.h.data();
  // Each chunk writes only rows b to e - 1 of g and h, so no two chunks touch the same entry.
  for_row_chunks(n, [&](size_t b, size_t e) { gh_rows(k_, y.data(), raw.data(), weight.data(), g, h, b, e); });
}

// Serial, rows read once. Without K::kTraits.init_reads_offset the offsets are checked
// in a pass of their own, before the first row is read, and not used.
template <class K>
double KernelLoss<K>::init_score(FloatView y, FloatView weight, std::optional<FloatView> offset) const {
  K::check_init_lengths(y.size(), weight.size(), offset ? std::optional<size_t>(offset->size()) : std::nullopt);
  const float* off = offset ? offset->data() : nullptr;
  if constexpr (!K::kTraits.init_reads_offset) {
    if (offset) {
      for (size_t i = 0; i < offset->size(); ++i) {
        if (!std::isfinite((*offset)[i])) [[unlikely]]
          fail_finite_named(K::kTraits.name, "offset", i, (*offset)[i]);
      }
    }
    // Clearing off makes every row's oi null, so init_row never sees an offset for such kernels.
    off = nullptr;
  }
  InitSums s;
  for (size_t i = 0; i < y.size(); ++i) {
    const float yi = y[i], wi = weight[i];
    const float* oi = off ? off + i : nullptr;
    // The finiteness check runs before check_range, so a NaN target fails as non-finite rather
    // than as out of range.
    if (!(std::isfinite(yi) && weight_ok(wi) && (oi == nullptr || std::isfinite(*oi)))) [[unlikely]]
      fail_init_row(K::kTraits.name, i, yi, wi, oi);
    check_range(k_, i, yi);
    k_.init_row(s, yi, wi, oi);
  }
  return k_.init_finish(s);
}

template <class K>
float KernelLoss<K>::deviance(FloatView y, FloatView raw, FloatView weight) const {
  K::check_lengths("deviance", y.size(), raw.size(), weight.size());
  const auto rows = [&](size_t b, size_t e) { return dev_rows(k_, y.data(), raw.data(), weight.data(), b, e); };
  // A serial kernel sums all rows in one call, in row order.
  if constexpr (K::kTraits.serial) {
    return K::finish_deviance(rows(0, y.size()));
  } else {
    return K::finish_deviance(fold_row_chunks(y.size(), rows));
  }
}

template <class K>
float KernelLoss<K>::grad_hess_and_deviance(FloatView y, FloatView raw, FloatView weight, GradHess& out) const {
  // Deviance is folded while g and h are written, reading each row once.
  if constexpr (K::kTraits.one_pass) {
    K::check_lengths("grad_hess_and_deviance", y.size(), raw.size(), weight.size());
    const size_t n = y.size();
    resize_grad_hess(out, n);
    float* g = out.g.data();
    float* h = out.h.data();
    return K::finish_deviance(fold_row_chunks(
        n, [&](size_t b, size_t e) { return gh_dev_rows(k_, y.data(), raw.data(), weight.data(), g, h, b, e); }));
  } else {
    // Qualified calls use this class's own members, not a virtual override.
    KernelLoss::grad_hess(y, raw, weight, out);
    return KernelLoss::deviance(y, raw, weight);
  }
}

template <class K>
LeafSums KernelLoss<K>::grad_hess_aggregate(FloatView y, FloatView raw, FloatView weight,
                                            std::span<const uint32_t> rows, std::span<const uint8_t> leaves,
                                            GradHess& scratch) const {
  if constexpr (K::kTraits.direct_aggregate) {
    // Leaf sums are built from the listed rows and leaves without filling the scratch buffer.
    return direct_aggregate(k_, y, raw, weight, rows, leaves);
  } else {
    return Loss::grad_hess_aggregate(y, raw, weight, rows, leaves, scratch);
  }
}

template <class K>
void KernelLoss<K>::grad_reuse_hessian(FloatView y, FloatView raw, FloatView weight, GradHess& out) const {
  if constexpr (K::kTraits.hessian_varies) {
    KernelLoss::grad_hess(y, raw, weight, out);
  } else {
    K::check_lengths("grad(reuse-h)", y.size(), raw.size(), weight.size());
    const size_t n = y.size();
    // When h does not already hold n entries (for example an empty buffer on the first call), the
    // full pass fills both lists.
    if (out.h.size() != n) {
      KernelLoss::grad_hess(y, raw, weight, out);
      return;
    }
    try {
      // Only g is resized; h keeps the values a previous call wrote.
      out.g.resize(n);
    } catch (const std::bad_alloc&) {
      throw CoreError::allocation_failed("GradHess g");
    }
    float* g = out.g.data();
    for_row_chunks(n, [&](size_t b, size_t e) { g_rows(k_, y.data(), raw.data(), weight.data(), g, b, e); });
  }
}

template class KernelLoss<SquaredErrorKernel>;
template class KernelLoss<LogisticKernel>;
template class KernelLoss<PoissonKernel>;
template class KernelLoss<GammaKernel>;
template class KernelLoss<TweedieKernel>;

}  // namespace tq
