#include "orva_core/schema/multimodal.hpp"

#include <cstdlib>
#include <string_view>

#include "orva_core/validation.hpp"

namespace orva_core {

namespace {

// Collects issues while a record is read field by field, then throws them together.
class Reader {
 public:
  Reader(std::string title, const Json& data, Json loc_prefix = Json::array())
      : title_(std::move(title)), data_(data), prefix_(std::move(loc_prefix)) {
    if (!data_.is_object()) {
      add({}, "model_type", "Input should be a valid dictionary or instance of " + title_, data_);
    }
  }

  [[nodiscard]] bool ok_object() const { return data_.is_object(); }

  const Json* field(std::string_view name) const {
    if (!data_.is_object()) return nullptr;
    auto it = data_.find(name);
    return it == data_.end() ? nullptr : &*it;
  }

  double number(std::string_view name, std::optional<double> fallback) {
    const Json* v = field(name);
    if (v == nullptr) {
      if (fallback) return *fallback;
      if (data_.is_object()) add(name, "missing", "Field required", nullptr);
      return 0.0;
    }
    if (v->is_number() && !v->is_boolean()) return v->get<double>();
    if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
    if (v->is_string()) {
      const auto& s = v->get_ref<const std::string&>();
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      if (!s.empty() && end != nullptr && *end == '\0') return d;
      add(name, "float_parsing", "Input should be a valid number, unable to parse string as a number", *v);
      return 0.0;
    }
    add(name, "float_type", "Input should be a valid number", *v);
    return 0.0;
  }

  std::string text(std::string_view name, std::optional<std::string> fallback) {
    const Json* v = field(name);
    if (v == nullptr) {
      if (fallback) return *fallback;
      if (data_.is_object()) add(name, "missing", "Field required", nullptr);
      return {};
    }
    if (v->is_string()) return v->get<std::string>();
    add(name, "string_type", "Input should be a valid string", *v);
    return {};
  }

  std::optional<std::string> optional_text(std::string_view name) {
    const Json* v = field(name);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (v->is_string()) return v->get<std::string>();
    add(name, "string_type", "Input should be a valid string", *v);
    return std::nullopt;
  }

  template <class T>
  std::vector<T> list(std::string_view name) {
    std::vector<T> out;
    const Json* v = field(name);
    if (v == nullptr) return out;
    if (!v->is_array()) {
      add(name, "list_type", "Input should be a valid list", *v);
      return out;
    }
    for (std::size_t i = 0; i < v->size(); ++i) {
      try {
        out.push_back(T::model_validate((*v)[i]));
      } catch (const ValidationError& e) {
        for (auto issue : e.errors()) {
          Json loc = Json::array({std::string(name), i});
          for (const auto& part : issue.loc) loc.push_back(part);
          issue.loc = loc;
          issues_.push_back(std::move(issue));
        }
      }
    }
    return out;
  }

  void finish() {
    if (!issues_.empty()) throw ValidationError(title_, std::move(issues_));
  }

 private:
  void add(std::string_view name, std::string type, std::string msg, const Json& input) {
    ValidationIssue issue;
    issue.loc = prefix_;
    if (!name.empty()) issue.loc.push_back(std::string(name));
    issue.type = std::move(type);
    issue.msg = std::move(msg);
    issue.input = input;
    issues_.push_back(std::move(issue));
  }

  std::string title_;
  const Json& data_;
  Json prefix_;
  std::vector<ValidationIssue> issues_;
};

}  // namespace

AudioTranscript AudioTranscript::model_validate(const Json& data) {
  Reader r("AudioTranscript", data);
  AudioTranscript t;
  t.text = r.text("text", std::nullopt);
  t.start_time = r.number("start_time", std::nullopt);
  t.end_time = r.number("end_time", std::nullopt);
  t.lang_id = r.optional_text("lang_id");
  r.finish();
  return t;
}

Json AudioTranscript::model_dump() const {
  Json j = Json::object();
  j["text"] = text;
  j["start_time"] = start_time;
  j["end_time"] = end_time;
  j["lang_id"] = lang_id ? Json(*lang_id) : Json(nullptr);
  return j;
}

AudioTranscript AudioTranscript::model_copy(const Json& update) const {
  Json j = model_dump();
  if (update.is_object()) {
    for (const auto& [k, v] : update.items()) j[k] = v;
  }
  return model_validate(j);
}

Keyframe Keyframe::model_validate(const Json& data) {
  Reader r("Keyframe", data);
  Keyframe k;
  k.time_offset = r.number("time_offset", std::nullopt);
  k.caption = r.text("caption", std::string());
  r.finish();
  return k;
}

Json Keyframe::model_dump() const {
  Json j = Json::object();
  j["time_offset"] = time_offset;
  j["caption"] = caption;
  return j;
}

VideoSegment VideoSegment::model_validate(const Json& data) {
  Reader r("VideoSegment", data);
  VideoSegment s;
  s.start_time = r.number("start_time", std::nullopt);
  s.end_time = r.number("end_time", std::nullopt);
  s.transcripts = r.list<AudioTranscript>("transcripts");
  s.segment_caption = r.text("segment_caption", std::string());
  s.keyframes = r.list<Keyframe>("keyframes");
  r.finish();
  return s;
}

Json VideoSegment::model_dump() const {
  Json j = Json::object();
  j["start_time"] = start_time;
  j["end_time"] = end_time;
  j["transcripts"] = Json::array();
  for (const auto& t : transcripts) j["transcripts"].push_back(t.model_dump());
  j["segment_caption"] = segment_caption;
  j["keyframes"] = Json::array();
  for (const auto& k : keyframes) j["keyframes"].push_back(k.model_dump());
  return j;
}

VideoCaptionMetadata VideoCaptionMetadata::model_validate(const Json& data) {
  Reader r("VideoCaptionMetadata", data);
  VideoCaptionMetadata m;
  m.video_summary = r.text("video_summary", std::string());
  m.segments = r.list<VideoSegment>("segments");
  r.finish();
  return m;
}

Json VideoCaptionMetadata::model_dump() const {
  Json j = Json::object();
  j["video_summary"] = video_summary;
  j["segments"] = Json::array();
  for (const auto& s : segments) j["segments"].push_back(s.model_dump());
  return j;
}

}  // namespace orva_core
