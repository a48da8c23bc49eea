// Private: the one reader of the boxes of an ISO base media file (MP4, M4A, MOV, 3GP): where each box lies, its
// header, body and end, read from bytes in memory or from an open file in place. A box is followed only within
// its parent (or the range walked), and one walk reads a bounded number of boxes, so neither a size that
// overflows nor a file of millions of empty boxes costs more than the walk's budget.
//   const BoxSource source(bytes);
//   BoxWalk walk(source);
//   const auto moov = walk.top_child("moov");                               // the first at the top level
//   walk.children(*moov, [&](const Mp4Box& box) { ...; return true; });     // false stops the walk
//   if (walk.children(0, body.size(), keep) != WalkEnd::filled) refuse();   // every box whole, or none
// Fields inside a body are read with read_be and written with write_be (byte_patch.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orva_multimodal::utils::detail {

// Boxes one walk reads at most, unless it is given another budget.
inline constexpr std::size_t kMaxBoxesPerWalk = std::size_t{1} << 16U;

// Where a walk reads: bytes in memory, or an open file read in place (only what the walk asks for).
class BoxSource {
 public:
  explicit BoxSource(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes), size_(bytes.size()) {}
  // The file open as `fd` (not owned), `size` bytes long.
  BoxSource(int fd, std::uint64_t size) noexcept : fd_(fd), size_(size) {}

  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }

  // Fills `out` with the bytes at `at`; false when they run past the end or cannot be read.
  [[nodiscard]] bool read(std::uint64_t at, std::span<std::uint8_t> out) const noexcept;

 private:
  std::span<const std::uint8_t> bytes_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// One box and where it lies, in bytes from the start of what is walked.
struct Mp4Box {
  std::array<char, 4> type{};
  std::uint64_t start = 0;  // its header: the size, then the type (4 bytes in)
  std::uint64_t body = 0;   // its body: 8 bytes after the start, 16 with a 64-bit size (size 1)
  std::uint64_t end = 0;    // just past it: its parent's end for size 0

  [[nodiscard]] std::uint64_t body_size() const noexcept { return end - body; }
  [[nodiscard]] std::string_view type_name() const noexcept { return {type.data(), type.size()}; }
  [[nodiscard]] bool is(std::string_view name) const noexcept { return type_name() == name; }
  bool operator==(const Mp4Box&) const = default;
};

// The first `out.size()` bytes of the body of `box`; false when the body is shorter or cannot be read.
[[nodiscard]] bool read_body(const BoxSource& source, const Mp4Box& box, std::span<std::uint8_t> out) noexcept;

// How a walk over a range ended.
enum class WalkEnd {
  filled,   // the boxes fill the range: the last one ends at its end
  stopped,  // the visitor asked to stop
  bad_box,  // a box whose header or size does not fit in what is left of the range
  budget,   // the walk had read as many boxes as it may
};

// A walk over the boxes of one source, with one budget for all it reads.
class BoxWalk {
 public:
  explicit BoxWalk(const BoxSource& source, std::size_t budget = kMaxBoxesPerWalk) noexcept
      : source_(source), budget_(budget) {}
  BoxWalk(BoxSource&&, std::size_t = kMaxBoxesPerWalk) = delete;  // the source outlives the walk

  // The boxes filling [begin, end) in turn, each handed to `visit` until it returns false (a visitor that
  // returns nothing sees them all). The walk ends at a box that does not fit, and once the budget is spent.
  template <class Visit>
  WalkEnd children(std::uint64_t begin, std::uint64_t end, Visit&& visit) {
    for (std::uint64_t at = begin; at < end;) {
      if (budget_ == 0) return WalkEnd::budget;
      const std::optional<Mp4Box> box = box_at(at, end);
      if (!box) return WalkEnd::bad_box;
      --budget_;
      if constexpr (std::is_void_v<std::invoke_result_t<Visit&, const Mp4Box&>>) {
        visit(*box);
      } else if (!visit(*box)) {
        return WalkEnd::stopped;
      }
      at = box->end;
    }
    return WalkEnd::filled;
  }
  // The boxes in the body of `parent`.
  template <class Visit>
  WalkEnd children(const Mp4Box& parent, Visit&& visit) {
    return children(parent.body, parent.end, std::forward<Visit>(visit));
  }

  // The first box of type `type` in the body of `parent`, and at the top level of the source.
  [[nodiscard]] std::optional<Mp4Box> child(const Mp4Box& parent, std::string_view type);
  [[nodiscard]] std::optional<Mp4Box> top_child(std::string_view type);

  // Every box the walk reads in the body of `parent`, and at the top level of the source, in order.
  [[nodiscard]] std::vector<Mp4Box> children_of(const Mp4Box& parent);
  [[nodiscard]] std::vector<Mp4Box> top_children();

 private:
  // The box that starts at `at`, or none when its header or size does not fit before `end`.
  [[nodiscard]] std::optional<Mp4Box> box_at(std::uint64_t at, std::uint64_t end) const noexcept;

  const BoxSource& source_;
  std::size_t budget_;
};

}  // namespace orva_multimodal::utils::detail
