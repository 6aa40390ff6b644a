/*
 * Tests the model document forms, a byte form and a JSON form for single and multiclass models.
 * Round trips must reproduce the encoder's exact bytes, long JSON reads and writes must stop on
 * request, and every float bit must survive JSON. Each refused document must fail with a
 * Serialization or InvalidInput error whose exact text shows which check ran first. The doc_bytes
 * helpers call the body encoders directly, so every read result is judged by re-encoding it and
 * comparing bytes, which compares every field and every float bit at once. The replaced helpers
 * edit JSON text to build documents that the writers would never produce.
 */
#include "model/model_doc.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "doc_fixtures.h"
#include "error_capture.h"
#include "model/doc_bytes.h"
#include "model/doc_json_read.h"
#include "model/doc_json_write.h"
#include "util/call_stop.h"
#include "util/core_error.h"
#include "util/stop_blocks.h"

namespace tq {
namespace {

// Wraps the model in an envelope with this build's versions and encodes it through
// encode_model_doc_body. The result is the reference that model_to_bytes must equal, and it is how
// any model read back gets compared.
std::vector<uint8_t> doc_bytes(const Model& m) {
  std::vector<uint8_t> out;
  encode_model_doc_body(ModelDoc{FORMAT_VERSION, SCHEMA_VERSION, m}, out);
  return out;
}

// Encodes the body only: the MultiClassDoc keeps its default fields apart from the model, and no
// magic is prepended. multiclass_to_bytes must therefore equal the four magic bytes followed by
// exactly this output.
std::vector<uint8_t> doc_bytes(const MultiClassModel& m) {
  MultiClassDoc doc;
  doc.model = m;
  std::vector<uint8_t> out;
  encode_multiclass_doc_body(doc, out);
  return out;
}

// `text` with the first `from` replaced by `to`; a test failure when `from` is absent.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // Only the first match is replaced. When `from` is absent the EXPECT_NE records a failure, and
  // the text comes back unchanged so the caller still runs.
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Depends on the writer's exact layout, with one space after the colon; if that layout changes,
// replaced reports the pattern as missing.
std::string with_format_2(std::string text) {
  return replaced(std::move(text), "\"format_version\": 1", "\"format_version\": 2");
}

// The envelope's own schema_version, the one just before "model".
std::string with_schema_3(std::string text) {
  // The two-space indent before "model" picks out the envelope's field. The model's own
  // schema_version sits deeper, just before "correction", which is where inner_s1 in ChecksInOrder
  // edits it.
  return replaced(std::move(text), "\"schema_version\": 2,\n  \"model\"", "\"schema_version\": 3,\n  \"model\"");
}

// For both fixtures, the bytes and the JSON must each equal the direct encoding and read back to
// the same bytes. The JSON round trip is also judged through bytes, so field order and float bits
// both count.
TEST(ModelDoc, RoundTripsAreExact) {
  for (const Model& m : {fixtures::small_model(), fixtures::rich_model()}) {
    const std::vector<uint8_t> bytes = model_to_bytes(m);
    EXPECT_EQ(bytes, doc_bytes(m));
    ASSERT_GE(bytes.size(), 2u);
    // Byte 0 holds the format version 1 and byte 1 the schema version 2; ChecksInOrder edits
    // exactly these two offsets to get the version errors.
    EXPECT_EQ(bytes[0], 0x01);
    EXPECT_EQ(bytes[1], 0x02);
    EXPECT_EQ(doc_bytes(model_from_bytes(bytes)), bytes);

    const std::string json = model_to_json(m);
    EXPECT_EQ(json, write_model_doc_json(ModelDoc{FORMAT_VERSION, SCHEMA_VERSION, m}));
    // rfind at position 0 is a prefix test: it returns 0 only when the text starts with the
    // pattern.
    EXPECT_EQ(json.rfind("{\n  \"format_version\": 1,\n  \"schema_version\": 2,\n  \"model\": {", 0), 0u);
    EXPECT_EQ(doc_bytes(model_from_json(json)), bytes);
  }
  const MultiClassModel mc = fixtures::rich_multiclass();
  const std::vector<uint8_t> body = doc_bytes(mc);
  const std::vector<uint8_t> bytes = multiclass_to_bytes(mc);
  // The multiclass byte form is the four-byte magic "TQMC" followed by exactly what
  // encode_multiclass_doc_body writes.
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "TQMC");
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 4, bytes.end()), body);
  EXPECT_EQ(doc_bytes(multiclass_from_bytes(bytes)), body);
  const std::string json = multiclass_to_json(mc);
  EXPECT_EQ(json.rfind("{\n  \"kind\": \"tal-quorn-multiclass\",\n  \"format_version\": 1,", 0), 0u);
  EXPECT_EQ(doc_bytes(multiclass_from_json(json)), body);
}

// A long JSON document is long serial work: writing it looks at the stop
// request per block of values, reading it per block of array elements (a
// tree adds a dozen). With the request on each ends with the exit error as
// it is; with it off each runs.
TEST(ModelDoc, LongJsonDocumentsStopWhenAsked) {
  // kStopBlock / 4 copies of the first tree make the document long enough to cross the stop checks
  // that fire once per block. The two-class multiclass model doubles that length.
  Model m = fixtures::small_model();
  m.trees.resize(kStopBlock / 4, m.trees[0]);
  MultiClassModel mc;
  mc.classes = {m, m};
  mc.class_labels = {"a", "b"};
  const std::string text = model_to_json(m);
  const std::string mc_text = multiclass_to_json(mc);
  // The texts are built before this call, outside the helper, so only the named call runs while
  // the stop request is on.
  expect_each_stops_when_asked({
      {"model_to_json", [&] { (void)model_to_json(m); }},
      {"model_from_json", [&] { (void)model_from_json(text); }},
      {"multiclass_to_json", [&] { (void)multiclass_to_json(mc); }},
      {"multiclass_from_json", [&] { (void)multiclass_from_json(mc_text); }},
  });
}

// Every f32 and f64 of a document reads back bit for bit from its JSON text.
TEST(ModelDoc, JsonKeepsEveryFloatBit) {
  // The fixed seed makes all 400 rounds the same on every run. Random bit patterns reach
  // magnitudes far apart, denormals included, and the decimal text must reproduce each of them
  // exactly.
  std::mt19937_64 rng(7);
  // Draws whole 32-bit patterns and retries until the value is finite, because non-finite floats
  // are written as null and refused when read back.
  const auto f32 = [&] {
    for (;;) {
      const float v = std::bit_cast<float>(static_cast<uint32_t>(rng()));
      if (std::isfinite(v)) return v;
    }
  };
  const auto f64 = [&] {
    for (;;) {
      const double v = std::bit_cast<double>(rng());
      if (std::isfinite(v)) return v;
    }
  };
  // The first nine rounds put these values into f0. They are one bit pattern with both signs, the
  // smallest denormal, the float maximum, the smallest normal, negative zero, and 16777217.0f,
  // which as a float rounds to 2^24. The last two are a large and a small power of ten.
  const float edge[] = {std::bit_cast<float>(0x15AE43FDu),
                        std::bit_cast<float>(0x95AE43FDu),
                        std::numeric_limits<float>::denorm_min(),
                        std::numeric_limits<float>::max(),
                        std::numeric_limits<float>::min(),
                        -0.0f,
                        16777217.0f,
                        1e13f,
                        1e-7f};
  for (int round = 0; round < 400; ++round) {
    Model m = fixtures::rich_model();
    // round < 9 covers exactly the nine entries of edge; later rounds draw f0 at random.
    m.f0 = round < 9 ? edge[round] : f32();
    for (auto& [alpha, tree] : m.trees) {
      alpha = f32();
      for (float& leaf : tree.leaves) leaf = f32();
    }
    for (BorderGrid& g : m.grids) {
      for (float& b : g.borders) b = f32();
    }
    // Every float field the writer emits is randomised, including the f64 correction values, so
    // one round checks both widths.
    CatEncoder& e = m.schema.cat_encoders.encoders.at(0);
    e.base = f32();
    e.config.smooth.m = f32();
    e.config.min_data_per_group = f32();
    for (CatLevel& l : e.levels) {
      l.encoding = f32();
      l.weight = f32();
    }
    m.schema.objective.tweedie_rho = f32();
    // Relies on rich_model carrying a correction bank with at least one table, since the optional
    // is dereferenced without a check.
    for (double& v : m.correction->tables.at(0).values) v = f64();

    const ModelDoc doc{FORMAT_VERSION, SCHEMA_VERSION, m};
    // Goes through the envelope-level writer and parser directly, not model_to_json and
    // model_from_json.
    const ModelDoc back = parse_model_doc_json(write_model_doc_json(doc));
    // Comparing encoded bytes compares exact bits, so -0.0 against 0.0 or a one-ulp drift fails.
    // The message prints f0's bits so a failing round can be reproduced.
    ASSERT_EQ(doc_bytes(back.model), doc_bytes(m)) << "f0 bits " << std::bit_cast<uint32_t>(m.f0);
  }
}

// Each case sets up inputs where several checks could fail, and pins which one reports, by its
// full text. Every error here must be of kind Serialization.
TEST(ModelDoc, ChecksInOrder) {
  const Model m = fixtures::small_model();
  const std::vector<uint8_t> ok = model_to_bytes(m);
  // Copies the valid bytes, overwrites the given offsets, and optionally appends one zero byte, so
  // a case can combine bad versions with trailing bytes.
  const auto with = [&](std::initializer_list<std::pair<size_t, uint8_t>> edits, bool extra) {
    std::vector<uint8_t> b = ok;
    for (const auto& [at, v] : edits) b[at] = v;
    if (extra) b.push_back(0);
    return b;
  };
  // n is the length a successful decode consumes. With one extra byte the error reads "decoded n,
  // input n + 1"; for example, n = 120 gives "decoded 120, input 121".
  const size_t n = ok.size();
  const std::string N = std::to_string(n);
  const std::string N1 = std::to_string(n + 1);

  const MultiClassModel mc = fixtures::rich_multiclass();
  const std::vector<uint8_t> mc_ok = multiclass_to_bytes(mc);
  // The multiclass trailing-bytes message counts only the body after the four-byte magic. Its
  // numbers are therefore the total length minus 4, and minus 3 once the extra byte is added.
  const std::string body = std::to_string(mc_ok.size() - 4);
  const std::string body1 = std::to_string(mc_ok.size() - 3);
  // Offsets of the versions in the multiclass body: after the magic and the kind text.
  const size_t mc_format = 4 + 1 + MULTICLASS_KIND.size();
  // Works like `with`, for one offset of the multiclass bytes. The cases below show that mc_format
  // holds the multiclass format version and mc_format + 1 the schema version.
  const auto mc_with = [&](size_t at, uint8_t v, bool extra) {
    std::vector<uint8_t> b = mc_ok;
    b[at] = v;
    if (extra) b.push_back(0);
    return b;
  };
  const std::string mc_json = multiclass_to_json(mc);
  // Upper-casing the kind together with a format bump shows that the kind is checked before the
  // format version.
  const std::string upper_kind_v2 =
      with_format_2(replaced(mc_json, "\"tal-quorn-multiclass\"", "\"TAL-QUORN-MULTICLASS\""));
  const std::string mc_v2 = with_format_2(mc_json);
  const std::string mc_s3 = with_schema_3(mc_json);

  const std::string json = model_to_json(m);
  const std::string s3 = with_schema_3(json);
  // Both envelope versions are bad, and the format error is expected, so format is checked before
  // schema in JSON as well.
  const std::string v2_s3 = with_schema_3(with_format_2(json));
  // Changes only the model's inner schema_version, found by its deeper indent before "correction";
  // the envelope still says 2.
  const std::string inner_s1 =
      replaced(json, "\"schema_version\": 2,\n    \"correction\"", "\"schema_version\": 1,\n    \"correction\"");

  // Inputs from empty up to three bytes of the magic must report the missing magic, the same way a
  // wrong prefix such as a plain model's bytes does.
  const std::vector<uint8_t> short_inputs[] = {{}, {'T'}, {'T', 'Q'}, {'T', 'Q', 'M'}};
  const std::string missing_magic = "not a tal-quorn multiclass model (missing magic prefix)";
  struct Case {
    std::function<void()> call;
    std::string text;
  };
  const Case cases[] =
      {
          {[&] { model_from_bytes(with({}, true)); }, "trailing bytes after ModelDoc: decoded " + N + ", input " + N1},
          // Trailing bytes come before the version checks.
          {[&] {
    model_from_bytes(with({{0, 2}, {1, 3}}, true));
           },
           "trailing bytes after ModelDoc: decoded " + N + ", input " + N1},
          {[&] {
    // Without the trailing byte, the bad format at byte 0 is reported rather than the bad schema
    // at byte 1.
    model_from_bytes(with({{0, 2}, {1, 3}}, false));
           },
           "unsupported format_version 2 (this build supports exactly 1)"},
             {[&] {
    // With the format valid, the schema version check now reports.
    model_from_bytes(with({{1, 3}}, false));
              },
              "unsupported schema_version 3 (this build supports exactly 2)"},
      {[&] { model_from_json(v2_s3); }, "unsupported format_version 2 (this build supports exactly 1)"},
      {[&] { model_from_json(s3); }, "unsupported schema_version 3 (this build supports exactly 2)"},
      {[&] { model_from_json(json + " x"); }, "trailing characters at line 70 column 3"},
      {[&] { multiclass_from_bytes(ok); }, missing_magic},
      {[&] { multiclass_from_bytes(short_inputs[0]); }, missing_magic},
      {[&] { multiclass_from_bytes(short_inputs[1]); }, missing_magic},
      {[&] { multiclass_from_bytes(short_inputs[2]); }, missing_magic},
      {[&] { multiclass_from_bytes(short_inputs[3]); }, missing_magic},
      {[&] { multiclass_from_bytes(mc_with(mc_format, 2, true)); },
       "trailing bytes after MultiClassDoc: decoded " + body + ", body " + body1},
      {[&] { multiclass_from_bytes(mc_with(mc_format, 2, false)); },
       "unsupported multiclass format_version 2 (this build supports exactly 1)"},
      {[&] { multiclass_from_bytes(mc_with(mc_format + 1, 3, false)); },
       "unsupported schema_version 3 (this build supports exactly 2)"},
      {[&] { multiclass_from_json(upper_kind_v2); },
       "not a multiclass envelope: kind \"TAL-QUORN-MULTICLASS\" != \"tal-quorn-multiclass\""},
      {[&] { multiclass_from_json(mc_v2); }, "unsupported multiclass format_version 2 (this build supports exactly 1)"},
      {[&] { multiclass_from_json(mc_s3); }, "unsupported schema_version 3 (this build supports exactly 2)"},
      // The envelope passes; the model's own version is the validator's.
      {[&] { model_from_json(inner_s1); }, "model schema_version 1 != build schema_version 2"},
      };
  // error_of runs the call and returns the CoreError it raised. Both the kind and the exact text
  // are compared, and the case text labels any failure.
  for (const Case& c : cases) {
    const CoreError e = error_of(c.call);
    EXPECT_EQ(e.kind(), ErrorKind::Serialization) << c.text;
    EXPECT_EQ(e.text(), c.text);
  }
  // Reader failures of the byte form are Serialization errors too.
  EXPECT_EQ(error_of([] { model_from_bytes({}); }).kind(), ErrorKind::Serialization);
}

// An invalid model fails validation the same way on both writers and on the byte reader:
// InvalidInput with the validator's own text. So it is neither emitted nor returned.
TEST(ModelDoc, InvalidModelsAreNeitherWrittenNorReturned) {
  Model bad = fixtures::small_model();
  bad.f0 = std::nanf("");
  const std::string want = "model f0 must be finite, got NaN";
  for (const std::function<void()>& call : std::initializer_list<std::function<void()>>{
           [&] { model_to_bytes(bad); }, [&] { model_to_json(bad); }, [&] { model_from_bytes(doc_bytes(bad)); }}) {
    const CoreError e = error_of(call);
    EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(e.text(), want);
  }
  // A multiclass model needs at least two classes. Both the classes and the labels are cut to one,
  // and both writers and the reader must refuse it as InvalidInput.
  MultiClassModel one_class = fixtures::rich_multiclass();
  one_class.classes.resize(1);
  one_class.class_labels.resize(1);
  EXPECT_EQ(error_of([&] { multiclass_to_bytes(one_class); }).kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(error_of([&] { multiclass_to_json(one_class); }).kind(), ErrorKind::InvalidInput);
  MultiClassDoc doc;
  doc.model = one_class;
  // The body is built by hand behind the magic, because multiclass_to_bytes would refuse to write
  // it.
  std::vector<uint8_t> b(MULTICLASS_MAGIC.begin(), MULTICLASS_MAGIC.end());
  encode_multiclass_doc_body(doc, b);
  EXPECT_EQ(error_of([&] { multiclass_from_bytes(b); }).kind(), ErrorKind::InvalidInput);
}

// Floats that the JSON form writes as null are refused when read, on both
// roads, naming the field; a finite value in the same place reads back.
TEST(ModelDoc, NonFiniteDocumentValuesAreRefusedOnBothRoads) {
  // field is the name the error text must start with; set writes one float into that field of a
  // model.
  struct Case {
    const char* field;
    std::function<void(Model&, float)> set;
  };
  auto encoder = [](Model& m) -> CatEncoder& { return m.schema.cat_encoders.encoders[0]; };
  const std::vector<Case> cases = {
      {"categorical encoder 0 level 1 encoding", [&](Model& m, float v) { encoder(m).levels[1].encoding = v; }},
      {"categorical encoder 0 level 0 weight", [&](Model& m, float v) { encoder(m).levels[0].weight = v; }},
      {"categorical encoder 0 base", [&](Model& m, float v) { encoder(m).base = v; }},
      {"categorical encoder 0 smoothing m", [&](Model& m, float v) { encoder(m).config.smooth.m = v; }},
      {"categorical encoder 0 min_data_per_group",
       [&](Model& m, float v) { encoder(m).config.min_data_per_group = v; }},
      {"objective tweedie_rho", [](Model& m, float v) { m.schema.objective.tweedie_rho = v; }},
  };
  // The error text spells these values as "inf", "-inf" and "NaN".
  const float inf = std::numeric_limits<float>::infinity();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    auto expect_refused = [&](const std::function<void()>& read, const std::string& got) {
      const CoreError e = error_of(read);
      EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
      EXPECT_EQ(e.text(), std::string(c.field) + " must be finite, got " + got);
    };
    Model m = fixtures::rich_model();
    // 1234.5 acts as a marker that the JSON text spells exactly as written, so replaced can swap
    // it out. 1e39 and -1e39 overflow float to infinities on read. The finite read first shows
    // that the marker's place is otherwise valid.
    c.set(m, 1234.5f);
    const std::string json = model_to_json(m);
    EXPECT_NO_THROW(model_from_json(json));
    expect_refused([&] { model_from_json(replaced(json, "1234.5", "1e39")); }, "inf");
    expect_refused([&] { model_from_json(replaced(json, "1234.5", "-1e39")); }, "-inf");
    // The byte form carries NaN and -inf as they are, so these cases encode through doc_bytes
    // instead of editing text.
    for (const auto& [v, got] : {std::pair{std::nanf(""), "NaN"}, std::pair{-inf, "-inf"}}) {
      c.set(m, v);
      expect_refused([&] { model_from_bytes(doc_bytes(m)); }, got);
    }
    MultiClassModel mc = fixtures::rich_multiclass();
    // Class 2 carries inf in the bytes, and class 1 the JSON marker, so classes past 0 are checked
    // too.
    c.set(mc.classes[2], inf);
    std::vector<uint8_t> b(MULTICLASS_MAGIC.begin(), MULTICLASS_MAGIC.end());
    const std::vector<uint8_t> body = doc_bytes(mc);
    b.insert(b.end(), body.begin(), body.end());
    expect_refused([&] { multiclass_from_bytes(b); }, "inf");
    // Class 2 is restored before the JSON case, so only class 1's field is bad there.
    mc.classes[2] = fixtures::rich_multiclass().classes[2];
    c.set(mc.classes[1], 1234.5f);
    expect_refused([&] { multiclass_from_json(replaced(multiclass_to_json(mc), "1234.5", "1e39")); }, "inf");
  }
  // Automatic smoothing carries no m, so its value is never judged.
  Model autom = fixtures::rich_model();
  autom.schema.cat_encoders.encoders[0].config.smooth = Smooth{Smooth::Tag::Auto, std::nanf("")};
  // A NaN in m reads back without error under Auto smoothing.
  EXPECT_NO_THROW(model_from_bytes(doc_bytes(autom)));
}

// Models that validate but that no fit writes and that could not be served
// or explained consistently: written as they are, refused when read on
// either road, naming the field. A categorical axis keeps its raw id free.
TEST(ModelDoc, DocumentsOutsideTheFittedLayoutAreRefusedOnBothRoads) {
  // text is the expected InvalidInput message; an empty text means all four reads must succeed.
  struct Case {
    const char* label;
    std::function<void(Model&)> edit;
    const char* text;  // empty: the document reads
  };
  // Sets the raw ids of numeric axes 0 and 1; the refusals below require raw id i at axis index i.
  auto numeric_raws = [](Model& m, FeatureId r0, FeatureId r1) {
    m.provenance[0].raw = r0;
    m.provenance[1].raw = r1;
  };
  const std::vector<Case> cases = {
      {"numeric raw ids swapped", [&](Model& m) { numeric_raws(m, 1, 0); },
       "provenance[0] numeric raw FeatureId(1) != axis index 0"},
      {"numeric raw id past the axes", [&](Model& m) { numeric_raws(m, 0, 5); },
       "provenance[1] numeric raw FeatureId(5) != axis index 1"},
      {"bin_le 0", [](Model& m) { m.trees[0].second.splits[1].bin_le = 0; },
       "tree 0 split 1 bin_le 0 separates only the missing code of axis 2 (n_bins 4)"},
      {"bin_le n_bins - 1", [](Model& m) { m.trees[1].second.splits[0].bin_le = 2; },
       "tree 1 split 0 bin_le 2 separates only the missing code of axis 1 (n_bins 3)"},
      {"bin_le 1 and n_bins - 2",
       [](Model& m) {
         // Tree 0's split 1 is on axis 2, whose n_bins is 4, so bin_le 2 there is n_bins - 2. That
         // is one below the n_bins - 1 value refused for tree 1, and it reads.
         m.trees[0].second.splits[0].bin_le = 1;
         m.trees[0].second.splits[1].bin_le = 2;
       },
       ""},
      {"categorical raw id of its own",
       [](Model& m) {
         // Provenance and encoder get the same raw id 7, which differs from the axis index 2, and
         // the document still reads.
         m.provenance[2].raw = 7;
         m.schema.cat_encoders.encoders[0].raw = 7;
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Model m = fixtures::rich_model();
    c.edit(m);
    // Writing succeeds in every case, even where reading refuses.
    const std::vector<uint8_t> bytes = model_to_bytes(m);
    const std::string json = model_to_json(m);
    MultiClassModel mc = fixtures::rich_multiclass();
    // Every class gets the edited trees, provenance and encoders, while the grids stay equal. The
    // multiclass reads therefore meet the same edit in each class and still pass the cross-class
    // comparisons.
    for (Model& k : mc.classes) {
      k.trees = m.trees;
      k.provenance = m.provenance;
      k.schema.cat_encoders = m.schema.cat_encoders;
    }
    const std::vector<uint8_t> mc_bytes = multiclass_to_bytes(mc);
    const std::string mc_json = multiclass_to_json(mc);
    const std::vector<std::function<void()>> reads = {
        [&] { model_from_bytes(bytes); }, [&] { model_from_json(json); }, [&] { multiclass_from_bytes(mc_bytes); },
        [&] { multiclass_from_json(mc_json); }};
    for (const auto& read : reads) {
      // *c.text == '\0' tests for the empty expected text without building a string.
      if (*c.text == '\0') {
        EXPECT_NO_THROW(read());
        continue;
      }
      const CoreError e = error_of(read);
      EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
      EXPECT_EQ(e.text(), c.text);
    }
  }
}

}  // namespace
}  // namespace tq
