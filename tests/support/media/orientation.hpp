// tests/support/media/orientation.hpp: videos whose track header asks a player to turn or mirror their pictures
// (as a phone held upright, or a mirrored front camera, records them), and what a picture shows, to tell how
// an output lays it.
//   for (const auto& oriented : orva_test::oriented_videos()) {   // coded with red at the top left, laid 8 ways
//     EXPECT_EQ(orva_test::shown_picture(clip_of(oriented.video)), oriented.shown);  // an output, as ffmpeg plays it
//     EXPECT_EQ(orva_test::picture_of(frame_of(oriented.video)), oriented.shown);    // a decoded frame
//   }
//   EXPECT_EQ(orva_test::shown_pictures(clips), orva_test::shown_of(orva_test::oriented_videos()));  // one ffmpeg
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "support/media/fixtures.hpp"

namespace orva_test {

// A picture's size and the colour at the middle of each quarter, top row then bottom row: 'R' red, 'B' blue,
// '?' anything else ("RR/BB" is red over blue).
struct Layout {
  int width = 0;
  int height = 0;
  std::string quarters;
  bool operator==(const Layout&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Layout& layout);

// The display matrices a test walks through: 1 s of 64x48 H.264 in MP4 at 10 fps, blue with its top-left
// quarter red as coded ("RB/BB"), its track header's matrix overwritten with each of the eight turns and
// mirrors that keep a picture on its edges, and the picture ffmpeg shows for each: the size tells a quarter
// turn, the red corner every turn and mirror apart. Made once per test program; ffmpeg is checked to show
// each as listed.
struct Oriented {
  std::string name;
  std::array<int, 4> matrix;  // a, b, c, d of the display matrix: (x, y) is shown at (a x + c y, b x + d y)
  Layout shown;
  media_fixtures::Bytes video;
};
const std::vector<Oriented>& oriented_videos();

// That video with any track matrix (whole numbers), in a track header of version 1 (64-bit times, as some
// writers make them) with `long_times`, and with a movie header's matrix (which a player applies after the
// track's).
media_fixtures::Bytes oriented_video(const std::array<int, 4>& matrix, bool long_times = false,
                                     const std::array<int, 4>& movie_matrix = {1, 0, 0, 1});

// What oriented_videos() shows, in its order.
std::vector<Layout> shown_of(const std::vector<Oriented>& oriented);

// The first picture of a video as ffmpeg shows it: decoded and laid as its header asks. Several videos at
// once take one ffmpeg run.
Layout shown_picture(std::span<const std::uint8_t> video);
std::vector<Layout> shown_pictures(const std::vector<std::span<const std::uint8_t>>& videos);

// An encoded image (JPEG, PNG, ...) as libvips decodes it.
Layout picture_of(std::span<const std::uint8_t> image);

// Runs `argv` (the program looked up in PATH) and returns its standard output; std::runtime_error when it
// cannot start or ends with another status than 0.
media_fixtures::Bytes run_program(const std::vector<std::string>& argv);

}  // namespace orva_test
