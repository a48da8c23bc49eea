#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/_flows.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <utility>

#include "../../../../utils/detail/private_folder.hpp"
#include "../../../converter_support.hpp"
#include "orva_core/dump_json.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/text.hpp"
#include "orva_core/text_format.hpp"
#include "orva_inference/exceptions.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/media_toolkit/processor/video_clip_processor/gst_backend.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/image_to_caption.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/_frame_decoder.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/video_to_caption.hpp"
#include "orva_multimodal/schema/caption.hpp"
#include "orva_multimodal/utils/media_profiler.hpp"
#include "orva_multimodal/utils/_result_names.hpp"

namespace orva_multimodal::modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption {

using orva_core::Json;
using orva_core::Kwargs;
using orva_core::Task;
using orva_core::VideoSegment;

Json PROCESS_DEBUG_INFO() {
  return modality_converter::detail::debug_context(modality_converter::detail::CONVERT, "process", "", "video",
                                                   "attachment");
}
Json RESULT_DEBUG_INFO() {
  return modality_converter::detail::debug_context(modality_converter::detail::CONVERT, "result", "", "video",
                                                   "attachment");
}

const InvokerErrorScope TRANSCRIPTION_SCOPE{.task = "audio transcription",
                                            .component = "Audio transcription",
                                            .media = "audio",
                                            .inputs = "the prompt or the audio"};
const InvokerErrorScope IMAGE_CAPTION_SCOPE{
    .task = "image caption", .component = "Image captioning", .media = "image", .inputs = "the prompt or the image"};

// ---- errors ----

ErrorPtr _unexpected_error(std::string_view task, std::string_view component, const std::exception_ptr& error,
                           const std::optional<InvokerErrorScope>& invoker_scope) {
  std::string name = orva_core::type_name(error);
  const auto with_type = [&](Json context) {
    context["error_type"] = name;
    return context;
  };
  const std::string comp(component);
  try {
    std::rethrow_exception(error);
  } catch (const orva_inference::BaseInvokerError& e) {
    name = std::string(e.class_name());  // its own class, whatever class carries it
    if (invoker_scope) return invoker_request_error(e, *invoker_scope, with_type(PROCESS_DEBUG_INFO()));
    // Without a scope an invoker error is one foreign failure like any other (below).
  } catch (...) {
  }
  try {
    std::rethrow_exception(error);
  } catch (const orva_core::TimeoutError&) {
    return std::make_unique<exceptions::MediaOperationTimeoutError>(exceptions::OperationTimeoutOptions{
        .task = std::string(task),
        .reason = "the " + comp + " exceeded its time limit",
        .next_step = "Retry the request, or increase the " + comp + "'s time limit.",
        .debug_info = with_type(PROCESS_DEBUG_INFO())});
  } catch (const orva_core::ValidationError&) {
    return std::make_unique<exceptions::MediaResultOperationError>(exceptions::ResultOperationOptions{
        .task = std::string(task),
        .next_step = "The " + comp + " returned data in an unexpected format. Check the " + comp + " output.",
        .debug_info = with_type(RESULT_DEBUG_INFO())});
  } catch (const utils::detail::TemporaryStorageError& e) {
    // The step's temporary file (the frame decoder's input) could not be made: its text names it and the cause.
    return std::make_unique<exceptions::MediaOperationFailedError>(
        exceptions::OperationFailedOptions{.task = std::string(task),
                                           .reason = e.what(),
                                           .next_step = std::string(utils::detail::TEMPORARY_STORAGE_NEXT_STEP),
                                           .debug_info = with_type(PROCESS_DEBUG_INFO())});
  } catch (...) {
  }
  return std::make_unique<exceptions::MediaOperationFailedError>(
      exceptions::OperationFailedOptions{.task = std::string(task),
                                         .reason = "the " + comp + " failed unexpectedly",
                                         .debug_info = with_type(PROCESS_DEBUG_INFO())});
}

std::string _segment_error_detail(std::int64_t index, const orva_core::ValidationError& error) {
  const std::string segment = "Segment " + std::to_string(index);
  if (error.errors().empty()) return segment + " is not a valid segment.";
  const auto& issue = error.errors().front();
  std::vector<std::string> path;
  if (issue.loc.is_array()) {
    for (const auto& part : issue.loc)
      path.push_back(part.is_string() ? part.get<std::string>() : orva_core::dump_json(part));
  }
  if (path.empty()) return segment + " is not a valid segment.";
  const std::string field = path.back();
  path.pop_back();
  std::string prefix = segment;
  for (auto& parent : path) {
    if (!parent.empty() && parent.back() == 's') parent.pop_back();
    prefix += " " + parent;
  }
  prefix = orva_core::strip(prefix);
  return issue.type == "missing" ? prefix + " is missing " + field + "." : prefix + " has an invalid " + field + ".";
}

// ---- context attachments ----

namespace detail {

namespace {

void write_string(std::string& out, const std::string& text) {
  const std::string valid = orva_core::utf8::to_valid(text);
  out += '"';
  for (const char ch : valid) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void write_number(std::string& out, const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out += std::to_string(value.get<std::int64_t>());
  } else if (value.is_number_unsigned()) {
    out += std::to_string(value.get<std::uint64_t>());
  } else {
    const double d = value.get<double>();
    if (std::isnan(d)) {
      out += "NaN";
    } else if (std::isinf(d)) {
      out += d > 0 ? "Infinity" : "-Infinity";
    } else {
      out += orva_core::format_float(d);
    }
  }
}

void write(std::string& out, const Json& value, std::size_t depth) {
  const auto indent = [&](std::size_t level) { out.append(2 * level, ' '); };
  if (value.is_object() || value.is_array()) {
    const bool object = value.is_object();
    if (value.empty()) {
      out += object ? "{}" : "[]";
      return;
    }
    out += object ? "{\n" : "[\n";
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out += ",\n";
      first = false;
      indent(depth + 1);
      if (object) {
        write_string(out, it.key());
        out += ": ";
      }
      write(out, it.value(), depth + 1);
    }
    out += '\n';
    indent(depth);
    out += object ? '}' : ']';
  } else if (value.is_string()) {
    write_string(out, value.get_ref<const std::string&>());
  } else if (value.is_number()) {
    write_number(out, value);
  } else if (value.is_boolean()) {
    out += value.get<bool>() ? "true" : "false";
  } else {
    out += "null";
  }
}

}  // namespace

std::string context_json(const Json& value) {
  std::string out;
  write(out, value, 0);
  return out;
}

double seconds_of(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    // Python's float(): surrounding blanks allowed, the whole text must be a number.
    const std::string text(orva_core::strip(value.get<std::string>()));
    std::size_t used = 0;
    double number = 0.0;
    try {
      number = std::stod(text, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (!text.empty() && used == text.size()) return number;
    throw std::invalid_argument("could not convert string to float: " +
                                orva_core::py_repr(std::string_view(value.get_ref<const std::string&>())));
  }
  throw orva_core::TypeError("float() argument must be a string or a real number, not '" +
                             orva_core::py_type_name(value) + "'");
}

std::string clean_filename(std::string_view filename) {
  return std::string(filename.substr(0, utils::extension_start(filename)));
}

}  // namespace detail

namespace {

Attachment document(const Json& value, std::string_view filename) {
  return Attachment::from_bytes(orva_inference::SharedBytes::copy_of(std::string_view(detail::context_json(value))),
                                std::string(filename));
}

// The context items of an option value: a MultimodalContext's items, a JSON list's items, another JSON
// value as one item (the captioner's own option check refuses it), none as nothing.
std::vector<schema::ContextInput> context_items(const orva_core::KwargValue* value) {
  std::vector<schema::ContextInput> items;
  if (value == nullptr) return items;
  if (const auto* json = std::get_if<Json>(value)) {
    if (json->is_array()) {
      for (const auto& item : *json) items.emplace_back(item);
    } else if (!json->is_null()) {
      items.emplace_back(*json);
    }
  } else if (const auto context = std::dynamic_pointer_cast<schema::MultimodalContext>(std::get<orva_core::ObjectPtr>(*value))) {
    items = context->items;
  }
  return items;
}

}  // namespace

std::vector<Attachment> _build_transcript_attachment(const std::vector<orva_core::AudioTranscript>& transcripts) {
  if (transcripts.empty()) return {};
  Json list = Json::array();
  for (const auto& t : transcripts) list.push_back(t.model_dump());
  return {document(list, TRANSCRIPT_FILENAME)};
}

std::vector<Attachment> _build_previous_captions_attachment(const std::vector<std::string>& captions,
                                                            std::string_view description, std::string_view filename) {
  if (captions.empty()) return {};
  Json doc = Json::object();
  doc["description"] = description;
  doc["captions"] = captions;
  return {document(doc, filename)};
}

Kwargs _build_frame_context_kwargs(std::int64_t frame_index, const std::vector<Attachment>& frames,
                                   const Kwargs& kwargs, const std::vector<std::string>& previous_captions) {
  const auto size = static_cast<std::int64_t>(frames.size());
  const std::int64_t end = std::clamp<std::int64_t>(frame_index, 0, size);
  const std::int64_t start = std::max<std::int64_t>(0, frame_index - (WINDOW_SIZE - 1));
  auto context = std::make_shared<schema::MultimodalContext>();
  for (std::int64_t i = start; i < end; ++i) context->items.emplace_back(frames[static_cast<std::size_t>(i)]);
  if (!previous_captions.empty()) {
    const std::size_t from = previous_captions.size() > static_cast<std::size_t>(WINDOW_SIZE)
                                 ? previous_captions.size() - static_cast<std::size_t>(WINDOW_SIZE)
                                 : 0;
    const std::vector<std::string> window(previous_captions.begin() + static_cast<std::ptrdiff_t>(from),
                                          previous_captions.end());
    for (auto& a : _build_previous_captions_attachment(window, PREVIOUS_CAPTIONS_DESCRIPTION,
                                                       PREVIOUS_CAPTIONS_FILENAME)) {
      context->items.emplace_back(std::move(a));
    }
  }
  for (auto& item : context_items(kwargs.find("multimodal_context"))) context->items.push_back(std::move(item));
  Kwargs out = kwargs;
  out.set_object("multimodal_context", std::move(context));
  return out;
}

Json _build_transcriber_prompt_context(const Attachment& video_attachment, const Json& extra_context) {
  const std::string filename = video_attachment.filename.value_or("");
  Json out = Json::object();
  out["filename"] = filename;
  out["clean_filename"] = detail::clean_filename(filename);
  if (extra_context.is_object()) {
    for (const auto& [key, value] : extra_context.items()) out[key] = value;
  }
  return out;
}

std::vector<Attachment> _to_attachment_list(const std::optional<media_toolkit::MediaValue>& raw) {
  std::vector<Attachment> out;
  if (!raw) return out;
  if (const auto* one = raw->attachment()) {
    out.push_back(*one);
    return out;
  }
  for (const auto& item : raw->as_list()) {
    const auto* a = item.attachment();
    // As the toolkit's output check words it: an item without metadata of its own is no media output.
    if (a == nullptr) throw orva_core::TypeError("Expected metadata to be dict, got <class 'list'>");
    out.push_back(*a);
  }
  return out;
}

// ---- captioning one source ----

bool detail::is_video(const Attachment& source) {
  return source.mime_type && source.mime_type->rfind("video/", 0) == 0;
}

std::optional<double> detail::video_duration_of(const Kwargs& kwargs) {
  const Json duration = kwargs.json_or("video_duration", nullptr);
  if (!duration.is_number()) return std::nullopt;
  const double seconds = duration.get<double>();
  if (!std::isfinite(seconds) || seconds <= 0.0) return std::nullopt;
  return seconds;
}

using detail::is_video;

namespace {

// The converters take the source as their first argument, so an option of that name would be a second
// value for it.
void refuse_source_option(const Kwargs& kwargs) {
  if (kwargs.contains("source")) throw orva_core::TypeError("convert() got multiple values for argument 'source'");
}

// The converter takes the bytes as its own: a source held by nothing else (the whole video once the flow is done
// with it) is handed over as it is, else copied.
Task<schema::TextResult> convert_with(std::shared_ptr<BaseModalityConverter> captioner, Attachment source,
                                      Kwargs kwargs) {
  refuse_source_option(kwargs);
  co_return co_await captioner->convert_to_text_result(source.data.take(), std::move(kwargs));
}

// How much longer than its pictures, or than the frames sampled from them, a video must run for the picture on
// screen after them to count: more than the sound an encoder adds past the last picture (AAC's or Opus's last
// frame, under 0.1 s).
constexpr double kRunsOnPastPictures = 0.25;

// The picture a player shows at `from` seconds into the video `source`, until `end` (a picture after the last one
// starts is that last one): the window from there is clipped, which shows the picture on screen through it, and
// its first picture decoded as a JPEG frame ("time_offset" `from`). None when the clip holds no picture.
Task<std::optional<Attachment>> picture_shown_from(FlowContextPtr ctx, Attachment source, double from, double end) {
  const media_toolkit::ToolkitPtr clipper = ctx->get_processor(UTILITY_VIDEO_CLIPPER);
  if (clipper == nullptr) throw orva_core::TypeError("no video clipper is available");
  const std::vector<media_toolkit::processor::video_clip_processor::ClipWindow> window{
      {from, std::min(end, from + DEFAULT_SEGMENT_DURATION)}};
  Kwargs options;
  options.set_object(
      "process_config",
      std::make_shared<const media_toolkit::processor::video_clip_processor::GstVideoClipProcessConfig>(window));
  std::vector<Attachment> clips = _to_attachment_list(co_await clipper->process(std::move(source), std::move(options)));
  if (clips.empty()) co_return std::nullopt;
  detail::JpegFrameStream pictures(std::move(clips.front()));
  std::vector<Attachment> first = co_await pictures.next(1);
  if (first.empty()) co_return std::nullopt;
  Attachment frame = std::move(first.front());
  frame.metadata = Json{{"time_offset", from}};
  co_return frame;
}

// A video captioner samples the video itself, and its sample ends where the pictures end: the picture a player
// shows after them while the sound runs on (the last slide of a talk) goes with the call as a picture beside
// the video. None when the pictures last as long as the video, or their length cannot be read.
Task<std::optional<Attachment>> picture_after_the_pictures(FlowContextPtr ctx, Attachment video, double end) {
  const std::optional<double> pictures = co_await orva_core::asyncify(
      [bytes = video.data] { return utils::detail::probe_video_track_seconds(bytes.span()); });
  if (!pictures || !(*pictures > 0.0) || end - *pictures <= kRunsOnPastPictures) co_return std::nullopt;
  std::optional<Attachment> last = co_await picture_shown_from(std::move(ctx), std::move(video), *pictures, end);
  if (last) last->filename = "last_picture.jpg";
  co_return last;
}

}  // namespace

Kwargs _captioner_options(const schema::Caption& caption_data, const Kwargs& kwargs) {
  Kwargs out = kwargs;
  const Kwargs set = caption_data.model_dump_set();
  for (const auto& [key, value] : set.items()) out.set_value(key, value);
  auto context = std::make_shared<schema::MultimodalContext>();
  context->items.reserve(caption_data.multimodal_context.size());
  for (const auto& item : caption_data.multimodal_context) {
    std::visit([&](const auto& value) { context->items.emplace_back(value); }, item);
  }
  out.set_object("multimodal_context", std::move(context));
  return out;
}

namespace {

// Whether the image captioner captions `source` a sampled frame at a time (a video and no video captioner).
bool captioned_frame_by_frame(const FlowContext& ctx, const Attachment& source) {
  return is_video(source) && ctx.video_captioner == nullptr && ctx.image_captioner != nullptr;
}

}  // namespace

Task<std::optional<VideoCaptionMetadata>> flow_direct_lm_caption(FlowContextPtr ctx, Attachment video_attachment,
                                                                 schema::Caption caption_data, Kwargs kwargs) {
  ctx->logger->debug("Flow: DIRECT_LM_CAPTION \xE2\x80\x94 delegating entirely to captioner");
  const bool frame_by_frame = captioned_frame_by_frame(*ctx, video_attachment);
  const std::optional<double> video_end = detail::video_duration_of(kwargs);
  if (!frame_by_frame && ctx->video_captioner != nullptr && video_end && is_video(video_attachment)) {
    std::optional<Attachment> last = co_await _wrap_unexpected_errors(
        "video clipping", "video clipper", std::nullopt, picture_after_the_pictures(ctx, video_attachment, *video_end));
    if (last) caption_data.multimodal_context.emplace_back(std::move(*last));
  }
  Kwargs options = _captioner_options(caption_data, kwargs);
  std::optional<VideoCaptionMetadata> result = co_await _caption_source(ctx, std::move(video_attachment), std::move(options));
  // The frames of the whole video end with its last picture, which stays on screen while the file runs on
  // (sound past it, a screen recording that stops changing): the last segment covers the file to its end.
  if (frame_by_frame && video_end && result && !result->segments.empty() &&
      result->segments.back().end_time.value_or(*video_end) < *video_end) {
    result->segments.back().end_time = *video_end;
  }
  if (!result || !BaseVideoToCaption::_has_caption_text(*result)) {
    const std::string kind = ctx->video_captioner != nullptr ? "video" : "image";
    throw exceptions::MediaResultOperationError({.task = "video caption",
                                                 .next_step = "The " + kind +
                                                              " captioner returned no caption. Check the selected "
                                                              "captioner, then try again.",
                                                 .debug_info = RESULT_DEBUG_INFO()});
  }
  co_return VideoCaptionMetadata{.video_summary = std::move(result->video_summary),
                                 .segments = std::move(result->segments)};
}

Task<std::optional<VideoCaptionMetadata>> _caption_source(FlowContextPtr ctx, Attachment source, Kwargs kwargs) {
  if (captioned_frame_by_frame(*ctx, source)) {
    co_return co_await _caption_video_with_image_captioner(std::move(ctx), std::move(source), std::move(kwargs));
  }
  co_return co_await _caption_standard_source(std::move(ctx), std::move(source), std::move(kwargs));
}

Task<std::optional<VideoCaptionMetadata>> _caption_standard_source(FlowContextPtr ctx, Attachment source,
                                                                   Kwargs kwargs) {
  const bool has_mime = source.mime_type && !source.mime_type->empty();
  // An image goes to the image captioner when there is one: the video captioner refuses image bytes.
  const bool image_first = has_mime && source.mime_type->rfind("image/", 0) == 0 && ctx->image_captioner != nullptr;
  const bool video_call = ctx->video_captioner != nullptr && !image_first;
  std::shared_ptr<BaseModalityConverter> captioner;
  if (video_call) {
    captioner = ctx->video_captioner;
  } else {
    captioner = ctx->image_captioner;
  }
  if (captioner == nullptr) co_return std::nullopt;
  if (video_call && has_mime && !is_video(source)) {
    ctx->logger->warning(
        "Input is a segment/image with mime type %r, where it should be a video mime type instead. Proceeding with "
        "caution.",
        *source.mime_type);
  }
  const std::string kind = video_call ? "video" : "image";
  const InvokerErrorScope& scope = video_call ? VIDEO_CAPTION_SCOPE : IMAGE_CAPTION_SCOPE;
  const schema::TextResult result = co_await _wrap_unexpected_errors(
      kind + " caption", kind + " captioner", scope, convert_with(captioner, std::move(source), std::move(kwargs)));
  if (video_call) co_return _parse_video_captioner_result(result);
  co_return VideoCaptionMetadata{.video_summary = result.result, .segments = {}};
}

VideoCaptionMetadata _parse_video_captioner_result(const schema::TextResult& result) {
  Json metadata = Json::object();
  if (const auto* json = std::get_if<Json>(&result.metadata); json != nullptr && json->is_object()) metadata = *json;
  const auto result_error = [](std::string next_step) {
    return exceptions::MediaResultOperationError(
        {.task = "video caption", .next_step = std::move(next_step), .debug_info = RESULT_DEBUG_INFO()});
  };
  const Json segments_data = metadata.contains("segments") ? metadata["segments"] : Json::array();
  if (!segments_data.is_array()) throw result_error("The segments are not a list. Check the video captioner output.");
  std::vector<VideoSegment> segments;
  segments.reserve(segments_data.size());
  for (std::size_t i = 0; i < segments_data.size(); ++i) {
    std::exception_ptr failure;
    try {
      segments.push_back(VideoSegment::model_validate(segments_data[i]));
    } catch (const orva_core::ValidationError& e) {
      auto error = result_error(_segment_error_detail(static_cast<std::int64_t>(i), e) +
                                " Check the video captioner output.");
      orva_core::raise_from(error, std::current_exception());
    }
  }
  std::string summary;
  if (const auto it = metadata.find("video_summary"); it != metadata.end()) {
    // The record's own check: a summary that is not text is refused, never replaced by the result's text.
    const Json record{{"video_summary", *it}};
    summary = VideoCaptionMetadata::model_validate(record).video_summary;
  }
  if (summary.empty() && !result.result.empty()) summary = result.result;
  return VideoCaptionMetadata{.video_summary = std::move(summary), .segments = std::move(segments)};
}

// ---- frame by frame ----

namespace {

double frame_time(const Attachment& frame) {
  if (!frame.metadata.is_object() || frame.metadata.empty()) return 0.0;
  const auto it = frame.metadata.find("time_offset");
  if (it == frame.metadata.end()) return 0.0;
  return detail::seconds_of(*it);
}

// The frames of the sampler's output, a stride at a time: a video item is decoded into JPEG frames as they
// are asked for (one stride held at a time), any other item is one frame.
//
// A sample at the new rate ends where the video's pictures end, as ffmpeg's fps filter ends; a player shows the
// last picture on until the file ends (a screen recording whose last slide stays while the talk goes on, a still
// cover under the sound). When the file `end` runs on past the frames, the picture on screen after them is the
// last frame, at the next whole second.
class FrameFeed {
 public:
  FrameFeed(std::vector<Attachment> items, FlowContextPtr ctx, Attachment source, std::optional<double> end)
      : items_(std::move(items)), ctx_(std::move(ctx)), source_(std::move(source)), end_(end) {}

  // Up to `count` next frames; fewer only at the end.
  Task<std::vector<Attachment>> next(std::size_t count) {
    std::vector<Attachment> out;
    while (out.size() < count) {
      if (stream_) {
        auto frames = co_await stream_->next(count - out.size());
        if (frames.empty()) {
          stream_.reset();
          continue;
        }
        for (auto& f : frames) out.push_back(seen(std::move(f)));
        continue;
      }
      if (next_item_ < items_.size()) {
        Attachment item = std::move(items_[next_item_++]);
        if (is_video(item)) {
          stream_ = std::make_unique<detail::JpegFrameStream>(std::move(item));
        } else {
          out.push_back(seen(std::move(item)));
        }
        continue;
      }
      if (std::exchange(looked_past_frames_, true)) break;
      if (std::optional<Attachment> last = co_await shown_after_frames()) out.push_back(seen(std::move(*last)));
    }
    co_return out;
  }

 private:
  Attachment seen(Attachment frame) {
    ++frames_;
    try {
      const double time = frame_time(frame);
      if (!last_time_ || time > *last_time_) last_time_ = time;
    } catch (const std::exception&) {
      // A time that is no number fails the frame where it is captioned, as the caption flow's failure.
    }
    return frame;
  }

  // The picture on screen from the second after the last frame, when the file runs on past that second.
  Task<std::optional<Attachment>> shown_after_frames() {
    if (!end_ || !last_time_ || !is_video(source_)) co_return std::nullopt;
    const double from = *last_time_ + DEFAULT_SEGMENT_DURATION;
    if (*end_ - from <= kRunsOnPastPictures) co_return std::nullopt;
    std::optional<Attachment> frame = co_await picture_shown_from(ctx_, std::exchange(source_, {}), from, *end_);
    if (frame) {
      char name[32];
      std::snprintf(name, sizeof name, "frame_%05zu.jpg", frames_ + 1);
      frame->filename = name;
    }
    co_return frame;
  }

  std::vector<Attachment> items_;
  std::size_t next_item_ = 0;
  std::unique_ptr<detail::JpegFrameStream> stream_;
  FlowContextPtr ctx_;
  Attachment source_;
  std::optional<double> end_;
  std::size_t frames_ = 0;
  std::optional<double> last_time_;
  bool looked_past_frames_ = false;
};

Task<std::vector<Attachment>> sample(FlowContextPtr ctx, media_toolkit::ToolkitPtr sampler, Attachment source,
                                     std::optional<double> end, std::shared_ptr<FrameFeed>* feed) {
  if (sampler == nullptr) throw std::runtime_error("no frame sampler is available");
  media_toolkit::MediaValue out = co_await sampler->process(source);
  *feed = std::make_shared<FrameFeed>(_to_attachment_list(out), std::move(ctx), std::move(source), end);
  co_return co_await (*feed)->next(static_cast<std::size_t>(FRAME_CAPTION_STRIDE));
}

Task<std::vector<Attachment>> next_stride(std::shared_ptr<FrameFeed> feed) {
  co_return co_await feed->next(static_cast<std::size_t>(FRAME_CAPTION_STRIDE));
}

}  // namespace

Task<VideoCaptionMetadata> _caption_video_with_image_captioner(FlowContextPtr ctx, Attachment source, Kwargs kwargs) {
  ctx->logger->warning(
      "Captioner is an image captioner but the input is a video. Auto-regressing to 1 fps before extracting each "
      "frame and performing captioning.");
  const media_toolkit::ToolkitPtr sampler = ctx->get_processor(UTILITY_FRAME_SAMPLER);
  const std::optional<double> video_end = detail::video_duration_of(kwargs);
  std::shared_ptr<FrameFeed> feed;
  std::vector<Attachment> stride = co_await _wrap_unexpected_errors(
      "frame sampling", "frame sampler", std::nullopt, sample(ctx, sampler, std::move(source), video_end, &feed));
  if (stride.empty()) {
    throw exceptions::MediaOperationFailedError({.task = "frame sampling",
                                                 .reason = "no frames were sampled from the video",
                                                 .next_step = "Check that the video is readable, then try again.",
                                                 .debug_info = PROCESS_DEBUG_INFO()});
  }
  const auto full = static_cast<std::size_t>(FRAME_CAPTION_STRIDE);
  const std::shared_ptr<BaseModalityConverter> captioner = ctx->image_captioner;
  std::vector<VideoSegment> segments;
  std::vector<std::string> previous_captions;
  bool first = true;
  while (!stride.empty()) {
    // The last frame of every stride is captioned: of a full one, of a video shorter than one, and of the
    // shorter stride at the end of a longer video (its tail), which spans only its own frames.
    const bool tail = !first && stride.size() < full;
    const auto position = static_cast<std::int64_t>(stride.size() - 1);
    const Attachment& frame = stride.back();
    Kwargs options = _build_frame_context_kwargs(position, stride, kwargs, previous_captions);
    const schema::TextResult result = co_await _wrap_unexpected_errors(
        "image caption", "image captioner", IMAGE_CAPTION_SCOPE, convert_with(captioner, frame, std::move(options)));
    const std::string& caption = result.result;
    if (!caption.empty()) previous_captions.push_back(caption);
    const double time = frame_time(frame);
    const double stride_duration = static_cast<double>(tail ? stride.size() : full) * DEFAULT_SEGMENT_DURATION;
    VideoSegment segment;
    const double start = std::max(0.0, time - stride_duration + DEFAULT_SEGMENT_DURATION);
    double end = time + DEFAULT_SEGMENT_DURATION;
    // A frame within the video covers no time past its end (the last second of a fractional length).
    if (video_end && time < *video_end && end > *video_end) end = *video_end;
    segment.start_time = start;
    segment.end_time = end;
    if (!caption.empty()) {
      segment.segment_caption = {caption};
      segment.keyframes = {orva_core::Keyframe{.time_offset = time, .caption = caption}};
    }
    segments.push_back(std::move(segment));
    if (stride.size() < full) break;
    first = false;
    stride = co_await _wrap_unexpected_errors("frame sampling", "frame sampler", std::nullopt, next_stride(feed));
  }
  std::string summary;
  for (const auto& segment : segments) {
    if (segment.segment_caption.empty()) continue;
    if (!summary.empty()) summary += ' ';
    summary += segment.segment_caption.front();
  }
  co_return VideoCaptionMetadata{.video_summary = std::move(summary), .segments = std::move(segments)};
}

}  // namespace orva_multimodal::modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption
