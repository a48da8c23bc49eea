// The walk of a transport stream's clock over any bytes taken as a file, with the sound frame headers it reads
// (AAC in ADTS, MPEG audio, AC-3, E-AC-3) to place a join where the last sound frames end. It may not read outside
// the bytes, loop without end or throw, and the file read in windows (as the processors read it, a packet cut at a
// window's end read again from the next, a frame header split across them) gives the clock read in one go.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "../../src/orva_multimodal/utils/detail/transport_stream.hpp"

namespace {
namespace detail = orva_multimodal::utils::detail;

bool same(const std::optional<detail::TransportStreamClock>& a, const std::optional<detail::TransportStreamClock>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->first_reference != b->first_reference || a->widest_spacing != b->widest_spacing ||
      a->joins.size() != b->joins.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a->joins.size(); ++i) {
    if (a->joins[i].offset != b->joins[i].offset || a->joins[i].shift != b->joins[i].shift) return false;
  }
  if (a->resyncs.size() != b->resyncs.size()) return false;
  for (std::size_t i = 0; i < a->resyncs.size(); ++i) {
    if (a->resyncs[i].counted != b->resyncs[i].counted || a->resyncs[i].passed != b->resyncs[i].passed) return false;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto whole = detail::read_transport_stream_clock(bytes);
  if (whole && (whole->widest_spacing < 0 || whole->joins.size() > detail::kMostClockJoins)) std::abort();
  const auto layout = detail::transport_stream_layout(bytes);
  if (!layout) return 0;
  // Windows of a size the bytes choose (at least the packets it takes to find the packets again after bytes that are
  // no packet), each starting where the last read ended.
  const std::size_t window =
      layout->first + (detail::kResyncPackets + 1) * layout->stride + std::size_t{data[size - 1]} * 61U;
  detail::TransportStreamClockWalk walk(*layout);
  std::size_t offset = 0;
  while (offset < size) {
    const std::size_t read = walk.read(bytes.subspan(offset, std::min(window, size - offset)), offset);
    if (read == 0) break;
    offset += read;
  }
  if (!same(whole, walk.clock())) std::abort();
  return 0;
}
