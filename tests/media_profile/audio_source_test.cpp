#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "orva_clients/http.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/imports.hpp"
#include "orva_core/testing/log_capture.hpp"
#include "orva_multimodal/exceptions/processing.hpp"
#include "orva_multimodal/exceptions/source.hpp"
#include "orva_multimodal/utils/audio_to_text_utils.hpp"
#include "support/async_test.hpp"
#include "support/expect_throw.hpp"
#include "support/http_servers.hpp"
#include "support/media/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orva_multimodal::utils;
using media_fixtures::Bytes;

constexpr std::string_view kUnsupportedTail =
    "'. Expected one of: raw bytes, file path, base64 string, downloadable URL, or YouTube URL.";

std::string base64(const Bytes& in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    for (int s : {18, 12, 6, 0}) out += kAlphabet[(v >> s) & 63];
  }
  if (i < in.size()) {
    const unsigned v = (in[i] << 16) | (i + 1 < in.size() ? in[i + 1] << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Sets an environment variable while alive and restores the previous value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Whether `pid` is a process still running (not gone, and not a zombie that only waits for its parent).
bool still_runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto state = line.rfind(')') + 2;  // after the command name, which may hold blanks
  return state < line.size() && line[state] != 'Z';
}

// Whether `pid` has stopped running within the allowance a kill has on a loaded machine.
bool ends_soon(pid_t pid) {
  for (int i = 0; i < 500 && still_runs(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !still_runs(pid);
}

// Makes every poll of the calling thread fail with EINVAL from now on (a seccomp filter, which only this thread,
// and what it starts, keeps). aarch64 and the other newer architectures have no poll call: ppoll serves poll().
void refuse_polls_on_this_thread() {
  const std::vector<std::uint32_t> refused{
#ifdef __NR_poll
      __NR_poll,
#endif
      __NR_ppoll};
  std::vector<sock_filter> rules{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  for (std::size_t i = 0; i < refused.size(); ++i) {
    // A match jumps over the comparisons left and the allowing return, to the refusal.
    const auto past = static_cast<std::uint8_t>(refused.size() - i);
    rules.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, refused[i], past, 0));
  }
  rules.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  rules.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL));
  const sock_fprog program{static_cast<unsigned short>(rules.size()), rules.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    throw std::system_error(errno, std::generic_category(), "seccomp");
  }
}

std::size_t open_descriptors() {
  const auto entries = fs::directory_iterator("/proc/self/fd");
  return static_cast<std::size_t>(std::distance(fs::begin(entries), fs::end(entries)));
}

// The downloader's side of the exchange: reads its flags, writes the audio file where the output template
// says, prints the information record, and notes its arguments for the test.
constexpr const char* kStubDownloader = R"(#!/bin/sh
out=""; conf=""; links=""; prev=""
for a in "$@"; do
  case "$prev" in --output) out="$a";; --config-locations) conf="$a";; --batch-file) links="$a";; esac
  prev="$a"
done
printf '%s\n' "$@" > "$STUB_LOG"
[ -n "$conf" ] && cat "$conf" >> "$STUB_LOG"
[ -n "$links" ] && { echo "links:"; cat "$links"; } >> "$STUB_LOG"
dir=$(dirname "$out")
echo "$dir" >> "$STUB_DIRS"
case "$STUB_MODE" in
  ok)     cp "$STUB_AUDIO" "$dir/vid123.mp3"
          echo "[download] progress noise"
          echo '{"id": "vid123", "ext": "webm", "requested_downloads": [{"ext": "mp3"}]}';;
  noid)   cp "$STUB_AUDIO" "$dir/leftover.mp3"; echo '{"ext": "mp3"}';;
  fail)   cp "$STUB_AUDIO" "$dir/partial.mp3"; echo "ERROR: unavailable" >&2; exit 1;;
  escape) echo '{"id": "../escape", "ext": "mp3"}';;
  notaudio) echo "not audio" > "$dir/vid123.mp3"; echo '{"id": "vid123"}';;
  flood)  yes "progress noise that never ends";;
  sleep)  echo "[download] waiting"; sleep 45; echo '{"id": "vid123"}';;
  detached) setsid sh -c 'echo $$ >> "$STUB_PIDS"; exec sleep 30' &
          while [ ! -s "$STUB_PIDS" ]; do sleep 0.05; done
          echo "[download] waiting"; sleep 45; echo '{"id": "vid123"}';;
  outlived) yes "[download] progress noise" | head -c 300000; echo
          echo '{"id": "vid123", "ext": "mp3"}'
          sleep 30 &
          echo $! >> "$STUB_PIDS";;
  closed) exec >&-; sleep 45;;
esac
)";

class AudioSource : public orva_test::AsyncTest {
 protected:
  orva_core::testing::ScopedLogLevel debug_level_{"orva_multimodal.utils.audio_to_text_utils",
                                                  orva_core::LogLevel::debug};
  void SetUp() override {
    wav_ = media_fixtures::make_wav(8000, 16000);
    // A PATH holding only the stub, so no real downloader is ever reached.
    const auto stub = bin_.write("yt-dlp", kStubDownloader);
    fs::permissions(stub, fs::perms::owner_all);
    audio_file_ = files_.write("tone.wav", media_fixtures::to_string(wav_));
    path_.emplace("PATH", bin_.path().string() + ":/usr/bin:/bin");
    downloader_.emplace("yt-dlp", true);  // the stub stands in for the program
    log_.emplace("STUB_LOG", (files_.path() / "args.txt").string());
    dirs_.emplace("STUB_DIRS", (files_.path() / "dirs.txt").string());
    audio_.emplace("STUB_AUDIO", audio_file_.string());
    // A temporary directory of this test alone, so that what the library leaves behind can be counted.
    tmpdir_.emplace("TMPDIR", tmp_.path().string());
    pids_.emplace("STUB_PIDS", (files_.path() / "pids.txt").string());
  }
  void TearDown() override {
    // What the stub left running on purpose (processes that hold its output) goes with the test.
    for (const pid_t pid : stub_pids()) ::kill(pid, SIGKILL);
    EXPECT_TRUE(fs::is_empty(tmp_.path()));
    AsyncTest::TearDown();
  }

  std::string stub_args() const {
    std::ifstream in(files_.path() / "args.txt");
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The processes the stub started to outlive it or to leave its group, as it noted them.
  std::vector<pid_t> stub_pids() const {
    std::ifstream in(files_.path() / "pids.txt");
    std::vector<pid_t> out;
    for (pid_t pid = 0; in >> pid;) out.push_back(pid);
    return out;
  }
  std::vector<std::string> stub_dirs() const {
    std::ifstream in(files_.path() / "dirs.txt");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  orva_test::TempDir bin_;
  orva_test::TempDir files_;
  orva_test::TempDir tmp_;
  // Web sources are served on loopback only: the URL reader must never reach another address.
  orva_test::MediaHttpServer web_;
  Bytes wav_;
  fs::path audio_file_;
  std::optional<ScopedEnv> path_, log_, dirs_, audio_, tmpdir_, pids_;
  std::optional<orva_core::testing::ScopedOptionalPackage> downloader_;
};

TEST_F(AudioSource, RawBytesComeBackUnchecked) {
  EXPECT_EQ(resolve_audio_source(media_fixtures::to_bytes("not audio")), media_fixtures::to_bytes("not audio"));
  EXPECT_TRUE(resolve_audio_source(Bytes{}).empty());
}

TEST_F(AudioSource, FilePathAndBase64) {
  EXPECT_EQ(resolve_audio_source(audio_file_.string()), wav_);
  EXPECT_EQ(get_audio_from_file_path(audio_file_.string()), wav_);
  EXPECT_EQ(resolve_audio_source(base64(wav_)), wav_);

  const auto text = files_.write("notes.txt", "plain words");
  for (const auto& p : {text.string(), (files_.path() / "missing.wav").string(), files_.path().string()}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(get_audio_from_file_path(p), std::nullopt);
  }

  const std::string b64 = base64(wav_);
  std::string urlsafe = b64;
  for (auto& c : urlsafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  ASSERT_NE(urlsafe, b64);
  for (const auto& variant : {b64.substr(0, 40) + "\n" + b64.substr(40), " " + b64, "data:audio/wav;base64," + b64,
                              urlsafe, b64.substr(0, b64.size() - 1)}) {
    EXPECT_EQ(get_audio_from_base64(variant), std::nullopt);
  }
}

TEST_F(AudioSource, PipesAndDevicesAreNotReadAsFiles) {
  // A pipe without a writer, or an endless device, would hold the reader forever.
  const auto fifo = files_.path() / "live.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(get_audio_from_file_path(fifo.string()), std::nullopt);
  EXPECT_EQ(get_audio_from_file_path("/dev/zero"), std::nullopt);
}

TEST_F(AudioSource, UnresolvableTextNamesOnlyItsLabel) {
  struct Case {
    std::string source;
    std::string label;
    std::string secret;
  };
  const std::string port = std::to_string(web_.port());
  const Case cases[] = {
      {"", "", ""},
      {"/srv/private-folder/notes.txt", "notes.txt", "private-folder"},
      {"http://user:hunter2@127.0.0.1:" + port + "/private/b.wav?token=s3cr3t", "http://127.0.0.1", "s3cr3t"},
      {std::string(5000, 'Q'), "<string len=5000>", std::string(100, 'Q')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnv mode("STUB_MODE", "fail");
    orva_core::testing::LogCapture logs;
    EXPECT_EQ(orva_test::expect_plain_value_error([&] { (void)resolve_audio_source(c.source); }),
              "Unsupported audio source: '" + c.label + std::string(kUnsupportedTail));
    if (!c.secret.empty()) {
      EXPECT_FALSE(logs.contains(c.secret));
      EXPECT_FALSE(logs.contains("hunter2"));
    }
  }
}

TEST_F(AudioSource, VideoLinkIsDownloadedIntoAPrivateFolderAndRemoved) {
  ScopedEnv mode("STUB_MODE", "ok");
  // A video page answers the URL reader with HTML, which is not audio; the downloader gets the link next.
  web_.add_file("watch", "<!doctype html><html><body>video page</body></html>", "text/html");
  // The video host is served by the loopback server.
  orva_clients::testing::ScopedConnectTo connect_to({"youtu.be:80:127.0.0.1:" + std::to_string(web_.port())});
  const std::string link = "http://youtu.be/files/watch";
  EXPECT_EQ(resolve_audio_source(link, std::string("http://user:it's-secret@127.0.0.1:9")), wav_);
  EXPECT_EQ(web_.requests(), 1);
  const auto args = stub_args();
  for (const char* flag :
       {"--format\nmp3/bestaudio/best\n", "--no-playlist\n", "--extract-audio\n", "--audio-format\nmp3\n",
        "--extractor-args\nyoutube:player_client=android_vr\n", "--quiet\n", "--config-locations\n",
        // The configuration file holds the proxy, quoted as one word.
        "--proxy 'http://user:it'\\''s-secret@127.0.0.1:9'\n"}) {
    EXPECT_NE(args.find(flag), std::string::npos) << flag;
  }
  EXPECT_NE(args.find("links:\n" + link + "\n"), std::string::npos);
  EXPECT_NE(args.find("%(id)s.%(ext)s"), std::string::npos);
  // Neither the proxy address nor the link appears on the command line itself.
  const std::string command_line = args.substr(0, args.find("--proxy "));
  EXPECT_EQ(command_line.find("secret"), std::string::npos);
  EXPECT_EQ(command_line.find(link), std::string::npos);

  // An empty proxy is not passed on, and every call has its own folder.
  EXPECT_EQ(get_audio_from_youtube_url(link, std::string()), wav_);
  EXPECT_EQ(stub_args().find("--proxy"), std::string::npos);
  EXPECT_EQ(stub_args().find("--config-locations"), std::string::npos);
  const auto dirs = stub_dirs();
  ASSERT_EQ(dirs.size(), 2U);
  EXPECT_NE(dirs[0], dirs[1]);
  for (const auto& d : dirs) {
    EXPECT_FALSE(fs::exists(d)) << d;
    EXPECT_EQ(fs::path(d).parent_path(), fs::temp_directory_path());
  }
}

TEST_F(AudioSource, OnlyVideoPageLinksReachTheDownloader) {
  ScopedEnv mode("STUB_MODE", "ok");
  const std::string port = std::to_string(web_.port());
  for (const std::string& source :
       {std::string("sk-proj-Abc123Def456Ghi789"), std::string("/home/alice/notes.txt"),
        "http://user:hunter2@127.0.0.1:" + port + "/private/b.wav", std::string("youtu.be/x\r/etc/passwd")}) {
    SCOPED_TRACE(source);
    EXPECT_EQ(get_audio_from_youtube_url(source), std::nullopt);
    EXPECT_EQ(orva_test::expect_plain_value_error([&] {
                (void)resolve_audio_source(source);
              }).rfind("Unsupported audio source: '", 0),
              0U);
  }
  EXPECT_TRUE(stub_args().empty()) << "the downloader never ran: " << stub_args();
}

TEST_F(AudioSource, AFloodingDownloaderIsStopped) {
  ScopedEnv mode("STUB_MODE", "flood");
  orva_core::testing::LogCapture logs;
  EXPECT_EQ(get_audio_from_youtube_url("https://youtu.be/vid123"), std::nullopt);
  EXPECT_TRUE(logs.contains("printed more than")) << logs.text();
}

// A downloader that hangs (here: a child process that sleeps) is killed, with what it started, at the
// run's deadline: the call ends long before the program would have.
TEST_F(AudioSource, AHangingDownloaderIsKilledAtItsDeadline) {
  ScopedEnv mode("STUB_MODE", "sleep");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW((void)orva_multimodal::utils::detail::run_video_downloader(
                   {"yt-dlp", "--output", (tmp_.path() / "x" / "%(id)s.%(ext)s").string()}, std::chrono::seconds(1)),
               orva_multimodal::utils::detail::VideoDownloaderTimeoutError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// A cancel of the caller kills a downloader still at work, with what it started (the program's output ends only
// once every process of its group is gone): the call ends with the cancellation at once.
TEST_F(AudioSource, ACancelledCallerKillsTheDownloader) {
  ScopedEnv mode("STUB_MODE", "sleep");
  boost::asio::cancellation_signal signal;
  boost::asio::steady_timer race(ctx_);
  const std::exception_ptr outcome = run_cancellable(
      orva_core::asyncify([&, cancel = canceller(signal)] {
        boost::asio::post(ctx_, [&race, cancel] {
          race.expires_after(std::chrono::milliseconds(300));
          race.async_wait([cancel](boost::system::error_code) { cancel(); });
        });
        return orva_multimodal::utils::detail::run_video_downloader(
            {"yt-dlp", "--output", (tmp_.path() / "x" / "%(id)s.%(ext)s").string()}, std::chrono::minutes(5));
      }),
      signal);
  EXPECT_TRUE(outcome && orva_core::is_cancellation(outcome));
  EXPECT_LT(since_cancel(), std::chrono::seconds(5));
}

// Cancels through `cancel` once `noted` (a file the stub writes when it is ready) has content.
orva_core::Task<void> cancel_once_noted(fs::path noted, std::function<void()> cancel) {
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  for (int i = 0; i < 1000 && (!fs::exists(noted) || fs::is_empty(noted)); ++i) {
    pause.expires_after(std::chrono::milliseconds(10));
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
  cancel();
}

// A process that left the downloader's group (setsid) keeps its output open, out of reach of the group's
// kill: a cancel still ends the call at once.
TEST_F(AudioSource, ACancelEndsTheCallThoughAProcessOutsideTheGroupHoldsTheOutput) {
  ScopedEnv mode("STUB_MODE", "detached");
  boost::asio::cancellation_signal signal;
  boost::asio::co_spawn(ctx_, cancel_once_noted(files_.path() / "pids.txt", canceller(signal)), boost::asio::detached);
  const std::exception_ptr outcome = run_cancellable(
      orva_core::asyncify([&] {
        return orva_multimodal::utils::detail::run_video_downloader(
            {"yt-dlp", "--output", (tmp_.path() / "x" / "%(id)s.%(ext)s").string()}, std::chrono::minutes(5));
      }),
      signal);
  EXPECT_TRUE(outcome && orva_core::is_cancellation(outcome));
  EXPECT_LT(since_cancel(), std::chrono::seconds(5));  // the output stays held for 30 s
  EXPECT_EQ(stub_pids().size(), 1U);
}

// The call ends shortly after the downloader itself has ended, with all it wrote (more than a pipe holds),
// whatever still holds its output: a child that outlived it (killed with the downloader's group), or nothing at
// all once it closed its output early (its limit then still ends it).
TEST_F(AudioSource, TheCallFollowsTheDownloaderNotItsOutput) {
  const auto output = (tmp_.path() / "x" / "%(id)s.%(ext)s").string();
  {
    ScopedEnv mode("STUB_MODE", "outlived");
    const auto started = std::chrono::steady_clock::now();
    const auto record =
        orva_multimodal::utils::detail::run_video_downloader({"yt-dlp", "--output", output}, std::chrono::minutes(5));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));  // the holder sleeps 30 s
    EXPECT_EQ(record, orva_core::Json::parse(R"({"id": "vid123", "ext": "mp3"})"));
    ASSERT_EQ(stub_pids().size(), 1U);
    // The child that outlived it was still in its group: killed with it.
    EXPECT_TRUE(ends_soon(stub_pids().front()));
  }
  ScopedEnv mode("STUB_MODE", "closed");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW((void)orva_multimodal::utils::detail::run_video_downloader({"yt-dlp", "--output", output},
                                                                          std::chrono::seconds(1)),
               orva_multimodal::utils::detail::VideoDownloaderTimeoutError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// A poll that fails (here: a seccomp filter of the calling thread answers every poll with EINVAL) ends the call
// with that failure at once, not with a wait for the downloader's own end (45 s away); the downloader is killed
// and reaped and the call's descriptors are closed, as on every way out.
TEST_F(AudioSource, AWatchThatFailsEndsTheCallAndTheDownloader) {
  ScopedEnv mode("STUB_MODE", "sleep");
  const std::size_t descriptors = open_descriptors();
  std::exception_ptr outcome;
  std::thread call([&] {
    try {
      refuse_polls_on_this_thread();
      (void)orva_multimodal::utils::detail::run_video_downloader(
          {"yt-dlp", "--output", (tmp_.path() / "x" / "%(id)s.%(ext)s").string()}, std::chrono::minutes(5));
    } catch (...) {
      outcome = std::current_exception();
    }
  });
  call.join();
  ASSERT_TRUE(outcome);
  try {
    std::rethrow_exception(outcome);
  } catch (const std::system_error& e) {
    EXPECT_EQ(typeid(e), typeid(std::system_error));
    EXPECT_EQ(e.code(), std::errc::invalid_argument) << e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the call ended with " << orva_core::type_name(e) << ": " << e.what();
  }
  siginfo_t child{};
  EXPECT_EQ(::waitid(P_ALL, 0, &child, WEXITED | WNOHANG | WNOWAIT), -1) << "a child is left, pid " << child.si_pid;
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(open_descriptors(), descriptors);
}

// A video link whose downloader is cut at its limit: the caller hears that reading the link timed out (the
// downloader's own error as the cause), not that nothing could be loaded; nothing is left behind.
TEST_F(AudioSource, ADownloaderCutAtItsLimitIsAReadTimeout) {
  ScopedEnv mode("STUB_MODE", "sleep");
  web_.add_file("watch", "<!doctype html><html><body>video page</body></html>", "text/html");
  orva_clients::testing::ScopedConnectTo connect_to({"youtu.be:80:127.0.0.1:" + std::to_string(web_.port())});
  const orva_multimodal::utils::testing::ScopedVideoDownloaderLimit limit(std::chrono::seconds(1));
  for (const auto& call : std::vector<std::function<void()>>{
           [] { (void)resolve_audio_source("http://youtu.be/files/watch"); },
           [] { (void)get_audio_from_youtube_url("https://youtu.be/vid123", std::string()); }}) {
    const auto error = orva_test::expect_throw<orva_multimodal::exceptions::MediaSourceReadTimeoutError>(call);
    EXPECT_EQ(std::string(error.what()),
              "Reading the YouTube URL timed out. Retry later if repeating the read is safe.");
    EXPECT_EQ(error.code(), "ORVA-MM-SOURCE-READ-TIMEOUT");
    try {
      std::rethrow_exception(error.cause());
    } catch (const orva_multimodal::utils::detail::VideoDownloaderTimeoutError&) {
    } catch (...) {
      ADD_FAILURE() << "the cause is not the downloader's time-out";
    }
  }
  for (const auto& d : stub_dirs()) EXPECT_FALSE(fs::exists(d)) << d;
}

// A download folder that cannot be made (TMPDIR names a regular file) is this machine's failure: said as it
// is, never taken for a link without audio; the downloader never runs.
TEST_F(AudioSource, AnUnusableTemporaryFolderIsSaidAsItIs) {
  ScopedEnv mode("STUB_MODE", "ok");
  const auto not_a_folder = files_.write("tmp", "a file");
  {
    ScopedEnv tmpdir("TMPDIR", not_a_folder.string());
    const auto error = orva_test::expect_throw<orva_multimodal::exceptions::MediaOperationFailedError>(
        [] { (void)get_audio_from_youtube_url("https://youtu.be/vid123"); });
    EXPECT_EQ(std::string(error.what()),
              "The YouTube audio download operation failed: the temporary folder (TMPDIR, else /tmp) is unusable: "
              "Not a directory. Check that TMPDIR (else /tmp) names a writable folder with free space, then try "
              "again.");
  }
  EXPECT_TRUE(stub_args().empty()) << "the downloader never ran: " << stub_args();
}

TEST_F(AudioSource, FailedDownloadsLeaveNothingBehind) {
  for (const char* m : {"noid", "fail", "escape", "notaudio"}) {
    SCOPED_TRACE(m);
    ScopedEnv mode("STUB_MODE", m);
    EXPECT_EQ(get_audio_from_youtube_url("https://youtu.be/vid123"), std::nullopt);
    EXPECT_FALSE(fs::exists(fs::temp_directory_path().parent_path() / "escape.mp3"));
  }
  for (const auto& d : stub_dirs()) EXPECT_FALSE(fs::exists(d)) << d;
}

TEST_F(AudioSource, ConcurrentDownloadsDoNotShareFiles) {
  ScopedEnv mode("STUB_MODE", "ok");
  std::optional<Bytes> a, b;
  std::thread t1([&] { a = get_audio_from_youtube_url("https://youtu.be/vid123"); });
  std::thread t2([&] { b = get_audio_from_youtube_url("https://youtu.be/vid123"); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, wav_);
  EXPECT_EQ(b, wav_);
}

TEST_F(AudioSource, MissingDownloaderYieldsNothing) {
  ScopedEnv path("PATH", files_.path().string());
  orva_core::testing::ScopedOptionalPackage absent("yt-dlp", false);
  orva_core::testing::LogCapture logs;
  EXPECT_EQ(get_audio_from_youtube_url("https://youtu.be/vid123"), std::nullopt);
  EXPECT_TRUE(logs.contains("The provided audio source is not a valid YouTube URL with error: "));
  EXPECT_TRUE(logs.contains("'audio'"));
}

TEST(YoutubeLinks, RecognisedByFormAlone) {
  struct Case {
    const char* text;
    bool is_link;
  };
  const Case cases[] = {
      {"youtube.com", true},
      {"http://youtube.com", true},
      {"HTTPS://WWW.YouTube.com/watch?v=x", true},
      {"m.youtube.com/anything at all", true},
      {"https://youtu.be/abc", true},
      {"www.youtu.be/", true},
      {"music.youtube.com/watch", false},
      {"youtube.com:443/watch", false},
      {"youtube.com?v=1", false},
      {"youtube.com/watch\nv=1", false},
      {"https://user@youtube.com/x", false},
      {"ftp://youtube.com/x", false},
      {"youtube.com.evil.example/x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_youtube_url(c.text), c.is_link);
  }
}

}  // namespace
