// Document speed: a model of 5,000 depth-3 trees over 50 axes of 254 borders
// written and read in the byte form, and written as pretty JSON. Reports the
// document sizes and MB/s (best of several runs, calling thread only).
#include <array>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_timer.h"
#include "model/doc_bytes.h"
#include "model/doc_json_write.h"
#include "model/model_doc.h"

namespace {

using namespace tq;

// The model has n_axes numeric axes of 253 borders spaced 0.37 apart with jitter of at most 0.01,
// and n_trees depth-3 trees with leaves in [-1, 1).
Model make_model(std::mt19937_64& rng, uint32_t n_axes, size_t n_trees) {
  std::uniform_real_distribution<float> val(-1, 1);
  Model m;
  m.f0 = 0.25f;
  for (uint32_t j = 0; j < n_axes; ++j) {
    BorderGrid g;
    for (int b = 0; b < 253; ++b) g.borders.push_back(static_cast<float>(b) * 0.37f + val(rng) * 0.01f);
    g.n_bins = 255;
    m.grids.push_back(g);
    m.provenance.push_back({j, AxisKind::numeric()});
    m.schema.feature_names.push_back("feature_" + std::to_string(j));
    m.schema.feature_kinds.push_back(AxisKind::numeric());
  }
  for (size_t t = 0; t < n_trees; ++t) {
    ObliviousTree tree;
    for (uint32_t d = 0; d < 3; ++d) {
      // Tree t splits on axes t, t + 7 and t + 14 modulo n_axes. For example, t = 45 with 50 axes
      // gives axes 45, 2 and 9. Each split takes a bin in 0 .. 253 and a random missing direction.
      tree.splits.push_back(
          {static_cast<uint32_t>((t + d * 7) % n_axes), static_cast<uint8_t>(rng() % 254), (rng() & 1) != 0});
    }
    for (float& l : tree.leaves) l = val(rng);
    tree.depth = 3;
    // Each tree is stored paired with its own random value from [-1, 1).
    m.trees.emplace_back(val(rng), tree);
  }
  return m;
}

}  // namespace

int main() {
  std::mt19937_64 rng(7);
  const ModelDoc doc{FORMAT_VERSION, SCHEMA_VERSION, make_model(rng, 50, 5000)};

  std::vector<uint8_t> bytes;
  const double t_enc = best_seconds(5, [&] {
    // The buffer is cleared on every run, so each run writes exactly one document and reuses the
    // capacity.
    bytes.clear();
    encode_model_doc_body(doc, bytes);
  });
  size_t consumed = 0;
  // The consumed byte count is checked against the written size below; a difference prints
  // MISMATCH.
  const double t_dec = best_seconds(5, [&] { consumed = decode_model_doc_fields(bytes).consumed; });
  std::string json;
  const double t_json = best_seconds(5, [&] { json = write_model_doc_json(doc); });

  // Sizes are in units of 1e6 bytes, and each rate divides by the best of 5 runs.
  const double mb = static_cast<double>(bytes.size()) / 1e6;
  const double jmb = static_cast<double>(json.size()) / 1e6;
  std::printf("byte document  %8.2f MB   write %8.1f MB/s   read %8.1f MB/s%s\n", mb, mb / t_enc, mb / t_dec,
              consumed == bytes.size() ? "" : "   (MISMATCH)");
  std::printf("JSON document  %8.2f MB   write %8.1f MB/s (%.1f ms)\n", jmb, jmb / t_json, t_json * 1e3);
  return 0;
}
