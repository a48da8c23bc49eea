// The transformers' records: ConverterConfig, RouterConfig and TransformResult.
#include <type_traits>

#include "orva_core/record.hpp"
#include "orva_multimodal/builder/helper/build_converter_strategy.hpp"
#include "orva_multimodal/builder/modality_converter_builder.hpp"
#include "orva_multimodal/modality_transformer/schema/converter_config.hpp"
#include "orva_multimodal/modality_transformer/schema/router_config.hpp"
#include "orva_multimodal/modality_transformer/schema/transform_result.hpp"

namespace orva_multimodal::modality_transformer::schema {

using orva_core::Json;
using orva_core::Kwargs;

namespace {

// "'a', 'b' or 'c'": the values a field of enumeration E takes, as its validation message lists them.
template <StrEnum E>
std::string expected_values() {
  std::string out;
  const auto all = members<E>();
  for (std::size_t i = 0; i < all.size(); ++i) {
    // The sum and the comparison bind before the conditional. With three members, i = 1 compares 2
    // with 3 and adds a comma; i = 2 compares 3 with 3 and adds " or ".
    if (i > 0) out += i + 1 == all.size() ? " or " : ", ";
    out += orva_core::py_repr(all[i].value);
  }
  return out;
}

// Reads an enumeration field from its value text (a member is held by its value in JSON).
template <StrEnum E>
std::optional<E> read_enum(orva_core::RecordReader& r, std::string_view name, const Json& value) {
  // A value that is not text and a text that names no member both lead to the issue below. Null
  // does too, so callers that allow null must test for it first.
  if (value.is_string()) {
    if (auto member = try_from_string<E>(value.get_ref<const std::string&>())) return member;
  }
  const std::string expected = expected_values<E>();
  // The issue is noted and nothing is thrown, so the caller goes on to its next field and ends
  // with r.finish(). The nullopt tells it that there is no member to store.
  r.add(name, {"enum", "Input should be " + expected, Json{{"expected", expected}}}, value);
  return std::nullopt;
}

// The pointer leads into data and is valid only as long as data is. A key that holds null gives a
// pointer to that null, not nullptr, so callers can tell "null" from "absent".
const Json* find(const Json& data, std::string_view name) {
  if (!data.is_object()) return nullptr;
  const auto it = data.find(std::string(name));
  return it == data.end() ? nullptr : &*it;
}

// An empty array counts as a list of texts; a single item of another type makes the answer false.
bool is_text_list(const Json& v) {
  if (!v.is_array()) return false;
  for (const auto& item : v) {
    if (!item.is_string()) return false;
  }
  return true;
}

}  // namespace

// ---- ConverterConfig

ConverterConfig ConverterConfig::model_validate(const Kwargs& data) {
  // The declared fields are read from their JSON values; an object given for one is a type issue.
  Json declared = Json::object();
  ConverterConfig out;
  // The reader is created only once declared is complete, so issues about object values wait here
  // until it exists.
  std::vector<orva_core::ValidationIssue> object_issues;
  for (const auto& [key, value] : data.items()) {
    // These names must match the fields read below. A field left out of this test would land in
    // extra and its read would find nothing.
    const bool is_declared = key == "source_modality" || key == "target_modality" || key == "task_type" ||
                             key == "approach_type" || key == "preset" || key == "strategy" || key == "lmrp_config";
    if (!is_declared) {
      // Unknown keys are no error. They are kept with their values, objects included, and
      // build_converter later hands them to the builder.
      out.extra.set_value(key, value);
    } else if (const auto* j = std::get_if<Json>(&value)) {
      declared[key] = *j;
    } else {
      object_issues.push_back({.loc = Json::array({key}), .type = "model_type", .msg = "Input should be plain data"});
    }
  }
  orva_core::RecordReader r(std::string(kClassName), declared);
  // An absent key keeps the record's default. An explicit null is an issue for this field and the
  // next two, because they are not optional.
  if (const Json* v = find(declared, "source_modality")) {
    if (auto m = read_enum<Modality>(r, "source_modality", *v)) out.source_modality = *m;
  }
  if (const Json* v = find(declared, "target_modality")) {
    if (auto m = read_enum<Modality>(r, "target_modality", *v)) out.target_modality = *m;
  }
  if (const Json* v = find(declared, "task_type")) {
    if (auto m = read_enum<ModalityConverterTask>(r, "task_type", *v)) out.task_type = *m;
  }
  // Null means "not set" here, so it is skipped before read_enum could refuse it. strategy and
  // lmrp_config follow the same rule.
  if (const Json* v = find(declared, "approach_type"); v != nullptr && !v->is_null()) {
    out.approach_type = read_enum<ModalityConverterApproach>(r, "approach_type", *v);
  }
  out.preset = r.get<std::optional<std::string>>("preset", std::nullopt);
  if (const Json* v = find(declared, "strategy"); v != nullptr && !v->is_null()) {
    out.strategy = read_enum<ModalityConverterBuildStrategy>(r, "strategy", *v);
  }
  if (const Json* v = find(declared, "lmrp_config"); v != nullptr && !v->is_null()) {
    if (v->is_object()) {
      out.lmrp_config = *v;
    } else {
      r.add("lmrp_config", {"dict_type", "Input should be a valid dictionary"}, *v);
    }
  }
  // These keys were never put into declared, so the reads above took them for absent. The issue
  // carries null as its input because the object is not JSON.
  for (auto& issue : object_issues) r.add(issue.loc[0].get<std::string>(), {issue.type, issue.msg}, nullptr);
  r.finish();
  return out;
}

// Only an object has keys to turn into Kwargs, so other JSON is refused first. The location is
// empty because the issue concerns the whole value and not one field.
ConverterConfig ConverterConfig::model_validate(const Json& data) {
  if (!data.is_object()) {
    throw orva_core::ValidationError(std::string(kClassName),
                                     {{.loc = Json::array(),
                                       .type = "model_type",
                                       .msg = "Input should be a valid dictionary or instance of ConverterConfig",
                                       .input = data}});
  }
  return model_validate(Kwargs::from_json(data));
}

// Leaves out unset optional fields, so that build_converter can take the absence of a key as "not
// set". The three required enumerations are written every time.
Kwargs ConverterConfig::dump_without_none() const {
  Kwargs out;
  out.set("source_modality", std::string(to_string(source_modality)));
  out.set("target_modality", std::string(to_string(target_modality)));
  out.set("task_type", std::string(to_string(task_type)));
  if (approach_type) out.set("approach_type", std::string(to_string(*approach_type)));
  if (preset) out.set("preset", *preset);
  if (strategy) out.set("strategy", std::string(to_string(*strategy)));
  if (lmrp_config) out.set("lmrp_config", *lmrp_config);
  for (const auto& [key, value] : extra.items()) {
    // Drops extras that are JSON null. An object value gives a null pointer here and is therefore
    // kept.
    if (const auto* j = std::get_if<Json>(&value); j != nullptr && j->is_null()) continue;
    out.set_value(key, value);
  }
  return out;
}

// Unlike dump_without_none, this keeps unset optional fields as null, so each declared field has a
// key in the output.
Json ConverterConfig::model_dump() const {
  Json j = Json::object();
  j["source_modality"] = std::string(to_string(source_modality));
  j["target_modality"] = std::string(to_string(target_modality));
  j["task_type"] = std::string(to_string(task_type));
  j["approach_type"] = approach_type ? Json(std::string(to_string(*approach_type))) : Json(nullptr);
  j["preset"] = preset ? Json(*preset) : Json(nullptr);
  j["strategy"] = strategy ? Json(std::string(to_string(*strategy))) : Json(nullptr);
  j["lmrp_config"] = lmrp_config ? *lmrp_config : Json(nullptr);
  const Json extras = extra.to_json();
  // Extras are written last and would replace a field of the same name. model_validate puts no
  // declared name into extra, so for a validated record this only adds keys.
  for (const auto& [key, value] : extras.items()) j[key] = value;
  return j;
}

// Pops the values that the builder takes as parameters of their own. What remains, lmrp_config and
// the other extras, goes to the builder as options.
modality_converter::ConverterPtr build_converter(const ConverterConfig& config) {
  Kwargs options = config.dump_without_none();
  const auto take_text = [&](std::string_view key) -> std::optional<std::string> {
    auto v = options.pop(key);
    if (!v) return std::nullopt;
    // The value can be read as JSON text without a test because dump_without_none writes the keys
    // asked for here as texts.
    return std::get<Json>(*v).get<std::string>();
  };
  // These three are dereferenced untested because dump_without_none always writes them; the next
  // three may be absent and stay optional.
  const std::string source = *take_text("source_modality");
  const std::string target = *take_text("target_modality");
  const std::string task = *take_text("task_type");
  const auto approach = take_text("approach_type");
  const auto preset_name = take_text("preset");
  const auto strategy_name = take_text("strategy");
  // An extra field named like a parameter of the builder arrives at that parameter.
  std::optional<builder::ModelIdArg> model_id;
  if (auto v = options.pop("model_id")) {
    const auto* j = std::get_if<Json>(&*v);
    // A null model_id was already dropped by the dump and counts as absent. A number or an object
    // is refused here.
    if (j == nullptr || !j->is_string()) {
      throw builder::helper::setting_refusal("Converter configuration", "model_id",
                                             "The converter's model_id must be text.");
    }
    model_id = builder::ModelIdArg(j->get<std::string>());
  }
  std::optional<builder::EnumText> approach_arg;
  if (approach) approach_arg = builder::EnumText(*approach);
  std::optional<builder::EnumText> strategy_arg;
  if (strategy_name) strategy_arg = builder::EnumText(*strategy_name);
  return builder::build_modality_converter(source, target, task, approach_arg, preset_name, model_id, strategy_arg,
                                           options);
}

// ---- RouterConfig

RouterConfig RouterConfig::model_validate(const Json& data) {
  orva_core::RecordReader r(std::string(kClassName), data);
  RouterConfig out;
  // Absent keys leave the defaults of a fresh RouterConfig in place. An explicit null is an issue
  // for both enumerations, since neither is optional.
  if (const Json* v = find(data, "modality")) {
    if (auto m = read_enum<Modality>(r, "modality", *v)) out.modality = *m;
  }
  if (const Json* v = find(data, "preset")) {
    if (auto m = read_enum<ModalityTransformerRouterPreset>(r, "preset", *v)) out.preset = *m;
  }
  // The record's own default is passed as the fallback, so its value is not repeated here;
  // batch_size does the same.
  out.model_id = r.get<std::string>("model_id", out.model_id);
  if (const Json* v = find(data, "model_params")) {
    if (v->is_object()) {
      out.model_params = *v;
    } else {
      r.add("model_params", {"dict_type", "Input should be a valid dictionary"}, *v);
    }
  }
  out.es_url = r.get<std::optional<std::string>>("es_url", std::nullopt);
  out.es_index_name = r.get<std::optional<std::string>>("es_index_name", std::nullopt);
  if (const Json* v = find(data, "route_mapping")) {
    if (!v->is_object()) {
      r.add("route_mapping", {"dict_type", "Input should be a valid dictionary"}, *v);
    } else {
      // A bad entry does not stop the loop: {"a": "x", "b": 3} keeps the pair a, x and notes an
      // issue for the 3. The issue names the field route_mapping, not the label.
      for (const auto& [label, name] : v->items()) {
        if (name.is_string()) {
          out.route_mapping.emplace_back(label, name.get<std::string>());
        } else {
          r.add("route_mapping", {"string_type", "Input should be a valid string"}, name);
        }
      }
    }
  }
  out.batch_size = r.get<std::int64_t>("batch_size", out.batch_size);
  r.finish();
  return out;
}

Json RouterConfig::model_dump() const {
  Json mapping = Json::object();
  // The record holds a list of pairs and the output an object, so a label that occurs twice ends
  // up with its last name.
  for (const auto& [label, name] : route_mapping) mapping[label] = name;
  return Json{{"modality", std::string(to_string(modality))},
              {"preset", preset_value()},
              {"model_id", model_id},
              {"model_params", model_params},
              {"es_url", es_url ? Json(*es_url) : Json(nullptr)},
              {"es_index_name", es_index_name ? Json(*es_index_name) : Json(nullptr)},
              {"route_mapping", std::move(mapping)},
              {"batch_size", batch_size}};
}

std::string RouterConfig::preset_value() const {
  // A set preset_text wins over the enumeration member, and model_dump writes whichever of the two
  // applies.
  return preset_text ? *preset_text : std::string(to_string(preset));
}

// ---- TransformResult

TransformResult TransformResult::model_validate(const Json& data) {
  orva_core::RecordReader r(std::string(kClassName), data);
  TransformResult out;
  // A value of the wrong type gets its issue inside this branch. When the key is absent,
  // r.required is called just for its report, and its return value is dropped; captions and
  // text_repr work alike.
  if (const Json* v = find(data, "result")) {
    if (v->is_string()) {
      out.result = v->get<std::string>();
    } else if (v->is_binary()) {
      out.result =
          orva_inference::SharedBytes(std::vector<std::uint8_t>(v->get_binary().begin(), v->get_binary().end()));
    } else {
      r.add("result", {"string_type", "Input should be a valid string"}, *v);
    }
  } else {
    (void)r.required<Json>("result");
  }
  out.tag = r.required<std::string>("tag");
  out.route = r.required<std::string>("route");
  if (const Json* v = find(data, "captions")) {
    if (v->is_string()) {
      out.captions = v->get<std::string>();
    } else if (is_text_list(*v)) {
      out.captions = v->get<std::vector<std::string>>();
    } else {
      r.add("captions", {"string_type", "Input should be a valid string or a list of strings"}, *v);
    }
  } else {
    (void)r.required<Json>("captions");
  }
  if (const Json* v = find(data, "text_repr")) {
    // Accepts the same shapes as transform_result_of: text, a list of texts or an object. An empty
    // array becomes an empty list.
    if (v->is_string()) {
      out.text_repr = v->get<std::string>();
    } else if (is_text_list(*v)) {
      out.text_repr = v->get<std::vector<std::string>>();
    } else if (v->is_object()) {
      out.text_repr = *v;
    } else {
      r.add("text_repr", {"string_type", "Input should be a valid string, a list of strings or a dictionary"}, *v);
    }
  } else {
    (void)r.required<Json>("text_repr");
  }
  // Metadata may be absent or null, and both leave the field at its default; only another
  // non-object value is an issue.
  if (const Json* v = find(data, "metadata"); v != nullptr && !v->is_null()) {
    if (v->is_object()) {
      out.metadata = *v;
    } else {
      r.add("metadata", {"dict_type", "Input should be a valid dictionary"}, *v);
    }
  }
  r.finish();
  return out;
}

// Writes a form that model_validate can read back: bytes become a binary JSON value, which it
// accepts for result next to text.
Json TransformResult::model_dump() const {
  Json j = Json::object();
  if (const auto* text = std::get_if<std::string>(&result)) {
    j["result"] = *text;
  } else {
    const auto& bytes = std::get<orva_inference::SharedBytes>(result);
    j["result"] = Json::binary(std::vector<std::uint8_t>(bytes.span().begin(), bytes.span().end()));
  }
  j["tag"] = tag;
  j["route"] = route;
  // Works for either alternative because both convert to JSON: a text becomes a string and a list
  // an array.
  j["captions"] = std::visit([](const auto& c) { return Json(c); }, captions);
  j["text_repr"] = std::visit([](const auto& t) { return Json(t); }, text_repr);
  j["metadata"] = orva_multimodal::schema::metadata_to_json(metadata);
  return j;
}

}  // namespace orva_multimodal::modality_transformer::schema
