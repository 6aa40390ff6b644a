// How long a running call takes to end once the process asks running calls
// to stop (util/call_stop.h), for the long serial stretches of three calls:
//
//   train    build_train_dataset_row_major over rows x 8 raw columns
//   export   the rating tables of a big bank, built and written as text
//   serve    build_serve_matrix_row_major over rows x 8 raw columns
//
// Each call first runs twice undisturbed (the faster is its full seconds). Then, for each
// delay of 10 %, 30 %, 50 %, 70 % and 90 % of that time, it runs on a thread
// of its own; after the delay the request is made, and the seconds until the
// call has ended (with the exit error) are its latency; the request is then
// lifted. The largest latency of each call is what an exiting process waits.
//
//   stop_latency_bench [all|train|serve|export] [rows] [export_tables] [cells_per_axis]
//   (defaults all 20000000 200 255: an export text of about 1 GB)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "data/dataset.h"
#include "explain/effect_tensor.h"
#include "explain/rating_doc.h"
#include "explain/rating_export.h"
#include "explain/table_bank.h"
#include "grid/grid.h"
#include "util/call_stop.h"
#include "util/core_error.h"
#include "util/rng.h"
#include "util/thread_setup.h"

using namespace tq;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kCols = 8;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Row-major rows x kCols values: spread values, a few NaN.
std::vector<float> make_block(size_t rows) {
  std::vector<float> x(rows * kCols);
  for (size_t i = 0; i < x.size(); ++i) {
    const uint64_t h = mix64(i + 1);
    x[i] = (h & 1023) == 0 ? std::numeric_limits<float>::quiet_NaN()
                           : static_cast<float>(static_cast<double>(h >> 11) * 0x1p-53 * 2000.0 - 1000.0);
  }
  return x;
}

// A bank of `n_tables` pair tables over cells x cells, dense, with every raw
// id named by the schema.
struct ExportInput {
  TableBank bank;
  ModelSchema schema;
  std::vector<AxisProvenance> provenance;
};

ExportInput make_export_input(size_t n_tables, uint32_t cells) {
  ExportInput in;
  // Enough raw features for n_tables distinct pairs.
  uint32_t n_raw = 2;
  while (static_cast<size_t>(n_raw) * (n_raw - 1) / 2 < n_tables) ++n_raw;
  for (uint32_t r = 0; r < n_raw; ++r) {
    in.schema.feature_names.push_back("feature_" + std::to_string(r));
    in.schema.feature_kinds.push_back(AxisKind::numeric());
    in.provenance.push_back({r, AxisKind::numeric()});
  }
  const auto axis = [&](uint32_t raw) {
    TableAxis a;
    for (uint32_t b = 0; b + 2 < cells; ++b) a.borders.push_back(static_cast<float>(b) + 0.5f);
    a.raw = raw;
    a.cells = cells;
    return a;
  };
  const uint64_t extents[2] = {cells, cells};
  uint64_t k = 0;
  for (uint32_t i = 0; i < n_raw && in.bank.raw_tables.size() < n_tables; ++i) {
    for (uint32_t j = i + 1; j < n_raw && in.bank.raw_tables.size() < n_tables; ++j) {
      RawTable t;
      t.feature_set = FeatureSet::of({i, j});
      t.axes = {axis(i), axis(j)};
      t.values = new_dense_tensor(extents);
      t.support = new_dense_tensor(extents);
      for (size_t c = 0; c < t.values.dense.size(); ++c) {
        const uint64_t h = mix64(++k);
        t.values.dense[c] = static_cast<double>(h >> 11) * 0x1p-53 - 0.5;
        t.support.dense[c] = static_cast<double>(h & 0xFFFF);
      }
      t.variance = 1.0 + static_cast<double>(i + j);
      in.bank.raw_tables.push_back(std::move(t));
    }
  }
  return in;
}

// The latency of one call stopped after `delay` seconds; negative when the
// call ended by itself before the request.
double stopped_latency(const std::function<void()>& call, double delay, bool& stopped) {
  std::atomic<bool> done{false};
  Clock::time_point ended{};
  stopped = false;
  std::thread worker([&] {
    prepare_thread();
    try {
      call();
    } catch (const CoreError& e) {
      stopped = e.display().find("the process is exiting") != std::string::npos;
      if (!stopped) std::fprintf(stderr, "unexpected error: %s\n", e.display().c_str());
    }
    ended = Clock::now();
    done.store(true);
  });
  std::this_thread::sleep_for(std::chrono::duration<double>(delay));
  const Clock::time_point asked = Clock::now();
  const bool finished_before = done.load();
  stop_running_calls(true);
  worker.join();
  stop_running_calls(false);
  if (finished_before) return -1.0;
  return std::chrono::duration<double>(ended - asked).count();
}

void measure(const char* name, const std::function<void()>& call) {
  double full = 1e300;
  for (int run = 0; run < 2; ++run) {
    const Clock::time_point t0 = Clock::now();
    call();
    full = std::min(full, seconds_since(t0));
  }
  std::printf("%-7s full %.3f s; latency at", name, full);
  double worst = 0.0;
  for (const double fraction : {0.1, 0.3, 0.5, 0.7, 0.9}) {
    bool stopped = false;
    const double latency = stopped_latency(call, fraction * full, stopped);
    if (latency < 0.0) {
      std::printf(" %.0f%%: done", fraction * 100);
      continue;
    }
    worst = std::max(worst, latency);
    std::printf(" %.0f%%: %.3f%s", fraction * 100, latency, stopped ? "" : " (not stopped)");
  }
  std::printf("; worst %.3f s\n", worst);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "all";
  const size_t rows = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20000000;
  const size_t n_tables = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 200;
  const uint32_t cells = argc > 4 ? static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)) : 255;
  const auto wanted = [&](const char* name) { return which == "all" || which == name; };
  prepare_thread();

  if (wanted("train") || wanted("serve")) {
    const std::vector<float> x = make_block(rows);
    const BinningConfig config;
    if (wanted("train")) measure("train", [&] { (void)build_train_dataset_row_major(x.data(), rows, kCols, std::nullopt, config, 7); });

    const BinnedMatrix trained = build_train_dataset_row_major(x.data(), rows, kCols, std::nullopt, config, 7);
    const CatEncoderStore no_encoders;
    if (wanted("serve")) {
      measure("serve", [&] {
        (void)build_serve_matrix_row_major(x.data(), rows, kCols, {}, trained.grids, trained.provenance, no_encoders);
      });
    }
  }
  if (wanted("export")) {
    const ExportInput in = make_export_input(n_tables, cells);
    size_t bytes = 0;
    measure("export", [&] {
      const RatingExport e =
          rating_basis_export(in.bank, Link::Log, ExactnessMode{}, in.schema, in.provenance, nullptr);
      bytes = serialize_rating_export(e).size();
    });
    std::printf("export text %.2f GB\n", static_cast<double>(bytes) * 1e-9);
  }
  return 0;
}
