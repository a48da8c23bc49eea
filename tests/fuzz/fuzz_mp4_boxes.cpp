// The MP4 box readers over any bytes: the patches that make a cut file (fragmented, or with its index first) read
// as what it holds (written over a copy), the movie box as qtdemux is given it (edit lists, track lengths), the
// length the track headers state and the streams' end, and the check of a picture track qtdemux still skips. None
// may read or write outside the bytes, loop without end or throw.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../../src/orva_multimodal/media_toolkit/processor/backends/edit_lists.hpp"
#include "../../src/orva_multimodal/utils/detail/iso_media.hpp"

namespace backends = orva_multimodal::media_toolkit::processor::backends;
namespace detail = orva_multimodal::utils::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  detail::apply_patches(copy, 0, detail::cut_short_patches(bytes));
  (void)backends::rewrite_movie_for_demuxer(copy);
  (void)backends::demuxer_skips_a_picture_track(bytes);
  (void)detail::iso_media_tracks(bytes);
  (void)detail::iso_media_start_seconds(bytes);
  (void)detail::iso_media_length_seconds(bytes);
  (void)detail::iso_media_streams_end(bytes);
  return 0;
}
