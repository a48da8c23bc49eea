// examples/media_files.hpp: what the examples share: the command line read against the usage (--help,
// and one line naming a bad argument before the usage), the environment and the rule for provider keys, a
// video read through the library's media loader as an attachment, a result attachment written out and
// described, and the report of a failure (the library's safe message).
//   const auto args = media_files::read_arguments(argc, argv, kUsage);
//   if (args.status) return *args.status;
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
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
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
#include "orva_core/text_format.hpp"
#include "orva_core/url.hpp"
#include "orva_inference/model_id.hpp"
#include "orva_inference/schema/attachment.hpp"
#include "orva_multimodal/builder/helper/build_converter_strategy.hpp"
#include "orva_multimodal/constants.hpp"
#include "orva_multimodal/utils/media_utils.hpp"

namespace media_files {

// ---- the command line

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

// A value as the messages quote it: 'ogg' (escaped, so that nothing a user typed can garble the line).
inline std::string in_quotes(std::string_view value) {
  return orva_core::py_repr(value);
}

// Items written out as a list: "a", "a or b", "a, b or c" (`last` is "or" or "and").
inline std::string listed(const std::vector<std::string>& items, std::string_view last = "or") {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " " + std::string(last) + " " : ", ";
    out += items[i];
  }
  return out;
}

// What an argument or an option's value accepts: `what`, which the refusal names ("--fps takes <what>;
// got '0'."), and `refuse`, which gives none for a value it accepts, else a note on why not ("" for none).
// Without `refuse` everything is accepted.
struct Accepts {
  std::string what;
  std::function<std::optional<std::string>(std::string_view)> refuse;
};

// Any text but the empty one.
inline Accepts text(std::string what) {
  return {std::move(what), [](std::string_view value) -> std::optional<std::string> {
            return value.empty() ? std::optional<std::string>("") : std::nullopt;
          }};
}
// A whole number above 0.
inline Accepts whole_number(std::string what) {
  return {std::move(what), [](std::string_view value) -> std::optional<std::string> {
            return positive(value) ? std::nullopt : std::optional<std::string>("");
          }};
}
// A number above 0, a fraction too.
inline Accepts number(std::string what) {
  return {std::move(what), [](std::string_view value) -> std::optional<std::string> {
            return positive_number(value) ? std::nullopt : std::optional<std::string>("");
          }};
}
// One of `choices`, letter case counting.
inline Accepts one_of(std::vector<std::string> choices) {
  std::string what = listed(choices);
  return {std::move(what), [choices = std::move(choices)](std::string_view value) -> std::optional<std::string> {
            return std::find(choices.begin(), choices.end(), value) != choices.end() ? std::nullopt
                                                                                     : std::optional<std::string>("");
          }};
}
// One of the values of a string enumeration of the library (its presets).
template <orva_multimodal::StrEnum E>
Accepts one_of() {
  std::vector<std::string> choices;
  for (const auto& entry : orva_multimodal::members<E>()) choices.emplace_back(entry.value);
  return one_of(std::move(choices));
}

// How often an argument comes: once, at most once, or once or more. An option comes at most once unless it
// is `many`.
enum class Count { one, optional, many };

// One line of a usage section: a name (an argument, an option with its value, a variable) and what it does,
// with its default; for an argument or an option, what it accepts and how often it comes. An option's name
// is the option and, after a space, the name of its value ("--fps N"); one without a value is a flag.
struct UsageEntry {
  std::string name;
  std::string text;
  Accepts accepts = {};
  Count count = Count::one;
};

// The whole usage of an example: the line after "usage: PROGRAM", what the program does, and its
// arguments (in their order), options (with presets and defaults) and the environment variables it reads.
struct Usage {
  std::string synopsis;
  std::string summary;
  std::vector<UsageEntry> arguments;
  std::vector<UsageEntry> options;
  std::vector<UsageEntry> environment;
};

// Prints the usage, asked for, on standard output; status 0.
inline int usage(const char* program, const Usage& text) {
  std::FILE* out = stdout;
  std::fprintf(out, "usage: %s %s\n", program, text.synopsis.c_str());
  if (!text.summary.empty()) std::fprintf(out, "\n%s\n", text.summary.c_str());
  const std::pair<const char*, const std::vector<UsageEntry>*> sections[] = {
      {"arguments", &text.arguments}, {"options", &text.options}, {"environment", &text.environment}};
  for (const auto& [title, entries] : sections) {
    if (entries->empty()) continue;
    // The texts line up after the names, but for a name too long to leave them room: its text goes under it.
    constexpr std::size_t kWidest = 36;
    std::size_t width = 0;
    for (const auto& entry : *entries) {
      if (entry.name.size() <= kWidest) width = std::max(width, entry.name.size());
    }
    std::fprintf(out, "\n%s:\n", title);
    for (const auto& entry : *entries) {
      if (entry.name.size() > width) {
        std::fprintf(out, "  %s\n  %-*s  %s\n", entry.name.c_str(), static_cast<int>(width), "", entry.text.c_str());
      } else {
        std::fprintf(out, "  %-*s  %s\n", static_cast<int>(width), entry.name.c_str(), entry.text.c_str());
      }
    }
  }
  std::fflush(out);
  return 0;
}

// Refuses the command line: `line` (what is wrong: the argument, its value and what it accepts), then the
// synopsis and where to read more, on standard error; status 2.
inline int bad_argument(const char* program, const Usage& text, const std::string& line) {
  std::fprintf(stderr, "%s\nusage: %s %s\nRun '%s --help' for the whole usage.\n", line.c_str(), program,
               text.synopsis.c_str(), program);
  std::fflush(stderr);
  return 2;
}

// The refusal of `value` given for `name` when `accepts` refuses it, else none: "--fps takes a whole
// number above 0; got '0'." (with the note in brackets when there is one).
inline std::optional<std::string> refusal(const std::string& name, const Accepts& accepts, std::string_view value) {
  if (!accepts.refuse) return std::nullopt;
  const auto note = accepts.refuse(value);
  if (!note) return std::nullopt;
  return name + " takes " + accepts.what + "; got " + in_quotes(value) + (note->empty() ? "" : " (" + *note + ")") +
         ".";
}

// A command line read against a usage.
struct Arguments {
  // Set when the program ends here: 0 after the usage was asked for ("--help" or "-h" anywhere), 2 after a
  // mistake, which has been reported (bad_argument).
  std::optional<int> status;
  // The arguments, in their order.
  std::vector<std::string> positional;
  // The values of each option given, by option ("--fps"); a flag's value is empty.
  std::map<std::string, std::vector<std::string>, std::less<>> options;

  [[nodiscard]] bool has(std::string_view option) const { return options.contains(option); }
  // The option's value, when it was given.
  [[nodiscard]] std::optional<std::string> value(std::string_view option) const {
    const auto found = options.find(option);
    return found != options.end() ? std::optional(found->second.back()) : std::nullopt;
  }
  [[nodiscard]] std::vector<std::string> values(std::string_view option) const {
    const auto found = options.find(option);
    return found != options.end() ? found->second : std::vector<std::string>{};
  }
};

// Reads the command line against `text`: each option and its value, each argument in turn, each checked
// against what it accepts. The first mistake (an unknown option, a missing or refused value, an option
// given twice, an argument missing, refused or one too many) is named in one line before the synopsis
// (bad_argument). An argument that starts with "-" and a letter or a second "-" is an option; "-", "-1:2"
// and "-0.5" are arguments.
inline Arguments read_arguments(int argc, char** argv, const Usage& text) {
  Arguments args;
  const char* program = argv[0];
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      args.status = usage(program, text);
      return args;
    }
  }
  const auto refuse = [&](const std::string& line) {
    args.status = bad_argument(program, text, line);
    return args;
  };
  const std::string program_name = std::filesystem::path(program).filename().string();
  const auto is_option = [](std::string_view arg) {
    return arg.size() > 1 && arg[0] == '-' && (arg[1] == '-' || std::isalpha(static_cast<unsigned char>(arg[1])));
  };
  std::vector<std::string> option_names;
  for (const auto& entry : text.options) option_names.push_back(entry.name.substr(0, entry.name.find(' ')));
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!is_option(arg)) {
      args.positional.push_back(arg);
      continue;
    }
    const auto known = std::find(option_names.begin(), option_names.end(), arg);
    if (known == option_names.end()) {
      return refuse("Unknown option " + in_quotes(arg) + ": " +
                    (option_names.empty() ? program_name + " takes no options"
                                          : "the options are " + listed(option_names, "and")) +
                    ".");
    }
    const UsageEntry& entry = text.options[static_cast<std::size_t>(known - option_names.begin())];
    const bool flag = entry.name.find(' ') == std::string::npos;
    auto& given = args.options[arg];
    std::string value;
    if (!flag) {
      if (i + 1 >= argc) return refuse(arg + " takes " + entry.accepts.what + "; got nothing.");
      value = argv[++i];
      if (auto line = refusal(arg, entry.accepts, value)) return refuse(*line);
    }
    if (!given.empty() && entry.count != Count::many) {
      return refuse(flag ? arg + " is given twice: give it once."
                         : arg + " is given twice (" + in_quotes(given.back()) + " and " + in_quotes(value) +
                               "): give it once.");
    }
    given.push_back(std::move(value));
  }
  // The arguments in their order: each entry takes one, an optional one what is left beyond the arguments
  // still required after it, a repeated one all those.
  std::size_t next = 0;
  std::vector<std::string> names;
  for (std::size_t e = 0; e < text.arguments.size(); ++e) {
    const UsageEntry& entry = text.arguments[e];
    names.push_back(entry.name);
    std::size_t required_after = 0;
    for (std::size_t later = e + 1; later < text.arguments.size(); ++later) {
      if (text.arguments[later].count != Count::optional) ++required_after;
    }
    const std::size_t left = args.positional.size() - next;
    std::size_t take = entry.count == Count::optional ? (left > required_after ? 1 : 0) : 1;
    if (entry.count == Count::many && left > required_after) take = left - required_after;
    if (take > left) return refuse("Missing " + entry.name + ": " + entry.text + ".");
    for (std::size_t k = 0; k < take; ++k) {
      if (auto line = refusal(entry.name, entry.accepts, args.positional[next + k])) return refuse(*line);
    }
    next += take;
  }
  if (next < args.positional.size()) {
    return refuse("Unexpected argument " + in_quotes(args.positional[next]) +
                  (names.empty() ? ": " + program_name + " takes none." : " after " + listed(names, "and") + "."));
  }
  return args;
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

// The key option of a transcriber built from `model_id` (by build_modality_converter, or by the hybrid
// presets from their transcriber options): the provider's key when it is set; else, for a speech-recognition
// model behind an OpenAI-compatible endpoint that runs without one (the only transcribers of those model
// IDs), the empty key, which its client reads as "send none" (with no key at all it refuses to start, unlike
// the language-model invokers); else none.
inline std::optional<std::string> transcriber_key(std::string_view model_id) {
  if (auto key = key_for(model_id)) return key;
  const ProviderKey key = provider_key(model_id);
  if (key.variable == nullptr || key.required || std::string_view(key.variable) != "OPENAI_API_KEY") {
    return std::nullopt;
  }
  try {
    const auto id = orva_inference::ModelId::from_string(model_id);
    if (orva_multimodal::builder::helper::determine_transcript_approach(id) ==
        orva_multimodal::ModalityConverterApproach::ASR) {
      return std::string();
    }
  } catch (const std::invalid_argument&) {
    // No transcriber's model: the builder says so.
  }
  return std::nullopt;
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

// The caption options given ("--language NAME", "--captions N"; see caption_usage) as the converters'
// keyword options ("language", "number_of_captions"); the library's defaults, Indonesian and five captions,
// apply to those not given.
inline orva_core::Json caption_options_json(const Arguments& args) {
  orva_core::Json out = orva_core::Json::object();
  if (auto language = args.value("--language")) out["language"] = *language;
  if (auto captions = args.value("--captions")) out["number_of_captions"] = positive(*captions).value_or(0);
  return out;
}

// Warns that the `converter` converter takes no `what` ("language", "number of captions"), so that the
// `option` given (`value`) is not used; `takers` are the converters that take one.
inline void warn_option_unused(std::string_view converter, std::string_view what, std::string_view option,
                               std::string_view value, const std::vector<std::string>& takers) {
  std::fprintf(stderr, "warning: the %.*s converter takes no %.*s: %.*s %s is not used (%s %s one).\n",
               static_cast<int>(converter.size()), converter.data(), static_cast<int>(what.size()), what.data(),
               static_cast<int>(option.size()), option.data(), in_quotes(value).c_str(), listed(takers, "and").c_str(),
               takers.size() == 1 ? "takes" : "take");
}

// The usage lines of the variables the library reads for the examples: for every one, ORVA_LOG_LEVEL; for
// a source given to the media loader (an S3 URI, a Google Drive link); for the GStreamer processors and
// their temporary files; for the speech-recognition converters (YouTube audio, Snowflake staging).
inline std::vector<UsageEntry> log_usage() {
  return {{"ORVA_LOG_LEVEL", "the library's log level (default: warning)"}};
}
inline std::vector<UsageEntry> source_usage() {
  return {{"AWS_*, HOME",
           "an S3 source: the endpoint, region and credentials as the AWS tools read them (AWS_ACCESS_KEY_ID, "
           "AWS_REGION, AWS_ENDPOINT_URL_S3, AWS_PROFILE, ...; ~/.aws under HOME)"},
          {"GCP_CREDENTIALS", "a Google Drive source: a service-account key file (read first)"},
          {"GOOGLE_APPLICATION_CREDENTIALS", "a Google Drive source: a service-account key file"}};
}
inline std::vector<UsageEntry> gstreamer_usage() {
  return {{"ORVA_CONFIGURE_CONDA_GST", "\"true\": set GST_PLUGIN_PATH from the Conda prefix when unset"},
          {"GST_PLUGIN_PATH, CONDA_PREFIX",
           "read by that set-up: a GST_PLUGIN_PATH that is set is kept; CONDA_PREFIX is looked in first"},
          {"TMPDIR", "the folder of the processors' temporary files (default: /tmp)"}};
}

inline std::vector<UsageEntry> speech_usage() {
  return {{"PATH", "a YouTube link to a speech-recognition converter: where yt-dlp is looked for"},
          {"TMPDIR", "the folder of YouTube audio downloads and of Snowflake staging (default: /tmp)"}};
}

// The usage lines `lists` in one.
inline std::vector<UsageEntry> joined(std::initializer_list<std::vector<UsageEntry>> lists) {
  std::vector<UsageEntry> out;
  for (const auto& list : lists) out.insert(out.end(), list.begin(), list.end());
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
  return {{"--language NAME", "the language of the captions (default: Indonesian)",
           text("a language name, such as English")},
          {"--captions N", "the number of captions per " + std::string(per) + " (default: 5)",
           whole_number("a whole number above 0, such as 3")}};
}

}  // namespace media_files
