// Private: how many threads a video decoder gets, from the processors this process may use now: its affinity,
// its container's CPU quota (cgroup v2 `cpu.max`, v1 `cpu.cfs_quota_us` / `cpu.cfs_period_us`) and how busy those
// processors have just been (their lines of /proc/stat). The one rule behind the toolkit's decoding plan
// (backends/video_decoding.hpp) and the frame reader's decoder.
//   const int threads = decoder_threads_now();
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace orva_multimodal::utils::detail {

// Threads for `spare_cores` idle processors (those the process may use, less how busy they are) out of
// `usable_cores`: one when fewer than one is idle (NaN counts as busy) or the process may use a single one, else
// one per idle processor, at least 2, at most `usable_cores`.
[[nodiscard]] int decoder_threads(double spare_cores, int usable_cores) noexcept;

// decoder_threads() for a process that may run on `affinity` processors, `busy` of which are busy (NaN: idle), under
// a CPU quota of `quota` processors (none: no quota): it may use as many as the quota reaches (1.5: two threads at
// three quarters each), and of its idle ones no more than the quota.
[[nodiscard]] int decoder_threads_within(int affinity, double busy, std::optional<double> quota) noexcept;

// What /proc/stat counts of one processor since the machine started: the time it spent busy and in all, in clock
// ticks (waiting for a disk counts as idle, time a hypervisor took as busy).
struct ProcessorTime {
  int cpu = -1;
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
  bool operator==(const ProcessorTime&) const = default;
};

// The processors' lines of the text of /proc/stat ("cpu3 4705 356 584 3699 23 23 0 0 0 0"), in their order; the
// whole machine's line ("cpu  ...") and a line of fewer than the four first counts are left out.
[[nodiscard]] std::vector<ProcessorTime> processor_times(std::string_view stat);

// How many of the processors `cpus` were busy between two readings of processor_times(): the part of the time
// between them each spent busy, added up over `cpus`. A processor read only once, or whose counts did not move
// forward, is taken to be as busy as the others; NaN when none of them was read twice with time between.
[[nodiscard]] double busy_between(std::span<const ProcessorTime> before, std::span<const ProcessorTime> after,
                                  std::span<const int> cpus) noexcept;

// The processors a cgroup v2 `cpu.max` ("200000 100000": 2) or a v1 pair of `cpu.cfs_quota_us` and
// `cpu.cfs_period_us` ("-1" and "100000": none) allows; none for no quota or a text that is not one.
[[nodiscard]] std::optional<double> cpu_max_quota(std::string_view cpu_max) noexcept;
[[nodiscard]] std::optional<double> cfs_quota(std::string_view quota_us, std::string_view period_us) noexcept;

// The tightest CPU quota on this process's cgroup and those above it, under `root` (where the cgroup file systems
// are mounted, /sys/fs/cgroup), as `self_cgroup` (the text of /proc/self/cgroup) places the process: cgroup v2
// ("0::/a/b", mounted at `root` or at `root`/unified) or v1's cpu controller ("4:cpu,cpuacct:/a/b", mounted at
// `root`/cpu,cpuacct). None when no quota applies or none can be read.
// Each file is read up to a few KiB, without blocking on what is no regular file; nothing throws.
[[nodiscard]] std::optional<double> cgroup_cpu_quota(const std::filesystem::path& root,
                                                     std::string_view self_cgroup) noexcept;

// Where decoder_threads_now() reads: the span a reading of the processors still counts for (longer: the call
// measures a span of its own), and the cgroup mount and the process's cgroup text (none: /proc/self/cgroup).
struct ProcessorSources {
  std::chrono::milliseconds longest_span{std::chrono::seconds(2)};
  std::filesystem::path cgroup_root = "/sys/fs/cgroup";
  std::optional<std::string_view> self_cgroup;
};

// decoder_threads() for this process now: the processors of its affinity, at most its cgroup's quota (rounded
// up), less how busy the affinity's processors have been since the last reading shared by the process (measured
// at the call, a 100 ms wait, when it is older than `longest_span` and no reading was taken since:
// take_processor_reading()). A reading younger than 100 ms keeps the figure of the span that ended at it; one
// without (take_processor_reading's) younger than 30 ms is waited for to 30 ms, three ticks of the counters, so
// that a span too short for them to move is not read as idle. Never throws; what cannot be read counts as idle.
[[nodiscard]] int decoder_threads_now(const ProcessorSources& sources = {}) noexcept;

// Reads the processors' counts now, for the next decoder_threads_now() to measure from: a call that opens its file
// first measures over that span, and waits only for what of 30 ms the open did not take.
void take_processor_reading() noexcept;

}  // namespace orva_multimodal::utils::detail
