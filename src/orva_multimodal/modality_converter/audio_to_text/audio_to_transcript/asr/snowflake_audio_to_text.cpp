/*
 * Transcribes audio with Snowflake's AI_TRANSCRIBE, which reads its input from a file on a stage.
 * The constructor checks the options and, when a session_config is given, opens or adopts a
 * session; otherwise the active session is looked up on first use. A conversion then turns its
 * source into a stage path (uploading the bytes unless the source already is such a path), runs
 * the query, parses the JSON answer into transcripts and removes what it uploaded. Conversions of
 * one converter share its session and its temporary stage, which has to exist in that session
 * before the first upload.
 */
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/snowflake_audio_to_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "../../../../utils/detail/private_folder.hpp"
#include "../../../converter_support.hpp"
#include "orva_core/cancellation.hpp"
#include "orva_core/error_guard.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/parse_json.hpp"
#include "orva_core/scoped_time_limit.hpp"
#include "orva_core/text.hpp"
#include "orva_core/text_format.hpp"
#include "orva_multimodal/constants.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/_asr_errors.hpp"
#include "orva_multimodal/utils/audio_to_text_utils.hpp"
#include "orva_multimodal/utils/redaction.hpp"
#include "orva_multimodal/utils/source_utils.hpp"
#include "orva_multimodal/utils/text_utils.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr {

using orva_core::Json;
using namespace exceptions;

namespace {

constexpr std::string_view kSnowflakeBackend = "Snowflake AI_TRANSCRIBE";

// The first dash of a UUID's text stands at index 8, so the cut keeps hex digits alone:
// "3f2a9c1e-..." gives "3f2a9c1e". That lets the result go unquoted into SQL names and file names.
// Each thread has its own generator, since one generator must not be used by several threads at
// once.
std::string hex8() {
  thread_local boost::uuids::random_generator generator;
  std::string hex = boost::uuids::to_string(generator());
  return hex.substr(0, 8);
}

ComponentConfigError config_error(std::string_view component, std::string parameter, std::string next_step, Json info) {
  return ComponentConfigError({.component = std::string(component),
                               .parameter = std::move(parameter),
                               .next_step = std::move(next_step),
                               .debug_info = std::move(info)});
}

// A private folder for one upload, removed with its file on every path.
class UploadFolder {
 public:
  UploadFolder() : path_(utils::detail::make_private_folder("orva_snowflake_")) {}
  ~UploadFolder() { (void)utils::detail::remove_private_folder(path_); }
  // A copy would remove the same folder a second time, possibly while the first owner still uses
  // it.
  UploadFolder(const UploadFolder&) = delete;
  UploadFolder& operator=(const UploadFolder&) = delete;

  // The returned path is good only while this object lives, because the destructor removes the
  // folder.
  std::filesystem::path write(const std::string& name, std::span<const std::uint8_t> bytes) const {
    const auto file = path_ / name;
    utils::detail::write_private_file(file, bytes);
    return file;
  }

 private:
  std::filesystem::path path_;
};

// float(): a number, or text holding a decimal number (white space around it allowed).
double to_float(const Json& value) {
  // Follows Python's float(), where true counts as 1.0 and false as 0.0.
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    std::string_view text = orva_core::strip(value.get_ref<const std::string&>());
    // std::from_chars does not accept a leading plus sign, so one is dropped first: " +1.5 " is
    // stripped to "+1.5", then read as 1.5.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double parsed = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // The number must use up the whole text: "12.5s" stops at the "s" and is refused. Empty text
    // and values out of range for a double are refused too.
    if (!text.empty() && end == text.data() + text.size() && ec == std::errc{}) return parsed;
    throw std::invalid_argument("could not convert string to float");
  }
  // Null, arrays and objects end here. _transcribe_stage_file turns this error and the
  // std::invalid_argument above into an invalid result.
  throw orva_core::TypeError("float() argument must be a string or a real number, not '" +
                             orva_core::py_type_name(value) + "'");
}

// The fallback stands in for an absent key only. A key that is present with null gives null, so a
// segment with "start": null fails in to_float instead of counting as 0.0.
Json snowflake_member_or(const Json& object, std::string_view key, Json fallback) {
  const auto it = object.find(key);
  return it == object.end() ? std::move(fallback) : *it;
}

// Whether a PUT that failed with `failure` may have left its file on the stage. The database refused it, or the
// connection is gone (SQLSTATE class 08: no statement reaches the stage through it, and the temporary stage goes
// with the session), or the statement could not be named: nothing to remove. A time-out (HYT00, HYT01) came
// while the upload was under way, and a failure the database did not describe says nothing of what it stored.
bool put_may_have_stored(const std::exception_ptr& failure) {
  try {
    // Rethrowing lets the catch clauses sort the failure by type. The pointer must not be null,
    // since rethrowing a null exception_ptr is undefined behaviour.
    std::rethrow_exception(failure);
  } catch (const orva_clients::SnowflakeDatabaseError& e) {
    // For example HYT00 gives true, while 08001 (no connection) and 42501 (no privilege) give
    // false.
    return e.sqlstate().starts_with("HYT");
  } catch (const std::invalid_argument&) {
    return false;
  } catch (...) {
    return true;
  }
}

}  // namespace

std::shared_ptr<ASRBasedSnowflakeAudioToText> ASRBasedSnowflakeAudioToText::from_kwargs(
    const orva_core::Kwargs& kwargs) {
  orva_core::KwargsReader r(kClassName, kParameters, kwargs);
  SnowflakeOptions o;
  // An explicit null counts as not given, so the default in SnowflakeOptions stays. The other
  // arguments pass their current default to get() for the same purpose.
  if (auto config = r.get<orva_core::Json>("session_config", nullptr); !config.is_null())
    o.session_config = std::move(config);
  o.timestamp_granularity = r.get("timestamp_granularity", o.timestamp_granularity);
  o.proxy = r.get("proxy", o.proxy);
  o.auto_cleanup_stage_file = r.get("auto_cleanup_stage_file", o.auto_cleanup_stage_file);
  r.finish();
  return std::make_shared<ASRBasedSnowflakeAudioToText>(std::move(o));
}

// The checks run before a session is opened, so a bad option costs no login. Opening the session
// is the last step because the destructor, which closes it, does not run when a constructor
// throws.
ASRBasedSnowflakeAudioToText::ASRBasedSnowflakeAudioToText(SnowflakeOptions options) {
  require_packages({std::string(SNOWFLAKE_PACKAGE)}, kSnowflakeBackend);
  provider_ = orva_clients::snowflake_provider();
  if (provider_ == nullptr) {
    throw MediaBackendUnavailableError(
        {.backend = std::string(kSnowflakeBackend),
         .next_step = "Install the Snowflake ODBC driver, or register a Snowflake session provider.",
         .debug_info = debug_info("configure")});
  }
  // An unset granularity is accepted and later leaves the option out of the query. A set one must
  // match a listed value exactly, so "Word" is refused.
  if (options.timestamp_granularity &&
      std::find(std::begin(VALID_TIMESTAMP_GRANULARITIES), std::end(VALID_TIMESTAMP_GRANULARITIES),
                *options.timestamp_granularity) == std::end(VALID_TIMESTAMP_GRANULARITIES)) {
    throw config_error(class_name(), "timestamp_granularity", "Use word, speaker, or None.", debug_info("configure"));
  }
  try {
    // The config comes either as a typed record or as a JSON mapping, and both go through the same
    // normalisation. When the variant holds neither, session_config stays unset, which later makes
    // _get_session ask for the active session.
    if (auto* record = std::get_if<SnowflakeSessionConfig>(&options.session_config)) {
      session_config = _normalize_session_config(std::optional(std::move(*record)));
    } else if (auto* mapping = std::get_if<Json>(&options.session_config)) {
      session_config = _normalize_session_config(*mapping);
    }
  } catch (const orva_core::ValidationError& e) {
    // An issue with an empty location concerns the config as a whole, not one field, so the hint
    // lists the accepted ways to connect. Issues tied to a field, such as a port of the wrong
    // type, get the hint about types.
    const bool missing_bootstrap = std::any_of(e.errors().begin(), e.errors().end(), [](const auto& issue) {
      return issue.loc.empty() && issue.type == "value_error";
    });
    throw config_error(class_name(), "session_config",
                       missing_bootstrap ? "Pass connection_name, or both account and user with their credentials, "
                                           "or an open connection."
                                         : "Check the types of the session_config fields, for example port must be a "
                                           "number.",
                       debug_info("configure"));
  }
  // The connector's login time-out is a limit like any other (the session provider would hold NaN, 0 or
  // less and infinity to a figure of its own).
  const Json login = session_config && session_config->extra.is_object()
                         ? session_config->extra.value("login_timeout", Json())
                         : Json();
  // A login_timeout that is absent or not a number is not checked here.
  if (login.is_number()) {
    (void)modality_converter::detail::require_time_limit(
        class_name(), "session_config", login.get<double>(),
        "Set its login_timeout to " + std::string(orva_core::TIME_LIMIT_RULE) + ", or leave it out.",
        debug_info("configure"));
  }
  timestamp_granularity = std::move(options.timestamp_granularity);
  proxy = std::move(options.proxy);
  auto_cleanup_stage_file = options.auto_cleanup_stage_file;
  // The name stays fixed for the life of the converter. The random part keeps two converters on
  // one session apart; with a shared name, the CREATE OR REPLACE of one would drop the files of
  // the other.
  stage_name = "orva_audio_stage_" + hex8();
  logger = utils::get_safe_logger(class_name(), utils::SafeKeys(utils::SNOWFLAKE_SESSION_SAFE_KEYS));
  // Without a config no session is opened here; _get_session looks for the active one when a
  // conversion first needs it.
  if (!session_config) return;
  // An open connection passed in the config is used as it is, and from then on close() and the
  // destructor close it like one opened here.
  if (session_config->connection != nullptr) {
    _session = session_config->connection;
    return;
  }
  // Raised without the client's error as cause (its text may hold the server's words); its type reaches
  // the diagnostics.
  _session = orva_core::guard(
      {orva_core::on<orva_clients::SnowflakeOperationalError>(
           [](const auto&, const std::exception_ptr& caught) {
             // Trouble reaching Snowflake is reported as an unavailable backend, whereas the
             // handler below blames session_config, so that the advice fits the cause.
             return MediaBackendUnavailableError(
                 {.backend = "Snowflake",
                  .next_step = "Check the network connection and the Snowflake account identifier, then try again.",
                  .debug_info = debug_info("configure", {.provider_error = caught})});
           },
           orva_core::CauseMode::drop_cause),
       orva_core::on<orva_clients::SnowflakeDatabaseError>(
           [this](const auto&, const std::exception_ptr& caught) {
             return config_error(class_name(), "session_config",
                                 "Check the Snowflake account, user and credentials in session_config.",
                                 debug_info("configure", {.provider_error = caught}));
           },
           orva_core::CauseMode::drop_cause)},
      [&] { return provider_->create_session(session_config->to_session_config()); });
}

ASRBasedSnowflakeAudioToText::~ASRBasedSnowflakeAudioToText() {
  // Destructors are noexcept by default, so an exception leaving this one would end the program.
  // Only its type is logged, not its text.
  try {
    close();
  } catch (...) {
    logger->warning("Could not close the Snowflake session: %s", orva_core::type_name(std::current_exception()));
  }
}

std::shared_ptr<orva_clients::SnowflakeSession> ASRBasedSnowflakeAudioToText::_get_session() {
  // This test has to come first: close() leaves _session null, and without the test a closed
  // converter would go on to pick up the active session.
  if (_closed) {
    throw config_error(class_name(), "session", "This converter was closed; create a new converter.",
                       debug_info("configure"));
  }
  if (_session == nullptr) {
    try {
      // The session found is kept, so later conversions use the same one even if another has
      // become active since.
      _session = provider_->active_session();
    } catch (const orva_clients::SnowflakeNoActiveSessionError&) {
      throw config_error(class_name(), "session_config",
                         "Pass session_config, or run the converter inside Snowflake, where an active session exists.",
                         debug_info("configure", {.provider_error = std::current_exception()}));
    }
  }
  return _session;
}

void ASRBasedSnowflakeAudioToText::close() {
  // An active session picked up by _get_session belongs to its surroundings and is not closed, so
  // a converter without session_config stays usable after this call. A second call finds _session
  // null and does nothing.
  if (!session_config || _session == nullptr) return;
  // The fields below change only once this has succeeded. If it throws, the converter still holds
  // its session and close() can be called again.
  _session->close();
  _session.reset();
  _closed = true;
  _stage_initialized_for_session.reset();
}

orva_core::Task<Transcripts> ASRBasedSnowflakeAudioToText::_convert(ConverterSource audio_source, orva_core::Kwargs) {
  logger->debug("Converting audio source via Snowflake AI_TRANSCRIBE: %s",
                std::visit([](const auto& s) { return utils::describe_source(s); }, audio_source));
  // The lambdas capture locals by reference. Those live in the coroutine frame, which stays in
  // place while the awaited work runs.
  auto prepared =
      co_await orva_core::asyncify([this, &audio_source] { return _prepare_stage_file_path(audio_source); });
  const std::string stage_file_path = std::move(prepared.first);
  const std::optional<std::string> file_name = std::move(prepared.second);
  // The failure is kept in a variable because co_await is not allowed inside a catch block, and
  // the clean-up below has to run after success and failure alike.
  std::exception_ptr failure;
  Transcripts transcripts;
  try {
    transcripts =
        co_await orva_core::asyncify([this, &stage_file_path] { return _transcribe_stage_file(stage_file_path); });
  } catch (...) {
    failure = std::current_exception();
  }
  // file_name is set only for a file uploaded by this conversion, so a stage path supplied by the
  // caller is never removed.
  if (file_name && !file_name->empty() && auto_cleanup_stage_file) {
    std::exception_ptr removal;
    try {
      co_await orva_core::asyncify([this, &file_name] { _remove_stage_file(*file_name); });
    } catch (...) {
      removal = std::current_exception();
    }
    // A cancellation during the clean-up takes precedence over both the transcripts and an earlier
    // failure. Other removal errors are just logged, so they cost the caller neither the result
    // nor the real cause.
    if (removal && orva_core::is_cancellation(removal)) std::rethrow_exception(removal);
    if (removal) {
      logger->warning("Could not remove the uploaded audio from the stage: %s", orva_core::type_name(removal));
    }
  }
  if (failure) std::rethrow_exception(failure);
  co_return transcripts;
}

// White space around the path is ignored, so " @stage/a.wav " counts as one. A lone "@" names
// nothing and is treated like other text, and the size test also keeps front() off an empty view.
bool ASRBasedSnowflakeAudioToText::_is_stage_path(std::string_view audio_source) {
  const std::string_view trimmed = orva_core::strip(audio_source);
  return trimmed.size() > 1 && trimmed.front() == '@';
}

// Returns the path for the query and, for an upload, the bare file name. An empty second value
// tells _convert that there is nothing to remove.
std::pair<std::string, std::optional<std::string>> ASRBasedSnowflakeAudioToText::_prepare_stage_file_path(
    const ConverterSource& audio_source) {
  if (const auto* text = std::get_if<std::string>(&audio_source); text && _is_stage_path(*text)) {
    // The trimmed text is the path: the one _is_stage_path recognised.
    std::string path(orva_core::strip(*text));
    logger->debug("Audio source is an existing Snowflake stage path: %s", utils::describe_source(path));
    return {std::move(path), std::nullopt};
  }
  std::vector<std::uint8_t> bytes;
  if (const auto* raw = std::get_if<std::vector<std::uint8_t>>(&audio_source)) {
    bytes = *raw;
  } else {
    const auto& text = std::get<std::string>(audio_source);
    try {
      bytes = utils::resolve_audio_source(std::string_view(text), proxy);
    } catch (const std::invalid_argument&) {
      raise_unresolved_source(text, SNOWFLAKE_VALID_SOURCE);
    }
  }
  // Size and format are checked before a session is asked for, so unusable audio is refused
  // without any statement reaching Snowflake.
  _validate_audio_bytes(bytes);
  const std::string format = _resolve_upload_format(bytes, audio_source);
  auto session = _get_session();
  // Conversions share one stage, so the random part keeps their files apart. The name consists of
  // hex digits and a supported format, which is why _remove_stage_file can put it into its
  // statement without quotes.
  const std::string file_name = "audio_" + hex8() + "." + format;
  try {
    _ensure_stage(session);
    // The local copy has to outlast put(). It goes when this block is left, before the handlers
    // below run.
    const UploadFolder folder;
    const auto local = folder.write(file_name, bytes);
    try {
      session->put(local, "@" + stage_name);
    } catch (...) {
      // Only a failed put() can leave something on the stage; an error from _ensure_stage or from
      // writing the local copy comes before anything is sent. The removal swallows its own errors,
      // so the throw below still passes on the failure of put().
      if (put_may_have_stored(std::current_exception())) _remove_failed_upload(file_name);
      throw;
    }
  } catch (const orva_clients::SnowflakeDatabaseError&) {
    throw operation_failed(
        "the audio could not be uploaded to a Snowflake stage",
        "Check that the session has a current database and schema, and that its role can create a temporary stage "
        "and upload files to it.",
        debug_info("provider_call", {.source_kind = "bytes",
                                     .provider_error = std::current_exception(),
                                     .details = {{"size_bytes", bytes.size()}}}));
  } catch (const utils::detail::TemporaryStorageError& e) {
    // The local copy the upload sends could not be made: the text names the file and the cause.
    throw operation_failed(
        e.what(), std::string(utils::detail::TEMPORARY_STORAGE_NEXT_STEP),
        debug_info("provider_call", {.source_kind = "bytes", .details = {{"size_bytes", bytes.size()}}}));
  }
  // With a wav upload the pair is, for example, "@orva_audio_stage_1a2b3c4d/audio_3f2a9c1e.wav"
  // and "audio_3f2a9c1e.wav".
  return {"@" + stage_name + "/" + file_name, file_name};
}

void ASRBasedSnowflakeAudioToText::_validate_audio_bytes(std::span<const std::uint8_t> audio_bytes) {
  // The limit is inclusive: audio of exactly MAX_AUDIO_SIZE_BYTES passes.
  if (audio_bytes.size() <= MAX_AUDIO_SIZE_BYTES) return;
  throw operation_failed(
      "the audio is " + utils::format_size(audio_bytes.size()) + ", over the " +
          utils::format_size(MAX_AUDIO_SIZE_BYTES) + " limit of Snowflake AI_TRANSCRIBE",
      "Use a smaller audio file, then try again.",
      debug_info("validate", {.source_kind = "bytes", .details = {{"size_bytes", audio_bytes.size()}}}));
}

std::string ASRBasedSnowflakeAudioToText::_resolve_upload_format(std::span<const std::uint8_t> audio_bytes,
                                                                 const ConverterSource& audio_source) {
  std::optional<std::string> candidate;
  // The content decides before the name does: a source called a.mp3 whose bytes are detected as
  // wav is uploaded as wav. The path is consulted only when detection finds nothing, and raw bytes
  // have no path, so they then end in MediaProfilingError.
  if (auto detected = utils::detect_audio_format(audio_bytes); detected && !detected->empty()) {
    candidate = utils::normalize_audio_format(*detected);
  } else if (const auto* text = std::get_if<std::string>(&audio_source)) {
    candidate = utils::infer_audio_format_from_path(*text);
  }
  const Json info = debug_info("sniff", {.source_kind = "bytes", .details = {{"size_bytes", audio_bytes.size()}}});
  if (!candidate) throw MediaProfilingError(ErrorInit{.debug_info = info});
  if (std::find(std::begin(SUPPORTED_AUDIO_FORMATS), std::end(SUPPORTED_AUDIO_FORMATS), *candidate) ==
      std::end(SUPPORTED_AUDIO_FORMATS)) {
    const auto mime = AudioFormatConstants::FORMAT_TO_MIME_TYPE.get(*candidate);
    std::vector<std::string> supported;
    // The lookup is dereferenced unchecked, so a format added to SUPPORTED_AUDIO_FORMATS also
    // needs an entry in FORMAT_TO_MIME_TYPE.
    for (auto f : SUPPORTED_AUDIO_FORMATS) supported.emplace_back(*AudioFormatConstants::FORMAT_TO_MIME_TYPE.get(f));
    std::sort(supported.begin(), supported.end());
    // A format without a known MIME type is reported under a made-up one, for example "audio/xyz"
    // for xyz.
    throw MediaInputUnsupportedError({.mime_type = mime ? std::string(*mime) : "audio/" + *candidate,
                                      .supported_mime_types = std::move(supported),
                                      .debug_info = info});
  }
  return *candidate;
}

void ASRBasedSnowflakeAudioToText::_ensure_stage(const std::shared_ptr<orva_clients::SnowflakeSession>& session) {
  // The stage must be created once per session only, because CREATE OR REPLACE would throw away
  // files that other conversions have uploaded. The weak pointer does not keep the session alive,
  // and once that session is gone it no longer matches a new one.
  if (_stage_initialized_for_session.lock() == session) return;
  (void)session->execute("CREATE OR REPLACE TEMP STAGE " + stage_name + " ENCRYPTION = (TYPE = 'SNOWFLAKE_SSE')");
  // Recorded only after the statement succeeded, so a failed creation is tried again by the next
  // upload.
  _stage_initialized_for_session = session;
}

Transcripts ASRBasedSnowflakeAudioToText::_transcribe_stage_file(const std::string& stage_file_path) {
  auto session = _get_session();
  std::string query = "SELECT AI_TRANSCRIBE(TO_FILE(?)";
  // Values are bound in the order of the question marks: the path first, then the granularity if
  // there is one. With "word" the list is the path followed by "word"; without it the query has a
  // single mark.
  std::vector<orva_clients::SqlValue> params{stage_file_path};
  if (timestamp_granularity) {
    query += ", OBJECT_CONSTRUCT('timestamp_granularity', ?)";
    params.emplace_back(*timestamp_granularity);
  }
  // The one-row generator makes the function run once and return one row with one column.
  query += ") AS \"transcript\" FROM TABLE(GENERATOR(ROWCOUNT => 1))";
  const std::vector<orva_clients::SqlRow> rows = orva_core::guard(
      {orva_core::on<orva_clients::SnowflakeDatabaseError>(
          [](const auto&, const std::exception_ptr& caught) {
            return operation_failed(std::string(TRANSCRIBE_FAILED_REASON), std::string(TRANSCRIBE_FAILED_NEXT_STEP),
                                    debug_info("provider_call", {.source_kind = "string", .provider_error = caught}));
          },
          orva_core::CauseMode::drop_cause)},
      [&] { return session->execute(query, params); });
  // No row, a row without columns and an SQL NULL all become null here and get the same error.
  const Json raw = rows.empty() || rows.front().empty() ? Json(nullptr) : rows.front().front();
  if (raw.is_null()) {
    throw invalid_result("Check that the audio file is not empty and uses a supported codec, then try again.");
  }
  Json parsed;
  if (raw.is_object()) {
    parsed = raw;
  } else {
    try {
      // The answer may arrive as JSON text or as a value already parsed. A value that is neither
      // text nor an object, such as a number, passes through unchanged and is refused by the
      // object test below.
      parsed = raw.is_string() ? orva_core::parse_json(raw.get_ref<const std::string&>()) : raw;
    } catch (const Json::parse_error&) {
      throw invalid_result(RETRY_OR_CONTACT, std::current_exception());
    }
  }
  // One of the two keys is enough, since _parse_transcription_result falls back to "text" when
  // there are no segments.
  if (!parsed.is_object() || (!parsed.contains("text") && !parsed.contains("segments"))) throw invalid_result();
  try {
    // The parser signals bad data with three kinds of exception, and each is turned into the same
    // invalid-result error with the original attached for diagnosis.
    return _parse_transcription_result(parsed);
  } catch (const orva_core::ValidationError&) {
    throw invalid_result(RETRY_OR_CONTACT, std::current_exception());
  } catch (const std::invalid_argument&) {
    throw invalid_result(RETRY_OR_CONTACT, std::current_exception());
  } catch (const orva_core::TypeError&) {
    throw invalid_result(RETRY_OR_CONTACT, std::current_exception());
  }
}

Transcripts ASRBasedSnowflakeAudioToText::_parse_transcription_result(const Json& result) {
  Transcripts out;
  const Json segments = snowflake_member_or(result, "segments", nullptr);
  if (segments.is_array() && !segments.empty()) {
    for (const Json& segment : segments) {
      // One malformed segment fails the whole result; no partial transcript is returned.
      if (!segment.is_object()) throw orva_core::TypeError("a segment is not an object");
      Json text = snowflake_member_or(segment, "text", "");
      const Json label = snowflake_member_or(segment, "speaker_label", nullptr);
      // A missing, null or empty label leaves the text as it came. Otherwise the label is put in
      // front: "SPEAKER_00" with "Hi" gives "[SPEAKER_00] Hi".
      if (!label.is_null() && !(label.is_string() && label.get_ref<const std::string&>().empty())) {
        text = "[" + orva_core::py_str(label) + "] " + orva_core::py_str(text);
      }
      // A segment without "start" or "end" gets 0.0 for it, and times sent as text are converted,
      // so "1.5" becomes 1.5.
      out.push_back(
          orva_core::AudioTranscript::model_validate({{"text", std::move(text)},
                                                      {"start_time", to_float(snowflake_member_or(segment, "start", 0.0))},
                                                      {"end_time", to_float(snowflake_member_or(segment, "end", 0.0))}}));
    }
    return out;
  }
  // Reached when "segments" is absent, empty or not an array: the whole audio becomes one
  // transcript that runs from 0.0 to audio_duration, or to 0.0 when no duration is given.
  out.push_back(
      orva_core::AudioTranscript::model_validate({{"text", snowflake_member_or(result, "text", "")},
                                                  {"start_time", 0.0},
                                                  {"end_time", to_float(snowflake_member_or(result, "audio_duration", 0.0))}}));
  return out;
}

void ASRBasedSnowflakeAudioToText::_remove_stage_file(const std::string& file_name) {
  auto session = _get_session();
  // Clean-up holds the caller cleanup_limit() at most: the statement is then cancelled, as a cancel of the
  // caller cancels it at once.
  const std::stop_token caller = orva_core::current_stop_token();
  // The limit holds until the end of this function, so it covers the REMOVE statement but not the
  // session lookup above.
  const orva_core::ScopedTimeLimit limit(cleanup_limit(), caller);
  try {
    (void)session->execute("REMOVE @" + stage_name + "/" + file_name);
  } catch (...) {
    // The caller's stop is looked at first, so a cancellation stays one even if the limit has run
    // out as well. Errors raised before the limit expired also pass unchanged; only the limit
    // itself becomes a TimeoutError.
    if (caller.stop_requested() || !limit.expired()) throw;
    throw orva_core::TimeoutError("the removal did not finish within " + cleanup_limit_text() + " s");
  }
}

// Runs while the failure of put() is being handled, so its own errors are logged and do not take
// the place of that failure.
void ASRBasedSnowflakeAudioToText::_remove_failed_upload(const std::string& file_name) noexcept {
  // A cancelled call leaves it to the temporary stage, which goes with the session, as a cancelled
  // conversion leaves its uploaded audio; a REMOVE of a file that is not there removes nothing.
  if (!auto_cleanup_stage_file || orva_core::stop_requested()) return;
  try {
    _remove_stage_file(file_name);
  } catch (...) {
    logger->warning("Could not remove the audio of a failed upload from the stage: %s",
                    orva_core::type_name(std::current_exception()));
  }
}

}  // namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr
