// Throughput of reading a large model document from JSON text.
#include <chrono>
#include <cstdio>
#include <string>

#include "model/doc_json_read.h"
#include "util/fmt.h"

// Builds one JSON model document in memory (20000 depth-3 trees, 50 grids, 50 provenance entries
// and a 50-feature schema), then times how long parse_model_doc_json takes to read it.
int main() {
  constexpr int kTrees = 20000;
  std::string text =
      "{\n  \"format_version\": 1,\n  \"schema_version\": 2,\n  \"model\": {\n    \"f0\": 0.25,\n    \"trees\": [";
  for (int t = 0; t < kTrees; ++t) {
    // Only the first tree opens without a comma, so the trees array stays valid JSON.
    text += t ? ",\n      [\n" : "\n      [\n";
    // Each tree is written as a two-element array of a scale and a tree object; the scale grows by
    // 1e-7 per tree, so tree 10000 gets 0.051.
    text += tq::fmt("        {},\n        {\n          \"splits\": [", 0.05f + t * 1e-7f);
    for (int d = 0; d < 3; ++d) {
      // axis (t + d) % 50 always names one of the 50 grids and bin_le (t * 7 + d) % 250 stays
      // below 255 bins; for t = 3, d = 2 this gives axis 5, bin_le 23. missing_left is true only
      // for the middle split.
      text += tq::fmt(
          "{}\n            {\n              \"axis\": {},\n              \"bin_le\": {},\n"
          "              \"missing_left\": {}\n            }",
          d ? "," : "", (t + d) % 50, (t * 7 + d) % 250, d == 1);
    }
    text += "\n          ],\n          \"leaves\": [";
    // Eight leaves, one per outcome of the three splits.
    for (int k = 0; k < 8; ++k) text += tq::fmt("{}\n            {}", k ? "," : "", -0.0123456f * (k + 1) + t * 1e-6f);
    text += "\n          ],\n          \"depth\": 3\n        }\n      ]";
  }
  text += "\n    ],\n    \"grids\": [";
  for (int a = 0; a < 50; ++a) {
    text += a ? ",\n      {\"borders\": [" : "\n      {\"borders\": [";
    // Borders rise in steps of 0.5, and each axis is shifted by a * 1e-3, so they increase within
    // every grid.
    for (int b = 0; b < 253; ++b) text += tq::fmt("{}{}", b ? ", " : "", 0.5f * b + a * 1e-3f);
    text += "], \"n_bins\": 255, \"missing_bin\": 0}";
  }
  text += "\n    ],\n    \"provenance\": [";
  for (int a = 0; a < 50; ++a) text += tq::fmt("{}{\"raw\": {}, \"kind\": \"Numeric\"}", a ? ", " : "", a);
  text += "],\n    \"link\": \"Identity\",\n    \"mode\": \"Exact\",\n    \"schema\": {\"feature_names\": [";
  for (int a = 0; a < 50; ++a) text += tq::fmt("{}\"feature_{}\"", a ? ", " : "", a);
  text += "], \"feature_kinds\": [";
  for (int a = 0; a < 50; ++a) text += a ? ", \"Numeric\"" : "\"Numeric\"";
  text +=
      "], \"cat_encoders\": {\"encoders\": []}, \"class_labels\": null, \"objective\": "
      "{\"link\": \"Identity\", \"loss\": \"SquaredError\", \"tweedie_rho\": null}},\n"
      "    \"schema_version\": 2,\n    \"correction\": null\n  }\n}";

  constexpr int kReps = 5;
  double best = 1e30;
  size_t trees = 0;
  // Keeps the fastest of five parses; trees holds the count from the last parse so the report
  // shows the whole document was read.
  for (int rep = 0; rep < kReps; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    const tq::ModelDoc doc = tq::parse_model_doc_json(text);
    const auto t1 = std::chrono::steady_clock::now();
    trees = doc.model.trees.size();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  // Throughput is text megabytes over the best seconds, so 40 MB read in 0.2 s prints 200 MB/s.
  std::printf("json_read: %zu trees, %.1f MB text, best of %d: %.1f ms, %.0f MB/s\n", trees, text.size() / 1e6, kReps,
              best * 1e3, text.size() / 1e6 / best);
  return 0;
}
