// orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/snowflake_audio_to_text.hpp:
// Snowflake AI_TRANSCRIBE over a temporary stage, and the session configuration it connects with.
//   ASRBasedSnowflakeAudioToText snowflake({.session_config = orva_core::Json{{"connection_name", "analytics"}}});
//   Transcripts segments = co_await snowflake.convert(std::string("call.wav"));   // or "@my_stage/call.wav"
//   snowflake.close();                                                          // the destructor closes too
//   std::cout << *snowflake.session_config;   // SnowflakeSessionConfig({'connection_name': 'analytics'})
// Audio that is not already on a stage is uploaded to a temporary stage made once per session and, by
// default, removed after the query. Snowflake work runs on worker threads. One conversion at a time per
// converter; records are plain data that any thread may build and read.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orva_clients/snowflake.hpp"
#include "orva_core/json.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/parameters.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/asr_audio_to_transcript.hpp"
#include "orva_multimodal/utils/safe_logger.hpp"

namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr {

// Connection parameters of a Snowflake session (the connector's parameter names). Keys it does not
// declare are kept, in order, and passed on. Its printed forms mask every credential.
struct SnowflakeSessionConfig {
  static constexpr std::string_view kClassName = "SnowflakeSessionConfig";
  static constexpr std::string_view kMissingBootstrap =
      "SnowflakeSessionConfig must specify either 'connection_name', both 'account' and 'user' (with "
      "authentication parameters), or a 'connection' object for an existing connector connection.";

  std::optional<std::string> connection_name;
  // An open session to reuse (the connector connection of the parameter list); it cannot travel in JSON.
  std::shared_ptr<orva_clients::SnowflakeSession> connection;
  std::optional<std::string> account;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> role;
  std::optional<std::string> warehouse;
  std::optional<std::string> database;
  std::optional<std::string> schema_;  // "schema" on input and output
  std::optional<std::string> authenticator;
  std::optional<std::string> private_key;
  std::optional<std::string> private_key_file;
  std::optional<std::string> private_key_file_pwd;
  std::optional<std::string> token;
  std::optional<std::string> host;
  std::optional<long long> port;
  std::optional<std::string> protocol;
  // Undeclared parameters, in the order given.
  orva_core::Json extra = orva_core::Json::object();

  // Reads the fields of a mapping ("schema" or "schema_"), then checks that it names a way to connect.
  // orva_core::ValidationError, whose issues never carry the rejected values: one per mistyped field, or
  // one "value_error" without location when no way to connect is named. `connection` is the open session
  // to reuse, if any; a "connection" entry of the mapping other than null is refused (a session object
  // cannot be written in JSON).
  static SnowflakeSessionConfig model_validate(const orva_core::Json& data,
                                               std::shared_ptr<orva_clients::SnowflakeSession> connection = nullptr);
  // The check model_validate runs last: connection_name, or account and user, or a connection.
  // Returns the record; throws the validation error described there.
  const SnowflakeSessionConfig& validate_connection_params() const;

  // The session builder's parameters: set fields under their connector names (declared order, then the
  // extra ones); credentials in clear, so it is handed to the session provider only, never logged.
  // The connection object is not part of it.
  [[nodiscard]] orva_core::Json to_session_config() const;
  // The same keys (with "connection" last when one is set), every value outside the Snowflake safe keys
  // replaced by "REDACTED".
  [[nodiscard]] orva_core::Json to_loggable_dict() const;
  // "SnowflakeSessionConfig({...})" over the loggable mapping.
  [[nodiscard]] std::string repr() const;
  [[nodiscard]] std::string str() const { return repr(); }
};

std::ostream& operator<<(std::ostream& out, const SnowflakeSessionConfig& config);

// A converter's session_config argument: none stays none, a record is taken as it is, a mapping is
// validated (its ValidationError passes unchanged).
std::optional<SnowflakeSessionConfig> _normalize_session_config(std::optional<SnowflakeSessionConfig> session_config);
std::optional<SnowflakeSessionConfig> _normalize_session_config(const orva_core::Json& session_config);

inline constexpr std::size_t MAX_AUDIO_SIZE_BYTES = 734003200;
inline constexpr std::string_view SUPPORTED_AUDIO_FORMATS[] = {"wav", "webm", "mp3", "flac", "ogg"};
inline constexpr std::string_view VALID_TIMESTAMP_GRANULARITIES[] = {"word", "speaker"};
// The optional component of the Snowflake session interface.
inline constexpr std::string_view SNOWFLAKE_PACKAGE = "snowflake";
inline constexpr std::string_view SNOWFLAKE_VALID_SOURCE =
    "Provide audio bytes, the path of an audio file, a base64 string of audio, a downloadable audio URL, a YouTube "
    "URL, or a Snowflake stage path such as @my_stage/audio.wav.";
inline constexpr std::string_view TRANSCRIBE_FAILED_REASON =
    "Snowflake AI_TRANSCRIBE could not transcribe the staged file";
inline constexpr std::string_view TRANSCRIBE_FAILED_NEXT_STEP =
    "Check that the stage file exists, uses a supported format, and that the session's role can read it.";

// The constructor's arguments.
struct SnowflakeOptions {
  // Connection parameters (a record, or a mapping validated into one); none: the session the surrounding
  // Snowflake environment has open, looked up at first use.
  std::variant<std::monostate, SnowflakeSessionConfig, orva_core::Json> session_config = std::monostate{};
  // None, "word" or "speaker".
  std::optional<std::string> timestamp_granularity = std::nullopt;
  // Used only for video-page downloads.
  std::optional<std::string> proxy = std::nullopt;
  bool auto_cleanup_stage_file = true;
};

class ASRBasedSnowflakeAudioToText : public ASRBasedAudioToTranscript {
 public:
  static constexpr std::string_view kClassName = "ASRBasedSnowflakeAudioToText";
  [[nodiscard]] std::string_view class_name() const noexcept override { return kClassName; }

  // With connection parameters the session is opened here (blocking). MediaBackendUnavailableError when
  // no Snowflake session provider is available or the account cannot be reached; ComponentConfigError for
  // a bad granularity, bad parameters or refused credentials.
  explicit ASRBasedSnowflakeAudioToText(SnowflakeOptions options = {});

  // The constructor's parameters (SnowflakeOptions' fields, in order), which from_kwargs reads (and the converter
  // builder checks).
  static constexpr std::array<orva_core::Parameter, 4> kParameters{{
      {"session_config", orva_core::ParameterKind::positional_or_keyword, true},
      {"timestamp_granularity", orva_core::ParameterKind::positional_or_keyword, true},
      {"proxy", orva_core::ParameterKind::positional_or_keyword, true},
      {"auto_cleanup_stage_file", orva_core::ParameterKind::positional_or_keyword, true},
  }};
  // The constructor from keyword options: "session_config" a mapping of connection parameters, or none.
  static std::shared_ptr<ASRBasedSnowflakeAudioToText> from_kwargs(const orva_core::Kwargs& kwargs);
  // Closes a session the converter opened (a failure is logged).
  ~ASRBasedSnowflakeAudioToText() override;

  std::optional<SnowflakeSessionConfig> session_config;
  std::optional<std::string> timestamp_granularity;
  std::optional<std::string> proxy;
  bool auto_cleanup_stage_file = true;
  // "orva_audio_stage_" and eight hexadecimal digits, fixed for the converter's life.
  std::string stage_name;
  std::shared_ptr<utils::SafeLogger> logger;

  // The session of every Snowflake call (blocking on first use without connection parameters).
  // ComponentConfigError once closed, or when there is no active session.
  [[nodiscard]] std::shared_ptr<orva_clients::SnowflakeSession> _get_session();
  // Closes a session the converter opened; nothing for a borrowed one or when already closed. A failure of
  // the session's close passes to the caller and leaves the converter as it was.
  void close();

  // Blocking steps of one conversion, in order.
  [[nodiscard]] std::pair<std::string, std::optional<std::string>> _prepare_stage_file_path(
      const ConverterSource& audio_source);
  [[nodiscard]] static bool _is_stage_path(std::string_view audio_source);
  static void _validate_audio_bytes(std::span<const std::uint8_t> audio_bytes);
  [[nodiscard]] static std::string _resolve_upload_format(std::span<const std::uint8_t> audio_bytes,
                                                          const ConverterSource& audio_source);
  void _ensure_stage(const std::shared_ptr<orva_clients::SnowflakeSession>& session);
  [[nodiscard]] Transcripts _transcribe_stage_file(const std::string& stage_file_path);
  [[nodiscard]] static Transcripts _parse_transcription_result(const orva_core::Json& result);
  // REMOVE of an uploaded file, cancelled after 5 s (orva_core::TimeoutError) or at once when the caller is
  // cancelled (the cancellation).
  void _remove_stage_file(const std::string& file_name);
  // Removes what a PUT that failed may have left on the stage (with auto_cleanup_stage_file, and not after a
  // cancel); a failure of the removal is logged as a warning. Called only for a failure that may have stored
  // the file: a time-out, or one the database did not describe.
  void _remove_failed_upload(const std::string& file_name) noexcept;

 protected:
  orva_core::Task<Transcripts> _convert(ConverterSource audio_source, orva_core::Kwargs kwargs) override;

 private:
  std::shared_ptr<orva_clients::SnowflakeSessionProvider> provider_;
  std::shared_ptr<orva_clients::SnowflakeSession> _session;
  bool _closed = false;
  // The session the stage was last created on (compared by identity; a gone session is never "the same").
  std::weak_ptr<orva_clients::SnowflakeSession> _stage_initialized_for_session;

 public:
  // Test access to the lifecycle state.
  [[nodiscard]] bool closed() const noexcept { return _closed; }
  [[nodiscard]] bool has_session() const noexcept { return _session != nullptr; }
};

// The older name.
using SnowflakeAudioToText = ASRBasedSnowflakeAudioToText;

}  // namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr
