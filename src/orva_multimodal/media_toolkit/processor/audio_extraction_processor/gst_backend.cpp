/*
 * Extracts the audio track of a video attachment into an audio file of its own, using GStreamer.
 * _process settles the forced rate and channel count once, then each attachment is written to a
 * temporary file, probed for an audio track, transcoded on a worker, read back, checked and
 * wrapped as a new attachment. Calls share encoded_samples_, a map keyed by output path and
 * guarded by a mutex, which carries the encoder's sample count from the worker back to the
 * coroutine. An encoder has to be selected before extraction; forced settings it refuses are
 * rejected when the processor is initialised and again for each call.
 */
#include "orva_multimodal/media_toolkit/processor/audio_extraction_processor/gst_backend.hpp"

#include <fmt/format.h>
#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include "../../../text/path_names.hpp"
#include "../../../utils/detail/mime.hpp"
#include "../backends/demuxer_errors.hpp"
#include "../backends/flv_times.hpp"
#include "../backends/gst_callbacks.hpp"
#include "../backends/parser_gaps.hpp"
#include "../backends/private_sound.hpp"
#include "orva_core/cancellation.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/handles/gst.hpp"
#include "orva_core/parameters.hpp"
#include "orva_core/record.hpp"
#include "orva_core/text.hpp"
#include "orva_core/text_format.hpp"
#include "orva_core/validation.hpp"
#include "orva_multimodal/exceptions/_diagnostics.hpp"
#include "orva_multimodal/exceptions/backend.hpp"
#include "orva_multimodal/exceptions/configuration.hpp"
#include "orva_multimodal/exceptions/media.hpp"
#include "orva_multimodal/exceptions/processing.hpp"
#include "orva_multimodal/media_toolkit/processor/backends/_mp3_info_frame.hpp"
#include "orva_multimodal/media_toolkit/processor/backends/_result_check.hpp"
#include "orva_multimodal/utils/_result_names.hpp"

namespace orva_multimodal::media_toolkit::processor::audio_extraction_processor {

namespace fs = std::filesystem;
using backends::FileTranscodeOptions;
using backends::FormatRow;
using backends::FormatTable;
using backends::GST_BACKEND;
using backends::gst_callbacks::context_of;
using backends::gst_callbacks::guarded;
using backends::gst_callbacks::release;
using backends::gst_callbacks::share;
using backends::gst_callbacks::starts_with;
using exceptions::exception_debug_info;
using exceptions::MediaOperationFailedError;
using orva_core::Json;

// ---- records ----

namespace {

// An unset value is dumped as null, so the key is always present; a 0 stays 0, although both mean
// that nothing is forced.
Json optional_json(const std::optional<int>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The largest forced sample rate and channel count (those the library reads from media): beyond them an
// encoder that takes any rate (wavenc) would write without end.
constexpr int kMaxSampleRate = 768000;
constexpr int kMaxChannels = 64;

// A forced sample rate or channel count: none or 0 forces nothing; below 0 or above `maximum` is refused.
std::optional<int> forced_setting(orva_core::RecordReader& reader, std::string_view name, std::optional<int> fallback,
                                  int maximum) {
  // With a maximum of 64, the values 0 and 64 pass while -1 and 65 are refused. A refusal is only
  // added to the reader and the bad value is still returned, so callers must run reader.finish()
  // before they use the record.
  const auto value = reader.get(name, fallback);
  if (value && (*value < 0 || *value > maximum)) {
    reader.add(name,
               orva_core::value_error(std::string(name) + " must be from 1 to " + std::to_string(maximum) +
                                      ", or 0 or None to keep the source's"),
               Json(*value));
  }
  return value;
}

}  // namespace

// The values already in the fresh record serve as fallbacks, so a key absent from data keeps its
// default. output_format is taken as given here; its spelling and support are checked when
// _select_audio_encoder runs.
std::shared_ptr<GstAudioExtractionConfig> GstAudioExtractionConfig::model_validate(const Json& data) {
  orva_core::RecordReader reader(std::string(kClassName), data);
  auto record = std::make_shared<GstAudioExtractionConfig>();
  read_fields(reader, *record);
  record->sample_rate = forced_setting(reader, "sample_rate", record->sample_rate, kMaxSampleRate);
  record->channels = forced_setting(reader, "channels", record->channels, kMaxChannels);
  record->output_format = reader.get("output_format", record->output_format);
  reader.finish();
  return record;
}

Json GstAudioExtractionConfig::model_dump() const {
  Json out = GstBaseConfig::model_dump();
  out["sample_rate"] = optional_json(sample_rate);
  out["channels"] = optional_json(channels);
  out["output_format"] = output_format ? Json(*output_format) : Json(nullptr);
  return out;
}

// An omitted setting stays empty and is not filled in from the processor's configuration. A
// per-call config that names only channels therefore leaves the sample rate of the source alone,
// even when the processor was configured with a forced rate.
std::shared_ptr<const GstAudioExtractionProcessConfig> GstAudioExtractionProcessConfig::model_validate(
    const Json& data) {
  orva_core::RecordReader reader(std::string(kClassName), data);
  const auto sample_rate = forced_setting(reader, "sample_rate", std::nullopt, kMaxSampleRate);
  const auto channels = forced_setting(reader, "channels", std::nullopt, kMaxChannels);
  reader.finish();
  return std::make_shared<const GstAudioExtractionProcessConfig>(sample_rate, channels);
}

Json GstAudioExtractionProcessConfig::model_dump() const {
  return Json{{"sample_rate", optional_json(sample_rate_)}, {"channels", optional_json(channels_)}};
}

// ---- construction and encoder choice ----

GstAudioExtractionProcessor::GstAudioExtractionProcessor(ConfigArg config)
    : BaseGstreamerProcessor(std::move(config), backends::Tracks{.enable_video = false, .enable_audio = true}) {}

std::shared_ptr<GstAudioExtractionProcessor> GstAudioExtractionProcessor::create(ConfigArg config) {
  return MediaToolkit::create<GstAudioExtractionProcessor>(std::move(config));
}

ToolkitPtr GstAudioExtractionProcessor::from_kwargs(const orva_core::Kwargs& kwargs) {
  static constexpr std::array<orva_core::Parameter, 1> kParameters{
      {{"config", orva_core::ParameterKind::positional_or_keyword, true}}};
  orva_core::KwargsReader reader(kClassName, kParameters, kwargs);
  ConfigArg config = read_config_arg(reader, kwargs);
  reader.finish();
  return create(std::move(config));
}

ToolkitClass GstAudioExtractionProcessor::descriptor() {
  auto cls = toolkit_class<GstAudioExtractionProcessor>(
      std::string(kClassName), std::string(kModule),
      {std::string(AudioExtractionProcessor::kClassName), std::string(BaseGstreamerProcessor::kClassName)});
  cls.backend = MediaBackend::GSTREAMER;
  cls.is_default = true;
  return cls;
}

// Built on the first call and kept for the life of the program. The set merges rows that share an
// extension and sorts them, which gives error messages a stable order.
const std::set<std::string>& GstAudioExtractionProcessor::SUPPORTED_AUDIO_OUTPUT_FORMATS() {
  static const std::set<std::string> kFormats = [] {
    std::set<std::string> formats;
    for (const auto& row : backends::AUDIO_FORMAT_MAP) formats.emplace(row.extension);
    return formats;
  }();
  return kFormats;
}

namespace {

// The supported values are joined in set order: a set of "m4a" and "mp3" reads "m4a, mp3".
std::string unsupported_format(std::string_view given, const std::set<std::string>& supported) {
  std::string list;
  for (const auto& f : supported) list += (list.empty() ? "" : ", ") + f;
  return "Unsupported output_format=" + orva_core::py_repr(given) + ". Supported values: " + list + ".";
}

}  // namespace

// Turns " .MP3 " into "mp3": spaces are stripped, letters lowered, then all leading dots removed.
// The strip has to come before the dots, or a leading space would shield them. A refusal quotes
// the text as the user gave it, not the normalised form.
std::string GstAudioExtractionProcessor::_normalize_output_format(std::string_view output_format) {
  std::string text = orva_core::ascii_lower(orva_core::strip(output_format));
  text.erase(0, text.find_first_not_of('.') == std::string::npos ? text.size() : text.find_first_not_of('.'));
  if (SUPPORTED_AUDIO_OUTPUT_FORMATS().contains(text)) return text;
  throw orva_core::OptionValueError(unsupported_format(output_format, SUPPORTED_AUDIO_OUTPUT_FORMATS()));
}

std::shared_ptr<GstBaseConfig> GstAudioExtractionProcessor::_coerce_config(const ConfigArg& config) const {
  return coerce_config_as<GstAudioExtractionConfig>(config);
}

// An unset or empty output_format leaves the whole table open. Otherwise only the rows with that
// extension are kept, in table order, so a pinned audio_encoder is looked up among the encoders
// that can give the wanted format.
EncoderFormatInfo GstAudioExtractionProcessor::_select_audio_encoder() {
  const auto* own = dynamic_cast<const GstAudioExtractionConfig*>(config().get());
  const std::optional<std::string> wanted = own != nullptr ? own->output_format : std::nullopt;
  const FormatTable table = _audio_format_map();
  std::vector<FormatRow> kept;
  if (!wanted || wanted->empty()) {
    kept.assign(table.begin(), table.end());
  } else {
    const std::string extension = _normalize_output_format(*wanted);
    std::copy_if(table.begin(), table.end(), std::back_inserter(kept),
                 [&](const FormatRow& row) { return row.extension == extension; });
    // The extension may be known to AUDIO_FORMAT_MAP and still be absent from the table this
    // processor works with. The message then lists the extensions of that table, not those of the
    // general map.
    if (kept.empty()) {
      std::set<std::string> extensions;
      for (const auto& row : table) extensions.emplace(row.extension);
      throw orva_core::OptionValueError(unsupported_format(*wanted, extensions));
    }
  }
  return _select_encoder(kept, config()->audio_encoder, "audio", {.check_muxer = true});
}

// A per-call config replaces the processor's settings as a whole; the two are not merged field by
// field. The configured sample_rate and channels apply only when the call brings no config. The
// outcome is tested against the encoder either way, so the config returned is one the encoder
// takes.
ProcessConfigPtr GstAudioExtractionProcessor::_resolve_process_config(const orva_core::Kwargs& options) const {
  ProcessConfigPtr resolved = _coerce_process_config<GstAudioExtractionProcessConfig>(options);
  if (!resolved) {
    const auto* own = dynamic_cast<const GstAudioExtractionConfig*>(config().get());
    resolved = std::make_shared<const GstAudioExtractionProcessConfig>(own != nullptr ? own->sample_rate : std::nullopt,
                                                                       own != nullptr ? own->channels : std::nullopt);
  }
  if (const auto refused = _refused_by_encoder(resolved->sample_rate(), resolved->channels())) {
    throw orva_core::OptionValueError(*refused);
  }
  return resolved;
}

// Returns the text of the refusal, or nothing when the settings are acceptable. It also returns
// nothing while no encoder is selected, and when both settings are unset or 0, since then nothing
// is forced and the encoder need not be asked.
std::optional<std::string> GstAudioExtractionProcessor::_refused_by_encoder(std::optional<int> sample_rate,
                                                                            std::optional<int> channels) const {
  if (!audio_encoder_info() || ((!sample_rate || *sample_rate == 0) && (!channels || *channels == 0))) {
    return std::nullopt;
  }
  // The encoder is the one used for this channel count, which may differ from the one in
  // audio_encoder_info().
  const std::string encoder = _audio_encoder_for(channels);
  // Rate and channel count are asked about separately and then together: an encoder may take each
  // value on its own and still refuse the pair.
  if (_encoder_takes(encoder, sample_rate, std::nullopt) && _encoder_takes(encoder, std::nullopt, channels) &&
      _encoder_takes(encoder, sample_rate, channels)) {
    return std::nullopt;
  }
  // Only values above 0 are named. A rate of 96000 with 6 channels reads "sample_rate=96000,
  // channels=6"; with channels at 0 it is "sample_rate=96000" alone.
  std::string forced;
  if (sample_rate && *sample_rate > 0) forced = "sample_rate=" + std::to_string(*sample_rate);
  if (channels && *channels > 0) forced += (forced.empty() ? "" : ", ") + ("channels=" + std::to_string(*channels));
  // A forced channel count is offered to every encoder of the format (unless one is pinned): each is named.
  std::vector<std::string> tried{encoder};
  const bool pinned = config()->audio_encoder && !config()->audio_encoder->empty();
  if (!pinned && channels && *channels > 0) {
    const EncoderFormatInfo& info = *audio_encoder_info();
    for (const FormatRow& row : _audio_format_map()) {
      // Only rows that would yield the same kind of file count as alternatives: same muxer and
      // same extension. The encoder already in the list is left out so that it is not named twice.
      if (row.encoder == encoder || row.muxer != info.muxer || row.extension != info.extension) continue;
      if (!_is_element_available(row.encoder)) continue;
      // A row whose muxer equals its encoder has no second element to link to, so the link test
      // applies only to real pairs.
      if (row.muxer != row.encoder && !_links_into(row.encoder, row.muxer)) continue;
      tried.emplace_back(row.encoder);
    }
  }
  if (tried.size() == 1) {
    return "Audio encoder " + orva_core::py_repr(std::string_view(encoder)) + " does not take " + forced + ".";
  }
  std::string names;
  // Commas separate the names except before the last: three encoders read "'a', 'b' and 'c'", and
  // two read "'a' and 'b'".
  for (std::size_t i = 0; i < tried.size(); ++i) {
    if (i > 0) names += i + 1 == tried.size() ? " and " : ", ";
    names += orva_core::py_repr(std::string_view(tried[i]));
  }
  return "Audio encoders " + names + " do not take " + forced + ".";
}

// Base initialisation goes first because _refused_by_encoder accepts any value as long as
// audio_encoder_info() is empty; run earlier, the check could let a bad setting through.
void GstAudioExtractionProcessor::_init() {
  BaseGstreamerProcessor::_init();
  // A forced rate or channel count the encoder refuses would fail every call: refused here, before any.
  const auto* own = dynamic_cast<const GstAudioExtractionConfig*>(config().get());
  // A configuration of another type has no sample_rate or channels to force, so there is nothing
  // to check.
  if (own == nullptr) return;
  if (const auto refused = _refused_by_encoder(own->sample_rate, own->channels)) {
    // Looked up again to decide which parameter to blame: sample_rate when the rate is refused on
    // its own, otherwise channels. A pair that is refused only in combination is therefore
    // reported under channels.
    const std::string encoder = _audio_encoder_for(own->channels);
    throw exceptions::ComponentConfigError(
        {.component = std::string(kClassName),
         .parameter =
             own->sample_rate && !_encoder_takes(encoder, own->sample_rate, std::nullopt) ? "sample_rate" : "channels",
         .next_step = *refused + " Choose a value the output format supports, or none to keep the source's.",
         .debug_info = Json{{"operation", "media_toolkit.build"},
                            {"stage", "configure"},
                            {"modality", "audio"},
                            {"source_kind", "attachment"},
                            {"backend", GST_BACKEND},
                            {"component", "audio encoder " + encoder}}});
  }
}

// Lists the table's rows without testing what is installed, since the text tells the user what
// could be installed. A row of avenc_aac, mp4mux and m4a would read "avenc_aac + mp4mux (.m4a)"; a
// row whose encoder is also its muxer names the element once.
std::string GstAudioExtractionProcessor::compatible_choices() const {
  std::string choices;
  for (const auto& row : _audio_format_map()) {
    if (!choices.empty()) choices += ", ";
    choices += std::string(row.encoder);
    if (row.muxer != row.encoder) choices += " + " + std::string(row.muxer);
    choices += " (." + std::string(row.extension) + ")";
  }
  return choices;
}

// ---- flow ----

namespace {

// Removes a call's entry from a map shared with the workers, on every way out of the call.
template <class Map>
struct ForgetOnExit {
  // The mutex and map are held by reference and must outlive this object, while the key is its own
  // copy. The destructor takes the lock, so the thread that destroys the object must not already
  // hold it.
  std::mutex& mutex;
  Map& map;
  std::string key;
  ~ForgetOnExit() {
    const std::lock_guard lock(mutex);
    map.erase(key);
  }
};

// A processor whose encoder was cleared after construction: nothing can be extracted.
[[noreturn]] void raise_no_encoder(const std::string& choices) {
  throw exceptions::MediaBackendUnavailableError(
      {.backend = std::string(GST_BACKEND),
       .next_step = "Install one of the supported audio encoder/muxer combinations, then create the processor "
                    "again. Compatible choices: " +
                    choices + ".",
       .debug_info = Json{{"operation", "media_toolkit.process"},
                          {"stage", "configure"},
                          {"modality", "audio"},
                          {"source_kind", "attachment"},
                          {"backend", GST_BACKEND}}});
}

// stage tells where in the call the error arose; the callers here pass "probe", "process" or
// "result".
Json encoder_context(const std::string& encoder, std::string_view stage) {
  return Json{
      {"operation", "media_toolkit.process"}, {"stage", stage},         {"modality", "audio"},
      {"source_kind", "attachment"},          {"backend", GST_BACKEND}, {"component", "audio encoder " + encoder}};
}

// std::filesystem errors count as well, since they derive from std::system_error. That class is
// itself a std::runtime_error, so callers that treat runtime errors differently must ask this
// question first.
bool is_io_value_or_type_error(const std::exception& e) {
  return dynamic_cast<const std::system_error*>(&e) != nullptr ||
         dynamic_cast<const std::ios_base::failure*>(&e) != nullptr ||
         dynamic_cast<const std::invalid_argument*>(&e) != nullptr ||
         dynamic_cast<const orva_core::TypeError*>(&e) != nullptr;
}

}  // namespace

// process() lets audio types through without a support check, so an attachment this processor does
// not accept can arrive here. It earns a warning and a true answer instead of an exception. A
// missing MIME type is logged as an empty string.
bool GstAudioExtractionProcessor::_should_skip_processing(const Attachment& attachment) const {
  if (is_supported(attachment)) return false;
  Json patterns = Json::array();
  for (const auto& p : supported_mimetypes()) patterns.push_back(p);
  logger_->warning("Skipping audio extraction for attachment MIME type %s; GstAudioExtractionProcessor accepts %s.",
                   orva_core::py_repr(std::string_view(attachment.mime_type.value_or(""))),
                   orva_core::py_str(patterns));
  return true;
}

// The settings are resolved before any attachment is touched, so a bad option fails the call
// before a temporary file is written, and all attachments of the call share one resolved config.
orva_core::Task<MediaValue> GstAudioExtractionProcessor::_process(MediaValue input, orva_core::Kwargs options) {
  ProcessConfigPtr resolved;
  try {
    resolved = _resolve_process_config(options);
  } catch (const std::exception& e) {
    // Only value and type errors say that the options are wrong; they become a configuration error
    // with the original as its cause. Anything else leaves as it came.
    if (dynamic_cast<const std::invalid_argument*>(&e) == nullptr &&
        dynamic_cast<const orva_core::TypeError*>(&e) == nullptr) {
      throw;
    }
    exceptions::MediaOperationConfigError error(
        {.component = "GStreamer audio extraction",
         .parameter = "process_config",
         .next_step = "Provide a valid sample_rate and channels value, then retry.",
         .debug_info = exception_debug_info(e, Json{{"operation", "media_toolkit.process"},
                                                    {"stage", "validate"},
                                                    {"modality", "audio"},
                                                    {"source_kind", "attachment"},
                                                    {"backend", GST_BACKEND}})});
    orva_core::raise_from(std::move(error), std::current_exception());
  }
  // _process_single takes the attachment by value, so its coroutine has its own copy and does not
  // depend on the reference passed to this lambda.
  co_return co_await _process_each(std::move(input), [this, resolved](const Attachment& attachment) {
    return _process_single(attachment, resolved);
  });
}

// Without per-call options, the rate and channel count come from the processor's configuration.
orva_core::Task<MediaValue> GstAudioExtractionProcessor::_process_single(Attachment attachment) {
  co_return co_await _process_single(std::move(attachment), _resolve_process_config({}));
}

orva_core::Task<MediaValue> GstAudioExtractionProcessor::_process_single(Attachment attachment,
                                                                         ProcessConfigPtr process_config) {
  if (!audio_encoder_info()) raise_no_encoder(compatible_choices());
  // A copy, so the encoder, muxer and extension stay the same across all the suspension points
  // below.
  const EncoderFormatInfo info = *audio_encoder_info();
  const std::string quoted_encoder = orva_core::py_repr(std::string_view(info.encoder));
  const std::string task(OPERATION_NAME);
  auto files = make_temp_files();

  std::string input_path;
  std::string uid;
  std::exception_ptr write_failure;
  try {
    std::tie(input_path, uid) = co_await _write_input_tempfile(attachment, files);
  } catch (...) {
    write_failure = std::current_exception();
  }
  // The stored failure is rethrown in order to sort it by type. Cancellations and the library's
  // own errors pass unchanged, as do exceptions that are neither I/O, value, type nor runtime
  // errors; the others are reported as a failure to write the temporary input.
  if (write_failure) {
    try {
      std::rethrow_exception(write_failure);
    } catch (const std::exception& e) {
      if (orva_core::is_cancellation(write_failure) || dynamic_cast<const orva_core::BaseError*>(&e) != nullptr ||
          (!is_io_value_or_type_error(e) && dynamic_cast<const std::runtime_error*>(&e) == nullptr)) {
        throw;
      }
      Json debug_info = exception_debug_info(e, encoder_context(info.encoder, "process"));
      // temporary_storage_failure may find nothing specific to say and return empty; the general
      // message, which names only the exception's type, then takes its place.
      auto error = temporary_storage_failure(task, e, debug_info);
      if (!error) {
        error.emplace(exceptions::OperationFailedOptions{
            .task = task,
            .reason = "the temporary input file could not be written (" + orva_core::type_name(e) + ")",
            .next_step = "Check temporary storage permissions and free space, then retry.",
            .debug_info = std::move(debug_info)});
      }
      orva_core::raise_from(std::move(*error), write_failure);
    }
  }

  std::optional<Attachment> result;
  std::exception_ptr failure;
  try {
    const std::string output_path = _plan_output_path(uid, info.extension, files);
    // Probing first lets a video without sound end in MediaTrackMissingError; otherwise it would
    // show up later as an audio track that could not be connected. The probe blocks, so it runs on
    // a worker, with its own copy of the path.
    const bool has_audio = co_await _run_blocking(files, [this, input_path] { return _has_audio_track(input_path); });
    if (!has_audio) {
      throw exceptions::MediaTrackMissingError(
          {.track = "audio", .debug_info = encoder_context(info.encoder, "probe")});
    }
    {
      // The entry must exist before the pipeline starts, because _run_pipeline_sync fills in only
      // an entry it finds. Without it the sample count would be dropped and the Xing frame written
      // without it.
      const std::lock_guard lock(encoded_samples_mutex_);
      encoded_samples_[output_path] = std::nullopt;
    }
    // Declared after the entry is made and destroyed at the end of the try block, so the entry
    // lives through the read-back below and goes on success, error and cancellation alike.
    const ForgetOnExit<decltype(encoded_samples_)> forget_samples{encoded_samples_mutex_, encoded_samples_,
                                                                  output_path};
    // False means that the pipeline ran but no audio pad was linked to the encoder; pipeline
    // failures arrive as exceptions and are sorted further down.
    const bool extracted = co_await _execute_pipeline(input_path, output_path, files, process_config);
    if (!extracted) {
      throw MediaOperationFailedError(
          {.task = task,
           .reason = "the video audio track could not be connected to output encoder " + quoted_encoder,
           .next_step = "Check that the selected encoder supports the video audio format and its plugins are "
                        "installed, then retry.",
           .debug_info = encoder_context(info.encoder, "process")});
    }
    orva_inference::SharedBytes audio_bytes;
    std::exception_ptr read_failure;
    try {
      // An MP3 file gets a Xing frame (frame count and seek table): without it a player or a duration probe
      // can only estimate its length. Written in one pass over the output as it is read back, in place, not
      // by a muxer that keeps its seek table in a list it walks for every frame.
      // The samples LAME took give the padding after the sound, which decoders drop with LAME's delay.
      if (info.encoder == "lamemp3enc") {
        // The count is copied out under the lock, and the lock is released before the co_await, so
        // it is not held while the coroutine is suspended. It is empty when the pipeline reported
        // no count.
        std::optional<std::uint64_t> samples;
        {
          const std::lock_guard lock(encoded_samples_mutex_);
          samples = encoded_samples_[output_path];
        }
        // kXingFrameRoom is passed along with the edit step because the frame makes the data
        // longer than the file that was read. The step captures samples by value and so needs
        // nothing from the map.
        audio_bytes = co_await _read_output_file(
            output_path, backends::kXingFrameRoom,
            [samples](std::vector<std::uint8_t>& mp3) { backends::add_xing_frame(mp3, samples); });
      } else {
        audio_bytes = co_await _read_output_file(output_path);
      }
    } catch (const orva_core::OSError&) {
      read_failure = std::current_exception();
    }
    if (read_failure) {
      try {
        std::rethrow_exception(read_failure);
      } catch (const orva_core::OSError& e) {
        // A read error with a recognised storage cause gets that specific message. Any other is
        // rethrown as it is and goes to the outer handler, which sorts it with the remaining
        // failures.
        auto error = temporary_storage_failure(
            task, e, exception_debug_info(read_failure, encoder_context(info.encoder, "result")));
        if (!error) throw;
        orva_core::raise_from(std::move(*error), read_failure);
      }
    }
    // One error serves two cases: an output file with no bytes, and one whose header does not
    // parse as audio.
    const auto unusable = [&] {
      return exceptions::MediaResultOperationError(
          {.task = task,
           .next_step = "Check that encoder " + quoted_encoder + " can produce audio for the input, then retry.",
           .debug_info = encoder_context(info.encoder, "result")});
    };
    if (audio_bytes.size() == 0) throw unusable();
    // Taken now because audio_bytes is moved into the job below, while the log line at the end
    // still needs the size.
    const std::size_t size = audio_bytes.size();
    // The result's header and its type (libmagic): short blocking work, kept off the event loop. The job owns
    // what it reads, so a cancelled call cannot leave it with dangling references.
    result = co_await orva_core::asyncify(
        [self = shared_from_this(), this, bytes = std::move(audio_bytes), source = attachment,
         name = utils::result_name("audio_", utils::source_stem(attachment.filename), "." + info.extension),
         encoder = info.encoder]() mutable -> std::optional<Attachment> {
          // An empty result means that the header did not parse; it is turned into the unusable()
          // error once the job is back. The check comes before the attachment is built, so a
          // broken file gets no attachment.
          if (!backends::result_header_parses(bytes.span(), backends::ResultTrack::audio)) return std::nullopt;
          return _build_audio_attachment(std::move(bytes), source, name, encoder);
        });
    if (!result) throw unusable();
    // A kilobyte is 1024 bytes here: 1536 bytes are logged as "1.5 KB".
    logger_->info("Extracted audio (%s KB)", fmt::format("{:.1f}", static_cast<double>(size) / 1024.0));
  } catch (...) {
    failure = std::current_exception();
  }
  files.reset();  // both temporary files go now, before the result or the error leaves

  // The handlers run from the most specific to the most general. Multimodal errors already carry
  // their message and pass unchanged, other library errors gain debug context, and plain standard
  // exceptions are translated.
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const exceptions::MultimodalError&) {
      throw;
    } catch (orva_core::BaseError& sibling) {
      // Adding the context is an extra. If it fails, the second exception is logged and dropped,
      // and the bare throw after this block, outside the inner handler, still rethrows the first
      // error.
      try {
        Json context = encoder_context(info.encoder, "process");
        exceptions::add_multimodal_debug_context(sibling, context);
      } catch (const std::exception& second) {
        const Json diagnostic = exceptions::safe_exception_diagnostics(second);
        logger_->warning("Could not attach diagnostics in GstAudioExtractionProcessor._process_single (%s: %s).",
                         diagnostic.value("error_type", ""), diagnostic.value("original_message", ""));
      }
      throw;
    } catch (const std::exception& e) {
      // Cancellation is tested before the translations, so that a cancelled call is not reported
      // as a failed pipeline.
      if (orva_core::is_cancellation(failure)) throw;
      // This has to precede the runtime_error test: std::system_error derives from
      // std::runtime_error, and an I/O failure would otherwise be described as a pipeline that
      // could not be constructed or started.
      if (is_io_value_or_type_error(e)) {
        MediaOperationFailedError error(
            {.task = task,
             .reason = "the GStreamer pipeline failed while using audio encoder " + quoted_encoder,
             .next_step = "Check the GStreamer plugins and audio output settings, then retry.",
             .debug_info = exception_debug_info(e, encoder_context(info.encoder, "process"))});
        orva_core::raise_from(std::move(error), failure);
      }
      if (dynamic_cast<const std::runtime_error*>(&e) != nullptr) {
        MediaOperationFailedError error(
            {.task = task,
             .reason =
                 "the GStreamer pipeline could not be constructed or started with audio encoder " + quoted_encoder,
             .next_step = "Check the selected GStreamer plugins and audio output settings, then retry.",
             .debug_info = exception_debug_info(e, encoder_context(info.encoder, "process"))});
        orva_core::raise_from(std::move(error), failure);
      }
      throw;
    }
  }
  // result holds a value here, since every path that leaves it empty has stored a failure and
  // thrown above.
  co_return std::move(*result);
}

// ---- audio-track check ----

namespace {

struct ProbeContext {
  orva_core::LoggerPtr logger;
  GstElement* pipeline = nullptr;  // the probe pipeline, alive while its pads are added
  // Atomic because pads are added on GStreamer's streaming threads while the probing thread reads
  // the flag.
  std::atomic<bool> has_audio{false};
};

// Each pad with caps gets a sink of its own, whether it is audio or not: data pushed into an
// unlinked pad returns a not-linked error, which could end the probe before the audio pad appears.
void on_probe_pad(GstElement* /*decodebin*/, GstPad* pad, gpointer data) {
  auto& ctx = context_of<ProbeContext>(data);
  guarded(ctx.logger, "pad-added", [&] {
    const orva_core::GstCapsPtr caps(gst_pad_get_current_caps(pad));
    if (!caps) return;
    const orva_core::GCharPtr text(gst_caps_to_string(caps.get()));
    // Recorded before the sink is made, so a sink that cannot be created or added does not lose
    // the answer.
    if (text && starts_with(text.get(), "audio/")) ctx.has_audio.store(true);
    auto sink = backends::gst_callbacks::make_element("fakesink", nullptr);
    if (!sink) return;
    // With sync off, the sink takes buffers as fast as they come instead of at playback speed, so
    // a long file does not use up the probe's time limit by playing in real time.
    g_object_set(sink.get(), "sync", FALSE, nullptr);
    if (gst_bin_add(GST_BIN(ctx.pipeline), sink.get()) == FALSE) return;
    // The pipeline is already starting when pads appear. An element added now stays in its initial
    // state until it is brought to the state of its parent, and would refuse data until then.
    gst_element_sync_state_with_parent(sink.get());
    const auto sink_pad = orva_core::GstPadRef::adopt(gst_element_get_static_pad(sink.get(), "sink"));
    gst_pad_link(pad, sink_pad.get());
  });
}

// The check needs the streams, not decoded pictures: decoding a large video's first frames was most of
// its time. The discoverer's decodebin stops at encoded video, as the extraction's own does.
struct DiscoveryContext {
  orva_core::LoggerPtr logger;
};

// FALSE tells decodebin to stop at these caps and expose the pad undecoded; TRUE lets it go on
// plugging elements. The answer starts as TRUE, so any stream that is not encoded video is handled
// the usual way.
gboolean on_discovery_autoplug(GstElement* /*decodebin*/, GstPad* /*pad*/, GstCaps* caps, gpointer data) {
  gboolean answer = TRUE;
  guarded(context_of<DiscoveryContext>(data).logger, "autoplug-continue", [&] {
    if (backends::gst_callbacks::is_elementary_video(caps)) answer = FALSE;
  });
  return answer;
}

// The source's parent is the discoverer's decodebin for URIs, which offers "autoplug-continue".
void on_discovery_source(GstDiscoverer* /*discoverer*/, GstElement* source, gpointer data) {
  const auto& ctx = context_of<DiscoveryContext>(data);
  guarded(ctx.logger, "source-setup", [&] {
    // gst_element_get_parent returns a new reference, so it is adopted and dropped on leaving the
    // callback.
    const orva_core::GstObjectRef<GstObject> parent =
        orva_core::GstObjectRef<GstObject>::adopt(gst_element_get_parent(source));
    if (!parent) return;
    if (GST_IS_ELEMENT(parent.get())) {
      backends::keep_flv_picture_times(GST_ELEMENT(parent.get()));
      backends::keep_demuxer_errors(GST_ELEMENT(parent.get()));
      backends::hold_gaps_until_first_frame(GST_ELEMENT(parent.get()));
      backends::expose_private_sound(GST_ELEMENT(parent.get()));
    }
    // g_signal_lookup gives 0 when the parent's type has no such signal; connecting regardless
    // would only draw a GLib warning.
    if (g_signal_lookup("autoplug-continue", G_OBJECT_TYPE(parent.get())) == 0) return;
    // The connection gets its own shared context, with release as its destroy notification. GLib
    // calls that when the handler is disconnected or the object goes away, so the context lasts as
    // long as the handler can run.
    g_signal_connect_data(parent.get(), "autoplug-continue", G_CALLBACK(on_discovery_autoplug),
                          share(std::make_shared<DiscoveryContext>(ctx)), release<DiscoveryContext>,
                          static_cast<GConnectFlags>(0));
  });
}

std::string quoted_file_name(const std::string& path) {
  return orva_core::py_repr(std::string_view(utils::detail::file_name(path)));
}

}  // namespace

// Asks GstDiscoverer first, with a limit of 10 seconds. False is returned from here only when
// discovery succeeded and found no audio stream; every standard exception, including the ones
// thrown below for an unfinished discovery, is logged and leads to the pipeline probe instead.
bool GstAudioExtractionProcessor::_has_audio_track(const std::string& file_path) const {
  try {
    orva_core::GErrorPtr error;
    auto discoverer =
        orva_core::GstObjectRef<GstDiscoverer>::adopt(gst_discoverer_new(10 * GST_SECOND, orva_core::out_ptr(error)));
    if (!discoverer) throw std::runtime_error(error && error->message ? error->message : "no discoverer");
    g_signal_connect_data(discoverer.get(), "source-setup", G_CALLBACK(on_discovery_source),
                          share(std::make_shared<DiscoveryContext>(DiscoveryContext{logger_})),
                          release<DiscoveryContext>, static_cast<GConnectFlags>(0));
    // gst_filename_to_uri needs an absolute path. fs::canonical also resolves symbolic links and
    // throws when the file does not exist, which leads to the fallback like any other failure.
    const fs::path absolute = fs::canonical(fs::absolute(file_path));
    orva_core::GErrorPtr uri_error;
    const orva_core::GCharPtr uri(gst_filename_to_uri(absolute.c_str(), orva_core::out_ptr(uri_error)));
    if (!uri) throw std::runtime_error(uri_error && uri_error->message ? uri_error->message : "no URI for the path");
    orva_core::GErrorPtr discover_error;
    auto info = orva_core::GstObjectRef<GstDiscovererInfo>::adopt(
        gst_discoverer_discover_uri(discoverer.get(), uri.get(), orva_core::out_ptr(discover_error)));
    if (!info) {
      throw std::runtime_error(discover_error && discover_error->message ? discover_error->message
                                                                         : "the discoverer gave no information");
    }
    const GstDiscovererResult outcome = gst_discoverer_info_get_result(info.get());
    // Information can come back although discovery did not finish, for instance after a timeout. A
    // missing audio stream proves nothing then, so any result but OK is treated as a failure.
    if (outcome != GST_DISCOVERER_OK) {
      throw std::runtime_error(
          std::string("discovery ended with result ") + std::to_string(static_cast<int>(outcome)) +
          (discover_error && discover_error->message ? std::string(": ") + discover_error->message : std::string()));
    }
    // One stream is enough, so only emptiness is tested: an empty GList is a null pointer. The
    // caller owns the list and its entries, hence the free after the test.
    GList* streams = gst_discoverer_info_get_audio_streams(info.get());
    const bool found = streams != nullptr;
    gst_discoverer_stream_info_list_free(streams);
    return found;
  } catch (const std::exception& e) {
    const Json diagnostic = exceptions::safe_exception_diagnostics(e);
    logger_->warning(
        "GstPbutils.Discoverer.discover_uri failed for input %s (%s: %s). Falling back to pipeline probe "
        "Gst.Pipeline 'audio_probe'.",
        quoted_file_name(file_path), diagnostic.value("error_type", ""), diagnostic.value("original_message", ""));
  }
  return _has_audio_track_via_probe(file_path);
}

// The last check before extraction, and it leans towards true: a missing decodebin, an error
// message on the bus or an exception other than by cancellation all let the extraction go ahead,
// which then reports its own, more exact error. False needs a probe that ended or ran out of time
// without an audio pad.
bool GstAudioExtractionProcessor::_has_audio_track_via_probe(const std::string& file_path) const {
  try {
    // Set to NULL on every path, the failure paths included.
    orva_core::GstPipelineGuard pipeline(gst_pipeline_new("audio_probe"));
    if (!pipeline) throw std::runtime_error("GStreamer could not create pipeline 'audio_probe'.");
    auto src = backends::gst_callbacks::make_element("filesrc", "probe_src");
    if (!src) throw std::runtime_error("GStreamer element 'filesrc' is unavailable.");
    g_object_set(src.get(), "location", file_path.c_str(), nullptr);
    auto dbin = backends::gst_callbacks::make_element("decodebin", "probe_dbin");
    if (!dbin) return true;
    gst_bin_add_many(GST_BIN(pipeline.get()), src.get(), dbin.get(), nullptr);
    gst_element_link(src.get(), dbin.get());
    // The same four adjustments that on_discovery_source makes, so both ways of probing treat a
    // file alike. They come before the state change, because decodebin starts building its chain
    // of elements once the pipeline runs.
    backends::keep_flv_picture_times(dbin.get());
    backends::keep_demuxer_errors(dbin.get());
    backends::hold_gaps_until_first_frame(dbin.get());
    backends::expose_private_sound(dbin.get());
    auto context = std::make_shared<ProbeContext>();
    context->logger = logger_;
    context->pipeline = pipeline.get();
    g_signal_connect_data(dbin.get(), "pad-added", G_CALLBACK(on_probe_pad), share(context), release<ProbeContext>,
                          static_cast<GConnectFlags>(0));
    // The probe needs the streams only: no picture is ever decoded (a crafted frame header may ask for gigabytes).
    g_signal_connect_data(dbin.get(), "autoplug-continue", G_CALLBACK(on_discovery_autoplug),
                          share(std::make_shared<DiscoveryContext>(DiscoveryContext{logger_})),
                          release<DiscoveryContext>, static_cast<GConnectFlags>(0));
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    // A stalled probe answers like one that ran out of time. The message goes before the pipeline is
    // stopped: the pipeline's own end of stream holds a reference to it.
    const bool failed = [&] {
      // No message within 30 seconds means that time ran out. That does not count as an error, and
      // the answer then depends on the audio pads seen so far.
      const orva_core::GstMessagePtr message = orva_core::wait_for_end(pipeline.get(), 30 * GST_SECOND).message;
      return message && GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR;
    }();
    // Stopping first ends the streaming threads, so no pad callback can change has_audio after it
    // is read below.
    pipeline.stop();
    if (failed) return true;
    return context->has_audio.load();
  } catch (const std::exception& e) {
    if (orva_core::stop_requested()) throw;  // cancelled: the extraction is not attempted either
    const Json diagnostic = exceptions::safe_exception_diagnostics(e);
    logger_->warning("Gst.Pipeline 'audio_probe' inspection failed for input %s (%s: %s); continuing with extraction.",
                     quoted_file_name(file_path), diagnostic.value("error_type", ""),
                     diagnostic.value("original_message", ""));
    return true;
  }
}

// ---- pipeline and result ----

orva_core::Task<backends::PipelineOutcome> GstAudioExtractionProcessor::_execute_pipeline(std::string input_path,
                                                                                          std::string output_path,
                                                                                          TempFilesPtr files,
                                                                                          orva_core::Kwargs per_call) {
  const ProcessConfigPtr resolved = _resolve_process_config(per_call);
  // output_path is passed as a copy, because it is moved into the outcome afterwards.
  const bool linked = co_await _execute_pipeline(input_path, output_path, std::move(files), resolved);
  co_return backends::PipelineOutcome{std::move(output_path), linked};
}

orva_core::Task<bool> GstAudioExtractionProcessor::_execute_pipeline(std::string input_path, std::string output_path,
                                                                     TempFilesPtr files,
                                                                     ProcessConfigPtr process_config) {
  // The paths and the config are moved into the job, so the worker owns what it uses even if the
  // calling coroutine is gone before it finishes.
  co_return co_await _run_blocking(std::move(files),
                                   [this, input_path = std::move(input_path), output_path = std::move(output_path),
                                    process_config = std::move(process_config)] {
                                     return _run_pipeline_sync(input_path, output_path, *process_config);
                                   });
}

// Runs on a worker thread and blocks until the transcode ends. The return value says whether audio
// was linked; the sample count goes back by way of encoded_samples_.
bool GstAudioExtractionProcessor::_run_pipeline_sync(const std::string& input_path, const std::string& output_path,
                                                     const GstAudioExtractionProcessConfig& process_config) {
  if (!audio_encoder_info()) raise_no_encoder(compatible_choices());
  const EncoderFormatInfo& info = *audio_encoder_info();
  // The video is dropped and only sound reaches the output. An encoder listed as its own muxer
  // writes the file format itself, so muxer_name stays empty and no separate muxer is named.
  FileTranscodeOptions options{
      .name = "audio_extractor",
      .video_mode = "drop",
      .audio_mode = "extract",
      .sample_rate = process_config.sample_rate(),
      .channels = process_config.channels(),
      .muxer_name = info.muxer == info.encoder ? std::nullopt : std::optional<std::string>(info.muxer)};
  const auto& timeout = config()->timeout;
  const backends::PipelineOutcome outcome =
      _run_file_transcode(input_path, output_path, options, timeout ? Json(*timeout) : Json(nullptr));
  // Locked only after the transcode, so that parallel extractions do not wait for each other. find
  // is used instead of operator[] because a cancelled call may already have erased its entry;
  // inserting it again would leave a key that nobody removes.
  const std::lock_guard lock(encoded_samples_mutex_);
  if (const auto waiting = encoded_samples_.find(output_path); waiting != encoded_samples_.end()) {
    waiting->second = outcome.encoded_audio_samples;
  }
  return outcome.audio_linked;
}

void GstAudioExtractionProcessor::_link_audio_branch(GstPad* pad, GstElement* downstream, GstElement* pipeline,
                                                     AudioLinkFlag& audio_linked,
                                                     const GstAudioExtractionProcessConfig& process_config) {
  _link_audio_extract_branch(pad, downstream, pipeline, audio_linked, process_config.sample_rate(),
                             process_config.channels());
}

Attachment GstAudioExtractionProcessor::_build_audio_attachment(orva_inference::SharedBytes audio_bytes,
                                                                const Attachment& source, const std::string& filename,
                                                                const std::string& encoder) const {
  try {
    // Metadata that is not a mapping cannot take the keys below; this error is caught at the end
    // of the function and becomes a result error.
    if (!source.metadata.is_object()) throw orva_core::TypeError("The source attachment's metadata is not a mapping.");
    // A copy, so the source attachment keeps its metadata as it was. Existing keys carry over, but
    // source_video, audio_encoder and status are overwritten if the source already had them.
    Json metadata = source.metadata;
    // The source's name as text any JSON writer takes: ill-formed UTF-8 parts read U+FFFD.
    metadata["source_video"] = source.filename ? Json(orva_core::utf8::to_valid(*source.filename)) : Json(nullptr);
    metadata["audio_encoder"] = encoder;
    metadata["status"] = "audio_extracted";
    Attachment result = Attachment::from_bytes(std::move(audio_bytes), filename, std::move(metadata));
    // libmagic names some audio containers as video (an AAC-only MP4 reads "video/mp4"): the output is audio.
    const bool audio = result.mime_type && starts_with(utils::detail::mime_base(*result.mime_type), "audio/");
    // A detected audio type is kept. A missing type or one of another kind is replaced by the type
    // listed for the selected encoder.
    if (!audio && audio_encoder_info()) result.mime_type = audio_encoder_info()->mime;
    return result;
  } catch (const std::exception& e) {
    // Value and type errors are reported as an unusable result of this encoder, with the original
    // as the cause; other exceptions pass through for _process_single to sort.
    if (dynamic_cast<const std::invalid_argument*>(&e) == nullptr &&
        dynamic_cast<const orva_core::TypeError*>(&e) == nullptr) {
      throw;
    }
    exceptions::MediaResultOperationError error(
        {.task = std::string(OPERATION_NAME),
         .next_step = "Check that encoder " + orva_core::py_repr(std::string_view(encoder)) +
                      " produces a supported audio format, then retry.",
         .debug_info = exception_debug_info(e, Json{{"operation", "media_toolkit.process"},
                                                    {"stage", "result"},
                                                    {"modality", "audio"},
                                                    {"source_kind", "attachment"},
                                                    {"backend", GST_BACKEND},
                                                    {"component", "audio encoder " + encoder}})});
    orva_core::raise_from(std::move(error), std::current_exception());
  }
}

}  // namespace orva_multimodal::media_toolkit::processor::audio_extraction_processor
