// examples/media_files.hpp: what the examples share: "--help"/"-h" and the usage text, the environment and
// the rule for provider keys, a positive number from the command line, a video read through the library's
// media loader as an attachment, a result attachment written out and described, and the report of a failure
// (the library's safe message).
//   if (media_files::wants_help(argc, argv)) return media_files::usage(argv[0], kUsage, true);
//   if (auto status = media_files::check_keys({model_id})) return *status;
//   return media_files::run([&] { auto out = ...; return media_files::write_result(out, path); });
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "orva_clients/openai.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_core/dump_json.hpp"
#include "orva_core/environment.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/file_read.hpp"
#include "orva_core/json.hpp"
#include "orva_core/url.hpp"
#include "orva_inference/model_id.hpp"
#include "orva_inference/schema/attachment.hpp"
#include "orva_multimodal/utils/media_utils.hpp"

namespace media_files {

// One line of a usage section: a name (an argument, an option with its value, a variable) and what it does,
// with its default.
struct UsageEntry {
  std::string name;
  std::string text;
};

// The whole usage of an example: the line after "usage: PROGRAM", what the program does, and its
// arguments, options (with presets and defaults) and the environment variables it reads.
struct Usage {
  std::string synopsis;
  std::string summary;
  std::vector<UsageEntry> arguments;
  std::vector<UsageEntry> options;
  std::vector<UsageEntry> environment;
};

// Prints the usage: on standard output with status 0 when it was asked for, else (after a mistake) on
// standard error with status 2.
inline int usage(const char* program, const Usage& text, bool asked = false) {
  std::FILE* out = asked ? stdout : stderr;
  std::fprintf(out, "usage: %s %s\n", program, text.synopsis.c_str());
  if (!text.summary.empty()) std::fprintf(out, "\n%s\n", text.summary.c_str());
  const std::pair<const char*, const std::vector<UsageEntry>*> sections[] = {
      {"arguments", &text.arguments}, {"options", &text.options}, {"environment", &text.environment}};
  for (const auto& [title, entries] : sections) {
    if (entries->empty()) continue;
    std::size_t width = 0;
    for (const auto& entry : *entries) width = std::max(width, entry.name.size());
    std::fprintf(out, "\n%s:\n", title);
    for (const auto& entry : *entries) {
      std::fprintf(out, "  %-*s  %s\n", static_cast<int>(width), entry.name.c_str(), entry.text.c_str());
    }
  }
  std::fflush(out);
  return asked ? 0 : 2;
}

// The variable holding the key of a model's provider, and whether the provider needs it. Gemini
// ("google/") and TwelveLabs ("twelvelabs/") always do; OpenAI ("openai/", "openai-chat-completions/")
// does for its own service, named or not, while another OpenAI-compatible endpoint named by a base address
// (in the model ID, "openai-chat-completions/<address>:<model>", or in OPENAI_BASE_URL) may run without
// one: a local server often takes none. The key is passed on whenever it is set.
struct ProviderKey {
  const char* variable = nullptr;  // null: the provider takes no key the examples know of
  bool required = false;
};
inline ProviderKey provider_key(std::string_view model_id) {
  if (model_id.starts_with("google/")) return {"GOOGLE_API_KEY", true};
  if (model_id.starts_with("twelvelabs/")) return {"TWELVE_LABS_API_KEY", true};
  if (model_id.starts_with("openai/") || model_id.starts_with("openai-chat-completions/")) {
    // The endpoint's address: the model ID's, else OPENAI_BASE_URL, else OpenAI's own.
    std::string address =
        orva_core::env_value("OPENAI_BASE_URL").value_or(std::string(orva_clients::OPENAI_DEFAULT_BASE_URL));
    try {
      if (auto path = orva_inference::ModelId::from_string(model_id).path) address = std::move(*path);
    } catch (const std::invalid_argument&) {
      // A model ID the invokers cannot read: its own error comes when the model is built.
    }
    const auto host = [](std::string_view url) {
      const auto parts = orva_core::split_url(url);
      return parts ? parts->host : std::string();
    };
    return {"OPENAI_API_KEY", host(address) == host(orva_clients::OPENAI_DEFAULT_BASE_URL)};
  }
  return {};
}

// The key of a model's provider from the environment, or none.
inline std::optional<std::string> key_for(std::string_view model_id) {
  const ProviderKey key = provider_key(model_id);
  return key.variable != nullptr ? orva_core::env_value(key.variable) : std::nullopt;
}

// Says which variable to set when a model's provider needs a key that is not set: status 2 then, else none.
inline std::optional<int> check_keys(const std::vector<std::string>& model_ids) {
  for (const auto& model_id : model_ids) {
    const ProviderKey key = provider_key(model_id);
    if (key.required && !orva_core::env_value(key.variable)) {
      std::fprintf(stderr, "Set %s to the API key of the model provider (model: %s).\n", key.variable,
                   model_id.c_str());
      return 2;
    }
  }
  return std::nullopt;
}

// The caption options shared by the caption examples: "--language NAME" and "--captions N", each kept
// when given (the library's defaults, Indonesian and five captions, apply otherwise). True when `argv[i]`
// was one of them (its value consumed); `error` is set for a missing or wrong value.
struct CaptionOptions {
  std::optional<std::string> language;
  std::optional<int> captions;
};

// A whole positive number, or nothing.
inline std::optional<int> positive(std::string_view text) {
  int value = 0;
  if (text.empty() || text.size() > 9) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value > 0 ? std::optional<int>(value) : std::nullopt;
}

// A positive number (a decimal such as 0.5 too), or nothing.
inline std::optional<double> positive_number(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value <= 0) {
    return std::nullopt;
  }
  return value;
}

// True when the command line asks for help ("--help" or "-h" anywhere).
inline bool wants_help(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

// The video at `path` as an attachment named after the file, read whole by Attachment::from_path. What is
// missing, empty, not a regular file or no video is refused with the media loader's typed errors.
inline orva_inference::Attachment read_video(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec) || std::filesystem::file_size(path, ec) == 0 || ec) {
    // Missing, empty, a folder or a FIFO: the media loader's typed errors say which.
    (void)orva_core::syncify(
        orva_multimodal::utils::get_media_binary(std::filesystem::path(path), std::vector<std::string>{"video/"}));
  }
  auto attachment = orva_inference::Attachment::from_path(path);
  const std::vector<std::string> video{"video/"};
  if (!orva_multimodal::utils::is_valid_binary_data(attachment.data, video)) {
    // Another media type, text or nothing recognisable: the media loader's typed errors say which.
    (void)orva_core::syncify(orva_multimodal::utils::get_media_binary(std::filesystem::path(path), video));
  }
  return attachment;
}

// Why a file at `path` could not be made or written (an errno value), naming the folder or the file as the
// user gave it: "the folder out does not exist", "permission denied", "no space left on device".
inline std::string write_failure(int error, const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  const std::string shown_folder = folder.empty() ? "." : folder;
  if (error == ENOENT) return "the folder " + shown_folder + " does not exist";
  if (error == ENOTDIR || error == EEXIST) return "the folder path " + path + " runs through a file";
  if (error == EISDIR) return path + " is a folder";
  std::string text = std::generic_category().message(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Writes `bytes` to the file `path` (replacing it); none when written, else why not (write_failure). A file
// that could not be written whole is removed.
inline std::optional<std::string> write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  const auto cause = [&](int error) { return write_failure(error, path); };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return cause(errno);
  int error = orva_core::write_whole(fd, bytes);
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0) return std::nullopt;
  ::unlink(path.c_str());
  return cause(error);
}

// Writes the result's bytes to `output` and prints the path written, the result attachment's own name (made
// from the input's file name, such as "audio_clip.mp3"; not a file on disk), its MIME type and size; 0, or 1
// when it cannot be written.
inline int write_result(const orva_inference::Attachment& result, const std::string& output) {
  if (const auto failure = write_file(output, result.data.span())) {
    std::cerr << "Could not write the output file " << output << ": " << *failure << ".\n";
    return 1;
  }
  std::cout << "written: " << output << '\n'
            << "result name: " << result.filename.value_or("") << '\n'
            << "mime_type: " << result.mime_type.value_or("") << '\n'
            << "size: " << result.data.size() << " bytes\n";
  return 0;
}

// JSON as the examples print it: two-space indent, invalid UTF-8 replaced rather than thrown on, so that no
// name or text can end an example after it has written its output.
inline std::string pretty(const orva_core::Json& value) {
  return orva_core::dump_json(value, 2);
}

// The same on one line.
inline std::string json_line(const orva_core::Json& value) {
  return orva_core::dump_json(value);
}

// Runs `body` (returning the exit code); a failure prints its message and gives 1.
template <class Body>
int run(Body body) {
  try {
    return body();
  } catch (const orva_core::BaseError& e) {
    // Library errors carry a message that is safe to show to the person who supplied the media.
    std::cerr << e.message() << '\n';
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
  }
  return 1;
}

// Reads "--language NAME" or "--captions N" at argv[i] into `options`, moving `i` past the value; false
// when argv[i] is neither. `error` becomes true for a missing value or a count that is not a whole positive
// number.
inline bool read_caption_option(int argc, char** argv, int& i, CaptionOptions& options, bool& error) {
  const std::string_view arg = argv[i];
  if (arg != "--language" && arg != "--captions") return false;
  if (i + 1 >= argc) {
    error = true;
    return true;
  }
  const std::string_view value = argv[++i];
  if (arg == "--language") {
    error = error || value.empty();
    options.language = std::string(value);
  } else {
    options.captions = positive(value);
    error = error || !options.captions;
  }
  return true;
}

// The caption options as the converters' keyword options ("language", "number_of_captions").
inline orva_core::Json caption_options_json(const CaptionOptions& options) {
  orva_core::Json out = orva_core::Json::object();
  if (options.language) out["language"] = *options.language;
  if (options.captions) out["number_of_captions"] = *options.captions;
  return out;
}

// The usage lines of the variables of the language-model providers, under the key rule above.
inline std::vector<UsageEntry> provider_usage() {
  return {{"GOOGLE_API_KEY", "the key of a google/ model (required for it)"},
          {"OPENAI_API_KEY", "the key of an OpenAI model; optional for an endpoint named by its address"},
          {"OPENAI_BASE_URL", "the address of an OpenAI-compatible endpoint (default: OpenAI's)"},
          {"GOOGLE_GEMINI_BASE_URL", "another Gemini API address (default: Google's)"}};
}

// The usage lines of the caption options; `per` is what each N captions describe ("image", "segment of the
// video").
inline std::vector<UsageEntry> caption_usage(std::string_view per = "image") {
  return {{"--language NAME", "the language of the captions (default: Indonesian)"},
          {"--captions N", "the number of captions per " + std::string(per) + " (default: 5)"}};
}

}  // namespace media_files
