// orva_multimodal/modality_converter/video_to_text/video_to_caption/video_to_caption.hpp: the caption
// pipeline every video captioner shares, and its post-processors.
//   class MyCaptioner : public BaseVideoToCaption {
//    public:
//     MyCaptioner() : BaseVideoToCaption(preset_checked<MyCaptioner>()) {}
//     static std::shared_ptr<MyCaptioner> from_preset(std::optional<std::string> = "default");
//    protected:
//     Task<std::optional<VideoCaptionMetadata>> _get_captions(Attachment video, Caption options,
//                                                             std::optional<double> duration, Kwargs) override; };
//   TextResult r = co_await captioner.convert(std::string("talk.mp4"));   // tag "caption"
// The pipeline validates the caption options first, loads a text source as a video (then transforms it),
// reads the duration from the container headers, awaits _get_captions, runs the post-processors (by
// default MM.SS times become seconds), requires caption text and returns the metadata dump plus
// "video_duration". Errors of the taxonomy pass unchanged.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orva_core/schema/multimodal.hpp"
#include "orva_multimodal/exceptions/base.hpp"
#include "orva_multimodal/exceptions/processing.hpp"
#include "orva_multimodal/modality_converter/video_to_text/video_to_text.hpp"
#include "orva_multimodal/schema/caption.hpp"
#include "orva_multimodal/utils/media_profiler.hpp"
#include "orva_multimodal/utils/media_utils.hpp"

namespace orva_multimodal::modality_converter::video_to_text::video_to_caption {

using orva_core::VideoCaptionMetadata;
using orva_core::VideoSegment;
using schema::Caption;

// What a post-processor gives back: caption metadata (which replaces the current one), none (the current
// one stays), or any other value, known by the name of its type (refused by the chain).
class PostprocessorResult {
 public:
  PostprocessorResult() = default;                                  // none
  PostprocessorResult(std::nullopt_t /*none*/) {}                   // NOLINT(google-explicit-constructor)
  PostprocessorResult(VideoCaptionMetadata metadata) : metadata_(std::move(metadata)) {}  // NOLINT
  // Another value, named by its type ("dict", "str", ...).
  static PostprocessorResult other(std::string type_name);

  [[nodiscard]] bool is_none() const noexcept { return !metadata_ && other_type_.empty(); }
  [[nodiscard]] const std::optional<VideoCaptionMetadata>& metadata() const noexcept { return metadata_; }
  [[nodiscard]] std::optional<VideoCaptionMetadata>& metadata() noexcept { return metadata_; }
  // The type of another value; empty for metadata and none.
  [[nodiscard]] const std::string& other_type() const noexcept { return other_type_; }

 private:
  std::optional<VideoCaptionMetadata> metadata_;
  std::string other_type_;
};

// A named, synchronous or asynchronous callable over caption metadata. Copies are the same post-processor:
// equality is identity, as the chain recognises the built-in one.
class Postprocessor {
 public:
  using Sync = std::function<PostprocessorResult(const VideoCaptionMetadata&)>;
  using Async = std::function<orva_core::Task<PostprocessorResult>(VideoCaptionMetadata)>;
  // An empty name is "function".
  Postprocessor(std::string name, Sync fn);
  Postprocessor(std::string name, Async fn);

  [[nodiscard]] const std::string& name() const noexcept;
  [[nodiscard]] orva_core::Task<PostprocessorResult> operator()(VideoCaptionMetadata metadata) const;
  friend bool operator==(const Postprocessor& a, const Postprocessor& b) noexcept { return a.impl_ == b.impl_; }

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// The container's duration as the caption hook receives it: the probe runs on a thread of its own beside
// the hook's own work (a request, say), and get() waits for it (at most the probe's run time) where the
// duration is first needed. get() may be awaited any number of times, from any coroutine. A known value
// (or none) converts implicitly, for hooks called directly.
//   const std::optional<double> seconds = co_await video_duration.get();
class VideoDuration {
 public:
  VideoDuration(std::optional<double> known = std::nullopt) : known_(known) {}  // NOLINT(google-explicit-constructor)

  // The duration in seconds, or none when the headers give none.
  [[nodiscard]] orva_core::Task<std::optional<double>> get() const;

  // Starts `probe` beside the caller (orva_core::run_beside) and returns at once: started through `caller`
  // (the calling coroutine's executor), so the probe begins once the caller has gone on to its first wait.
  // Run inline when the caller is itself a worker-pool thread (the worker-pool rule). The probe must not
  // throw; if it does, the duration is none.
  static VideoDuration start(const boost::asio::any_io_executor& caller,
                             std::function<std::optional<double>()> probe);

 private:
  struct Probe;
  std::shared_ptr<Probe> probe_;
  std::optional<double> known_;
};

// A post-processor list as a keyword option ("postprocessors").
struct Postprocessors final : orva_core::Object {
  static constexpr std::string_view kClassName = "list";
  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }
  std::vector<Postprocessor> items;
};

// Every segment's bounds, keyframe offsets and transcript times read as MM.SS and written as seconds
// (convert_mmss_to_seconds: unchecked, unrounded; none stays none). Summary and texts are untouched.
VideoCaptionMetadata denormalize_video_caption_metadata(VideoCaptionMetadata metadata);
// The built-in post-processor (always the same one) over denormalize_video_caption_metadata.
const Postprocessor& denormalize_video_caption_metadata_postprocessor();

class BaseVideoToCaption : public BaseVideoToText {
 public:
  static constexpr std::string_view kClassName = "BaseVideoToCaption";

  // The configured chain, in run order; public and assignable. Read at the start of each conversion.
  std::vector<Postprocessor> postprocessors;

  // Whether the built-in MM.SS post-processor runs. Setting true appends it when missing; false drops
  // every copy (a new list).
  [[nodiscard]] bool denormalize_time() const noexcept { return denormalize_time_; }
  void set_denormalize_time(bool value);

  // The chain for the two construction arguments (see the table in the source).
  [[nodiscard]] static std::vector<Postprocessor> _resolve_postprocessors(
      std::optional<std::vector<Postprocessor>> postprocessors, std::optional<bool> denormalize_time);
  // The chain a run applies now: `postprocessors` with the built-in one added or removed by the switch.
  [[nodiscard]] std::vector<Postprocessor> _active_postprocessors() const;
  // Runs the active chain once. A BaseError passes unchanged; another exception becomes
  // MediaUnexpectedOperationError; none keeps the current metadata (one warning); another value is
  // _postprocessor_return_type_error's error.
  orva_core::Task<VideoCaptionMetadata> _run_postprocessors(VideoCaptionMetadata video_caption_metadata,
                                                            VideoSource source) const;
  // MediaUnexpectedOperationError for the built-in one, MediaOperationConfigError for a caller's.
  [[nodiscard]] static std::unique_ptr<exceptions::MultimodalError> _postprocessor_return_type_error(
      const Postprocessor& postprocessor, std::string_view name, std::string_view returned,
      const orva_core::Json& debug_info);

  // True when the summary, or else any segment caption, is not blank (Unicode white space).
  [[nodiscard]] static bool _has_caption_text(const VideoCaptionMetadata& video_caption_metadata);
  // MediaResultOperationError "No caption text was generated. ..." (not raised).
  [[nodiscard]] exceptions::MediaResultOperationError _no_caption_text_error(const VideoSource& source) const;

  // The caption options of a call; MediaOperationConfigError naming the first bad option. Context items
  // are loaded here, awaited.
  orva_core::Task<Caption> _build_caption_data(VideoSource source, orva_core::Kwargs options) const;
  [[nodiscard]] exceptions::MediaOperationConfigError _caption_config_error(const VideoSource& source,
                                                                            std::string parameter,
                                                                            std::string next_step) const;
  // One VideoSegment per mapping of `segments_data` (a JSON array), in order; the record's
  // orva_core::ValidationError passes unchanged.
  [[nodiscard]] static std::vector<VideoSegment> _build_segments(const orva_core::Json& segments_data);

  // A text source through the media loader (images and videos admitted); taxonomy errors pass, a plain
  // value error becomes MediaInputInvalidError.
  static orva_core::Task<utils::MediaBinary> _load_video_source(std::string source);
  // The container's total duration in seconds from its headers, or none; never throws. Blocking: the
  // pipeline runs it off the event loop, beside the hook (VideoDuration).
  [[nodiscard]] std::optional<double> _get_video_duration_seconds(const Attachment& video_attachment) const;
  // The same with the logger given, for a probe that may outlive the converter's call; `read_container` is
  // the container parser's reader (utils::detail::read_container).
  using ContainerReader = std::function<bool(std::span<const std::uint8_t>,
                                             const std::function<void(const utils::detail::ContainerMetadata&)>&)>;
  [[nodiscard]] static std::optional<double> _probe_video_duration_seconds(
      const Attachment& video_attachment, const orva_core::LoggerPtr& logger,
      const ContainerReader& read_container = utils::detail::read_container);

 protected:
  // `further` are the remaining keyword options: "postprocessors" (a Postprocessors object or none, when
  // the argument is not given) and "denormalize_time" (a boolean, or none) are taken; any other name is
  // ignored after one warning.
  explicit BaseVideoToCaption(ConcreteClass checked, std::optional<Transforms> transform = std::nullopt,
                              std::optional<std::vector<Postprocessor>> postprocessors = std::nullopt,
                              orva_core::Kwargs further = {});

  // The pipeline; every keyword option but "video_duration" reaches the hook. Reads
  // "delete_multimodal_context" (else "delete_attachments_context", else true).
  orva_core::Task<TextResult> _convert(VideoSource source, orva_core::Kwargs kwargs) override;

  // The captions of the video; none when nothing was produced. `video_duration` is the probe under way:
  // await it where the duration is first needed, so the probe runs beside the hook's own work.
  virtual orva_core::Task<std::optional<VideoCaptionMetadata>> _get_captions(Attachment video_attachment,
                                                                             Caption caption_data,
                                                                             VideoDuration video_duration,
                                                                             orva_core::Kwargs kwargs) = 0;

 private:
  bool denormalize_time_ = true;
};

}  // namespace orva_multimodal::modality_converter::video_to_text::video_to_caption
