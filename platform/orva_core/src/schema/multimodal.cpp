#include "orva_core/schema/multimodal.hpp"

#include <cmath>
#include <string>
#include <string_view>

#include "orva_core/record.hpp"

namespace orva_core {

namespace {

// A read time must be finite; the reader has already reported a value that is no number at all.
void require_finite(RecordReader& r, std::string_view name, std::optional<double> value, const Json& data) {
  if (value && !std::isfinite(*value)) {
    const std::string key(name);
    r.add(name, {"finite_number", "Input should be a finite number"},
          data.is_object() && data.contains(key) ? data[key] : Json());
  }
}

}  // namespace

AudioTranscript AudioTranscript::model_validate(const Json& data) {
  RecordReader r("AudioTranscript", data);
  AudioTranscript t;
  t.text = r.required<std::string>("text");
  t.start_time = r.required<double>("start_time");
  t.end_time = r.required<double>("end_time");
  t.lang_id = r.get("lang_id", t.lang_id);
  require_finite(r, "start_time", t.start_time, data);
  require_finite(r, "end_time", t.end_time, data);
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
  RecordReader r("Keyframe", data);
  Keyframe k;
  k.time_offset = r.required<double>("time_offset");
  k.caption = r.get("caption", k.caption);
  require_finite(r, "time_offset", k.time_offset, data);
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
  RecordReader r("VideoSegment", data);
  VideoSegment s;
  s.start_time = r.get("start_time", s.start_time);
  s.end_time = r.get("end_time", s.end_time);
  require_finite(r, "start_time", s.start_time, data);
  require_finite(r, "end_time", s.end_time, data);
  s.transcripts = r.get("transcripts", s.transcripts);
  s.segment_caption = r.get("segment_caption", s.segment_caption);
  s.keyframes = r.get("keyframes", s.keyframes);
  r.finish();
  return s;
}

Json VideoSegment::model_dump() const {
  Json j = Json::object();
  j["start_time"] = start_time ? Json(*start_time) : Json(nullptr);
  j["end_time"] = end_time ? Json(*end_time) : Json(nullptr);
  j["transcripts"] = Json::array();
  for (const auto& t : transcripts) j["transcripts"].push_back(t.model_dump());
  j["segment_caption"] = segment_caption;
  j["keyframes"] = Json::array();
  for (const auto& k : keyframes) j["keyframes"].push_back(k.model_dump());
  return j;
}

VideoCaptionMetadata VideoCaptionMetadata::model_validate(const Json& data) {
  RecordReader r("VideoCaptionMetadata", data);
  VideoCaptionMetadata m;
  m.video_summary = r.get("video_summary", m.video_summary);
  m.segments = r.get("segments", m.segments);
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
