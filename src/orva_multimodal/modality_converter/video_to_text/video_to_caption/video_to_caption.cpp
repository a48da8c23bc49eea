/*
 * Turns one video, given as text or as an already transformed attachment, into a caption result
 * with metadata. The pipeline at the end validates the options, obtains a single attachment,
 * starts a duration probe beside the captioning hook, runs the hook's metadata through the
 * post-processors and packs the summary with the dumped metadata. The post-processor list and the
 * denormalize flag are shared state: the chain is worked out from both at each run, and the flag
 * decides whether the built-in time conversion takes part. Failures are sorted on the way: library
 * errors and cancellation pass unchanged, while certain others are wrapped with debug details.
 */
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/video_to_caption.hpp"

#include <algorithm>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cmath>
#include <exception>
#include <utility>
#include <variant>

#include "../../converter_support.hpp"
#include "orva_core/dump_json.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/text.hpp"
#include "orva_core/validation.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/exceptions/_diagnostics.hpp"
#include "orva_multimodal/utils/media_profiler.hpp"
#include "orva_multimodal/utils/redaction.hpp"
#include "orva_multimodal/utils/time_utils.hpp"

namespace orva_multimodal::modality_converter::video_to_text::video_to_caption {

using orva_core::Json;
using orva_core::Kwargs;
using orva_core::raise_from;

namespace {

// Errors about what the caller configured or returned carry the first name; failures inside the
// post-processing step itself carry the second.
constexpr std::string_view kComponent = "Video captioning";
constexpr std::string_view kPostprocessing = "video caption post-processing";
constexpr std::string_view kParserName = "mediainfo";
constexpr std::string_view kParserInstallHint = "`apt-get install libmediainfo0v5` (the libmediainfo library)";

Json video_context(std::string_view stage, std::string_view source_kind) {
  return detail::debug_context(detail::CONVERT, stage, "", "video", source_kind);
}

}  // namespace

// ---- the duration beside the hook ------------------------------------------------------------------------

// The probe's one result travels through a channel of one slot; each awaiter takes it and puts it back
// for the next. The probe job holds this state (and only what it was given), so a caller that stops
// waiting (cancelled) leaves nothing dangling.
struct VideoDuration::Probe {
  // The concurrent kind of channel is needed because the probe may send from another thread while
  // a coroutine receives. It is bound to the worker pool's executor rather than the caller's, so
  // it does not depend on the caller's loop.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<double>)> channel{
      orva_core::worker_pool().get_executor(), 1};
};

// Gives back a handle at once in the normal case, with the probe still to run. Whoever needs the
// value awaits get(), which hides whether the probe ran inline or in the background.
VideoDuration VideoDuration::start(const boost::asio::any_io_executor& caller,
                                   std::function<std::optional<double>()> probe) {
  // Where pool work would run inline, nothing can run beside the caller, so the probe finishes
  // here and its value is stored directly. No channel is made, and get() then returns without
  // waiting.
  if (orva_core::runs_inline_for(orva_core::worker_pool())) {
    std::optional<double> value;
    // A probe that throws leaves the value empty, so a failed probe reads as an unknown duration
    // and does not fail the conversion.
    try {
      value = probe();
    } catch (...) {
    }
    return {value};
  }
  VideoDuration pending;
  pending.probe_ = std::make_shared<Probe>();
  // The job shares ownership of the channel state, so the channel outlives the VideoDuration if
  // that is dropped before the probe ends.
  auto job = [state = pending.probe_, probe = std::move(probe)] {
    std::optional<double> value;
    // Nothing may escape here: an exception would skip the send below and leave each awaiter
    // waiting for a value that never comes.
    try {
      value = probe();
    } catch (...) {
    }
    // Sent even when empty, because awaiters wait for a message and not for a duration. The slot
    // is free at this point, as this is the first send on the channel.
    state->channel.try_send(boost::system::error_code{}, value);
  };
  // Started from the caller's loop once the caller has gone on to its first wait (the request), on a thread
  // of its own beside that request (orva_core::run_beside).
  boost::asio::post(caller, [job = std::move(job)]() mutable { orva_core::run_beside(std::move(job)); });
  return pending;
}

// May be awaited more than once. In a conversion the hook can await it first, and the pipeline
// awaits it again afterwards.
orva_core::Task<std::optional<double>> VideoDuration::get() const {
  if (!probe_) co_return known_;
  // A local copy keeps the channel alive across the suspension, even if this object goes away
  // meanwhile.
  const auto state = probe_;
  const std::optional<double> value = co_await state->channel.async_receive(boost::asio::use_awaitable);
  // Puts the value back for the next awaiter; without this a second get() would never finish. Only
  // one value is in circulation, so taking it out has freed the slot.
  state->channel.try_send(boost::system::error_code{}, value);
  co_return value;
}

// ---- post-processors ------------------------------------------------------------------------------------

PostprocessorResult PostprocessorResult::other(std::string type_name) {
  // Records a result that is neither None nor metadata by its type name alone, for use in the
  // error message. An empty name becomes "object" so that the message still reads properly.
  PostprocessorResult r;
  r.other_type_ = type_name.empty() ? std::string("object") : std::move(type_name);
  return r;
}

// Exactly one of the two callables is passed in by the constructors below, and the call operator
// picks the async one if it is set. The struct is held as const, so copies of a Postprocessor can
// share it.
struct Postprocessor::Impl {
  std::string name;
  Sync sync;
  Async async;
};

// An empty name is replaced by "function", because the name appears in warnings and errors about
// this step.
Postprocessor::Postprocessor(std::string name, Sync fn)
    : impl_(std::make_shared<const Impl>(Impl{name.empty() ? "function" : std::move(name), std::move(fn), {}})) {}
Postprocessor::Postprocessor(std::string name, Async fn)
    : impl_(std::make_shared<const Impl>(Impl{name.empty() ? "function" : std::move(name), {}, std::move(fn)})) {}

const std::string& Postprocessor::name() const noexcept { return impl_->name; }

orva_core::Task<PostprocessorResult> Postprocessor::operator()(VideoCaptionMetadata metadata) const {
  // Keeps the callable alive while it runs, even when the chain is changed meanwhile.
  const auto impl = impl_;
  // The async callable is awaited, while the sync one runs directly in the awaiting coroutine. A
  // slow sync post-processor therefore holds up that thread until it returns.
  if (impl->async) co_return co_await impl->async(std::move(metadata));
  co_return impl->sync(metadata);
}

// Works on its own copy and converts the times of segments, keyframes and transcripts alike, so
// that all of them stay in one unit. Captions and other text are left as they are.
VideoCaptionMetadata denormalize_video_caption_metadata(VideoCaptionMetadata metadata) {
  for (auto& segment : metadata.segments) {
    segment.start_time = utils::convert_mmss_to_seconds(segment.start_time);
    segment.end_time = utils::convert_mmss_to_seconds(segment.end_time);
    // Keyframe and transcript times are plain numbers while the converter returns an optional,
    // hence the dereference. It relies on the converter giving a value whenever it is handed one;
    // segment times are assigned without that need.
    for (auto& keyframe : segment.keyframes) keyframe.time_offset = *utils::convert_mmss_to_seconds(keyframe.time_offset);
    for (auto& transcript : segment.transcripts) {
      transcript.start_time = *utils::convert_mmss_to_seconds(transcript.start_time);
      transcript.end_time = *utils::convert_mmss_to_seconds(transcript.end_time);
    }
  }
  return metadata;
}

const Postprocessor& denormalize_video_caption_metadata_postprocessor() {
  // Created once, on first use, and shared from then on. The chain helpers below find the built-in
  // step by comparing entries with this object, so code that adds it to a chain should take it
  // from here.
  static const Postprocessor builtin("denormalize_video_caption_metadata",
                                     Postprocessor::Sync([](const VideoCaptionMetadata& m) -> PostprocessorResult {
                                       return denormalize_video_caption_metadata(m);
                                     }));
  return builtin;
}

namespace {

bool holds_builtin(const std::vector<Postprocessor>& chain) {
  return std::find(chain.begin(), chain.end(), denormalize_video_caption_metadata_postprocessor()) != chain.end();
}

std::vector<Postprocessor> without_builtin(std::vector<Postprocessor> chain) {
  // Removes each occurrence, so a chain that lists the built-in step twice loses both. The order
  // of the others is kept.
  std::erase(chain, denormalize_video_caption_metadata_postprocessor());
  return chain;
}

}  // namespace

// ---- construction -------------------------------------------------------------------------------------

BaseVideoToCaption::BaseVideoToCaption(ConcreteClass checked, std::optional<Transforms> transform,
                                       std::optional<std::vector<Postprocessor>> postprocessors, Kwargs further)
    : BaseVideoToText(checked, std::move(transform)) {
  // The chain may also come as the keyword option "postprocessors" (a Postprocessors object, or none).
  if (auto value = further.pop("postprocessors")) {
    // Two forms are accepted: a Postprocessors object, or null for "not given". If the constructor
    // argument is also set, the keyword is rejected even when it is null, so there is no question
    // of which one wins.
    const auto* object = std::get_if<orva_core::ObjectPtr>(&*value);
    const auto list = object != nullptr ? std::dynamic_pointer_cast<Postprocessors>(*object) : nullptr;
    const auto* json = std::get_if<Json>(&*value);
    if (postprocessors || (list == nullptr && !(json != nullptr && json->is_null()))) {
      throw orva_core::TypeError(std::string(checked.name()) +
                                 "() argument 'postprocessors' must be given once, as a list of post-processors");
    }
    if (list != nullptr) postprocessors = list->items;
  }
  // Three states matter here: true, false and not given. Null counts as not given, and the
  // difference is needed below, where an absent choice is derived from the chain.
  std::optional<bool> denormalize;
  if (auto value = further.pop("denormalize_time")) {
    const auto* json = std::get_if<Json>(&*value);
    if (json == nullptr || !(json->is_null() || json->is_boolean())) {
      throw exceptions::ComponentConfigError({.component = std::string(kComponent),
                                              .parameter = "denormalize_time",
                                              .next_step = "Pass true, false or None.",
                                              .debug_info = video_context("configure", "unknown")});
    }
    if (json->is_boolean()) denormalize = json->get<bool>();
  }
  // Both known options have been popped by now, so whatever remains is unknown. It is logged and
  // dropped, and construction goes on.
  if (!further.empty()) {
    orva_core::LoggerManager().get_logger(checked.name())
        ->warning("Ignoring unknown keyword arguments: " + detail::join_names(further.keys()) + ".");
  }
  // Has to run before the flag is set, since the flag's default is read from the resolved chain. A
  // list without the built-in step and no flag gives false, so the step is not added later. The
  // same list with true keeps the chain as given but sets the flag, and the step is then appended
  // at each run.
  this->postprocessors = _resolve_postprocessors(std::move(postprocessors), denormalize);
  denormalize_time_ = denormalize.value_or(holds_builtin(this->postprocessors));
}

std::vector<Postprocessor> BaseVideoToCaption::_resolve_postprocessors(
    std::optional<std::vector<Postprocessor>> postprocessors, std::optional<bool> denormalize_time) {
  //  postprocessors | denormalize_time | chain
  //  none           | false            | empty
  //  none           | none or true     | the built-in one alone
  //  a list         | false            | a copy without any built-in one
  //  a list         | none or true     | a copy, unchanged (the built-in one is not added here)
  const bool off = denormalize_time.has_value() && !*denormalize_time;
  // No list is different from an empty list: with the flag unset, no list yields the built-in
  // step, while an empty list stays empty.
  if (!postprocessors) {
    if (off) return {};
    return {denormalize_video_caption_metadata_postprocessor()};
  }
  return off ? without_builtin(std::move(*postprocessors)) : std::move(*postprocessors);
}

// Changes the flag and the stored list together. Switching off and on again can alter the order,
// because the step is appended at the end: [built-in, A] becomes [A] and then [A, built-in].
// Setting the value it already has leaves a matching list untouched.
void BaseVideoToCaption::set_denormalize_time(bool value) {
  denormalize_time_ = value;
  const bool present = holds_builtin(postprocessors);
  if (value && !present) {
    postprocessors.push_back(denormalize_video_caption_metadata_postprocessor());
  } else if (!value && present) {
    postprocessors = without_builtin(postprocessors);
  }
}

// Settles any difference between the flag and the list at run time, with the flag winning. It
// works on a copy, so the stored list keeps what the caller put there. An added step goes last and
// so sees the output of the others.
std::vector<Postprocessor> BaseVideoToCaption::_active_postprocessors() const {
  std::vector<Postprocessor> chain = postprocessors;
  const bool present = holds_builtin(chain);
  if (denormalize_time_ && !present) {
    chain.push_back(denormalize_video_caption_metadata_postprocessor());
  } else if (!denormalize_time_ && present) {
    chain = without_builtin(std::move(chain));
  }
  return chain;
}

std::unique_ptr<exceptions::MultimodalError> BaseVideoToCaption::_postprocessor_return_type_error(
    const Postprocessor& postprocessor, std::string_view name, std::string_view returned, const Json& debug_info) {
  // The built-in step is not the caller's code, so a wrong result from it is reported as an
  // unexpected failure. For other steps the fault is in the configuration, and the message says
  // what to return.
  if (postprocessor == denormalize_video_caption_metadata_postprocessor()) {
    return std::make_unique<exceptions::MediaUnexpectedOperationError>(exceptions::UnexpectedErrorOptions{
        .error_type = "TypeError",
        .detail = "built-in post-processor returned an invalid result",
        .component = std::string(kPostprocessing),
        .next_step = "If the issue persists, contact the application owner.",
        .debug_info = debug_info});
  }
  return std::make_unique<exceptions::MediaOperationConfigError>(exceptions::ConfigErrorOptions{
      .component = std::string(kComponent),
      .parameter = "valid postprocessors",
      .next_step = "Post-processor " + std::string(name) + " returned " + std::string(returned) +
                   " instead of VideoCaptionMetadata. Return VideoCaptionMetadata or None from every post-processor.",
      .debug_info = debug_info});
}

// Runs the chain in order, each step receiving the metadata left by the one before. An empty chain
// returns the input unchanged.
orva_core::Task<VideoCaptionMetadata> BaseVideoToCaption::_run_postprocessors(VideoCaptionMetadata metadata,
                                                                              VideoSource source) const {
  const Json context = video_context("process", _source_kind(source));
  // Taken by value once, so changes to the list while a step is suspended do not disturb this
  // loop.
  const std::vector<Postprocessor> chain = _active_postprocessors();
  for (const auto& postprocessor : chain) {
    const std::string& name = postprocessor.name();
    std::optional<PostprocessorResult> result;
    std::exception_ptr failure;
    try {
      // The step gets a copy of the metadata. That is what allows the previous output to be kept
      // when the step returns None.
      result = co_await postprocessor(metadata);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      try {
        // Rethrown so that it can be sorted by type. Library errors are caught first and pass as
        // they are; only other standard exceptions go on to be wrapped, with the original attached
        // as the cause.
        std::rethrow_exception(failure);
      } catch (const orva_core::BaseError&) {
        throw;
      } catch (const std::exception& e) {
        // Cancellation may arrive as a standard exception too. Wrapping it would make a cancelled
        // call look like a failed post-processor.
        if (orva_core::is_cancellation(failure)) throw;
        const std::string type = orva_core::type_name(e);
        Json info = context;
        info["error_type"] = type;
        raise_from(exceptions::MediaUnexpectedOperationError(
                       {.error_type = type,
                        .detail = "post-processor " + name + " raised an unexpected error",
                        .component = std::string(kPostprocessing),
                        .debug_info = std::move(info)}),
                   failure);
      }
      // Anything that is no std::exception passes unchanged.
    }
    // None means "no change", not "no captions": it is logged, and the next step receives the same
    // metadata.
    if (result->is_none()) {
      _logger()->warning(
          "Postprocessor %r returned None but was expected to return caption metadata; keeping the previous output "
          "unchanged.",
          name);
      continue;
    }
    if (result->metadata()) {
      metadata = std::move(*result->metadata());
      continue;
    }
    // Only a result of some other type gets this far, and it ends the run instead of being skipped
    // as None is.
    _postprocessor_return_type_error(postprocessor, name, result->other_type(), context)->raise();
  }
  co_return metadata;
}

// ---- caption presence --------------------------------------------------------------------------------

bool BaseVideoToCaption::_has_caption_text(const VideoCaptionMetadata& metadata) {
  // One non-blank summary or segment caption is enough. Keyframe captions and transcripts are not
  // consulted. The pipeline asks this after post-processing, because a step may have removed the
  // text.
  if (!orva_core::is_blank(metadata.video_summary)) return true;
  for (const auto& segment : metadata.segments) {
    for (const auto& caption : segment.segment_caption) {
      if (!orva_core::is_blank(caption)) return true;
    }
  }
  return false;
}

exceptions::MediaResultOperationError BaseVideoToCaption::_no_caption_text_error(const VideoSource& source) const {
  return exceptions::MediaResultOperationError(
      {.task = "video caption",
       .next_step = "No caption text was generated. Retry or choose another model.",
       .debug_info = video_context("result", _source_kind(source))});
}

// ---- options and segments ------------------------------------------------------------------------------

exceptions::MediaOperationConfigError BaseVideoToCaption::_caption_config_error(const VideoSource& source,
                                                                                std::string parameter,
                                                                                std::string next_step) const {
  return exceptions::MediaOperationConfigError({.component = std::string(kComponent),
                                                .parameter = std::move(parameter),
                                                .next_step = std::move(next_step),
                                                .debug_info = video_context("validate", _source_kind(source))});
}

orva_core::Task<Caption> BaseVideoToCaption::_build_caption_data(VideoSource source, Kwargs options) const {
  // Read before the options are moved into validation below, as they can no longer be relied on
  // afterwards.
  const bool context_given = options.contains("multimodal_context") || options.contains("attachments_context");
  std::exception_ptr failure;
  try {
    co_return co_await Caption::model_validate_async(std::move(options));
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    // Validation errors and type errors become configuration errors with the original as their
    // cause. Any other exception leaves here unchanged.
    std::rethrow_exception(failure);
  } catch (const orva_core::ValidationError& e) {
    std::string parameter = "caption options";
    std::string message;
    // Only the first issue is reported. Its parameter is the first element of the location:
    // ["number_of_captions", 0] gives "number_of_captions", and a first element that is no string
    // is dumped as JSON, so 0 gives "0". Without a location the general name stays.
    if (!e.errors().empty()) {
      const auto& issue = e.errors().front();
      if (issue.loc.is_array() && !issue.loc.empty()) {
        const Json& first = issue.loc.front();
        parameter = first.is_string() ? first.get<std::string>() : orva_core::dump_json(first);
      }
      message = issue.msg;
    }
    raise_from(_caption_config_error(source, std::move(parameter), message + "."), failure);
  } catch (const orva_core::TypeError&) {
    // The type error is not asked which option caused it, so the context is named whenever it was
    // given under either of its two keys. Otherwise the general message below is used.
    if (context_given) {
      raise_from(
          _caption_config_error(source, "multimodal_context", "Pass a list of Attachment objects, bytes, or strings."),
          failure);
    }
    raise_from(_caption_config_error(source, "caption options", "Check the types of the caption options and try again."),
               failure);
  }
}

std::vector<VideoSegment> BaseVideoToCaption::_build_segments(const Json& segments_data) {
  std::vector<VideoSegment> out;
  // Anything but an array, null included, counts as no segments. Within an array, an exception
  // from one item abandons the whole list, so a partial list is never returned.
  if (!segments_data.is_array()) return out;
  out.reserve(segments_data.size());
  for (const auto& mapping : segments_data) out.push_back(VideoSegment::model_validate(mapping));
  return out;
}

// ---- source loading and duration -----------------------------------------------------------------------

orva_core::Task<utils::MediaBinary> BaseVideoToCaption::_load_video_source(std::string source) {
  // Only an invalid argument is turned into an input error listing the accepted kinds of source.
  // Library errors and other exceptions pass on unchanged.
  std::exception_ptr failure;
  try {
    co_return co_await utils::get_media_binary(utils::MediaSource(std::move(source)));
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    std::rethrow_exception(failure);
  } catch (const orva_core::BaseError&) {
    throw;
  } catch (const std::invalid_argument& e) {
    // The debug record takes the exception's type name only, not its message.
    Json info = video_context("source_read", "string");
    info["error_type"] = orva_core::type_name(e);
    raise_from(exceptions::MediaInputInvalidError(
                   {.valid_input = "Provide an accessible video file path, HTTP URL, S3 URI, Google Drive URL, or a "
                                   "base64-encoded video.",
                    .debug_info = std::move(info)}),
               failure);
  }
}

std::optional<double> BaseVideoToCaption::_get_video_duration_seconds(const Attachment& video_attachment) const {
  return _probe_video_duration_seconds(video_attachment, _logger());
}

std::optional<double> BaseVideoToCaption::_probe_video_duration_seconds(const Attachment& video_attachment,
                                                                        const orva_core::LoggerPtr& logger,
                                                                        const ContainerReader& read_container) {
  // A missing parser library is an accepted state: it is logged at debug level and the conversion
  // goes on without a duration.
  if (!utils::detail::container_parser_available()) {
    logger->debug("%s is not installed; skipping video duration extraction. Install it via %s.", kParserName,
                  kParserInstallHint);
    return std::nullopt;
  }
  // The duration is optional, so a standard exception from the reader ends as a warning and an
  // empty result. An unsuitable format and a missing duration give the same empty result and
  // differ only in the log text.
  try {
    std::optional<double> duration;
    // The callback writes into the local duration. Should it be called for several metadata
    // blocks, the last valid value stands, since one without a usable duration leaves the earlier
    // value alone.
    const bool matched = read_container(video_attachment.data.span(), [&](const utils::detail::ContainerMetadata& m) {
      if (!m.has("duration")) return;
      const auto value = m.get("duration");
      if (const auto* span = std::get_if<utils::detail::TimeSpan>(&value)) {
        // A container's length is a finite, non-negative number of seconds; anything else counts as none.
        if (std::isfinite(span->count()) && span->count() >= 0) duration = span->count();
      }
    });
    // Tells "no parser for this format" from "parsed, but no duration", which needs the reader's
    // return value because the duration is empty in both cases.
    if (!matched) {
      logger->debug("Mediainfo could not find a suitable parser for this video format stream.");
      return std::nullopt;
    }
    if (duration) return duration;
    logger->debug("Mediainfo parser completed but found no duration metadata.");
  } catch (const std::exception& e) {
    // The error's own text, redacted as every logged text is: a parser's message may quote a path.
    logger->warning("Failed to extract video duration via %s: %s", kParserName, utils::redact_text(e.what(), 500));
  }
  return std::nullopt;
}

// ---- the pipeline ----------------------------------------------------------------------------------------

orva_core::Task<TextResult> BaseVideoToCaption::_convert(VideoSource source, Kwargs kwargs) {
  // Fetched once so that the probe job can hold the logger itself. The kwargs are copied into the
  // option check, not moved, because later steps still read them and pass them to the hook.
  auto logger = _logger();
  // 1. The options come first: a bad option is reported before any source is read.
  Caption caption_data = co_await _build_caption_data(source, kwargs);

  // 2. The video attachment: as the transform chain left it, or loaded from text and transformed here.
  const auto single = [&](const MediaValue& value) -> Attachment {
    // Returns a copy of the one attachment inside the value, or throws if there is none.
    if (const auto* a = value.attachment()) return *a;
    // A transform that gives several outputs leaves no one video to caption.
    throw _caption_config_error(source, "transform components that return one video Attachment",
                                "Use transform components that return a single Attachment.");
  };
  Attachment attachment;
  // A media value has already been through the transforms and must not go through them again; only
  // the text branch below applies them.
  if (const auto* value = std::get_if<MediaValue>(&source)) {
    attachment = single(*value);
  } else {
    utils::MediaBinary media = co_await _load_video_source(std::get<std::string>(source));
    // Runs the attachment check through asyncify instead of directly in this coroutine. Capturing
    // the media by reference works because this coroutine, which owns it, stays suspended until
    // the work is done.
    attachment = co_await orva_core::asyncify([&media] {
      return _checked_video_attachment(SharedBytes(std::move(media.bytes)), std::move(media.filename), "string");
    });
    logger->debug("Converted str source to Attachment. mime_type=%r", attachment.mime_type.value_or(""));
    if (transform && !transform->empty()) {
      // Each component receives the previous one's output, and the single-attachment rule is
      // applied after each of them, not just at the end.
      for (const auto& component : *transform) {
        attachment = single(co_await component->process(MediaValue(std::move(attachment))));
      }
    }
  }

  // 3. Whether the context items are let go once the hook has returned.
  Json delete_switch = true;
  // The first key present decides, even if its value is false: with
  // delete_multimodal_context=false and delete_attachments_context=true, the context is kept. A
  // value held as an object counts as true, and neither key being present means true.
  for (const char* key : {"delete_multimodal_context", "delete_attachments_context"}) {
    if (!kwargs.contains(key)) continue;
    delete_switch = kwargs.is_object(key) ? Json(true) : kwargs.json(key);
    break;
  }

  // 4. A caller cannot set the duration.
  kwargs.erase("video_duration");

  // 5. The captions.
  for (const char* key : {"video_attachment", "caption_data"}) {
    // The hook receives these two as arguments of their own, so a keyword of the same name would
    // be ambiguous. Rejecting it here avoids starting the probe for a call that cannot proceed.
    if (kwargs.contains(key)) {
      throw orva_core::TypeError(std::string("_get_captions() got multiple values for keyword argument '") + key + "'");
    }
  }
  // The duration, from the container headers: probed beside the hook's own work (VideoDuration::start; the
  // hook awaits it where it first needs it). The job holds the bytes and the logger, not `this`.
  const VideoDuration video_duration = VideoDuration::start(
      co_await boost::asio::this_coro::executor, [video = attachment, logger]() -> std::optional<double> {
        // A missing duration is not an error; it is logged and returned empty, and the hook has to
        // cope with that.
        auto duration = _probe_video_duration_seconds(video, logger);
        if (duration) {
          logger->debug("Video duration extracted: %.3fs", *duration);
        } else {
          logger->debug("Video duration unavailable; segment duration boundary check will be skipped.");
        }
        return duration;
      });

  // The hook's exception is stored, not thrown on at once, because the probe is still to be
  // awaited, and co_await is not allowed inside a catch handler.
  std::optional<VideoCaptionMetadata> metadata;
  std::exception_ptr failure;
  try {
    // Handed over: a flow that is the last to read the video passes its bytes on without a copy.
    metadata = co_await _get_captions(std::move(attachment), caption_data, video_duration, std::move(kwargs));
  } catch (...) {
    failure = std::current_exception();
  }
  // The probe ends within the call, whatever the hook did (a cancelled caller does not wait for it).
  if (failure && orva_core::is_cancellation(failure)) std::rethrow_exception(failure);
  // Awaited even if the hook never asked for the duration, since the returned metadata includes
  // it.
  const std::optional<double> duration = co_await video_duration.get();
  // Comes before the check for empty metadata, which a failed hook also leaves behind; otherwise
  // the real cause would be hidden by a "no caption text" error.
  if (failure) std::rethrow_exception(failure);
  // 6.
  if (!metadata) throw _no_caption_text_error(source);
  // 7.
  if (orva_core::is_truthy(delete_switch)) caption_data.multimodal_context.clear();
  // 8.
  VideoCaptionMetadata processed = co_await _run_postprocessors(std::move(*metadata), source);
  // 9.
  if (!_has_caption_text(processed)) throw _no_caption_text_error(source);
  // 10, 11.
  Json dumped = processed.model_dump();
  // Added after the dump, so post-processors cannot change it. The key is present in each result,
  // with null standing for an unknown duration.
  dumped["video_duration"] = duration ? Json(*duration) : Json(nullptr);
  // The result text is the summary alone, which may be blank when only segment captions were
  // produced; those are found in the metadata.
  co_return TextResult{.result = processed.video_summary, .tag = "caption", .metadata = std::move(dumped)};
}

}  // namespace orva_multimodal::modality_converter::video_to_text::video_to_caption
