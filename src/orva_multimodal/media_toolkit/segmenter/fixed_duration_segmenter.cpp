/*
 * Cuts media into consecutive windows of configured lengths, beginning at a start offset. The
 * constructor refuses values that cannot form finite windows running forward; _segment then turns
 * them into plans without looking at the media, and _materialize turns one plan into a clipped
 * attachment through the VideoClipProcessor. Because planning ignores the attachment, audio is
 * refused only when a plan is materialised.
 */
#include "orva_multimodal/media_toolkit/segmenter/fixed_duration_segmenter.hpp"

#include <cmath>
#include <stdexcept>

#include "../../utils/detail/mime.hpp"
#include "orva_core/dump_json.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/text_format.hpp"
#include "orva_multimodal/exceptions/_diagnostics.hpp"
#include "orva_multimodal/exceptions/media.hpp"
#include "orva_multimodal/exceptions/processing.hpp"
#include "orva_multimodal/media_toolkit/processor/video_clip_processor/base.hpp"
#include "orva_multimodal/utils/_result_names.hpp"

namespace orva_multimodal::media_toolkit::segmenter {

using processor::video_clip_processor::VideoClipProcessor;

FixedDurationSegmenter::FixedDurationSegmenter(std::vector<double> segment_durations, double start_time)
    : segment_durations_(std::move(segment_durations)), start_time_(start_time) {
  if (segment_durations_.empty()) throw orva_core::OptionValueError("segment_durations must not be empty");
  for (const double d : segment_durations_) {
    // NaN passes this test, since every comparison with it is false; the finiteness test after it
    // catches NaN as well as positive infinity.
    if (d <= 0) throw orva_core::OptionValueError("All segment durations must be greater than 0");
    if (!std::isfinite(d)) throw orva_core::OptionValueError("All segment durations must be finite numbers");
  }
  if (!std::isfinite(start_time_)) throw orva_core::OptionValueError("start_time must be a finite number");
  // A window before the media's start can never be clipped: refused here, not at the first clip.
  if (start_time_ < 0) throw orva_core::OptionValueError("start_time must be 0 or greater");
  // Finite parts can still have an infinite sum: two durations of 1e308 overflow a double. These
  // are the same additions, in the same order, as _segment makes, so the bounds planned there are
  // finite too.
  double end = start_time_;
  for (const double d : segment_durations_) end += d;
  if (!std::isfinite(end)) throw orva_core::OptionValueError("The segments must end at a finite time");
}

std::shared_ptr<FixedDurationSegmenter> FixedDurationSegmenter::from_kwargs(const orva_core::Kwargs& kwargs) {
  orva_core::KwargsReader r(kClassName, kParameters, kwargs);
  auto durations = r.required<std::vector<double>>("segment_durations");
  const double start = r.get<double>("start_time", 0.0);
  r.finish();
  return MediaToolkit::create<FixedDurationSegmenter>(std::move(durations), start);
}

ToolkitClass FixedDurationSegmenter::descriptor() {
  return toolkit_class<FixedDurationSegmenter>(std::string(kClassName),
                                               "orva_multimodal.media_toolkit.segmenter.fixed_duration_segmenter",
                                               {std::string(BaseSegmenter::kClassName)});
}

// Each window begins where the one before it ended: durations 5 and 10 from a start of 2 give 2 to
// 7 and 7 to 17. The media's own length is not consulted, so a window may reach past its end.
orva_core::Task<std::vector<Segment>> FixedDurationSegmenter::_segment(Attachment /*attachment*/) {
  std::vector<Segment> plans;
  plans.reserve(segment_durations_.size());
  double start = start_time_;
  for (const double d : segment_durations_) {
    Segment s;
    s.start_time = start;
    s.end_time = start + d;
    start = *s.end_time;
    plans.push_back(std::move(s));
  }
  co_return plans;
}

namespace detail {

// Builds the name from the input's stem, the index and the input's extension: for talk.mp4 and
// index 2 the parts are "talk" and "_segment_2.mp4". A missing name, or one that cleans to
// nothing, is replaced by "media" with the attachment's extension, or by media.bin.
std::string segment_filename(const Attachment& input, int index) {
  const std::string fallback =
      input.extension && !input.extension->empty() ? "media." + *input.extension : std::string("media.bin");
  const std::string base = input.filename ? utils::safe_base_name(*input.filename) : std::string();
  const std::string component = base.empty() ? utils::safe_base_name(fallback) : base;
  // Must be a position no greater than the length of the name, because std::string::substr throws
  // for anything beyond it; a name without an extension therefore needs its length here, not npos.
  const std::size_t dot = utils::extension_start(component);
  return utils::result_name("", std::string_view(component).substr(0, dot),
                            "_segment_" + std::to_string(index) + component.substr(dot));
}

}  // namespace detail

orva_core::Task<Attachment> FixedDurationSegmenter::_materialize(Attachment attachment, Segment segment,
                                                                 int segment_index) {
  // Only video can be clipped: audio is refused before any clip, instead of handing back the whole file
  // labelled with this window's times.
  if (attachment.mime_type && utils::detail::mime_base(*attachment.mime_type).rfind("audio/", 0) == 0) {
    exceptions::MediaInputUnsupportedError error(
        exceptions::InputUnsupportedOptions{.mime_type = *attachment.mime_type, .supported_mime_types = {"video/*"}});
    exceptions::add_multimodal_debug_context(
        error, {{"operation", "media_toolkit.process"}, {"stage", "validate"}, {"source_kind", "attachment"}});
    throw error;
  }
  const std::string filename = detail::segment_filename(attachment, segment_index);
  // A plan handed in from outside may leave a bound unknown: the start then reads 0.0 and the end the start.
  if (!segment.start_time || !segment.end_time) {
    logger()->warning("Segment is missing start_time or end_time. Using defaults. Segment: " +
                      orva_core::dump_json(segment.model_dump()));
  }
  // With only the end known, say 4, the window is 0 to 4. With only the start known, say 5, the
  // window is 5 to 5, which is empty and takes the branch below.
  const double start = segment.start_time.value_or(0.0);
  const double end = segment.end_time.value_or(start);
  if (end <= start) {
    logger()->error("Invalid segment boundaries: end_time (" + orva_core::format_float(end) + ") <= start_time (" +
                    orva_core::format_float(start) + "). Skipping materialization and returning unclipped attachment.");
    // The input goes back as it came, with its own name and metadata, so a caller cannot tell from
    // the metadata which segment it was meant for.
    co_return attachment;
  }
  auto clip = std::dynamic_pointer_cast<VideoClipProcessor>(get_processor(std::string(VideoClipProcessor::kClassName)));
  if (clip == nullptr) throw orva_core::TypeError("The VideoClipProcessor backend is not a video clip processor.");
  // Setting the window and starting the request follow each other without a suspension, so overlapping
  // materialisations each clip their own window.
  clip->set_windows({{start, end}});
  const MediaValue result = co_await clip->process(attachment);
  // The backend may answer with one attachment or with a list holding exactly one; a longer or
  // empty list leaves source null and is an error. source points into result, so result must live
  // until the fields are copied.
  const Attachment* source = result.attachment();
  if (source == nullptr && result.list() != nullptr && result.list()->size() == 1) {
    source = result.list()->front().attachment();
  }
  if (source == nullptr) {
    throw exceptions::MediaResultOperationError(
        exceptions::ResultOperationOptions{.task = "video clipping", .next_step = "Check the clip backend."});
  }
  Attachment out;
  out.data = source->data;
  out.filename = filename;
  out.mime_type = source->mime_type;
  out.extension = source->extension;
  out.url = source->url;
  // The plan is recorded as it was given: a bound that was defaulted above is still unknown here.
  out.metadata = segment.model_dump();
  co_return out;
}

}  // namespace orva_multimodal::media_toolkit::segmenter
