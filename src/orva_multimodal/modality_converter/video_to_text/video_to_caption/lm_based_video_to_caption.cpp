/*
 * Captions a video by sending it with a prompt to a language model and turning the JSON answer
 * into checked metadata. from_preset merges the caller's options over a preset's parts. For a
 * conversion, _get_captions prepares the contents and prompt variables once, then repeats three
 * steps: _process_request sends them, _validate_response checks the shape of the answer, and
 * _to_video_caption_metadata builds the segments and checks their times. The type of an exception
 * steers the loop: a MediaResultOperationError uses up one attempt, while other exceptions end the
 * conversion at once.
 */
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/lm_based_video_to_caption.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cmath>
#include <exception>
#include <utility>
#include <vector>

#include "../../converter_support.hpp"
#include "orva_core/dump_json.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/parse_json.hpp"
#include "orva_core/text.hpp"
#include "orva_core/text_format.hpp"
#include "orva_core/validation.hpp"
#include "orva_inference/exceptions.hpp"
#include "orva_multimodal/constants.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/exceptions/_diagnostics.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/_caption_error_handling.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/preset_video_to_caption.hpp"
#include "orva_multimodal/utils/json_repair.hpp"
#include "orva_multimodal/utils/time_utils.hpp"

namespace orva_multimodal::modality_converter::video_to_text::video_to_caption {

using orva_core::Json;
using orva_core::Kwargs;
using orva_core::raise_from;
namespace inf = orva_inference;

Json RESULT_DEBUG_INFO() { return detail::debug_context(detail::CONVERT, "result", "", "video", "attachment"); }

namespace {

// Returns the error instead of throwing it, so that raise_from can attach the underlying exception
// as its cause. raise_answer_error serves the checks that have no such exception.
exceptions::MediaResultOperationError answer_error(std::string next_step) {
  return exceptions::MediaResultOperationError(
      {.task = "video caption", .next_step = std::move(next_step), .debug_info = RESULT_DEBUG_INFO()});
}

[[noreturn]] void raise_answer_error(std::string next_step) { throw answer_error(std::move(next_step)); }

// Refuses a count below 1. _get_captions relies on this: with no attempt at all it would have no
// stored exception to rethrow at its end.
std::int64_t checked_max_retries(std::int64_t max_retries) {
  if (max_retries < 1) {
    throw exceptions::ComponentConfigError({.component = "LM-based video captioner",
                                            .parameter = "max_retries",
                                            .next_step = "Set max_retries to at least 1.",
                                            .debug_info = Json{{"stage", "configure"}, {"modality", "video"}}});
  }
  return max_retries;
}

std::string time_text(const std::optional<double>& t) { return t ? orva_core::format_float(*t) : std::string("None"); }

std::string uuid_filename() {
  // Each thread has its own generator, so calls need no lock, and the generator is not set up anew
  // for every name.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator()) + ".mp4";
}

}  // namespace

// ---- construction ----------------------------------------------------------------------------------------

LMBasedVideoToCaption::LMBasedVideoToCaption(std::shared_ptr<const inf::LMRequestProcessor> lm_request_processor,
                                             std::optional<Transforms> transform, std::int64_t max_retries,
                                             Kwargs further)
    : BaseVideoToCaption((checked_max_retries(max_retries), preset_checked<LMBasedVideoToCaption>()),
                         std::move(transform), std::nullopt, std::move(further)),
      lm_request_processor(std::move(lm_request_processor)),
      max_retries(max_retries) {}

// Starts from the parts of the preset, lets the keys it knows in `further` replace them, and
// passes the other keys on to from_lm_components. Any failure on the way, including a wrong option
// type, is stored and leaves through the one raise at the end.
std::shared_ptr<LMBasedVideoToCaption> LMBasedVideoToCaption::from_preset(std::optional<std::string> preset_name,
                                                                          Kwargs* lm_invoker_kwargs,
                                                                          Kwargs* prompt_builder_kwargs,
                                                                          const Kwargs& further) {
  std::exception_ptr failure;
  try {
    auto parts = get_preset_video_to_caption(std::move(preset_name), lm_invoker_kwargs, prompt_builder_kwargs);
    // The caller's options win over the preset's parts.
    std::int64_t retries = 2;
    // Without a max_retries key the captioner makes two attempts. `rest` collects the keys that no
    // branch below handles.
    Kwargs rest;
    for (const auto& [key, value] : further.items()) {
      const auto* json = std::get_if<Json>(&value);
      if (key == "lm_invoker" || key == "prompt_builder") {
        if (key == "lm_invoker") {
          // A value of another type comes back as null, so it is refused here and does not
          // silently remove the preset's invoker.
          parts.lm_invoker = further.object<inf::BaseLMInvoker>(key);
          if (parts.lm_invoker == nullptr) throw orva_core::TypeError("'lm_invoker' must be an LM invoker");
        } else {
          parts.prompt_builder = further.object<inf::PromptBuilder>(key);
          if (parts.prompt_builder == nullptr) throw orva_core::TypeError("'prompt_builder' must be a PromptBuilder");
        }
      } else if (key == "transform") {
        // Null and a missing key differ: null drops the preset's transform, a missing key keeps
        // it.
        if (json != nullptr && json->is_null()) {
          parts.transform.reset();
        } else if (auto list = further.object<VideoTransforms>(key)) {
          parts.transform = list->items;
        } else {
          throw orva_core::TypeError("'transform' must be a list of media toolkit components or None");
        }
      } else if (key == "max_retries") {
        // A value such as 2.0 or true is not an integer for this check and is refused. The lower
        // bound is checked later, by checked_max_retries in the constructor.
        if (json == nullptr || !json->is_number_integer()) throw orva_core::TypeError("'max_retries' must be an integer");
        retries = json->get<std::int64_t>();
      } else if (key == "lm_request_processor") {
        // The captioner is put together from a prompt builder and an invoker here, so a finished
        // processor would compete with them.
        throw orva_core::TypeError("LMBasedVideoToCaption() got multiple values for argument 'lm_request_processor'");
      } else {
        rest.set_value(key, value);
      }
    }
    return from_lm_components(std::move(parts.prompt_builder), std::move(parts.lm_invoker), std::move(parts.transform),
                              retries, std::move(rest));
  } catch (...) {
    failure = std::current_exception();
  }
  // Reached only after a failure, since success returns from inside the try block. Raising here,
  // outside the handler, means the original exception is passed on as a stored value.
  raise_caption_failure(failure, PRESET_ERRORS(), PRESET_DEBUG_CONTEXT());
}

// ---- the request cycle -----------------------------------------------------------------------------------

Json LMBasedVideoToCaption::_build_prompt_params(const Attachment& video_attachment,
                                                 const Caption& caption_data) const {
  // A missing filename and an empty one are treated alike: both get a random UUID with ".mp4" as
  // the name the prompt sees. The variables are built once for a conversion, so every attempt
  // shows the same name.
  return detail::caption_prompt_variables(
      *lm_request_processor->prompt_builder(),
      video_attachment.filename && !video_attachment.filename->empty() ? *video_attachment.filename : uuid_filename(),
      caption_data);
}

// Runs before the first request, so a template that cannot be filled costs no model call. It also
// stands outside the retry loop, because another attempt would meet the same template.
void LMBasedVideoToCaption::_check_prompt_variables(const Json& prompt_params) const {
  const auto missing = detail::missing_prompt_variables(*lm_request_processor->prompt_builder(), prompt_params);
  if (missing.empty()) return;
  throw exceptions::MediaOperationConfigError(
      {.component = "Video captioning",
       .parameter = "a prompt template that uses only supported variables",
       .next_step = "The prompt template uses variables the captioner does not supply: " + detail::join_names(missing) +
                    ". Remove them from the template or set them in the prompt builder's key_defaults.",
       .debug_info = detail::debug_context(detail::CONVERT, "validate", "", "video", "attachment")});
}

// Takes its arguments by value, so the coroutine owns them while it is suspended and the caller's
// originals stay intact for the next attempt.
orva_core::Task<inf::LMOutput> LMBasedVideoToCaption::_process_request(Json prompt_params,
                                                                      std::vector<inf::MessageContent> extra_contents,
                                                                      inf::EventEmitterPtr event_emitter) const {
  std::exception_ptr failure;
  try {
    co_return co_await lm_request_processor->process(std::move(prompt_params), std::move(extra_contents),
                                                      std::move(event_emitter));
  } catch (...) {
    failure = std::current_exception();
  }
  raise_caption_failure(failure, REQUEST_ERRORS(), REQUEST_DEBUG_CONTEXT());
}

orva_core::Task<std::optional<VideoCaptionMetadata>> LMBasedVideoToCaption::_get_captions(
    Attachment video_attachment, Caption caption_data, VideoDuration video_duration, Kwargs kwargs) {
  auto logger = _logger();
  // The video first, then the context items in their order; built once, sent by every attempt.
  std::vector<inf::MessageContent> extra_contents;
  extra_contents.reserve(1 + caption_data.multimodal_context.size());
  extra_contents.emplace_back(video_attachment);
  for (const auto& item : caption_data.multimodal_context) {
    // The context item is a variant; the generic lambda builds a message content from whichever
    // alternative it holds.
    std::visit([&](const auto& value) { extra_contents.emplace_back(value); }, item);
  }
  const Json prompt_params = _build_prompt_params(video_attachment, caption_data);
  _check_prompt_variables(prompt_params);
  logger->debug("Starting caption generation. max_retries=%d, mime_type=%r", max_retries,
                video_attachment.mime_type ? Json(*video_attachment.mime_type) : Json(nullptr));

  std::exception_ptr last_error;
  // max_retries counts all attempts, the first one included: with 2, the model is asked at most
  // twice.
  for (std::int64_t attempt = 1; attempt <= max_retries; ++attempt) {
    logger->debug("Attempt %d/%d: invoking LM.", attempt, max_retries);
    try {
      const inf::LMOutput output =
          co_await _process_request(prompt_params, extra_contents, kwargs.object<inf::EventEmitter>("event_emitter"));
      // The duration is first needed here: the probe has run beside the request.
      const std::optional<double> duration = co_await video_duration.get();
      // Both calls throw MediaResultOperationError for an answer that cannot be used, which is the
      // one type caught below. An answer with bad times is therefore asked for again, just like
      // one with bad JSON.
      co_return _to_video_caption_metadata(_validate_response(output), duration);
    } catch (const exceptions::MediaResultOperationError&) {
      last_error = std::current_exception();
    }
    // Only an invalid answer gets here; a log line that fails changes nothing.
    try {
      std::string text;
      try {
        // Rethrown only to read its message, as the handler that stored it has already ended.
        std::rethrow_exception(last_error);
      } catch (const exceptions::MediaResultOperationError& e) {
        text = e.message();
      }
      logger->warning("Retry %d/%d failed: %s", attempt, max_retries, text);
    } catch (...) {
    }
  }
  // A logger that throws here must not take the place of last_error, which is what the caller has
  // to see.
  try {
    logger->error("All %d attempts returned an invalid result for caption generation", max_retries);
  } catch (...) {
  }
  // Never null at this point: the loop ran at least once, and a turn that neither returned nor
  // threw has stored its exception.
  std::rethrow_exception(last_error);
}

// ---- the answer --------------------------------------------------------------------------------------------

Json LMBasedVideoToCaption::_validate_response(const LMResponse& response) const {
  Json value;
  if (const auto* output = std::get_if<inf::LMOutput>(&response)) {
    if (output->outputs.empty()) raise_answer_error("The model returned no output. " + std::string(RETRY));
    // Only the first output is read; further ones are ignored.
    value = output->outputs.front().output;
  } else if (const auto* item = std::get_if<inf::LMOutputItem>(&response)) {
    value = item->output;
  } else {
    value = std::get<Json>(response);
  }
  // A refused answer's tree goes without allocating (it may be hundreds of MB).
  try {
    if (value.is_string()) {
      const auto& text = value.get_ref<const std::string&>();
      std::exception_ptr failure;
      try {
        // Text that is not UTF-8 cannot become a result anyone can write out: it is as unusable as bad JSON.
        if (!orva_core::utf8::is_valid(text)) throw std::invalid_argument("The answer is not valid UTF-8.");
        // Parsed into a variable of its own because `text` refers into `value`: the assignment on
        // the next line destroys the string it points to.
        Json parsed = utils::repair_json_loads(text);
        value = std::move(parsed);
      } catch (...) {
        // Any parse failure is kept, whatever its type, and becomes an answer error below, so that
        // the request can be tried again.
        failure = std::current_exception();
      }
      if (failure) {
        raise_from(answer_error("The model response is not valid JSON. " + std::string(CHECK_FORMAT)), failure);
      }
    }
    if (!value.is_object()) raise_answer_error("The model response is not a JSON object. " + std::string(CHECK_FORMAT));
    // contains() has to come first: `value` is not const, and operator[] would insert a null entry
    // for a missing key.
    if (value.contains("video_summary") && !value["video_summary"].is_null() && !value["video_summary"].is_string()) {
      raise_answer_error("The model response has a video_summary that is not text. " + std::string(CHECK_FORMAT));
    }
    // Segments are optional, since a summary alone can be a full answer. If both are missing,
    // _to_video_caption_metadata refuses the answer.
    if (!value.contains("segments") || value["segments"].is_null()) return value;
    const Json& segments = value["segments"];
    if (!segments.is_array() ||
        !std::all_of(segments.begin(), segments.end(), [](const Json& s) { return s.is_object(); })) {
      raise_answer_error("The model response has segments that are not a list of objects. " +
                         std::string(CHECK_FORMAT));
    }
    return value;
  } catch (...) {
    orva_core::release_json(value);
    throw;
  }
}

// Builds all segments first, then checks their times, then settles the summary, which may have to
// be made from the segment captions. The first problem found ends the work with an answer error,
// so no partial result is returned.
VideoCaptionMetadata LMBasedVideoToCaption::_to_video_caption_metadata(const Json& response_dict,
                                                                       std::optional<double> video_duration) const {
  std::vector<VideoSegment> segments;
  if (response_dict.contains("segments") && response_dict["segments"].is_array()) {
    const Json& data = response_dict["segments"];
    segments.reserve(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
      std::exception_ptr failure;
      // The word used in the message when the validation error carries no location.
      std::string field = "value";
      try {
        // Each segment is built alone, wrapped in an array of one, so that an error can be tied to
        // its index.
        auto built = _build_segments(Json::array({data[i]}));
        segments.push_back(std::move(built.front()));
      } catch (const orva_core::ValidationError& e) {
        failure = std::current_exception();
        if (!e.errors().empty() && e.errors().front().loc.is_array() && !e.errors().front().loc.empty()) {
          // The first element of the location names the field. If it is "start_time" and i is 2,
          // the message says that segment 2 has a missing or invalid start_time; indexes count
          // from 0. An element that is not a string is written as JSON.
          const Json& first = e.errors().front().loc.front();
          field = first.is_string() ? first.get<std::string>() : orva_core::dump_json(first);
        }
      }
      if (failure) {
        raise_from(answer_error("Segment " + std::to_string(i) + " has a missing or invalid " + field + ". " +
                                std::string(CHECK_FORMAT)),
                   failure);
      }
    }
  }
  // Comes after the loop, so an invalid field in any segment is reported before a bad time in
  // another.
  _validate_segment_times(segments, video_duration);

  std::string summary;
  if (response_dict.contains("video_summary") && response_dict["video_summary"].is_string()) {
    summary = response_dict["video_summary"].get<std::string>();
  }
  // A missing, null or empty summary ends up here alike, and the segment captions take its place.
  if (summary.empty()) {
    // Each segment's captions joined by one blank, those texts joined by one blank, the ends trimmed.
    std::string joined;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (i > 0) joined += ' ';
      for (std::size_t j = 0; j < segments[i].segment_caption.size(); ++j) {
        if (j > 0) joined += ' ';
        joined += segments[i].segment_caption[j];
      }
    }
    // Segments with the captions "a", "b" and "c", "d" give "a b c d". Segments without captions
    // leave only the separating blanks; strip reduces them to an empty text, which the next check
    // refuses.
    summary = std::string(orva_core::strip(joined));
  }
  if (summary.empty()) raise_answer_error("The model response contains no caption text. " + std::string(RETRY));
  return VideoCaptionMetadata{.video_summary = std::move(summary), .segments = std::move(segments)};
}

// Checks each segment by itself, not against its neighbours. A missing time passes, and the checks
// that need it are skipped.
void LMBasedVideoToCaption::_validate_segment_times(const std::vector<VideoSegment>& segments,
                                                    std::optional<double> video_duration) const {
  for (std::size_t i = 0; i < segments.size(); ++i) {
    std::optional<double> start = segments[i].start_time;
    std::optional<double> end = segments[i].end_time;
    const std::string index = std::to_string(i);
    // Put together before any conversion, so that messages show the times as the model wrote them
    // and not in seconds.
    const std::string times = "(start_time=" + time_text(start) + ", end_time=" + time_text(end) + ")";
    const std::string check = ". " + std::string(CHECK_FORMAT);
    if ((start && *start < 0) || (end && *end < 0)) raise_answer_error("Segment " + index + " has a negative time " + times + check);
    // In this mode the digits after the point are seconds, not a fraction: 1.30 stands for 1
    // minute 30 seconds, which is 90. The format must be checked before the conversion, and the
    // comparisons further down need seconds.
    if (denormalize_time()) {
      const auto valid = [](const std::optional<double>& t) { return !t || utils::is_valid_mmss(*t); };
      if (!valid(start) || !valid(end)) {
        raise_answer_error("Segment " + index + " has a time that is not in MM.SS format " + times + check);
      }
      start = utils::convert_mmss_to_seconds(start);
      end = utils::convert_mmss_to_seconds(end);
      // A minute count too large for seconds is no time either.
      if ((start && !std::isfinite(*start)) || (end && !std::isfinite(*end))) {
        raise_answer_error("Segment " + index + " has a time that is not in MM.SS format " + times + check);
      }
    }
    // Equal times are refused as well: a segment from 5 to 5 has no length.
    if (start && end && *end <= *start) raise_answer_error("Segment " + index + " has invalid times " + times + check);
    // `end` is compared in seconds, after any conversion. An end that lies past the video by
    // exactly the tolerance still passes, and an unknown duration skips the check.
    if (video_duration && end && *end > *video_duration + DURATION_TOLERANCE_SECONDS) {
      raise_answer_error(fmt::format("Segment {} ends at {:.3f}s, after the video ends at {:.3f}s{}", index, *end,
                                     *video_duration, check));
    }
  }
}

}  // namespace orva_multimodal::modality_converter::video_to_text::video_to_caption
