/*
 * Turns box headers into byte ranges, reading 8 or 16 bytes per box and skipping the bodies. Each
 * lookup runs the header's children() loop, which calls box_at at successive offsets through
 * BoxSource::read. Lookups on one BoxWalk draw on the same budget, so an earlier scan can leave a
 * later one short.
 */
#include "mp4_boxes.hpp"

#include <cstring>

#include "byte_patch.hpp"
#include "read_at.hpp"

namespace orva_multimodal::utils::detail {

bool BoxSource::read(std::uint64_t at, std::span<std::uint8_t> out) const noexcept {
  // Subtracting after the first test keeps the check free of the overflow that at + out.size()
  // could suffer.
  if (at > size_ || out.size() > size_ - at) return false;
  if (out.empty()) return true;  // an empty box's body: nothing to copy, and its span may have no data
  if (fd_ < 0) {
    std::memcpy(out.data(), bytes_.data() + at, out.size());
    return true;
  }
  return read_at(fd_, at, out) == out.size();
}

bool read_body(const BoxSource& source, const Mp4Box& box, std::span<std::uint8_t> out) noexcept {
  return box.body_size() >= out.size() && source.read(box.body, out);
}

namespace {

std::optional<Mp4Box> first_of(BoxWalk& walk, std::uint64_t begin, std::uint64_t end, std::string_view type) {
  std::optional<Mp4Box> found;
  walk.children(begin, end, [&](const Mp4Box& box) {
    // Setting found makes the visitor return false, so boxes after the match cost no budget.
    if (box.is(type)) found = box;
    return !found;
  });
  return found;
}

std::vector<Mp4Box> all_of(BoxWalk& walk, std::uint64_t begin, std::uint64_t end) {
  std::vector<Mp4Box> out;
  walk.children(begin, end, [&](const Mp4Box& box) { out.push_back(box); });
  return out;
}

}  // namespace

std::optional<Mp4Box> BoxWalk::child(const Mp4Box& parent, std::string_view type) {
  return first_of(*this, parent.body, parent.end, type);
}

std::optional<Mp4Box> BoxWalk::top_child(std::string_view type) {
  return first_of(*this, 0, source_.size(), type);
}

std::vector<Mp4Box> BoxWalk::children_of(const Mp4Box& parent) {
  return all_of(*this, parent.body, parent.end);
}

std::vector<Mp4Box> BoxWalk::top_children() {
  return all_of(*this, 0, source_.size());
}

std::optional<Mp4Box> BoxWalk::box_at(std::uint64_t at, std::uint64_t end) const noexcept {
  std::array<std::uint8_t, 16> header{};
  const std::uint64_t left = end - at;
  if (left < 8 || !source_.read(at, std::span(header).first(8))) return std::nullopt;
  std::uint64_t size = read_be(header, 0, 4);
  std::uint64_t header_size = 8;
  if (size == 1) {
    if (left < 16 || !source_.read(at + 8, std::span(header).subspan(8, 8))) return std::nullopt;
    size = read_be(header, 8, 8);
    header_size = 16;
  } else if (size == 0) {
    size = left;  // to the end of its parent
  }
  // A 32-bit size of 2 to 7, or a 64-bit one below 16, would end inside its own header; refusing
  // it also makes each step of the walk move forward. The bound by left keeps at + size from
  // wrapping.
  if (size < header_size || size > left) return std::nullopt;
  Mp4Box box{.start = at, .body = at + header_size, .end = at + size};
  std::memcpy(box.type.data(), header.data() + 4, box.type.size());
  return box;
}

}  // namespace orva_multimodal::utils::detail
