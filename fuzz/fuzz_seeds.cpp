// Writes the seed corpora of the fuzz targets into <dir>/<target>/: the
// byte and JSON documents of the test fixtures, and a few rating bases.
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "doc_fixtures.h"
#include "model/doc_bytes.h"
#include "model/doc_json_write.h"
#include "model/model_doc.h"

namespace fs = std::filesystem;

namespace {

// Returns true only when every byte was written and the close succeeded. fclose runs even after a
// short write, so the handle is always released.
bool write_file(const fs::path& path, const void* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: fuzz_seeds <dir>\n", stderr);
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path bytes_dir = root / "model_bytes";
  const fs::path json_dir = root / "json";
  const fs::path basis_dir = root / "rating_basis";
  // Without an error_code argument, create_directories throws on failure, and nothing here catches
  // it.
  fs::create_directories(bytes_dir);
  fs::create_directories(json_dir);
  fs::create_directories(basis_dir);

  // The results are combined with &=, so every seed is still attempted after one write fails, and
  // the exit status is 1 if any of them failed.
  bool ok = true;
  const std::pair<const char*, tq::Model> models[] = {{"small", tq::fixtures::small_model()},
                                                      {"rich", tq::fixtures::rich_model()}};
  for (const auto& [name, m] : models) {
    const tq::ModelDoc doc{tq::FORMAT_VERSION, tq::SCHEMA_VERSION, m};
    std::vector<uint8_t> b;
    tq::encode_model_doc_body(doc, b);
    ok &= write_file(bytes_dir / (std::string(name) + ".bin"), b.data(), b.size());
    const std::string j = tq::write_model_doc_json(doc);
    ok &= write_file(json_dir / (std::string(name) + ".json"), j.data(), j.size());
  }
  tq::MultiClassDoc mc;
  mc.model = tq::fixtures::rich_multiclass();
  // Unlike the single-model bodies, the multiclass seed starts with MULTICLASS_MAGIC, because the
  // byte target picks the multiclass decoder by that prefix.
  std::vector<uint8_t> b(tq::MULTICLASS_MAGIC.begin(), tq::MULTICLASS_MAGIC.end());
  tq::encode_multiclass_doc_body(mc, b);
  ok &= write_file(bytes_dir / "multiclass.bin", b.data(), b.size());
  const std::string j = tq::write_multiclass_doc_json(mc);
  ok &= write_file(json_dir / "multiclass.json", j.data(), j.size());
  // These texts are only starting points for mutation. They need not all read, since the rating
  // basis target returns on a CoreError.
  const std::string_view bases[] = {
      R"({"reference": [{"feature_set": [0], "coord": [2]}, {"feature_set": [0, 1], "coord": [1, 3]}]})",
      R"([[[[1], [0]], [[1, 0], [0, 0]]]])",
      R"({"reference": [], "note": {"a": [1, 2.5, null, true]}})",
  };
  // The files are written as basis0.json, basis1.json and basis2.json.
  for (size_t i = 0; i < std::size(bases); ++i) {
    ok &= write_file(basis_dir / ("basis" + std::to_string(i) + ".json"), bases[i].data(), bases[i].size());
  }
  if (!ok) {
    std::fputs("fuzz_seeds: could not write the seeds\n", stderr);
    return 1;
  }
  return 0;
}
