#include "processor_load.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "orva_core/cancellation.hpp"
#include "orva_core/handles/fd.hpp"

namespace orva_multimodal::utils::detail {

namespace {

// Fewer idle cores than this among those the process may run on: they are busy, decode on one thread. Measured on
// 8 cores against ffmpeg: frame threads win while the load stays below the core count, one thread wins above it.
constexpr double kMinSpareForThreads = 1.0;
constexpr int kMinLibavThreads = 2;
// A process held to a single processor decodes on one thread. From two on, frame threads pay even beside
// the encoder: sampling a moving 720p H.264 clip (6.5 Mbit/s, 300 s) at 1 fps on two pinned cores took
// 12.5 s with one openh264 thread, which left the second core idle for most of the run, and 11.0 s with two
// libav frame threads. Static test pictures, nearly free to decode, hid that.
constexpr int kMinUsableForThreads = 2;

// The text of a kernel file (/proc, /sys), up to `most` bytes, and no further than the first `stop` after the
// first read (none: to `most` or its end). Empty when it is no regular file or cannot be read: a FIFO planted
// under a test's root never blocks the open.
std::string read_kernel_text(const std::filesystem::path& path, std::size_t most, std::string_view stop = {}) {
  const orva_core::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string text(most, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n <= 0) break;
    const std::string_view read(text.data() + got, static_cast<std::size_t>(n));
    got += static_cast<std::size_t>(n);
    if (!stop.empty() && read.find(stop) != std::string_view::npos) break;
  }
  text.resize(got);
  return text;
}

std::string_view cgroup_trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<std::int64_t> cgroup_number(std::string_view text) {
  text = cgroup_trimmed(text);
  std::int64_t value = 0;
  const auto [after, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || after != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> cgroup_quota_of(std::int64_t quota, std::int64_t period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return static_cast<double>(quota) / static_cast<double>(period);
}

// A cgroup file's text is a line of a few numbers.
constexpr std::size_t kMostCgroupBytes = 4096;
// /proc/self/cgroup names one line a hierarchy.
constexpr std::size_t kMostSelfCgroupBytes = 16U << 10U;
// A cgroup path deeper than this is no real one: the walk up stops there.
constexpr int kDeepestCgroup = 64;

// /proc/stat's processor lines come first; the bound holds those of CPU_SETSIZE processors.
constexpr std::size_t kMostStatBytes = 256U << 10U;

std::vector<ProcessorTime> read_processor_times() {
  // Past the processors' lines: the interrupt counts, which may be long, are not needed.
  return processor_times(read_kernel_text("/proc/stat", kMostStatBytes, "\nintr"));
}

// The counters tick 100 times a second: a span shorter than this says too little, and the figure of the last
// span stands. One longer than ProcessorSources::longest_span would count work that has long ended: the call
// measures a span of its own.
constexpr auto kShortestBusySpan = std::chrono::milliseconds(100);
// A span shorter than three ticks cannot tell a busy processor from an idle one: two readings a few milliseconds
// apart differ in no count, which reads as idle. Without the figure of a span before it, a span from a reading
// taken that recently (a frame lookup's, whose file opened in a few milliseconds) is waited out to this length;
// no longer, since the lookup waits for it.
constexpr auto kShortestResolvedSpan = std::chrono::milliseconds(30);

// The last reading, shared by the process's decoders.
struct BusyReadings {
  std::mutex lock;
  std::vector<ProcessorTime> times;
  std::chrono::steady_clock::time_point at{};
  double busy = std::numeric_limits<double>::quiet_NaN();  // over the span that ended `at`
};

BusyReadings& busy_readings() {
  static auto* readings = new BusyReadings();  // decoders may still ask while the process ends
  return *readings;
}

// How busy `cpus` have just been; NaN when /proc/stat cannot say.
double busy_now(std::span<const int> cpus, std::chrono::milliseconds longest_span) {
  BusyReadings& last = busy_readings();
  std::vector<ProcessorTime> before;
  auto now = std::chrono::steady_clock::now();
  auto since = now;
  auto shortest = kShortestBusySpan;  // a span of the call's own
  {
    const std::lock_guard held(last.lock);
    if (!last.times.empty() && now - last.at < std::min<std::chrono::milliseconds>(kShortestBusySpan, longest_span) &&
        !std::isnan(last.busy)) {
      return last.busy;
    }
    if (!last.times.empty() && now - last.at <= longest_span) {
      before = last.times;
      since = last.at;
      shortest = kShortestResolvedSpan;
    }
  }
  if (before.empty()) {
    before = read_processor_times();
    if (before.empty()) return std::numeric_limits<double>::quiet_NaN();
  }
  const auto rest = since + shortest - std::chrono::steady_clock::now();
  if (rest > rest.zero()) {
    try {
      orva_core::interruptible_sleep(std::chrono::ceil<std::chrono::milliseconds>(rest));
    } catch (...) {
      return std::numeric_limits<double>::quiet_NaN();  // cancelled: the caller's own wait sees it
    }
  }
  std::vector<ProcessorTime> after = read_processor_times();
  now = std::chrono::steady_clock::now();
  const double busy = busy_between(before, after, cpus);
  const std::lock_guard held(last.lock);
  if (now > last.at) {
    last.times = std::move(after);
    last.at = now;
    last.busy = busy;
  }
  return busy;
}

}  // namespace

int decoder_threads(double spare_cores, int usable_cores) noexcept {
  if (!(spare_cores >= kMinSpareForThreads) || usable_cores < kMinUsableForThreads) return 1;  // NaN: busy
  // Every idle core, as ffmpeg takes every core: no more than the process may run on.
  const double most = static_cast<double>(std::max(kMinLibavThreads, usable_cores));
  return static_cast<int>(std::clamp(std::floor(spare_cores), static_cast<double>(kMinLibavThreads), most));
}

int decoder_threads_within(int affinity, double busy, std::optional<double> quota) noexcept {
  if (std::isnan(busy)) busy = 0.0;  // unreadable: idle, as ffmpeg takes every core
  // Clamped while a double: a quota the kernel takes (a huge quota over a short period) need not fit an int.
  const int usable =
      quota ? static_cast<int>(std::clamp(std::ceil(*quota), 1.0, static_cast<double>(std::max(1, affinity))))
            : affinity;
  double spare = static_cast<double>(affinity) - busy;
  if (quota) spare = std::min(spare, *quota);
  return decoder_threads(spare, usable);
}

std::vector<ProcessorTime> processor_times(std::string_view stat) {
  std::vector<ProcessorTime> times;
  while (!stat.empty()) {
    const std::size_t end = std::min(stat.find('\n'), stat.size());
    const std::string_view line = stat.substr(0, end);
    stat.remove_prefix(std::min(end + 1, stat.size()));
    if (!line.starts_with("cpu")) {
      if (!times.empty()) break;  // the processors' lines come together, first
      continue;
    }
    std::string_view rest = line.substr(3);
    const auto number = [&rest]() -> std::optional<std::uint64_t> {
      while (rest.starts_with(' ')) rest.remove_prefix(1);
      std::uint64_t value = 0;
      const auto [after, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
      if (error != std::errc{}) return std::nullopt;
      rest.remove_prefix(static_cast<std::size_t>(after - rest.data()));
      return value;
    };
    if (rest.empty() || rest.front() < '0' || rest.front() > '9') continue;  // the whole machine's line
    const auto cpu = number();
    if (!cpu || *cpu > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) continue;
    // user nice system idle iowait irq softirq steal (guest and guest_nice are within user and nice)
    std::uint64_t counts[8] = {};
    int read = 0;
    for (auto& count : counts) {
      const auto value = number();
      if (!value) break;
      count = *value;
      ++read;
    }
    if (read < 4) continue;
    constexpr int kIdle = 3;
    constexpr int kIowait = 4;
    ProcessorTime time{.cpu = static_cast<int>(*cpu)};
    for (int i = 0; i < read; ++i) {
      time.total += counts[i];
      if (i != kIdle && i != kIowait) time.busy += counts[i];
    }
    times.push_back(time);
  }
  return times;
}

double busy_between(std::span<const ProcessorTime> before, std::span<const ProcessorTime> after,
                    std::span<const int> cpus) noexcept {
  const auto of = [](std::span<const ProcessorTime> times, int cpu) -> const ProcessorTime* {
    const auto at = std::find_if(times.begin(), times.end(), [cpu](const ProcessorTime& t) { return t.cpu == cpu; });
    return at != times.end() ? &*at : nullptr;
  };
  double busy = 0.0;
  int measured = 0;
  for (const int cpu : cpus) {
    const ProcessorTime* from = of(before, cpu);
    const ProcessorTime* to = of(after, cpu);
    if (from == nullptr || to == nullptr || to->total <= from->total || to->busy < from->busy) continue;
    const auto passed = static_cast<double>(to->total - from->total);
    busy += std::min(1.0, static_cast<double>(to->busy - from->busy) / passed);
    ++measured;
  }
  if (measured == 0) return std::numeric_limits<double>::quiet_NaN();
  return busy * static_cast<double>(cpus.size()) / static_cast<double>(measured);
}

std::optional<double> cpu_max_quota(std::string_view cpu_max) noexcept {
  cpu_max = cgroup_trimmed(cpu_max);
  const std::size_t space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota = cpu_max.substr(0, space);
  if (quota == "max") return std::nullopt;
  const auto q = cgroup_number(quota);
  const auto p = cgroup_number(cpu_max.substr(space + 1));
  if (!q || !p) return std::nullopt;
  return cgroup_quota_of(*q, *p);
}

std::optional<double> cfs_quota(std::string_view quota_us, std::string_view period_us) noexcept {
  const auto q = cgroup_number(quota_us);
  const auto p = cgroup_number(period_us);
  if (!q || !p) return std::nullopt;
  return cgroup_quota_of(*q, *p);  // -1: none
}

std::optional<double> cgroup_cpu_quota(const std::filesystem::path& root, std::string_view self_cgroup) noexcept {
  try {
    std::optional<double> tightest;
    const auto keep = [&tightest](std::optional<double> quota) {
      if (quota && (!tightest || *quota < *tightest)) tightest = quota;
    };
    // Each of the process's cgroup and those above it, up to the root, its quota read by `quota_in`.
    const auto walk = [&root](std::string_view cgroup, const std::filesystem::path& mount, const auto& quota_in) {
      std::filesystem::path at = std::filesystem::path(cgroup).relative_path().lexically_normal();
      for (int depth = 0; depth <= kDeepestCgroup; ++depth) {
        if (!at.empty() && (at.begin()->string() == ".." || at.string() == ".")) at.clear();  // never above the mount
        quota_in(root / mount / at);
        if (at.empty()) break;
        at = at.parent_path();
      }
    };
    while (!self_cgroup.empty()) {
      const std::size_t end = std::min(self_cgroup.find('\n'), self_cgroup.size());
      const std::string_view line = self_cgroup.substr(0, end);
      self_cgroup.remove_prefix(std::min(end + 1, self_cgroup.size()));
      const std::size_t first = line.find(':');
      const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
      if (second == std::string_view::npos) continue;
      const std::string_view controllers = line.substr(first + 1, second - first - 1);
      const std::string_view cgroup = line.substr(second + 1);
      if (line.substr(0, first) == "0" && controllers.empty()) {
        // Mounted at the root, or beside v1's hierarchies as "unified" (the hybrid layout systemd sets up).
        for (const char* mount : {"", "unified"}) {
          walk(cgroup, mount, [&](const std::filesystem::path& dir) {
            keep(cpu_max_quota(read_kernel_text(dir / "cpu.max", kMostCgroupBytes)));
          });
        }
        continue;
      }
      // cgroup v1: the hierarchy that holds the cpu controller, mounted under its controllers' names.
      bool cpu = false;
      for (std::string_view rest = controllers; !rest.empty();) {
        const std::size_t comma = std::min(rest.find(','), rest.size());
        if (rest.substr(0, comma) == "cpu") cpu = true;
        rest.remove_prefix(std::min(comma + 1, rest.size()));
      }
      if (!cpu) continue;
      walk(cgroup, std::string(controllers), [&](const std::filesystem::path& dir) {
        keep(cfs_quota(read_kernel_text(dir / "cpu.cfs_quota_us", kMostCgroupBytes),
                       read_kernel_text(dir / "cpu.cfs_period_us", kMostCgroupBytes)));
      });
    }
    return tightest;
  } catch (...) {
    return std::nullopt;  // out of memory: no quota known
  }
}

int decoder_threads_now(const ProcessorSources& sources) noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return decoder_threads(0.0, 1);
  const int affinity = CPU_COUNT(&set);
  if (affinity < kMinUsableForThreads) return decoder_threads(0.0, affinity);
  try {
    const std::optional<double> quota = cgroup_cpu_quota(
        sources.cgroup_root, sources.self_cgroup ? std::string(*sources.self_cgroup)
                                                 : read_kernel_text("/proc/self/cgroup", kMostSelfCgroupBytes));
    if (quota && *quota <= 1.0) return decoder_threads_within(affinity, 0.0, quota);  // nothing to measure
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && static_cast<int>(cpus.size()) < affinity; ++cpu) {
      if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return decoder_threads_within(affinity, busy_now(cpus, sources.longest_span), quota);
  } catch (...) {
    return decoder_threads(0.0, affinity);  // out of memory: one thread
  }
}

void take_processor_reading() noexcept {
  try {
    BusyReadings& last = busy_readings();
    const auto now = std::chrono::steady_clock::now();
    {
      const std::lock_guard held(last.lock);
      if (!last.times.empty() && now - last.at <= ProcessorSources{}.longest_span) return;  // a span is already running
    }
    std::vector<ProcessorTime> times = read_processor_times();
    if (times.empty()) return;
    const std::lock_guard held(last.lock);
    if (now > last.at) {
      last.times = std::move(times);
      last.at = now;
      last.busy = std::numeric_limits<double>::quiet_NaN();
    }
  } catch (...) {
    // out of memory: the next plan measures a span of its own
  }
}

}  // namespace orva_multimodal::utils::detail
