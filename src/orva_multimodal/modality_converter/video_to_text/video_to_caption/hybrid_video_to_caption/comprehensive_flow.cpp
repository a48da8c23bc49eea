// The comprehensive hybrid flow: transcription, segmentation and transcript mapping, chunk captioning and
// the summary. Every step awaits the one before it; chunks are captioned strictly in order because each
// one's context holds the captions of the chunks before it.
#include <algorithm>
#include <cmath>
#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "orva_core/concurrency.hpp"
#include "../../../../media_toolkit/processor/video_clip_processor/shared_clip_input.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/media_toolkit/keyframe_extractor/base_keyframe_extractor.hpp"
#include "orva_multimodal/media_toolkit/processor/video_clip_processor/gst_backend.hpp"
#include "orva_multimodal/media_toolkit/segmenter/base_segmenter.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_text.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/prompt_capabilities.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/_flows.hpp"
#include "orva_multimodal/utils/time_utils.hpp"

namespace orva_multimodal::modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption {

using detail::is_video;
using detail::video_duration_of;
using media_toolkit::MediaValue;
using media_toolkit::ToolkitPtr;
using orva_core::AudioTranscript;
using orva_core::Json;
using orva_core::Keyframe;
using orva_core::Kwargs;
using orva_core::Task;
using orva_core::VideoSegment;

namespace {

// The flow's options travel beside a step's named arguments; one of the same name would be a second value.
void refuse_named_arguments(const Kwargs& kwargs, std::string_view function,
                            std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) {
    if (kwargs.contains(name)) {
      throw orva_core::TypeError(std::string(function) + "() got multiple values for keyword argument '" +
                                 std::string(name) + "'");
    }
  }
}

// Whether `chunk` holds the video's own bytes (a chunk that was not cut out of it).
bool is_the_video_itself(const Attachment& chunk, const Attachment& video) {
  return chunk.data.data() == video.data.data() && chunk.data.size() == video.data.size();
}

// Keyframes are images; a video captioner refuses them, so with it alone they reach no captioner.
bool keyframes_reach_a_captioner(const FlowContext& ctx) {
  return !(ctx.video_captioner != nullptr && ctx.image_captioner == nullptr);
}

// The latest WINDOW_SIZE captions as one earlier-captions document (none for no captions).
std::vector<Attachment> latest_captions_attachment(const std::vector<std::string>& captions,
                                                   std::string_view description, std::string_view filename) {
  const std::size_t window = static_cast<std::size_t>(WINDOW_SIZE);
  const std::size_t from = captions.size() > window ? captions.size() - window : 0;
  return _build_previous_captions_attachment(
      std::vector<std::string>(captions.begin() + static_cast<std::ptrdiff_t>(from), captions.end()), description,
      filename);
}

// A copy of the caption options whose context is `leading`, then the record's own context.
schema::Caption with_leading_context(const schema::Caption& caption_data, std::vector<schema::ContextItem> leading) {
  schema::Caption copy = caption_data;
  leading.reserve(leading.size() + caption_data.multimodal_context.size());
  for (const auto& item : caption_data.multimodal_context) leading.push_back(item);
  copy.multimodal_context = std::move(leading);
  return copy;
}

void append_attachments(std::vector<schema::ContextItem>& items, const std::vector<Attachment>& attachments) {
  for (const auto& a : attachments) items.emplace_back(a);
}

// A probed length that is a length: finite and above 0.
bool is_length(std::optional<double> video_duration) {
  return video_duration && std::isfinite(*video_duration) && *video_duration > 0.0;
}

// The whole video as its one chunk, ending at its probed length (1 s when unknown).
Segmentation whole_video(Attachment video_attachment, std::optional<double> video_duration) {
  Segmentation out;
  out.chunks.push_back(std::move(video_attachment));
  out.boundaries.emplace_back(0.0, is_length(video_duration) ? *video_duration : DEFAULT_SEGMENT_DURATION);
  return out;
}

// The conversion under the transcriber's prompt-context lock: the context set for this video is the one
// its requests read, whatever other conversions are in flight.
Task<Transcripts> transcribe(std::shared_ptr<audio_to_text::BaseAudioToText> transcriber, Attachment video_attachment,
                             orva_inference::SharedBytes bytes) {
  const Json prompt_context = _build_transcriber_prompt_context(video_attachment, Json::object());
  // The transcriber takes the bytes as its own: the extracted sound, held by nothing else, is handed over as
  // it is; the video's bytes, which the flow still reads, are copied.
  const auto sound = [&bytes] { return bytes.take(); };
  auto* settable = dynamic_cast<audio_to_text::audio_to_transcript::PromptContextSettable*>(transcriber.get());
  if (settable == nullptr) co_return co_await transcriber->convert(sound());
  const auto held = co_await settable->prompt_context_lock().lock();
  settable->set_prompt_context(prompt_context);
  co_return co_await transcriber->convert(sound());
}

// The extracted sound's bytes, or none when the extractor gives the video back as it is.
Task<std::optional<orva_inference::SharedBytes>> extract_audio(ToolkitPtr extractor, Attachment video_attachment) {
  const MediaValue out = co_await extractor->process(video_attachment);
  const Attachment* audio = out.attachment();
  if (audio == nullptr) throw orva_core::TypeError("the audio extractor returned a list");
  if (is_the_video_itself(*audio, video_attachment)) co_return std::nullopt;
  co_return audio->data;
}

namespace clipping = media_toolkit::processor::video_clip_processor;

// The clip of one window, reading the video's one copy `input`.
Task<std::vector<Attachment>> clip_window(ToolkitPtr clipper, Attachment video_attachment, Boundary window,
                                          std::shared_ptr<clipping::SharedClipInput> input) {
  if (clipper == nullptr) throw orva_core::TypeError("no video clipper is available");
  // The window as it is: the clipper shows the picture on screen through it, the last picture for a window
  // after the pictures end while the sound runs on (a screen recording that stops changing).
  Kwargs options;
  options.set_object("process_config", std::make_shared<const clipping::GstVideoClipProcessConfig>(
                                           std::vector<Boundary>{window}, std::move(input)));
  co_return _to_attachment_list(co_await clipper->process(std::move(video_attachment), std::move(options)));
}

// Whether there is a clipper, and the window rules of one call of it over all the windows (their errors).
Task<bool> check_windows(ToolkitPtr clipper, std::vector<Boundary> windows) {
  if (clipper == nullptr) throw orva_core::TypeError("no video clipper is available");
  (void)clipping::GstVideoClipProcessConfig(std::move(windows));
  co_return true;
}

// The clip of one transcript window, as the step "video clipping" gives it.
Task<Attachment> cut_chunk(ToolkitPtr clipper, Attachment video_attachment, Boundary window,
                           std::shared_ptr<clipping::SharedClipInput> input) {
  std::vector<Attachment> clips = co_await _wrap_unexpected_errors(
      "video clipping", "video clipper", std::nullopt,
      clip_window(std::move(clipper), std::move(video_attachment), window, std::move(input)));
  if (clips.empty()) {
    throw exceptions::MediaOperationFailedError({.task = "video clipping",
                                                 .reason = "no clips were produced for the transcript segments",
                                                 .next_step = "Check that the video is readable, then try again.",
                                                 .debug_info = PROCESS_DEBUG_INFO()});
  }
  co_return std::move(clips.front());
}

// Only the latest WINDOW_SIZE captions are ever sent again.
void keep_latest_captions(std::vector<std::string>& captions) {
  const auto window = static_cast<std::size_t>(WINDOW_SIZE);
  if (captions.size() > window) captions.erase(captions.begin(), captions.end() - static_cast<std::ptrdiff_t>(window));
}

// A processor's output as attachments, read inside the step's guard: an output that is no list of
// attachments fails as that step.
Task<std::vector<Attachment>> run_processor(ToolkitPtr processor, Attachment attachment) {
  co_return _to_attachment_list(co_await processor->process(std::move(attachment)));
}

}  // namespace

// ---- transcription ----

Task<Transcripts> _transcribe_video(FlowContextPtr ctx, Attachment video_attachment) {
  if (ctx->transcriber == nullptr) co_return Transcripts{};
  orva_inference::SharedBytes bytes = video_attachment.data;
  // Kept as the step's own error: a transcriber that cannot read the video either is told about it last.
  std::exception_ptr extraction_failure;
  if (is_video(video_attachment)) {
    // Built outside the fall-back: only a failing extraction falls back, not a failing build.
    const ToolkitPtr extractor = ctx->get_processor(UTILITY_AUDIO_EXTRACTOR);
    if (extractor != nullptr) {
      ctx->logger->debug("Extracting audio from video for transcription.");
      try {
        std::optional<orva_inference::SharedBytes> sound = co_await _wrap_unexpected_errors(
            "audio extraction", "audio extractor", std::nullopt, extract_audio(extractor, video_attachment));
        if (sound) bytes = *std::move(sound);
      } catch (...) {
        extraction_failure = std::current_exception();
      }
      if (extraction_failure) {
        if (orva_core::is_cancellation(extraction_failure)) std::rethrow_exception(extraction_failure);
        ctx->logger->warning("Audio extraction failed (%s), falling back to original video bytes.",
                             orva_core::type_name(extraction_failure));
      }
    } else {
      ctx->logger->debug(
          "GstAudioExtractionProcessor not available. Transcription will proceed using original video bytes (may "
          "fail if transcriber doesn't support video containers).");
    }
  }
  std::exception_ptr transcription_failure;
  try {
    co_return co_await _wrap_unexpected_errors(
        "audio transcription", "transcriber", TRANSCRIPTION_SCOPE,
        transcribe(ctx->transcriber, std::move(video_attachment), std::move(bytes)));
  } catch (...) {
    transcription_failure = std::current_exception();
  }
  // The transcriber's complaint about the video's own bytes would name the wrong step: what failed first
  // was the extraction, and its error is the one that says what to fix.
  if (extraction_failure == nullptr || orva_core::is_cancellation(transcription_failure)) {
    std::rethrow_exception(transcription_failure);
  }
  ctx->logger->warning("Transcribing the original video bytes failed too (%s).",
                       orva_core::type_name(transcription_failure));
  // The transcriber's failure (a refused key, a rate limit) stays in reach as the cause; an extraction
  // error that carries a cause of its own keeps it, since that cause is what explains the extraction.
  try {
    std::rethrow_exception(extraction_failure);
  } catch (orva_core::BaseError& error) {
    if (error.cause() == nullptr) orva_core::raise_from(error, transcription_failure);
    throw;
  }
}

// ---- segmentation and transcript mapping ----

Task<Segmentation> _segment_video(FlowContextPtr ctx, Attachment video_attachment, Transcripts transcripts,
                                  std::optional<double> video_duration) {
  if (ctx->segmenter != nullptr)
    co_return co_await _segment_with_segmenter(std::move(ctx), std::move(video_attachment), video_duration);
  if (!transcripts.empty()) {
    co_return co_await _segment_with_transcripts(std::move(ctx), std::move(video_attachment), std::move(transcripts),
                                                 video_duration);
  }
  ctx->logger->debug("No segmenter and no transcripts, using single video chunk");
  co_return whole_video(std::move(video_attachment), video_duration);
}

Task<Segmentation> _segment_with_segmenter(FlowContextPtr ctx, Attachment video_attachment,
                                           std::optional<double> video_duration) {
  ctx->logger->debug("Running segmenter");
  Segmentation out;
  out.chunks = co_await _wrap_unexpected_errors("video segmentation", "segmenter", std::nullopt,
                                                run_processor(ctx->segmenter, std::move(video_attachment)));
  out.boundaries.reserve(out.chunks.size());
  for (std::size_t i = 0; i < out.chunks.size(); ++i) {
    const Json& metadata = out.chunks[i].metadata;
    const auto read = [&](std::string_view key) -> std::optional<double> {
      if (!metadata.is_object() || metadata.empty()) return std::nullopt;
      const auto it = metadata.find(key);
      if (it == metadata.end() || it->is_null()) return std::nullopt;
      return detail::seconds_of(*it);
    };
    const double start = read("start_time").value_or(static_cast<double>(i));
    double end = read("end_time").value_or(start + DEFAULT_SEGMENT_DURATION);
    // As along the transcript, a chunk ends with the video at the latest; a chunk the segmenter starts at
    // or after the video's end keeps the span it was given.
    if (is_length(video_duration) && start < *video_duration) end = std::min(end, *video_duration);
    out.boundaries.emplace_back(start, end);
  }
  co_return out;
}

Task<Segmentation> _segment_with_transcripts(FlowContextPtr ctx, Attachment video_attachment, Transcripts transcripts,
                                             std::optional<double> video_duration) {
  ctx->logger->debug("No segmenter found, using transcripts as segment basis");
  Segmentation out;
  out.boundaries.reserve(transcripts.size());
  const bool known = is_length(video_duration);
  for (const auto& t : transcripts) {
    const double start = t.start_time;
    double end = t.end_time <= start ? start + DEFAULT_SEGMENT_DURATION : t.end_time;
    if (known) {
      // Nothing of the video lies at or after its end: such a window has no clip, and a window's end is
      // the video's at the latest (its transcript stays with the last chunk, see _map_transcripts).
      if (start >= *video_duration) continue;
      end = std::min(end, *video_duration);
    }
    out.boundaries.emplace_back(start, end);
  }
  if (out.boundaries.empty()) {
    ctx->logger->debug("Every transcript segment starts at or after the end of the video, using single video chunk");
    co_return whole_video(std::move(video_attachment), video_duration);
  }
  const bool clips_needed =
      ctx->keyframe_extractor != nullptr || ctx->video_captioner != nullptr || ctx->image_captioner != nullptr;
  if (!clips_needed) {
    out.chunks.assign(out.boundaries.size(), video_attachment);
    co_return out;
  }
  // Built outside the step's scope: a clipper that cannot be built fails with its own error.
  const ToolkitPtr clipper = ctx->get_processor(UTILITY_VIDEO_CLIPPER);
  // The windows are checked together before any is cut, as one call of the clipper checks them; the clips are
  // cut one at a time as the flow takes them, each let go once captioned, all of them reading one copy of the
  // video: an hour of ten-second segments is never three hundred and sixty clips in memory.
  (void)co_await _wrap_unexpected_errors("video clipping", "video clipper", std::nullopt,
                                         check_windows(clipper, out.boundaries));
  auto input = std::make_shared<clipping::SharedClipInput>();
  out.chunks.push_back(co_await cut_chunk(clipper, video_attachment, out.boundaries.front(), input));
  out.cut = [clipper, video = std::move(video_attachment), input](Boundary window) {
    return cut_chunk(clipper, video, window, input);
  };
  co_return out;
}

Task<Attachment> Segmentation::take(std::size_t index) {
  if (index < chunks.size()) co_return std::move(chunks[index]);
  if (!cut) throw std::out_of_range("no chunk at this position");
  co_return co_await cut(boundaries.at(index));
}

std::int64_t _find_best_chunk_for_transcript(const AudioTranscript& t, const std::vector<Boundary>& boundaries) {
  std::int64_t best = -1;
  double best_score = 0.0;
  for (std::size_t i = 0; i < boundaries.size(); ++i) {
    const double score = utils::calculate_time_iob(t.start_time, t.end_time, boundaries[i].first, boundaries[i].second);
    if (score > best_score) {
      best_score = score;
      best = static_cast<std::int64_t>(i);
    }
  }
  return best;
}

std::vector<Transcripts> _map_transcripts(const Transcripts& transcripts, const std::vector<Boundary>& boundaries,
                                          std::optional<double> video_end) {
  std::vector<Transcripts> out(boundaries.size());
  for (const auto& t : transcripts) {
    std::int64_t best = _find_best_chunk_for_transcript(t, boundaries);
    if (best < 0 && video_end && t.start_time >= *video_end && !boundaries.empty()) {
      best = static_cast<std::int64_t>(boundaries.size()) - 1;
    }
    if (best >= 0) out[static_cast<std::size_t>(best)].push_back(t);
  }
  return out;
}

// ---- chunk captioning and the summary ----

Task<ChunkCaptions> _caption_with_keyframes(FlowContextPtr ctx, std::vector<Attachment> keyframe_attachments,
                                            std::vector<Attachment> transcript_attachments,
                                            schema::Caption caption_data,
                                            std::optional<std::vector<std::string>> previous_segment_captions,
                                            Kwargs kwargs) {
  const std::vector<Attachment> segment_caption_attachments =
      latest_captions_attachment(previous_segment_captions.value_or(std::vector<std::string>{}),
                                 PREVIOUS_SEGMENT_CAPTIONS_DESCRIPTION, PREVIOUS_SEGMENT_CAPTIONS_FILENAME);
  ChunkCaptions out;
  std::vector<std::string> previous_keyframe_captions;
  for (std::size_t i = 0; i < keyframe_attachments.size(); ++i) {
    const std::size_t first =
        i > static_cast<std::size_t>(WINDOW_SIZE - 1) ? i - static_cast<std::size_t>(WINDOW_SIZE - 1) : 0;
    std::vector<schema::ContextItem> context;
    for (std::size_t j = first; j < i; ++j) context.emplace_back(keyframe_attachments[j]);
    append_attachments(context, transcript_attachments);
    append_attachments(context,
                       latest_captions_attachment(previous_keyframe_captions, PREVIOUS_KEYFRAME_CAPTIONS_DESCRIPTION,
                                                  PREVIOUS_KEYFRAME_CAPTIONS_FILENAME));
    append_attachments(context, segment_caption_attachments);
    const schema::Caption request = with_leading_context(caption_data, std::move(context));
    const Attachment& keyframe = keyframe_attachments[i];
    const std::optional<VideoCaptionMetadata> result =
        co_await _caption_source(ctx, keyframe, _captioner_options(request, kwargs));
    if (!result) continue;
    double offset = 0.0;
    if (keyframe.metadata.is_object() && !keyframe.metadata.empty()) {
      const auto it = keyframe.metadata.find("time_offset");
      if (it != keyframe.metadata.end()) offset = detail::seconds_of(*it);
    }
    if (!result->video_summary.empty()) {
      out.captions.push_back(result->video_summary);
      out.keyframes.push_back(Keyframe{.time_offset = offset, .caption = result->video_summary});
      previous_keyframe_captions.push_back(result->video_summary);
      continue;
    }
    for (const auto& segment : result->segments) {
      out.captions.insert(out.captions.end(), segment.segment_caption.begin(), segment.segment_caption.end());
      out.keyframes.insert(out.keyframes.end(), segment.keyframes.begin(), segment.keyframes.end());
      previous_keyframe_captions.insert(previous_keyframe_captions.end(), segment.segment_caption.begin(),
                                        segment.segment_caption.end());
    }
  }
  co_return out;
}

Task<ChunkCaptions> _caption_chunk_directly(FlowContextPtr ctx, Attachment chunk,
                                            std::vector<Attachment> transcript_attachments,
                                            schema::Caption caption_data,
                                            std::optional<std::vector<std::string>> previous_segment_captions,
                                            Kwargs kwargs) {
  std::vector<schema::ContextItem> context;
  append_attachments(context, transcript_attachments);
  append_attachments(
      context, latest_captions_attachment(previous_segment_captions.value_or(std::vector<std::string>{}),
                                          PREVIOUS_SEGMENT_CAPTIONS_DESCRIPTION, PREVIOUS_SEGMENT_CAPTIONS_FILENAME));
  const schema::Caption request = with_leading_context(caption_data, std::move(context));
  const std::optional<VideoCaptionMetadata> result =
      co_await _caption_source(std::move(ctx), std::move(chunk), _captioner_options(request, kwargs));
  ChunkCaptions out;
  if (!result) co_return out;
  if (!result->video_summary.empty()) out.captions.push_back(result->video_summary);
  for (const auto& segment : result->segments) {
    out.captions.insert(out.captions.end(), segment.segment_caption.begin(), segment.segment_caption.end());
    out.keyframes.insert(out.keyframes.end(), segment.keyframes.begin(), segment.keyframes.end());
  }
  co_return out;
}

Task<VideoSegment> _process_chunk(FlowContextPtr ctx, Attachment chunk, Boundary boundary,
                                  Transcripts chunk_transcripts, schema::Caption caption_data,
                                  std::optional<std::vector<std::string>> previous_segment_captions, Kwargs kwargs,
                                  double time_origin) {
  refuse_named_arguments(
      kwargs, "_process_chunk",
      {"ctx", "chunk", "boundary", "chunk_transcripts", "caption_data", "previous_segment_captions"});
  std::vector<Attachment> transcript_attachments = _build_transcript_attachment(chunk_transcripts);
  std::vector<Attachment> keyframe_attachments;
  if (ctx->keyframe_extractor != nullptr && keyframes_reach_a_captioner(*ctx)) {
    keyframe_attachments = co_await _wrap_unexpected_errors("keyframe extraction", "keyframe extractor", std::nullopt,
                                                            run_processor(ctx->keyframe_extractor, chunk));
  }
  ChunkCaptions captions;
  if (!keyframe_attachments.empty()) {
    captions = co_await _caption_with_keyframes(ctx, std::move(keyframe_attachments), std::move(transcript_attachments),
                                                std::move(caption_data), std::move(previous_segment_captions),
                                                std::move(kwargs));
  } else {
    captions = co_await _caption_chunk_directly(ctx, std::move(chunk), std::move(transcript_attachments),
                                                std::move(caption_data), std::move(previous_segment_captions),
                                                std::move(kwargs));
  }
  for (auto& keyframe : captions.keyframes) keyframe.time_offset += time_origin;
  VideoSegment segment;
  segment.start_time = boundary.first;
  segment.end_time = boundary.second;
  segment.transcripts = std::move(chunk_transcripts);
  segment.segment_caption = std::move(captions.captions);
  segment.keyframes = std::move(captions.keyframes);
  co_return segment;
}

Task<std::string> _generate_video_summary(FlowContextPtr ctx, Attachment video_attachment, schema::Caption caption_data,
                                          Transcripts transcripts, Kwargs kwargs) {
  refuse_named_arguments(kwargs, "_generate_video_summary", {"ctx", "video_attachment", "caption_data", "transcripts"});
  ctx->logger->debug("Generating video summary from whole video...");
  const std::optional<VideoCaptionMetadata> result =
      co_await _caption_source(ctx, std::move(video_attachment), _captioner_options(caption_data, kwargs));
  if (result && !result->video_summary.empty()) co_return result->video_summary;
  if (transcripts.empty()) co_return std::string();
  ctx->logger->debug("Caption summary empty, using concatenated transcripts as summary");
  std::string summary;
  for (const auto& t : transcripts) {
    if (t.text.empty()) continue;
    if (!summary.empty()) summary += ' ';
    summary += t.text;
  }
  co_return summary;
}

// ---- the flow ----

Task<std::optional<VideoCaptionMetadata>> flow_e2e_comprehensive(FlowContextPtr ctx, Attachment video_attachment,
                                                                 schema::Caption caption_data, Kwargs kwargs) {
  if (ctx->segmenter == nullptr && ctx->keyframe_extractor == nullptr && ctx->transcriber == nullptr) {
    ctx->logger->debug("No segmenter, keyframe extractor, or transcriber. Generating whole video summary only.");
    std::string summary = co_await _generate_video_summary(ctx, std::move(video_attachment), std::move(caption_data),
                                                           Transcripts{}, std::move(kwargs));
    co_return VideoCaptionMetadata{.video_summary = std::move(summary), .segments = {}};
  }
  if (ctx->keyframe_extractor != nullptr && !keyframes_reach_a_captioner(*ctx)) {
    ctx->logger->warning(
        "Keyframes need an image captioner; the video captioner captions each chunk whole and the keyframe "
        "extractor is not run.");
  }
  const Transcripts transcripts = co_await _transcribe_video(ctx, video_attachment);
  const std::optional<double> video_duration = video_duration_of(kwargs);
  Segmentation segmentation = co_await _segment_video(ctx, video_attachment, transcripts, video_duration);
  // Chunks end with the video: a transcript segment that starts at or after its end has no chunk of its own,
  // and its text stays with the last one.
  std::vector<Transcripts> chunk_transcripts = _map_transcripts(transcripts, segmentation.boundaries, video_duration);
  std::vector<VideoSegment> all_segments;
  const std::size_t total = segmentation.size();
  all_segments.reserve(total);
  std::vector<std::string> previous_segment_captions;
  for (std::size_t i = 0; i < total; ++i) {
    ctx->logger->debug("Processing segment chunk %d/%d.", static_cast<std::int64_t>(i + 1),
                       static_cast<std::int64_t>(total));
    // Each chunk is cut when its turn comes and let go once captioned, so clips do not stay in memory.
    Attachment chunk = co_await segmentation.take(i);
    const Boundary boundary = segmentation.boundaries[i];
    const bool clipped = !is_the_video_itself(chunk, video_attachment);
    const double time_origin = clipped ? boundary.first : 0.0;
    // A clip lasts its window: the frames sampled from it run to the window's end, its last picture on screen
    // until then (see _caption_video_with_image_captioner).
    Kwargs chunk_kwargs = kwargs;
    if (clipped && boundary.second > boundary.first)
      chunk_kwargs.set("video_duration", boundary.second - boundary.first);
    VideoSegment segment =
        co_await _process_chunk(ctx, std::move(chunk), boundary, std::move(chunk_transcripts[i]), caption_data,
                                previous_segment_captions, std::move(chunk_kwargs), time_origin);
    if (!segment.segment_caption.empty()) {
      previous_segment_captions.push_back(segment.segment_caption.front());
      keep_latest_captions(previous_segment_captions);
    }
    all_segments.push_back(std::move(segment));
  }
  // The clipper's copy of the video goes, and with it the cutter's share of the video's bytes.
  segmentation = Segmentation{};
  std::string summary = co_await _generate_video_summary(ctx, std::move(video_attachment), std::move(caption_data),
                                                         transcripts, std::move(kwargs));
  co_return VideoCaptionMetadata{.video_summary = std::move(summary), .segments = std::move(all_segments)};
}

}  // namespace orva_multimodal::modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption
