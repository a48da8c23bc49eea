// Private to the hybrid captioner (and its tests): the hybrid flows and what they share: the step guard, the
// JSON context attachments and the captioning of one source by the video captioner, the image captioner, or
// frame by frame. A flow of a caller's own is any FlowHandler (models.hpp).
//   auto out = co_await _wrap_unexpected_errors("video segmentation", "segmenter", std::nullopt,
//                                               segmenter->process(video));   // foreign errors -> taxonomy
//   auto docs = _build_transcript_attachment(transcripts);          // none, or one "transcripts.json"
//   Kwargs kw = _build_frame_context_kwargs(9, frames, options, captions);   // 9 frames, the captions, context
// Every step guard lets taxonomy errors (orva_core::BaseError) and cancellation pass unchanged and turns any
// other failure into one error of the taxonomy that names the step, never the failure's own text. The
// documents are UTF-8 JSON, two spaces of indentation, texts as themselves (control characters escaped),
// floats in their shortest form (3.0, 1e-05, 1e+16, NaN, Infinity).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orva_core/concurrency.hpp"
#include "orva_core/error_guard.hpp"
#include "orva_core/json.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/schema/multimodal.hpp"
#include "orva_core/validation.hpp"
#include "orva_inference/schema/attachment.hpp"
#include "orva_multimodal/exceptions/base.hpp"
#include "orva_multimodal/media_toolkit/media_toolkit.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/_caption_error_handling.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_caption/hybrid_video_to_caption/models.hpp"
#include "orva_multimodal/schema/text_result.hpp"

namespace orva_multimodal::modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption {

using orva_inference::Attachment;

// The sliding context window: a frame captioned with context sees at most WINDOW_SIZE - 1 frames before it,
// and of each earlier-captions list only the WINDOW_SIZE latest are attached.
inline constexpr std::int64_t WINDOW_SIZE = 10;
// Only the last frame of each full stride of sampled frames is captioned.
inline constexpr std::int64_t FRAME_CAPTION_STRIDE = WINDOW_SIZE;
// The length of a segment without an end, of the one whole-video chunk, and of one sampled frame.
inline constexpr double DEFAULT_SEGMENT_DURATION = 1.0;

// Debug contexts of the flows' operation and result errors (fresh copies).
orva_core::Json PROCESS_DEBUG_INFO();
orva_core::Json RESULT_DEBUG_INFO();
extern const InvokerErrorScope TRANSCRIPTION_SCOPE;
extern const InvokerErrorScope IMAGE_CAPTION_SCOPE;

// The descriptions of the three earlier-captions documents.
inline constexpr std::string_view PREVIOUS_CAPTIONS_DESCRIPTION =
    "Captions generated for the preceding video frames in chronological order. Use these to maintain narrative and "
    "descriptive consistency with what has already been described.";
inline constexpr std::string_view PREVIOUS_KEYFRAME_CAPTIONS_DESCRIPTION =
    "Captions generated for the preceding keyframes in this segment in chronological order. Use these to maintain "
    "narrative consistency across keyframes.";
inline constexpr std::string_view PREVIOUS_SEGMENT_CAPTIONS_DESCRIPTION =
    "Captions generated for the preceding video segments in chronological order. Use these to maintain narrative "
    "and descriptive consistency with what has already been described.";

// ---- errors ----

using ErrorPtr = std::unique_ptr<exceptions::MultimodalError>;

// The error of the taxonomy for a caught failure that is no taxonomy error (not raised): with a scope, an
// invoker error goes to invoker_request_error; else a time-out (orva_core::TimeoutError) is
// MediaOperationTimeoutError, a validation error MediaResultOperationError, a temporary file or folder that
// could not be made MediaOperationFailedError naming it and the cause, anything else
// MediaOperationFailedError. Diagnostics: the context and "error_type", the caught class's simple name.
ErrorPtr _unexpected_error(std::string_view task, std::string_view component, const std::exception_ptr& error,
                           const std::optional<InvokerErrorScope>& invoker_scope = std::nullopt);

// Awaits `block`; taxonomy errors and cancellation pass unchanged, anything else is raised as
// _unexpected_error's error with the caught one as its cause.
template <class T>
orva_core::Task<T> _wrap_unexpected_errors(std::string task, std::string component,
                                           std::optional<InvokerErrorScope> invoker_scope, orva_core::Task<T> block) {
  const orva_core::Translation table[] = {orva_core::on_any([&](const std::exception_ptr& caught) {
    return _unexpected_error(task, component, caught, invoker_scope);
  })};
  co_return co_await orva_core::guard(orva_core::TranslationTable(table), std::move(block));
}

// The first problem of a segment that failed validation, in one sentence naming only its position, the
// field path and whether the value is missing or invalid ("Segment 0 keyframe 0 is missing time_offset.").
std::string _segment_error_detail(std::int64_t index, const orva_core::ValidationError& error);

// ---- context attachments ----

// No transcripts: none; else one "transcripts.json" holding their dumps, in order.
std::vector<Attachment> _build_transcript_attachment(const std::vector<orva_core::AudioTranscript>& transcripts);
// No captions: none; else one attachment named `filename` holding {"description", "captions"}.
std::vector<Attachment> _build_previous_captions_attachment(const std::vector<std::string>& captions,
                                                            std::string_view description, std::string_view filename);
// A copy of `kwargs` whose "multimodal_context" (a schema::MultimodalContext) holds the up to
// WINDOW_SIZE - 1 frames before `frame_index`, the "previous_captions.json" of the latest WINDOW_SIZE
// captions, then the context the options held.
orva_core::Kwargs _build_frame_context_kwargs(std::int64_t frame_index, const std::vector<Attachment>& frames,
                                              const orva_core::Kwargs& kwargs,
                                              const std::vector<std::string>& previous_captions = {});
// {"filename": the attachment's or "", "clean_filename": it without its last extension}, then the entries
// of `extra_context` (a mapping), which replace those two when they repeat them.
orva_core::Json _build_transcriber_prompt_context(const Attachment& video_attachment,
                                                  const orva_core::Json& extra_context = nullptr);
// A processor's output as a list of attachments: one gives one, a list its attachments in order. A list
// item that is no attachment (a nested list) is an orva_core::TypeError, never dropped.
std::vector<Attachment> _to_attachment_list(const std::optional<media_toolkit::MediaValue>& raw);

// ---- captioning one source ----

// The whole-video flow (mode "direct_lm_caption"): one captioner call on the video (frame by frame with only
// an image captioner); MediaResultOperationError when no caption text comes back.
orva_core::Task<std::optional<VideoCaptionMetadata>> flow_direct_lm_caption(FlowContextPtr ctx,
                                                                            Attachment video_attachment,
                                                                            schema::Caption caption_data,
                                                                            orva_core::Kwargs kwargs);
// The options a flow gives a captioner: `kwargs`, the caption's explicitly set fields over them, then
// "multimodal_context" = the caption's own list (always, empty when none was given).
orva_core::Kwargs _captioner_options(const schema::Caption& caption_data, const orva_core::Kwargs& kwargs);
// A video source with only an image captioner goes frame by frame; anything else to the standard path.
orva_core::Task<std::optional<VideoCaptionMetadata>> _caption_source(FlowContextPtr ctx, Attachment source,
                                                                     orva_core::Kwargs kwargs);
// One call of the video captioner (or the image captioner when there is none) on the source; none when
// there is no captioner or it returned nothing. An image source goes to the image captioner when one is
// set, also beside a video captioner (which refuses image bytes).
orva_core::Task<std::optional<VideoCaptionMetadata>> _caption_standard_source(FlowContextPtr ctx, Attachment source,
                                                                              orva_core::Kwargs kwargs);
// A video captioner's result as caption metadata: "segments" must be a list of valid segments
// (MediaResultOperationError naming the first bad one); "video_summary" must be text (the record's
// orva_core::ValidationError otherwise); an empty one falls back to the text.
VideoCaptionMetadata _parse_video_captioner_result(const schema::TextResult& result);
// The video sampled at one frame per second and decoded into JPEG frames, a stride of FRAME_CAPTION_STRIDE
// at a time; the last frame of each stride is captioned with the others and the earlier captions as
// context, and becomes a segment with one keyframe. The shorter stride at the end of a longer video is a
// shorter segment; no segment ends past the probed "video_duration" option.
orva_core::Task<VideoCaptionMetadata> _caption_video_with_image_captioner(FlowContextPtr ctx, Attachment source,
                                                                          orva_core::Kwargs kwargs);

// ---- the comprehensive flow (mode "e2e_comprehensive") ----
// Transcribe the whole video once, cut it into chunks, give each transcript segment to one chunk, caption
// the chunks in order with the captions before them as context, then write a summary of the whole video.

using Transcripts = std::vector<orva_core::AudioTranscript>;
// A chunk's span, in seconds from the start of the video.
using Boundary = std::pair<double, double>;
// The chunks of a video and their spans, paired by position. Clips along a transcript are cut as they are
// taken, one at a time, so that the clips of a long video are never all held at once.
struct Segmentation {
  std::vector<Attachment> chunks;  // the chunks cut so far, by position
  std::vector<Boundary> boundaries;
  // Cuts the chunk of a boundary past `chunks` (none: `chunks` holds every chunk).
  std::function<orva_core::Task<Attachment>(Boundary)> cut;

  [[nodiscard]] std::size_t size() const { return cut ? boundaries.size() : chunks.size(); }
  // The chunk at `index` (below size()): moved out of `chunks`, else cut now. Awaited before the next call.
  orva_core::Task<Attachment> take(std::size_t index);
};
// What one chunk's captioning gives: the caption texts and the keyframes, in order.
struct ChunkCaptions {
  std::vector<std::string> captions;
  std::vector<orva_core::Keyframe> keyframes;
};

// The flow: always gives caption metadata (summary and one segment per chunk).
orva_core::Task<std::optional<VideoCaptionMetadata>> flow_e2e_comprehensive(FlowContextPtr ctx,
                                                                            Attachment video_attachment,
                                                                            schema::Caption caption_data,
                                                                            orva_core::Kwargs kwargs);
// The transcript of the whole video: its extracted sound (its own bytes when extraction is unavailable or
// fails, with a log line) through the transcriber, after the file-name prompt context is set under the
// transcriber's prompt-context lock. Empty without a transcriber. When the extraction failed and the
// transcriber fails on the video's own bytes too, the extraction's error is raised.
orva_core::Task<Transcripts> _transcribe_video(FlowContextPtr ctx, Attachment video_attachment);

// The chunks: by the segmenter when there is one, else one per transcript segment, else the whole video as
// one chunk ending at `video_duration` (1 s when unknown). Chunks end by a known `video_duration`.
orva_core::Task<Segmentation> _segment_video(FlowContextPtr ctx, Attachment video_attachment, Transcripts transcripts,
                                             std::optional<double> video_duration = std::nullopt);
// The segmenter's outputs with their spans from their "start_time" / "end_time" metadata (numbers or
// numeric text; a missing start is the chunk's position, a missing end the start plus 1 s). With a known
// `video_duration` a span that starts before it ends by it at the latest.
orva_core::Task<Segmentation> _segment_with_segmenter(FlowContextPtr ctx, Attachment video_attachment,
                                                      std::optional<double> video_duration = std::nullopt);
// One window per transcript segment (an end not after its start: start plus 1 s), cut by the video clipper
// when a captioner or keyframe extractor will read the chunks (the windows checked together, the first clip
// cut here and each later one when it is taken, every cut reading one copy of the video), else the video
// itself per window. A cut that gives no clip: MediaOperationFailedError. With a known `video_duration` the
// windows end by it and a window that starts at or after it is dropped; when none is left, the whole video
// is the one chunk.
orva_core::Task<Segmentation> _segment_with_transcripts(FlowContextPtr ctx, Attachment video_attachment,
                                                        Transcripts transcripts,
                                                        std::optional<double> video_duration = std::nullopt);
// One list per boundary: each transcript goes to the chunk holding the largest share of it (the earlier
// on ties), or to none when it overlaps none. With `video_end`, a transcript that starts at or after it
// (its window was dropped) goes to the last chunk.
std::vector<Transcripts> _map_transcripts(const Transcripts& transcripts, const std::vector<Boundary>& boundaries,
                                          std::optional<double> video_end = std::nullopt);
// The position of that chunk, or -1.
std::int64_t _find_best_chunk_for_transcript(const orva_core::AudioTranscript& t,
                                             const std::vector<Boundary>& boundaries);

// One chunk as one segment: keyframe by keyframe when the extractor yields keyframes a captioner can take,
// else whole. `time_origin` is added to every keyframe offset (a clip's keyframes count from its start).
// An option named like an argument is an orva_core::TypeError.
orva_core::Task<orva_core::VideoSegment> _process_chunk(FlowContextPtr ctx, Attachment chunk, Boundary boundary,
                                             Transcripts chunk_transcripts, schema::Caption caption_data,
                                             std::optional<std::vector<std::string>> previous_segment_captions,
                                             orva_core::Kwargs kwargs, double time_origin = 0.0);
// Each keyframe captioned with up to WINDOW_SIZE - 1 keyframes before it, the transcripts, the latest
// captions of this chunk's keyframes and of the earlier segments as context.
orva_core::Task<ChunkCaptions> _caption_with_keyframes(FlowContextPtr ctx, std::vector<Attachment> keyframe_attachments,
                                                       std::vector<Attachment> transcript_attachments,
                                                       schema::Caption caption_data,
                                                       std::optional<std::vector<std::string>> previous_segment_captions,
                                                       orva_core::Kwargs kwargs);
// The chunk captioned whole with the transcripts and the earlier segments' captions as context.
orva_core::Task<ChunkCaptions> _caption_chunk_directly(FlowContextPtr ctx, Attachment chunk,
                                                       std::vector<Attachment> transcript_attachments,
                                                       schema::Caption caption_data,
                                                       std::optional<std::vector<std::string>> previous_segment_captions,
                                                       orva_core::Kwargs kwargs);
// The captioner's summary of the whole video; when empty, the transcript texts joined by one space.
orva_core::Task<std::string> _generate_video_summary(FlowContextPtr ctx, Attachment video_attachment,
                                                     schema::Caption caption_data, Transcripts transcripts,
                                                     orva_core::Kwargs kwargs);

namespace detail {
// Whether the attachment declares a video type.
bool is_video(const Attachment& source);
// The probed length of the video from the flow options' "video_duration", when it is a finite number above 0.
std::optional<double> video_duration_of(const orva_core::Kwargs& kwargs);
// A number of seconds as Python's float() reads it: a number, or its text (std::invalid_argument for other
// text, orva_core::TypeError for other values).
double seconds_of(const orva_core::Json& value);
// The document text: two-space indentation, ": " after keys, texts as UTF-8 (invalid sequences as U+FFFD,
// control characters escaped), floats in the shortest form that reads back, NaN / Infinity / -Infinity.
std::string context_json(const orva_core::Json& value);
// `filename` without its last extension (utils::extension_start: "/" separates components; dots leading the
// last component start no extension). Folders are kept: it is the name as given, for a prompt.
std::string clean_filename(std::string_view filename);
}  // namespace detail

}  // namespace orva_multimodal::modality_converter::video_to_text::video_to_caption::hybrid_video_to_caption
