#include "model/doc_json_read.h"

#include <new>

#include "util/core_error.h"

namespace tq {
namespace {

using sv = std::string_view;

template <size_t N>
constexpr RecordShape shape(sv expected, sv length_text, const sv (&fields)[N], uint32_t optional_fields = 0,
                            size_t min_array_len = 0) {
  return RecordShape{expected, length_text, fields, N, optional_fields, min_array_len};
}

constexpr sv kModelDocFields[] = {"format_version", "schema_version", "model"};
constexpr sv kMultiClassDocFields[] = {"kind", "format_version", "schema_version", "model"};
constexpr sv kMultiClassModelFields[] = {"classes", "class_labels", "schema_version"};
constexpr sv kModelFields[] = {"f0",   "trees",  "grids",          "provenance", "link",
                               "mode", "schema", "schema_version", "correction"};
constexpr sv kTreeFields[] = {"splits", "leaves", "depth"};
constexpr sv kSplitFields[] = {"axis", "bin_le", "missing_left"};
constexpr sv kGridFields[] = {"borders", "n_bins", "missing_bin"};
constexpr sv kProvenanceFields[] = {"raw", "kind"};
constexpr sv kSchemaFields[] = {"feature_names", "feature_kinds", "cat_encoders", "class_labels", "objective"};
constexpr sv kObjectiveFields[] = {"link", "loss", "tweedie_rho"};
constexpr sv kEncoderStoreFields[] = {"encoders"};
constexpr sv kEncoderFields[] = {"raw", "id", "levels", "base", "config"};
constexpr sv kLevelFields[] = {"label", "members", "encoding", "bin", "weight"};
constexpr sv kTsConfigFields[] = {"leakage",        "smooth",           "target",
                                  "target_borders", "one_hot_max_size", "min_data_per_group"};
constexpr sv kBankFields[] = {"tables"};
constexpr sv kTableFields[] = {"axes", "shape", "bin_to_cell", "values"};
constexpr sv kReasonFields[] = {"reason"};
constexpr sv kEncodingFields[] = {"encoding"};
constexpr sv kMFields[] = {"m"};
constexpr sv kNPermsFields[] = {"n_perms"};
constexpr sv kKFields[] = {"k"};

constexpr RecordShape kModelDoc = shape("struct ModelDoc", "struct ModelDoc with 3 elements", kModelDocFields);
constexpr RecordShape kMultiClassDoc =
    shape("struct MultiClassDoc", "struct MultiClassDoc with 4 elements", kMultiClassDocFields);
constexpr RecordShape kMultiClassModel =
    shape("struct MultiClassModel", "struct MultiClassModel with 3 elements", kMultiClassModelFields);
// `correction` may be left out, and the array form may stop before it.
constexpr RecordShape kModel = shape("struct Model", "struct Model with 9 elements", kModelFields, 1u << 8, 8);
constexpr RecordShape kTree = shape("struct ObliviousTree", "struct ObliviousTree with 3 elements", kTreeFields);
constexpr RecordShape kSplit = shape("struct Split", "struct Split with 3 elements", kSplitFields);
constexpr RecordShape kGrid = shape("struct BorderGrid", "struct BorderGrid with 3 elements", kGridFields);
constexpr RecordShape kProvenance =
    shape("struct AxisProvenance", "struct AxisProvenance with 2 elements", kProvenanceFields);
constexpr RecordShape kSchema =
    shape("struct ModelSchema", "struct ModelSchema with 5 elements", kSchemaFields, 1u << 3);
constexpr RecordShape kObjective =
    shape("struct ObjectiveTag", "struct ObjectiveTag with 3 elements", kObjectiveFields, 1u << 2);
constexpr RecordShape kEncoderStore =
    shape("struct CatEncoderStore", "struct CatEncoderStore with 1 element", kEncoderStoreFields);
constexpr RecordShape kEncoder = shape("struct CatEncoder", "struct CatEncoder with 5 elements", kEncoderFields);
constexpr RecordShape kLevel = shape("struct CatLevel", "struct CatLevel with 5 elements", kLevelFields);
constexpr RecordShape kTsConfig = shape("struct TsConfig", "struct TsConfig with 6 elements", kTsConfigFields);
constexpr RecordShape kBank = shape("struct CorrectionBank", "struct CorrectionBank with 1 element", kBankFields);
constexpr RecordShape kTable =
    shape("struct CorrectionTable", "struct CorrectionTable with 4 elements", kTableFields);

constexpr RecordShape kApproximate =
    shape("struct variant ExactnessMode::Approximate", "struct variant ExactnessMode::Approximate with 1 element",
          kReasonFields);
constexpr RecordShape kCategoricalTS = shape(
    "struct variant AxisKind::CategoricalTS", "struct variant AxisKind::CategoricalTS with 1 element", kEncodingFields);
constexpr RecordShape kFixed =
    shape("struct variant Smooth::Fixed", "struct variant Smooth::Fixed with 1 element", kMFields);
constexpr RecordShape kOrdered = shape("struct variant LeakageScheme::Ordered",
                                       "struct variant LeakageScheme::Ordered with 1 element", kNPermsFields);
constexpr RecordShape kKFold =
    shape("struct variant LeakageScheme::KFold", "struct variant LeakageScheme::KFold with 1 element", kKFields);

template <size_t N>
struct EnumTable {
  sv names[N];
  const RecordShape* structs[N];
  EnumShape shape() const { return EnumShape{names, N, structs}; }
};

constexpr EnumTable<3> kLinkEnum{{"Identity", "Log", "Logit"}, {}};
constexpr EnumTable<6> kLossEnum{{"SquaredError", "Logistic", "Poisson", "Gamma", "Tweedie", "Softmax"}, {}};
constexpr EnumTable<2> kModeEnum{{"Exact", "Approximate"}, {nullptr, &kApproximate}};
constexpr EnumTable<3> kAxisKindEnum{{"Numeric", "CategoricalTS", "Missing"}, {nullptr, &kCategoricalTS, nullptr}};
constexpr EnumTable<2> kSmoothEnum{{"Fixed", "Auto"}, {&kFixed, nullptr}};
constexpr EnumTable<2> kTargetEnum{{"Mean", "LogMean"}, {}};
constexpr EnumTable<3> kLeakageEnum{{"Ordered", "KFold", "LeaveOneOut"}, {&kOrdered, &kKFold, nullptr}};

template <class T>
void read_list_into(JsonReader& r, std::vector<T>& out, T (*read_one)(JsonReader&)) {
  read_list(r, [&] { out.push_back(read_one(r)); });
}

std::vector<std::string> read_texts(JsonReader& r) {
  std::vector<std::string> out;
  read_list_into(r, out, read_text);
  return out;
}

std::vector<uint32_t> read_u32s(JsonReader& r) {
  std::vector<uint32_t> out;
  read_list_into(r, out, read_u32);
  return out;
}

}  // namespace

Link deserialize_link(JsonReader& r) {
  return static_cast<Link>(read_enum(r, kLinkEnum.shape(), [](size_t, size_t) {}));
}

LossKind deserialize_loss_kind(JsonReader& r) {
  return static_cast<LossKind>(read_enum(r, kLossEnum.shape(), [](size_t, size_t) {}));
}

ExactnessMode deserialize_exactness_mode(JsonReader& r) {
  ExactnessMode m;
  m.tag = static_cast<ExactnessMode::Tag>(
      read_enum(r, kModeEnum.shape(), [&](size_t, size_t) { m.reason = read_text(r); }));
  return m;
}

AxisKind deserialize_axis_kind(JsonReader& r) {
  AxisKind k;
  k.tag = static_cast<AxisKind::Tag>(
      read_enum(r, kAxisKindEnum.shape(), [&](size_t, size_t) { k.encoding = read_u8(r); }));
  return k;
}

Smooth deserialize_smooth(JsonReader& r) {
  Smooth s;
  s.tag = static_cast<Smooth::Tag>(read_enum(r, kSmoothEnum.shape(), [&](size_t, size_t) { s.m = read_f32(r); }));
  return s;
}

TsTarget deserialize_ts_target(JsonReader& r) {
  return static_cast<TsTarget>(read_enum(r, kTargetEnum.shape(), [](size_t, size_t) {}));
}

LeakageScheme deserialize_leakage_scheme(JsonReader& r) {
  LeakageScheme l;
  l.tag = static_cast<LeakageScheme::Tag>(read_enum(r, kLeakageEnum.shape(), [&](size_t variant, size_t) {
    if (variant == 0) {
      l.n_perms = read_u32(r);
    } else {
      l.k = read_u32(r);
    }
  }));
  return l;
}

Split deserialize_split(JsonReader& r) {
  Split s;
  read_record(r, kSplit, [&](size_t i) {
    switch (i) {
      case 0:
        s.axis = read_u32(r);
        break;
      case 1:
        s.bin_le = read_u8(r);
        break;
      default:
        s.missing_left = read_bool(r);
    }
  });
  return s;
}

ObliviousTree deserialize_oblivious_tree(JsonReader& r) {
  ObliviousTree t;
  read_record(r, kTree, [&](size_t i) {
    switch (i) {
      case 0:
        read_list_into(r, t.splits, deserialize_split);
        break;
      case 1:
        read_fixed(r, 8, "an array of length 8", [&](size_t k) { t.leaves[k] = read_f32(r); });
        break;
      default:
        t.depth = read_u8(r);
    }
  });
  return t;
}

std::pair<float, ObliviousTree> deserialize_tree_pair(JsonReader& r) {
  std::pair<float, ObliviousTree> p;
  read_fixed(r, 2, "a tuple of size 2", [&](size_t k) {
    if (k == 0) {
      p.first = read_f32(r);
    } else {
      p.second = deserialize_oblivious_tree(r);
    }
  });
  return p;
}

BorderGrid deserialize_border_grid(JsonReader& r) {
  BorderGrid g;
  read_record(r, kGrid, [&](size_t i) {
    switch (i) {
      case 0:
        read_list_into(r, g.borders, read_f32);
        break;
      case 1:
        g.n_bins = read_u16(r);
        break;
      default:
        g.missing_bin = read_u8(r);
    }
  });
  return g;
}

AxisProvenance deserialize_axis_provenance(JsonReader& r) {
  AxisProvenance p;
  read_record(r, kProvenance, [&](size_t i) {
    if (i == 0) {
      p.raw = read_u32(r);
    } else {
      p.kind = deserialize_axis_kind(r);
    }
  });
  return p;
}

TsConfig deserialize_ts_config(JsonReader& r) {
  TsConfig c;
  read_record(r, kTsConfig, [&](size_t i) {
    switch (i) {
      case 0:
        c.leakage = deserialize_leakage_scheme(r);
        break;
      case 1:
        c.smooth = deserialize_smooth(r);
        break;
      case 2:
        c.target = deserialize_ts_target(r);
        break;
      case 3:
        c.target_borders = read_u32(r);
        break;
      case 4:
        c.one_hot_max_size = read_u32(r);
        break;
      default:
        c.min_data_per_group = read_f32(r);
    }
  });
  return c;
}

CatLevel deserialize_cat_level(JsonReader& r) {
  CatLevel l;
  read_record(r, kLevel, [&](size_t i) {
    switch (i) {
      case 0:
        l.label = read_text(r);
        break;
      case 1:
        l.members = read_texts(r);
        break;
      case 2:
        l.encoding = read_f32(r);
        break;
      case 3:
        l.bin = read_u8(r);
        break;
      default:
        l.weight = read_f32(r);
    }
  });
  return l;
}

CatEncoder deserialize_cat_encoder(JsonReader& r) {
  CatEncoder e;
  read_record(r, kEncoder, [&](size_t i) {
    switch (i) {
      case 0:
        e.raw = read_u32(r);
        break;
      case 1:
        e.id = read_u8(r);
        break;
      case 2:
        read_list_into(r, e.levels, deserialize_cat_level);
        break;
      case 3:
        e.base = read_f32(r);
        break;
      default:
        e.config = deserialize_ts_config(r);
    }
  });
  return e;
}

CatEncoderStore deserialize_cat_encoder_store(JsonReader& r) {
  CatEncoderStore s;
  read_record(r, kEncoderStore, [&](size_t) { read_list_into(r, s.encoders, deserialize_cat_encoder); });
  return s;
}

ObjectiveTag deserialize_objective_tag(JsonReader& r) {
  ObjectiveTag o;
  read_record(r, kObjective, [&](size_t i) {
    switch (i) {
      case 0:
        o.link = deserialize_link(r);
        break;
      case 1:
        o.loss = deserialize_loss_kind(r);
        break;
      default:
        o.tweedie_rho.reset();
        if (read_present(r)) o.tweedie_rho = read_f32(r);
    }
  });
  return o;
}

ModelSchema deserialize_model_schema(JsonReader& r) {
  ModelSchema s;
  read_record(r, kSchema, [&](size_t i) {
    switch (i) {
      case 0:
        s.feature_names = read_texts(r);
        break;
      case 1:
        read_list_into(r, s.feature_kinds, deserialize_axis_kind);
        break;
      case 2:
        s.cat_encoders = deserialize_cat_encoder_store(r);
        break;
      case 3:
        s.class_labels.reset();
        if (read_present(r)) s.class_labels = read_texts(r);
        break;
      default:
        s.objective = deserialize_objective_tag(r);
    }
  });
  return s;
}

CorrectionTable deserialize_correction_table(JsonReader& r) {
  CorrectionTable t;
  read_record(r, kTable, [&](size_t i) {
    switch (i) {
      case 0:
        t.axes = read_u32s(r);
        break;
      case 1:
        t.shape = read_u32s(r);
        break;
      case 2:
        read_list_into(r, t.bin_to_cell, read_u32s);
        break;
      default:
        read_list_into(r, t.values, read_f64);
    }
  });
  return t;
}

CorrectionBank deserialize_correction_bank(JsonReader& r) {
  CorrectionBank b;
  read_record(r, kBank, [&](size_t) { read_list_into(r, b.tables, deserialize_correction_table); });
  return b;
}

std::optional<CorrectionBank> deserialize_optional_correction_bank(JsonReader& r) {
  if (!read_present(r)) return std::nullopt;
  return deserialize_correction_bank(r);
}

MultiClassModel deserialize_multiclass_model(JsonReader& r) {
  MultiClassModel m;
  read_record(r, kMultiClassModel, [&](size_t i) {
    switch (i) {
      case 0:
        read_list_into(r, m.classes, deserialize_model);
        break;
      case 1:
        m.class_labels = read_texts(r);
        break;
      default:
        m.schema_version = read_u32(r);
    }
  });
  return m;
}

namespace {

// The whole text as one envelope read by `read_doc`, with nothing but
// whitespace after it; a refused text throws JsonReadError.
template <class Doc>
Doc read_json_document(std::string_view text, Doc (*read_doc)(JsonReader&)) {
  JsonReader r(text);
  Doc doc;
  read_whole(r, [&] { doc = read_doc(r); });
  return doc;
}

template <class Doc>
Doc parse_whole(std::string_view text, Doc (*read_doc)(JsonReader&)) {
  try {
    return read_json_document(text, read_doc);
  } catch (const JsonReadError& e) {
    throw CoreError::serialization(e.display(text));
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("model document");
  }
}

}  // namespace

Model deserialize_model(JsonReader& r) {
  Model m;
  read_record(r, kModel, [&](size_t i) {
    switch (i) {
      case 0:
        m.f0 = read_f32(r);
        break;
      case 1:
        read_list_into(r, m.trees, deserialize_tree_pair);
        break;
      case 2:
        read_list_into(r, m.grids, deserialize_border_grid);
        break;
      case 3:
        read_list_into(r, m.provenance, deserialize_axis_provenance);
        break;
      case 4:
        m.link = deserialize_link(r);
        break;
      case 5:
        m.mode = deserialize_exactness_mode(r);
        break;
      case 6:
        m.schema = deserialize_model_schema(r);
        break;
      case 7:
        m.schema_version = read_u32(r);
        break;
      default:
        m.correction = deserialize_optional_correction_bank(r);
    }
  });
  return m;
}

ModelDoc deserialize_model_doc(JsonReader& r) {
  ModelDoc d;
  read_record(r, kModelDoc, [&](size_t i) {
    switch (i) {
      case 0:
        d.format_version = read_u32(r);
        break;
      case 1:
        d.schema_version = read_u32(r);
        break;
      default:
        d.model = deserialize_model(r);
    }
  });
  return d;
}

MultiClassDoc deserialize_multiclass_doc(JsonReader& r) {
  MultiClassDoc d;
  read_record(r, kMultiClassDoc, [&](size_t i) {
    switch (i) {
      case 0:
        d.kind = read_text(r);
        break;
      case 1:
        d.format_version = read_u32(r);
        break;
      case 2:
        d.schema_version = read_u32(r);
        break;
      default:
        d.model = deserialize_multiclass_model(r);
    }
  });
  return d;
}

ModelDoc parse_model_doc_json(std::string_view text) { return parse_whole(text, deserialize_model_doc); }

MultiClassDoc parse_multiclass_doc_json(std::string_view text) {
  return parse_whole(text, deserialize_multiclass_doc);
}

}  // namespace tq
