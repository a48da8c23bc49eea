// The shared failure reporting of the speech-recognition converters.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "orva_clients/openai.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/imports.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/audio_to_text/audio_to_transcript/asr/_asr_errors.hpp"
#include "support/media/ffmpeg_media.hpp"
#include "support/media/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

using orva_core::Json;
using namespace orva_multimodal::modality_converter::audio_to_text::audio_to_transcript::asr;
namespace ex = orva_multimodal::exceptions;

// Pins the fixed keys of the diagnostics and which error supplies which field. They end up in
// reports, so a provider's text has to stay out of them.
TEST(AsrErrors, DiagnosticsShape) {
  // With no options given, the source kind falls back to "unknown", and the configure stage also
  // leaves the operation "unknown", as no conversion is under way yet.
  const Json configure = debug_info("configure");
  EXPECT_EQ(
      configure,
      (Json{{"operation", "unknown"}, {"stage", "configure"}, {"modality", "audio"}, {"source_kind", "unknown"}}));
  // The stage name is compared as written: with a capital letter it is no longer the configure
  // stage, and the operation becomes the usual convert.
  EXPECT_EQ(debug_info("Configure")["operation"], "modality_converter.convert");
  // A detail named like a fixed key replaces it.
  EXPECT_EQ(debug_info("process", {.details = {{"stage", "decode"}, {"size_bytes", 3}}})["stage"], "decode");

  // The message holds a key-like text on purpose: what a provider says may repeat a credential, so
  // of this error only the type may be reported.
  const auto provider = std::make_exception_ptr(orva_clients::RateLimitError(429, "key sk-abcdefghijklmnop"));
  const auto local = std::make_exception_ptr(std::invalid_argument("bad header"));
  const Json p = debug_info("provider_call", {.provider_error = provider});
  EXPECT_EQ(p["error_type"], "RateLimitError");
  EXPECT_FALSE(p.contains("original_message"));
  const Json l = debug_info("decode", {.error = local});
  // The message of a local error is kept, since it comes from this process and helps to find the
  // fault.
  EXPECT_EQ(l["original_message"], "bad header");
  // With both given, the fields are split: the type comes from the provider's error and the
  // message from the local one.
  const Json both = debug_info("decode", {.error = local, .provider_error = provider});
  EXPECT_EQ(both["error_type"], "RateLimitError");
  EXPECT_EQ(both["original_message"], "bad header");
}

// A missing optional package is told as an unavailable backend with installation advice; the
// import failure behind it survives as error_type and not as an attached cause.
TEST(AsrErrors, MissingPackageBecomesBackendUnavailableWithoutCause) {
  // Makes the package look absent whether or not the build has it, so the test does not depend on
  // the machine.
  orva_core::testing::ScopedOptionalPackage absent("openai", false);
  try {
    require_packages({"openai"}, "OpenAI Whisper");
    ADD_FAILURE();
  } catch (const ex::MediaBackendUnavailableError& e) {
    EXPECT_EQ(e.message(), "The selected OpenAI Whisper backend is unavailable. " + std::string(INSTALL_AUDIO_EXTRA));
    EXPECT_EQ(e.cause(), nullptr);
    EXPECT_EQ(e.debug_info["error_type"], "ImportError");
    EXPECT_EQ(e.debug_info["operation"], "unknown");
  }
  // The first override is still in scope; this later one takes effect over it, and the two are
  // destroyed in reverse order.
  orva_core::testing::ScopedOptionalPackage present("openai", true);
  EXPECT_NO_THROW(require_packages({"openai"}, "OpenAI Whisper"));
}

// When a source string leads to no media, the error class depends on what the string turns out to
// be. The messages are compared whole, so the temporary folder's path showing up in one would fail
// the test.
TEST(AsrErrors, UnresolvedSourceNamesOnlyABaseName) {
  orva_test::TempDir dir;
  // The name says WAV but the content is plain text, so the case below shows that the type is
  // taken from the content: text/plain is reported.
  const auto readable = dir.write("voice.wav", "not audio");
  struct Case {
    std::string source;
    std::string error;
    std::string message;
  };
  // Trailing slashes are dropped before the base name is taken, so "/gone/folder//" is told as
  // "folder". Spaces around a path are ignored. A folder that exists and words that do not look
  // like a path both give the general hint about valid sources, not a "not found".
  const std::vector<Case> cases = {
      {dir.path().string() + "/gone/missing.wav", "MediaSourceNotFoundError",
       "We could not find missing.wav. Check that it exists and is available to this application."},
      {dir.path().string() + "/gone/folder//", "MediaSourceNotFoundError",
       "We could not find folder. Check that it exists and is available to this application."},
      {"  " + readable.string() + "  ", "MediaInputUnsupportedError",
       "The input is valid, but this operation does not support media type (MIME type text/plain). Use one of "
       "these media types: audio/basic, audio/flac, audio/mpeg, audio/ogg, audio/x-aiff, audio/x-w64, audio/x-wav."},
      {dir.path().string(), "MediaInputInvalidError",
       "No media could be loaded from the supplied input. " + std::string(VALID_SOURCE_WITH_URLS)},
      {"just words", "MediaInputInvalidError",
       "No media could be loaded from the supplied input. " + std::string(VALID_SOURCE_WITH_URLS)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    try {
      raise_unresolved_source(c.source, VALID_SOURCE_WITH_URLS);
    } catch (const ex::MultimodalError& e) {
      EXPECT_EQ(e.class_name(), c.error);
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.cause(), nullptr);
      EXPECT_EQ(e.debug_info["source_kind"], "string");
    }
  }
  // Without read permission the error must speak of access and not of a missing file or an
  // unsupported type.
  if (::geteuid() != 0) {  // root reads every file
    const auto locked = dir.write("locked.wav", "x");
    ::chmod(locked.c_str(), 0);
    try {
      // The spaces around the path show that trimming also happens before the permission check.
      raise_unresolved_source(" " + locked.string() + " ", VALID_SOURCE_WITH_URLS);
    } catch (const ex::MediaSourceAccessDeniedError& e) {
      EXPECT_EQ(e.message(), "We could not access locked.wav. Check the application's permissions.");
    }
  }
}

// A file of audio that libsndfile does not decode is named by its type, with the formats the converters read:
// the user gave an audio file, as asked.
TEST(AsrErrors, AnAudioFileLibsndfileDoesNotReadIsNamedWithTheFormatsRead) {
  orva_test::TempDir dir;
  // Shared ffmpeg input: a generated sine tone of 0.3 seconds, so no audio files have to be stored
  // with the tests.
  const std::vector<std::string> tone{"-f", "lavfi", "-i", "sine=d=0.3"};
  // Appends the codec options after the input, where ffmpeg takes them as settings for the output.
  // It works on a copy, so tone stays unchanged for the next case.
  const auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> arguments = tone;
    arguments.insert(arguments.end(), tail.begin(), tail.end());
    return arguments;
  };
  // AMR-NB as a phone writes it: the magic line, then frames (4.75 kbit/s: a table-of-contents byte, 12 bytes).
  std::vector<std::uint8_t> amr{'#', '!', 'A', 'M', 'R', '\n'};
  // Fifteen frames of 13 bytes after the 6-byte magic line make 201 bytes. An AMR frame covers 20
  // ms, so this is 0.3 seconds, as long as the tone.
  for (int frame = 0; frame < 15; ++frame) {
    amr.push_back(0x04);
    amr.insert(amr.end(), 12, 0);
  }
  // Two kinds of message are built from these parts: one for a file type that is not read at all,
  // and one, further down, for a known type with a codec inside that cannot be decoded.
  const std::string unsupported = "The input is valid, but this operation does not support media type (MIME type ";
  const std::string formats =
      "). Use one of these media types: audio/basic, audio/flac, audio/mpeg, audio/ogg, audio/x-aiff, audio/x-w64, "
      "audio/x-wav.";
  const std::string codec =
      "No media could be loaded from the supplied input. Provide audio in a format this transcriber decodes (WAV, "
      "FLAC, MP3, Ogg Vorbis or Opus, AIFF, AU, W64, or CAF with PCM): the ";
  struct Case {
    std::string name;
    media_fixtures::Bytes bytes;
    std::string error;
    std::string message;
  };
  // M4A, Matroska and AMR are refused by type, even though the Matroska file holds FLAC, which is
  // readable on its own. Speex in Ogg and ALAC in CAF sit in containers that are read, so there
  // the codec is blamed and the listed file types would be no help.
  const std::vector<Case> cases = {
      {"talk.m4a", orva_test::ffmpeg_output(tone, "m4a"), "MediaInputUnsupportedError",
       unsupported + "audio/x-m4a" + formats},
      {"talk.mka", orva_test::ffmpeg_output(with({"-c:a", "flac"}), "mka"), "MediaInputUnsupportedError",
       unsupported + "audio/x-matroska" + formats},
      {"talk.amr", amr, "MediaInputUnsupportedError", unsupported + "audio/amr" + formats},
      {"talk.spx", orva_test::ffmpeg_output(with({"-c:a", "libspeex"}), "spx"), "MediaInputInvalidError",
       codec + "audio/ogg file holds a codec it cannot decode."},
      {"talk.caf", orva_test::ffmpeg_output(with({"-c:a", "alac"}), "caf"), "MediaInputInvalidError",
       codec + "audio/x-caf file holds a codec it cannot decode."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = orva_test::write_bytes(dir, c.name, c.bytes);
    try {
      raise_unresolved_source(path.string(), VALID_SOURCE_WITH_URLS);
    } catch (const ex::MultimodalError& e) {
      EXPECT_EQ(e.class_name(), c.error);
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

// Each kind of client failure becomes an error that tells the user what to do next: fix the key or
// model, wait, shorten the audio, or check the endpoint.
TEST(AsrErrors, ClientErrorsByKind) {
  using Failure = orva_clients::HttpFailure;
  struct Case {
    std::exception_ptr error;
    std::string class_name;
    std::string message;
  };
  // The parameter is taken by value with its own type, so the pointer holds the concrete error
  // class. Through a base class parameter it would be sliced, and the translation could no longer
  // tell the kinds apart.
  const auto e = [](auto error) { return std::make_exception_ptr(error); };
  // 401 and 403 both point to the API key, 404 to the model. The size in the "too large" message
  // is derived from the error: 16 shifted left by 20 bits is 16777216 bytes, shown as 16 MiB.
  // Status 409 has no wording of its own and gets the general one.
  const std::vector<Case> cases = {
      {e(orva_clients::AuthenticationError(401, "bad key sk-123")), "ComponentConfigError",
       "Whisper needs a valid api_key. " + std::string(OPENAI_API_KEY_NEXT_STEP)},
      {e(orva_clients::PermissionDeniedError(403, "")), "ComponentConfigError",
       "Whisper needs a valid api_key. " + std::string(OPENAI_API_KEY_NEXT_STEP)},
      {e(orva_clients::NotFoundError(404, "")), "ComponentConfigError",
       "Whisper needs a valid model. " + std::string(OPENAI_MODEL_NEXT_STEP)},
      {e(orva_clients::APITimeoutError()), "MediaOperationTimeoutError",
       "The audio transcription operation failed due to timeout: the transcription service did not respond in "
       "time. Try again later, or use shorter audio."},
      {e(orva_clients::BadRequestError(400, "")), "MediaOperationFailedError",
       "The audio transcription operation failed: the transcription service rejected the request. Check the audio "
       "and the converter's model and language settings, then try again."},
      {e(orva_clients::RateLimitError(429, "")), "MediaOperationFailedError",
       "The audio transcription operation failed: the transcription service is rate-limiting requests. Wait and "
       "try again later."},
      {e(orva_clients::InternalServerError(503, "")), "MediaOperationFailedError",
       "The audio transcription operation failed: the transcription service returned an internal error. Try "
       "again later."},
      {e(orva_clients::APIResponseTooLargeError(std::size_t{16} << 20)), "MediaOperationFailedError",
       "The audio transcription operation failed: the transcription service's answer was larger than the limit of "
       "16 MiB. Transcribe shorter audio, or check that the endpoint URL is a transcription service."},
      {e(orva_clients::APIConnectionError()), "MediaOperationFailedError",
       "The audio transcription operation failed: the transcription service could not be reached. Check the "
       "network connection and the endpoint URL, then try again."},
      // What the transfer saw, where it tells more than the usual words: an answer cut off, or too slow.
      {e(orva_clients::APIConnectionError(Failure{Failure::Kind::not_reached, "no connection could be made"})),
       "MediaOperationFailedError",
       "The audio transcription operation failed: the transcription service could not be reached. Check the "
       "network connection and the endpoint URL, then try again."},
      {e(orva_clients::APIConnectionError(Failure{Failure::Kind::cut_off, "the connection broke after 9 bytes"})),
       "MediaOperationFailedError",
       "The audio transcription operation failed: the answer from the transcription service was cut off (the "
       "connection broke after 9 bytes). Check the network connection and the endpoint URL, then try again."},
      {e(orva_clients::APITimeoutError(Failure{Failure::Kind::too_slow, "its answer stayed below 1 byte"})),
       "MediaOperationTimeoutError",
       "The audio transcription operation failed due to timeout: the transcription service was too slow (its "
       "answer stayed below 1 byte). Try again later, or use shorter audio."},
      {e(orva_clients::APITimeoutError(Failure{Failure::Kind::out_of_time, "no complete answer within 9 s"})),
       "MediaOperationTimeoutError",
       "The audio transcription operation failed due to timeout: the transcription service did not respond in "
       "time. Try again later, or use shorter audio."},
      {e(orva_clients::APIStatusError(308, "")), "MediaOperationFailedError",
       "The audio transcription operation failed: the transcription service answered with a redirect (HTTP 308), "
       "which is not followed. Check the endpoint URL, then try again."},
      {e(orva_clients::ConflictError(409, "")), "MediaOperationFailedError",
       "The audio transcription operation failed: the transcription service returned an error. " +
           std::string(RETRY_OR_CONTACT)},
  };
  for (const auto& c : cases) {
    // The class alone would not identify a row, as many rows share MediaOperationFailedError.
    SCOPED_TRACE(c.class_name + ": " + c.message);
    const auto translated = translate_openai_error(c.error, "Whisper");
    // Null means "not translated", so it has to stop the case before the pointer is used.
    ASSERT_NE(translated, nullptr);
    EXPECT_EQ(translated->class_name(), c.class_name);
    EXPECT_EQ(translated->message(), c.message);
    EXPECT_EQ(translated->debug_info["stage"], "provider_call");
    EXPECT_EQ(translated->debug_info["source_kind"], "bytes");
    // The first row's error text contains this key; it must not appear in the diagnostics.
    EXPECT_EQ(translated->debug_info.dump().find("sk-123"), std::string::npos);
  }
  // The HTTP status is kept as a number, so a report can tell a rate limit from other failures
  // without parsing the message.
  EXPECT_EQ(translate_openai_error(e(orva_clients::RateLimitError(429, "")), "W")->debug_info["status_code"], 429);
  // An error that did not come from an API call gives null, and the caller has to deal with it.
  // The same holds for the client's plain base error, which carries neither a status nor a
  // connection failure.
  EXPECT_EQ(translate_openai_error(e(std::runtime_error("x")), "W"), nullptr);
  EXPECT_EQ(translate_openai_error(e(orva_clients::OpenAIError("no key")), "W"), nullptr);
}

// A WAV header claiming `rate` Hz with one 16-bit sample.
std::vector<std::uint8_t> wav_header_with_rate(std::uint32_t rate) {
  auto wav = media_fixtures::make_wav(1, 8000, 1);
  // In the plain 44-byte WAV header the sample rate lies at byte 24 and the byte rate at byte 28,
  // four bytes each.
  std::memcpy(wav.data() + 24, &rate, 4);
  // One channel of 16-bit samples takes 2 bytes per sample, so 655350 Hz gives 1310700 bytes per
  // second. Both fields are changed together to keep the header consistent.
  const std::uint32_t byte_rate = rate * 2;
  std::memcpy(wav.data() + 28, &byte_rate, 4);
  return wav;
}

// The encoder's own failure does not say why it refused the audio. The rate read from the header
// decides: above 655350 Hz the rate is named as the reason, otherwise the audio is reported as
// unreadable.
TEST(AsrErrors, FailedFlacConversionIsPutDownToTheRateOnlyAboveTheFlacLimit) {
  const auto cause = std::make_exception_ptr(std::runtime_error("encoder refused"));
  const auto at_limit = wav_header_with_rate(655350);
  // Makes sure that the rate can be read here, so the profiling error below comes from comparing
  // it with the limit and not from an unreadable header.
  ASSERT_EQ(detail::_readable_sample_rate(at_limit), 655350);
  EXPECT_EQ(flac_conversion_error(at_limit, cause)->class_name(), "MediaProfilingError");

  // One hertz more is enough to change the answer, so the limit itself still counts as supported.
  const auto above = wav_header_with_rate(655351);
  const auto failed = flac_conversion_error(above, cause);
  EXPECT_EQ(failed->class_name(), "MediaOperationFailedError");
  EXPECT_EQ(failed->message(),
            "The audio transcription operation failed: the audio's sample rate (655351 Hz) is above the 655350 Hz "
            "that FLAC conversion supports. Resample the audio to 48 kHz or lower, then try again.");
  EXPECT_EQ(failed->debug_info["sample_rate_hz"], 655351);
  // The stage differs as well: "process" for a rate that FLAC cannot hold, "decode" for audio that
  // could not be understood.
  EXPECT_EQ(failed->debug_info["stage"], "process");

  const auto garbage = media_fixtures::to_bytes("no header at all");
  // Without a readable header there is no rate, not a rate of zero, and the failure must not be
  // put down to it.
  EXPECT_EQ(detail::_readable_sample_rate(garbage), std::nullopt);
  const auto profiling = flac_conversion_error(garbage, cause);
  EXPECT_EQ(profiling->class_name(), "MediaProfilingError");
  EXPECT_EQ(profiling->debug_info["stage"], "decode");
  EXPECT_EQ(profiling->debug_info["size_bytes"], garbage.size());
}

// A malformed answer is described by where and how it failed validation. The offending values are
// left out, as they may be the user's transcript.
TEST(AsrErrors, InvalidResultSummarisesValidationWithoutValues) {
  const auto plain = invalid_result();
  EXPECT_EQ(plain.message(),
            "The audio transcription result is missing or has an unexpected format. " + std::string(RETRY_OR_CONTACT));
  EXPECT_EQ(plain.debug_info["stage"], "result");
  EXPECT_EQ(plain.debug_info["source_kind"], "unknown");

  // The first error lies at a nested place, given as keys and an index; the second has an empty
  // location, which means the value as a whole.
  const orva_core::ValidationError two(
      "AudioTranscript", {{.loc = {"segments", 1, "start_time"},
                           .type = "float_type",
                           .msg = "Input should be a valid number",
                           .input = "secret-value"},
                          {.loc = Json::array(), .type = "model_type", .msg = "Input should be an object"}});
  // Location parts are joined with dots, so "segments", 1 and "start_time" become
  // segments.1.start_time, and an empty location is written as "value". Errors are separated by
  // semicolons after their count.
  EXPECT_EQ(detail::_describe_validation_error(two),
            "2 validation errors for AudioTranscript: segments.1.start_time: Input should be a valid number; value: "
            "Input should be an object");
  // The summary replaces the validation error's own text in the diagnostics, because that text
  // could quote the input.
  const auto with_error = invalid_result("Check it.", std::make_exception_ptr(two));
  EXPECT_EQ(with_error.debug_info["original_message"], detail::_describe_validation_error(two));
  // The whole dump is searched, so the value cannot slip in through another field either.
  EXPECT_EQ(with_error.debug_info.dump().find("secret-value"), std::string::npos);
}

}  // namespace
