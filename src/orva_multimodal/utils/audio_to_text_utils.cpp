#include "orva_multimodal/utils/audio_to_text_utils.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <utility>

#include "detail/private_folder.hpp"
#include "detail/sndfile_memory.hpp"
#include "orva_clients/http.hpp"
#include "orva_core/cancellation.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/handles/fd.hpp"
#include "orva_core/imports.hpp"
#include "orva_core/json.hpp"
#include "orva_core/logger_manager.hpp"
#include "orva_core/parse_json.hpp"
#include "orva_core/text.hpp"
#include "orva_multimodal/constants.hpp"
#include "orva_multimodal/exceptions/processing.hpp"
#include "orva_multimodal/exceptions/source.hpp"
#include "orva_multimodal/utils/media_utils.hpp"
#include "orva_multimodal/utils/redaction.hpp"
#include "orva_multimodal/utils/source_utils.hpp"

extern char** environ;

namespace orva_multimodal::utils {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

constinit orva_core::ModuleLogger audio_utils_logger("orva_multimodal.utils.audio_to_text_utils");

using detail::AudioReader;

struct FormatName {
  int major;
  std::string_view name;
};

// Short names of libsndfile's major (container) formats.
constexpr std::array<FormatName, 26> kFormatNames{{
    {SF_FORMAT_WAV, "wav"},     {SF_FORMAT_AIFF, "aiff"},   {SF_FORMAT_AU, "au"},     {SF_FORMAT_RAW, "raw"},
    {SF_FORMAT_PAF, "paf"},     {SF_FORMAT_SVX, "svx"},     {SF_FORMAT_NIST, "nist"}, {SF_FORMAT_VOC, "voc"},
    {SF_FORMAT_IRCAM, "ircam"}, {SF_FORMAT_W64, "w64"},     {SF_FORMAT_MAT4, "mat4"}, {SF_FORMAT_MAT5, "mat5"},
    {SF_FORMAT_PVF, "pvf"},     {SF_FORMAT_XI, "xi"},       {SF_FORMAT_HTK, "htk"},   {SF_FORMAT_SDS, "sds"},
    {SF_FORMAT_AVR, "avr"},     {SF_FORMAT_WAVEX, "wavex"}, {SF_FORMAT_SD2, "sd2"},   {SF_FORMAT_FLAC, "flac"},
    {SF_FORMAT_CAF, "caf"},     {SF_FORMAT_WVE, "wve"},     {SF_FORMAT_OGG, "ogg"},   {SF_FORMAT_MPC2K, "mpc2k"},
    {SF_FORMAT_RF64, "rf64"},   {SF_FORMAT_MPEG, "mp3"},
}};

using orva_core::ascii_lower;
// Trims white space as text methods know it, Unicode spaces included.
using orva_core::strip;
// ---- audio source helpers ------------------------------------------------------------------------------

// ---- the video-page audio downloader -------------------------------------------------------------------

// The most the downloader may print: its information record for one video is well below this.
constexpr std::size_t kMaxDownloaderOutput = std::size_t{16} << 20;

// How often the downloader's exit is looked for where no pidfd tells it.
constexpr std::chrono::milliseconds kExitLook{50};
// How long output still in the pipe is read once the downloader has exited.
constexpr std::chrono::milliseconds kDrainGrace{250};

// The limit of an audio download in milliseconds while a testing::ScopedVideoDownloaderLimit is alive; 0 for
// VIDEO_DOWNLOADER_TIMEOUT.
std::atomic<std::int64_t> g_downloader_limit_ms{0};

std::string text_field(const orva_core::Json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A downloaded file name part must stay a plain name inside the download folder.
bool is_plain_name(std::string_view part) {
  return !part.empty() && part != "." && part != ".." && part.find('/') == std::string_view::npos &&
         part.find('\0') == std::string_view::npos;
}

// Kills the downloader's process group.
struct KillGroup {
  pid_t group;
  void operator()() const noexcept { ::kill(-group, SIGKILL); }
};

// A started downloader, a process group of its own, until it is reaped. Its exit is seen without reaping it
// (waitid with WNOWAIT), so the group id stays its own until the end and a kill of the group never reaches
// another one. end() (the destructor, on every other way out, an exception included) kills what is left of
// the group, closes the descriptors and reaps it; a cancel of the caller kills the group at once meanwhile.
class DownloaderProcess {
 public:
  DownloaderProcess(pid_t pid, int output) noexcept
      : pid_(pid), output_(output), exit_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {
    kill_on_stop_.emplace(orva_core::current_stop_token(), KillGroup{pid});
  }
  ~DownloaderProcess() { (void)end(); }
  DownloaderProcess(const DownloaderProcess&) = delete;
  DownloaderProcess& operator=(const DownloaderProcess&) = delete;

  // The read end of its standard output.
  [[nodiscard]] int output() const noexcept { return output_.get(); }
  // A descriptor readable once it has exited (a pidfd); negative where the system has none.
  [[nodiscard]] int exit_descriptor() const noexcept { return exit_.get(); }

  // Whether it has exited (it is then a zombie that still holds the group id), or was reaped elsewhere.
  bool exited() noexcept {
    siginfo_t info{};
    if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      reaped_elsewhere_ = errno == ECHILD;  // its id, and the group's, may belong to another process now
      return reaped_elsewhere_;
    }
    return info.si_pid == pid_;
  }

  // Kills the group (whatever the downloader started and left running goes with it), closes the descriptors,
  // reaps the downloader and returns its wait status: 0 when it was reaped elsewhere. Once; later calls
  // return the same status.
  int end() noexcept {
    if (ended_) return status_;
    ended_ = true;
    kill_on_stop_.reset();  // gone before the reap, so the group it signals is never another one
    if (!reaped_elsewhere_) KillGroup{pid_}();
    output_.reset();
    exit_.reset();
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    return status_;
  }

 private:
  pid_t pid_;
  orva_core::FileDescriptor output_;
  orva_core::FileDescriptor exit_;
  std::optional<std::stop_callback<KillGroup>> kill_on_stop_;
  bool reaped_elsewhere_ = false;
  bool ended_ = false;
  int status_ = 0;
};

// Runs `argv` (searched on PATH, in a process group of its own) and returns what it wrote to its standard
// output until it exited; throws when it cannot start, fails, prints more than `max_output` bytes, is still
// running after `limit`, or cannot be watched (a poll that fails: std::system_error). The whole group,
// whatever it started, is killed when the call ends, however it ends.
std::string run_and_capture(const std::vector<std::string>& argv, std::size_t max_output,
                            std::chrono::milliseconds limit) {
  orva_core::throw_if_stop_requested();  // a cancelled caller starts no program
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    if (rc == ENOENT) throw orva_core::ImportError("The video-page downloader is not installed.");
    throw std::system_error(rc, std::generic_category(), "cannot start the audio downloader");
  }
  DownloaderProcess process(pid, out_pipe[0]);
  // A poll that fails leaves nothing to wait with: the call ends (the process is killed and reaped on the way).
  const auto poll_failed = [] {
    throw std::system_error(errno, std::generic_category(), "cannot watch the audio downloader");
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string output;
  std::array<char, 65536> buf{};
  bool flooded = false;
  bool late = false;
  // Appends what a read brought; false once the output would pass `max_output`.
  const auto take = [&](ssize_t n) {
    if (output.size() + static_cast<std::size_t>(n) > max_output) {
      flooded = true;  // a program that floods its output is stopped, not buffered
      return false;
    }
    output.append(buf.data(), static_cast<std::size_t>(n));
    return true;
  };
  // The call follows the downloader, not its output: a process that left its group, or a child that outlived
  // it, may hold the pipe open long after. A pidfd wakes the wait at its exit, else the exit is looked for
  // every kExitLook.
  const int exit_fd = process.exit_descriptor();
  bool pipe_open = true;
  bool exited = false;
  while (!orva_core::stop_requested()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    std::array<pollfd, 2> watched{pollfd{pipe_open ? process.output() : -1, POLLIN, 0}, pollfd{exit_fd, POLLIN, 0}};
    const auto wait = std::min<std::int64_t>(left.count(), exit_fd >= 0 ? 60'000 : kExitLook.count());
    const int ready = ::poll(watched.data(), watched.size(), static_cast<int>(wait));
    if (ready < 0) {
      if (errno == EINTR) continue;
      poll_failed();
    }
    if (ready > 0 && watched[0].revents != 0) {
      const ssize_t n = ::read(process.output(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        pipe_open = false;  // every writer has closed it: the downloader's end is still waited for
      } else if (!take(n)) {
        break;
      }
    }
    if (process.exited()) {
      exited = true;
      break;
    }
  }
  if (exited && pipe_open && !orva_core::stop_requested()) {
    // All the downloader wrote is in the pipe by now: what is there is read without waiting for more, and
    // for a short grace at most, since whatever else holds the pipe may keep writing.
    const auto grace_end = std::chrono::steady_clock::now() + kDrainGrace;
    while (std::chrono::steady_clock::now() < grace_end) {
      pollfd readable{process.output(), POLLIN, 0};
      const int ready = ::poll(&readable, 1, 0);
      if (ready < 0) {
        if (errno == EINTR) continue;
        poll_failed();
      }
      if (ready == 0) break;
      const ssize_t n = ::read(process.output(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !take(n)) break;
    }
  }
  const bool cancelled = orva_core::stop_requested();
  const int status = process.end();
  if (cancelled) orva_core::throw_cancelled();
  if (late) {
    throw detail::VideoDownloaderTimeoutError("the audio downloader did not finish within " +
                                              std::to_string(limit.count() / 1000) + " seconds");
  }
  if (flooded) {
    throw detail::VideoDownloaderError("the audio downloader printed more than " + std::to_string(max_output) +
                                       " bytes");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw detail::VideoDownloaderError("the audio downloader failed with exit status " +
                                       std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
  return output;
}

// The information record the downloader printed: the last line of its output that holds a JSON object.
orva_core::Json parse_downloader_record(const std::string& output) {
  std::string_view rest(output);
  std::optional<orva_core::Json> record;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = strip(rest.substr(0, nl));
    if (!line.empty() && line.front() == '{') {
      auto parsed = orva_core::parse_json(line, /*allow_exceptions=*/false);
      if (parsed.is_object()) record = std::move(parsed);
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (!record) throw detail::VideoDownloaderError("the audio downloader printed no information record");
  return *std::move(record);
}

// Quotes a text as one shell word ('...', with every ' written as '\'').
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace

// ---- optional components -----------------------------------------------------------------------------

namespace detail {

namespace {
std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
}  // namespace

void get_optional_audio_module(std::string_view module_name) {
  // libsndfile is linked in and so present, and the downloader is present when on PATH, unless a host
  // declares otherwise (orva_core's table of optional packages).
  orva_core::check_optional_packages({std::string(module_name)}, "audio");
}

DownloaderFolder::DownloaderFolder() : path_(make_private_folder("orva_audio_dl_")) {}

DownloaderFolder::~DownloaderFolder() {
  const std::error_code ec = remove_private_folder(path_);
  if (ec) audio_utils_logger()->debug("Could not remove the audio download folder: %s", ec.message());
}

std::vector<std::string> DownloaderFolder::proxy_arguments(const std::optional<std::string>& proxy) const {
  if (!proxy || proxy->empty()) return {};
  // A proxy address may carry credentials: it goes to the downloader in a configuration file inside the
  // private folder, not on the command line that every local user can read.
  const fs::path conf = path_ / "downloader.conf";
  write_private_file(conf, as_bytes("--proxy " + shell_quote(*proxy) + "\n"));
  return {"--config-locations", conf.string()};
}

std::vector<std::string> DownloaderFolder::link_arguments(std::string_view link) const {
  // The link goes in a file of the private folder too: the command line is readable by every local user,
  // and the downloader takes whatever text it is given, local paths and credentials included.
  const fs::path links = path_ / "links.txt";
  write_private_file(links, as_bytes(std::string(link) + "\n"));
  return {"--batch-file", links.string()};
}

orva_core::Json run_video_downloader(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  return parse_downloader_record(run_and_capture(argv, kMaxDownloaderOutput, limit));
}

std::chrono::milliseconds video_downloader_limit() noexcept {
  const std::int64_t set = g_downloader_limit_ms.load();
  return set > 0 ? std::chrono::milliseconds(set) : std::chrono::milliseconds(VIDEO_DOWNLOADER_TIMEOUT);
}

}  // namespace detail

// ---- audio helpers -------------------------------------------------------------------------------------

bool is_binary_data_audio(std::span<const std::uint8_t> audio_binary_data) noexcept {
  try {
    AudioReader reader(audio_binary_data);
    std::vector<float> block;
    reader.read_all(16384, block, [](std::span<const float>) {});
    return true;
  } catch (const orva_core::ImportError& e) {
    audio_utils_logger()->debug("Audio validation unavailable because optional dependency is missing: %s", e.what());
  } catch (const std::exception& e) {
    audio_utils_logger()->debug("The provided binary data is not a valid audio file with error: %s", e.what());
  } catch (...) {
    audio_utils_logger()->debug("The provided binary data is not a valid audio file with error: %s", "unknown error");
  }
  return false;
}

double get_audio_duration(std::span<const std::uint8_t> audio_binary_data) {
  AudioReader reader(audio_binary_data);
  if (reader.info().samplerate <= 0) throw AudioCodecError("the audio reports no sample rate");
  return static_cast<double>(reader.info().frames) / static_cast<double>(reader.info().samplerate);
}

namespace detail {

MeasuredFlac convert_audio_to_mono_flac_up_to(std::span<const std::uint8_t> input_audio_bytes,
                                              std::int64_t keep_up_to) {
  // Decoded, mixed and encoded a block at a time: the signal is never held whole, and the stream only up
  // to `keep_up_to` bytes.
  AudioReader reader(input_audio_bytes);
  const auto channels = static_cast<std::size_t>(std::max(reader.info().channels, 1));
  MonoFlac24Writer flac(reader.info().samplerate, keep_up_to);
  std::vector<float> block;
  std::vector<float> mixed;
  const sf_count_t decoded = reader.read_all(16384, block, [&](std::span<const float> s) {
    mixed.resize(s.size() / channels);
    mix_frames(s, channels, mixed.data());
    flac.append(mixed);
  });
  // A FLAC stream states its exact length: one that ends early is cut off, not short.
  if ((reader.info().format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC && decoded < reader.info().frames) {
    throw AudioCodecError("the FLAC stream ends before the length its header states");
  }
  MeasuredFlac out;
  out.bytes = flac.finish();
  out.size = flac.size();
  return out;
}

}  // namespace detail

std::vector<std::uint8_t> convert_audio_to_mono_flac(std::span<const std::uint8_t> input_audio_bytes) {
  audio_utils_logger()->debug("Converting audio to mono FLAC format");
  std::vector<std::uint8_t> out = std::move(
      *detail::convert_audio_to_mono_flac_up_to(input_audio_bytes, std::numeric_limits<std::int64_t>::max()).bytes);
  audio_utils_logger()->debug("Successfully converted audio to mono FLAC format");
  return out;
}

std::optional<std::string> detect_audio_format(std::span<const std::uint8_t> audio_binary_data) noexcept {
  try {
    AudioReader reader(audio_binary_data);
    const int major = reader.info().format & SF_FORMAT_TYPEMASK;
    const auto it =
        std::find_if(kFormatNames.begin(), kFormatNames.end(), [&](const FormatName& f) { return f.major == major; });
    if (major == 0 || it == kFormatNames.end()) {
      audio_utils_logger()->debug("Audio format attribute not found");
      return std::nullopt;
    }
    std::string name(it->name);
    audio_utils_logger()->debug("Detected audio format: %s", name);
    return name;
  } catch (const std::exception& e) {
    audio_utils_logger()->debug("Failed to detect audio format with error: %s", e.what());
  } catch (...) {
    audio_utils_logger()->debug("Failed to detect audio format with error: %s", "unknown error");
  }
  return std::nullopt;
}

std::string normalize_audio_format(std::string_view audio_format) {
  std::string lower = ascii_lower(audio_format);
  if (const auto canonical = AudioFormatConstants::FORMAT_ALIASES.get(lower)) return std::string(*canonical);
  return lower;
}

std::optional<std::string> infer_audio_format_from_path(std::string_view file_path) {
  const std::string trimmed(strip(file_path));
  const std::string name = fs::path(trimmed).filename().string().empty()
                               ? fs::path(trimmed).parent_path().filename().string()
                               : fs::path(trimmed).filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return normalize_audio_format(std::string_view(name).substr(dot + 1));
}

// ---- audio source resolution ---------------------------------------------------------------------------

namespace {

// The readers of a parsed source: the source's label is made once, its URL split once. Each answers none
// when the source is not its kind and never throws.
std::optional<Bytes> audio_from_file_path(std::string_view audio_source, const std::string& label) noexcept {
  try {
    audio_utils_logger()->debug("Attempting to read audio file from file path: %s", label);
    Bytes content = detail::read_regular_file(std::string(audio_source));
    if (is_binary_data_audio(content)) return content;
    return std::nullopt;
  } catch (const std::exception& e) {
    audio_utils_logger()->debug("The provided audio source is not a valid audio file path with error: %s", redact_text(e.what()));
  } catch (...) {
    audio_utils_logger()->debug("The provided audio source is not a valid audio file path with error: %s", "unknown error");
  }
  return std::nullopt;
}

std::optional<Bytes> audio_from_base64(std::string_view audio_source, const std::string& label) noexcept {
  try {
    audio_utils_logger()->debug("Attempting to decode base64 encoded audio string: %s", label);
    auto decoded = decode_strict_base64(audio_source);
    if (!decoded) throw std::invalid_argument("the text is not strict base64");
    if (is_binary_data_audio(*decoded)) return decoded;
    return std::nullopt;
  } catch (const std::exception& e) {
    audio_utils_logger()->debug("The provided audio source is not a valid base64 encoded audio string with error: %s",
                    redact_text(e.what()));
  } catch (...) {
    audio_utils_logger()->debug("The provided audio source is not a valid base64 encoded audio string with error: %s",
                    "unknown error");
  }
  return std::nullopt;
}

// A downloader cut at its limit is the one failure that is not "no audio here": the caller hears that the
// read timed out.
std::optional<Bytes> audio_from_youtube_url(const ParsedSource& source, std::optional<std::string> proxy) {
  std::exception_ptr timed_out;
  std::exception_ptr no_storage;
  try {
    const std::string_view audio_source = source.text();
    const std::string& label = source.label();
    // Only a link of a video page the downloader is meant for reaches it: any other text (a secret, a
    // local path, an address with credentials) would be handed to a program that fetches what it names.
    const bool control = std::any_of(audio_source.begin(), audio_source.end(),
                                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
    if (control || source.kind() != SourceKind::youtube_url) {
      audio_utils_logger()->debug("The provided audio source is not a valid YouTube URL with error: %s",
                      "the source is not a YouTube link");
      return std::nullopt;
    }
    // The download folder belongs to this call alone: no two calls share a file name, and it is removed
    // on every path out, whatever the downloader left in it.
    detail::DownloaderFolder dir;
    std::vector<std::string> argv{
        std::string(detail::VIDEO_DOWNLOADER_COMPONENT),
        "--format",
        "mp3/bestaudio/best",
        "--no-playlist",
        "--output",
        (dir.path() / "%(id)s.%(ext)s").string(),
        "--extract-audio",
        "--audio-format",
        "mp3",
        "--extractor-args",
        "youtube:player_client=android_vr",
        "--quiet",
    };
    for (auto& a : dir.proxy_arguments(proxy)) argv.push_back(std::move(a));
    // The information record is printed after the file has been moved to its final name.
    argv.insert(argv.end(), {"--no-simulate", "--print", "after_move:%()j"});
    for (auto& a : dir.link_arguments(audio_source)) argv.push_back(std::move(a));
    try {
      audio_utils_logger()->debug("Attempting to extract audio from YouTube URL: %s", label);
      detail::get_optional_audio_module(detail::VIDEO_DOWNLOADER_COMPONENT);
      const orva_core::Json record = detail::run_video_downloader(argv, detail::video_downloader_limit());

      const std::string video_id = text_field(record, "id");
      std::string ext;
      if (const auto it = record.find("requested_downloads");
          it != record.end() && it->is_array() && !it->empty() && it->front().is_object()) {
        ext = text_field(it->front(), "ext");
      }
      if (ext.empty()) {
        ext = record.contains("ext") ? text_field(record, "ext") : std::string("mp3");
      }
      if (video_id.empty()) {
        audio_utils_logger()->debug("Failed to get video ID from YouTube URL: %s", label);
        return std::nullopt;
      }
      if (!is_plain_name(video_id) || !is_plain_name(ext)) {
        throw std::runtime_error("the audio downloader reported a file name outside its folder");
      }
      const fs::path file = dir.path() / (video_id + "." + ext);
      auto audio = audio_from_file_path(file.string(), describe_source(file.string()));
      std::error_code ec;
      fs::remove(file, ec);
      return audio;
    } catch (const detail::VideoDownloaderTimeoutError& e) {
      audio_utils_logger()->debug("The audio downloader ran out of time: %s", e.what());
      timed_out = std::current_exception();
    } catch (const std::exception& e) {
      if (orva_core::stop_requested()) throw;  // cancelled: not an answer about the link
      audio_utils_logger()->debug("The provided audio source is not a valid YouTube URL with error: %s", redact_text(e.what()));
    }
  } catch (const detail::TemporaryStorageError&) {
    // The download folder or its files could not be made: a failure of this machine, not of the link.
    no_storage = std::current_exception();
  } catch (const std::exception& e) {
    if (orva_core::stop_requested()) throw;
    audio_utils_logger()->debug("The provided audio source is not a valid YouTube URL with error: %s", redact_text(e.what()));
  } catch (...) {
    audio_utils_logger()->debug("The provided audio source is not a valid YouTube URL with error: %s", "unknown error");
  }
  if (timed_out) {
    orva_core::raise_from(exceptions::MediaSourceReadTimeoutError(
                              {.source_path = "the YouTube URL",
                               .debug_info = orva_core::Json{{"operation", "resolve_audio_source"},
                                                             {"stage", "source_read"},
                                                             {"modality", "audio"},
                                                             {"source_kind", "string"},
                                                             {"component", "video-page downloader"}}}),
                          timed_out);
  }
  if (no_storage) {
    try {
      std::rethrow_exception(no_storage);
    } catch (const detail::TemporaryStorageError& e) {
      orva_core::raise_from(exceptions::MediaOperationFailedError(
                                {.task = "YouTube audio download",
                                 .reason = e.what(),
                                 .next_step = std::string(detail::TEMPORARY_STORAGE_NEXT_STEP),
                                 .debug_info = orva_core::Json{{"operation", "resolve_audio_source"},
                                                               {"stage", "source_read"},
                                                               {"modality", "audio"},
                                                               {"source_kind", "string"},
                                                               {"component", "video-page downloader"},
                                                               {"error_type", orva_core::type_name(e)}}}),
                            no_storage);
    }
  }
  return std::nullopt;
}

std::optional<Bytes> audio_from_downloadable_url(const ParsedSource& source, int timeout) noexcept {
  orva_clients::HttpResponse response;
  try {
    audio_utils_logger()->debug("Attempting to download audio from downloadable URL: %s", source.label());
    // libcurl would guess "http://" for text without a scheme; such text is not a downloadable URL. A text
    // longer than the parse splits is read as a URL here all the same.
    const auto& parsed = source.url();
    const auto parts = parsed || source.url_malformed() ? parsed : split_url(source.text());
    if (!parts || (parts->scheme != "http" && parts->scheme != "https")) {
      throw std::invalid_argument("the source is not an http or https URL");
    }
    orva_clients::HttpSession session;
    orva_clients::HttpRequest request;
    request.url = source.text();
    // The URL readers' one rule: the whole request within `timeout` seconds, at least 1 (0 or less would be
    // the HTTP layer's default hour).
    request.timeout = detail::web_source_limits(timeout).total;
    response = session.send(request);
  } catch (const std::exception& e) {
    audio_utils_logger()->debug("The provided audio source is not a valid downloadable URL with error: %s", redact_text(e.what()));
    return std::nullopt;
  } catch (...) {
    audio_utils_logger()->debug("The provided audio source is not a valid downloadable URL with error: %s", "unknown error");
    return std::nullopt;
  }
  if (response.status != 200) {
    audio_utils_logger()->debug("Failed to download audio with response status code: %s", std::to_string(response.status));
    return std::nullopt;
  }
  if (is_binary_data_audio(response.body)) return std::move(response.body);
  return std::nullopt;
}

}  // namespace

std::optional<Bytes> get_audio_from_file_path(std::string_view audio_source) noexcept {
  try {
    return audio_from_file_path(audio_source, describe_source(audio_source));
  } catch (...) {
    return std::nullopt;  // the label could not be made (no memory)
  }
}

std::optional<Bytes> get_audio_from_base64(std::string_view audio_source) noexcept {
  try {
    return audio_from_base64(audio_source, describe_source(audio_source));
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Bytes> get_audio_from_youtube_url(std::string_view audio_source, std::optional<std::string> proxy) {
  return audio_from_youtube_url(ParsedSource(std::string(audio_source)), std::move(proxy));
}

std::optional<Bytes> get_audio_from_downloadable_url(std::string_view audio_source, int timeout) noexcept {
  try {
    return audio_from_downloadable_url(ParsedSource(std::string(audio_source)), timeout);
  } catch (...) {
    return std::nullopt;
  }
}

namespace testing {

ScopedVideoDownloaderLimit::ScopedVideoDownloaderLimit(std::chrono::milliseconds limit)
    : previous_(g_downloader_limit_ms.exchange(std::max<std::int64_t>(limit.count(), 1))) {}

ScopedVideoDownloaderLimit::~ScopedVideoDownloaderLimit() {
  g_downloader_limit_ms.store(previous_);
}

}  // namespace testing

Bytes resolve_audio_source(Bytes audio_source, std::optional<std::string> /*youtube_proxy_url*/) {
  audio_utils_logger()->debug("Audio source is raw bytes data.");
  return audio_source;
}

Bytes resolve_audio_source(std::string_view audio_source, std::optional<std::string> youtube_proxy_url) {
  return resolve_audio_source(ParsedSource(std::string(audio_source)), std::move(youtube_proxy_url));
}

Bytes resolve_audio_source(ParsedSource source, std::optional<std::string> youtube_proxy_url) {
  if (source.is_bytes()) return resolve_audio_source(std::move(source.bytes()), std::move(youtube_proxy_url));
  const std::string& label = source.label();
  if (auto audio = audio_from_file_path(source.text(), label)) {
    audio_utils_logger()->debug("Audio source resolved as a file path: %s", label);
    return *std::move(audio);
  }
  if (auto audio = audio_from_base64(source.text(), label)) {
    audio_utils_logger()->debug("Audio source resolved as a base64-encoded string.");
    return *std::move(audio);
  }
  if (auto audio = audio_from_downloadable_url(source, AUDIO_URL_TIMEOUT_SECONDS)) {
    audio_utils_logger()->debug("Audio source resolved as a downloadable URL: %s", label);
    return *std::move(audio);
  }
  if (auto audio = audio_from_youtube_url(source, std::move(youtube_proxy_url))) {
    audio_utils_logger()->debug("Audio source resolved as a YouTube URL: %s", label);
    return *std::move(audio);
  }
  throw orva_core::OptionValueError("Unsupported audio source: '" + label +
                                    "'. Expected one of: raw bytes, file path, base64 string, downloadable URL, or "
                                    "YouTube URL.");
}

}  // namespace orva_multimodal::utils
