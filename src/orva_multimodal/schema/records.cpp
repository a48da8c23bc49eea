// TextResult, Mermaid, OcrResult and AudioTranscriptMetadata.
#include <utility>

#include "orva_multimodal/schema/audio_transcript_result.hpp"
#include "orva_multimodal/schema/mermaid.hpp"
#include "orva_multimodal/schema/ocr_result.hpp"
#include "orva_multimodal/schema/text_result.hpp"
#include "record_reader.hpp"

namespace orva_multimodal::schema {

using orva_core::Json;
using orva_core::ValidationError;
using orva_core::ValidationIssue;

namespace {

// Refuses anything but a mapping as a whole record.
void require_object(std::string_view title, const Json& data) {
  if (data.is_object()) return;
  throw ValidationError(std::string(title),
                        {{.loc = Json::array(),
                          .type = "model_type",
                          .msg = "Input should be a valid dictionary or instance of " + std::string(title),
                          .input = data}});
}

const Json* member(const Json& data, std::string_view name) {
  auto it = data.find(name);
  return it == data.end() ? nullptr : &*it;
}

void finish(std::string_view title, std::vector<ValidationIssue>& issues) {
  if (!issues.empty()) throw ValidationError(std::string(title), std::move(issues));
}

std::optional<std::string> optional_text(const Json& data, std::string_view name, detail::FieldReader& r) {
  const Json* v = member(data, name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  r.add(detail::FieldReader::loc(name), "string_type", "Input should be a valid string", *v);
  return std::nullopt;
}

std::string required_text(const Json& data, std::string_view name, detail::FieldReader& r) {
  const Json* v = member(data, name);
  if (v == nullptr) {
    r.add(detail::FieldReader::loc(name), "missing", "Field required", nullptr);
    return {};
  }
  if (auto t = r.text(name, *v)) return std::move(*t);
  return {};
}

Json optional_json(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

// ---- TextResult

TextResult TextResult::model_validate(const Json& data) {
  require_object(kClassName, data);
  std::vector<ValidationIssue> issues;
  detail::FieldReader r(issues);
  TextResult out;
  out.result = required_text(data, "result", r);
  out.tag = required_text(data, "tag", r);
  if (const Json* m = member(data, "metadata"); m != nullptr && !m->is_null()) {
    if (m->is_object()) {
      out.metadata = *m;
    } else {
      r.add(detail::FieldReader::loc("metadata"), "dict_type", "Input should be a valid dictionary", *m);
    }
  }
  finish(kClassName, issues);
  return out;
}

Json TextResult::model_dump() const {
  Json j = Json::object();
  j["result"] = result;
  j["tag"] = tag;
  j["metadata"] = std::visit(
      [](const auto& m) -> Json {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<M, Json>) {
          return m;
        } else {
          return m.model_dump();
        }
      },
      metadata);
  return j;
}

// ---- Mermaid

Mermaid Mermaid::model_validate(const Json& data) {
  require_object(kClassName, data);
  std::vector<ValidationIssue> issues;
  detail::FieldReader r(issues);
  Mermaid out;
  out.diagram_type = optional_text(data, "diagram_type", r);
  out.context = optional_text(data, "context", r);
  finish(kClassName, issues);
  return out;
}

Json Mermaid::model_dump() const {
  Json j = Json::object();
  j["diagram_type"] = optional_json(diagram_type);
  j["context"] = optional_json(context);
  return j;
}

// ---- OcrResult

OcrResult OcrResult::model_validate(const Json& data) {
  require_object(kClassName, data);
  std::vector<ValidationIssue> issues;
  detail::FieldReader r(issues);
  OcrResult out;
  out.text = required_text(data, "text", r);
  if (const Json* v = member(data, "lines")) {
    if (!v->is_array()) {
      r.add(detail::FieldReader::loc("lines"), "list_type", "Input should be a valid list", *v);
    } else {
      for (std::size_t i = 0; i < v->size(); ++i) {
        if ((*v)[i].is_string()) {
          out.lines.push_back((*v)[i].get<std::string>());
        } else {
          r.add(Json::array({"lines", i}), "string_type", "Input should be a valid string", (*v)[i]);
        }
      }
    }
  }
  if (const Json* v = member(data, "confidence"); v != nullptr && !v->is_null()) {
    if (v->is_number()) {
      out.confidence = v->get<double>();
    } else {
      r.add(detail::FieldReader::loc("confidence"), "float_type", "Input should be a valid number", *v);
    }
  }
  if (const Json* v = member(data, "page_count")) {
    if (auto n = r.integer("page_count", *v)) out.page_count = *n;
  }
  finish(kClassName, issues);
  return out;
}

Json OcrResult::model_dump() const {
  Json j = Json::object();
  j["text"] = text;
  j["lines"] = lines;
  j["confidence"] = confidence ? Json(*confidence) : Json(nullptr);
  j["page_count"] = page_count;
  return j;
}

// ---- AudioTranscriptMetadata

AudioTranscriptMetadata AudioTranscriptMetadata::model_validate(const Json& data) {
  require_object(kClassName, data);
  std::vector<ValidationIssue> issues;
  detail::FieldReader r(issues);
  AudioTranscriptMetadata out;
  if (const Json* v = member(data, "segments")) {
    if (!v->is_array()) {
      r.add(detail::FieldReader::loc("segments"), "list_type", "Input should be a valid list", *v);
    } else {
      for (std::size_t i = 0; i < v->size(); ++i) {
        try {
          out.segments.push_back(orva_core::AudioTranscript::model_validate((*v)[i]));
        } catch (const ValidationError& e) {
          for (auto issue : e.errors()) {
            Json loc = Json::array({"segments", i});
            for (const auto& part : issue.loc) loc.push_back(part);
            issue.loc = std::move(loc);
            issues.push_back(std::move(issue));
          }
        }
      }
    }
  }
  finish(kClassName, issues);
  return out;
}

Json AudioTranscriptMetadata::model_dump() const {
  Json segs = Json::array();
  for (const auto& s : segments) segs.push_back(s.model_dump());
  return Json{{"segments", std::move(segs)}};
}

}  // namespace orva_multimodal::schema
