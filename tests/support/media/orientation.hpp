// tests/support/media/orientation.hpp: videos whose header asks for their pictures to be turned (as a phone
// held upright records them), and what a picture shows, to tell an upright output from a sideways one.
//   for (const auto& turned : orva_test::turned_videos()) {        // coded red over blue, shown turned
//     EXPECT_EQ(orva_test::shown_picture(clip_of(turned.video)), turned.shown);   // an output, as ffmpeg plays it
//     EXPECT_EQ(orva_test::picture_of(frame_of(turned.video)), turned.shown);     // a decoded frame
//   }
//   EXPECT_EQ(orva_test::shown_pictures(clips), orva_test::shown_of(orva_test::turned_videos()));  // one ffmpeg
#pragma once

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

// The rotations a test walks through: 1 s of 64x48 H.264 in MP4 at 10 fps, red over blue as coded, with
// ffmpeg's `rotate` tag (written as the track's display matrix; none for 0), and the picture ffmpeg shows for
// each (a quarter turn puts the red half at one side). Made once per test program; ffmpeg is checked to show
// each as listed.
struct Turned {
  int rotate;
  Layout shown;
  media_fixtures::Bytes video;
};
const std::vector<Turned>& turned_videos();

// What turned_videos() shows, in its order.
std::vector<Layout> shown_of(const std::vector<Turned>& turned);

// The first picture of a video as ffmpeg shows it: decoded and turned as its header asks. Several videos at
// once take one ffmpeg run.
Layout shown_picture(std::span<const std::uint8_t> video);
std::vector<Layout> shown_pictures(const std::vector<std::span<const std::uint8_t>>& videos);

// An encoded image (JPEG, PNG, ...) as libvips decodes it.
Layout picture_of(std::span<const std::uint8_t> image);

// Runs `argv` (the program looked up in PATH) and returns its standard output; std::runtime_error when it
// cannot start or ends with another status than 0.
media_fixtures::Bytes run_program(const std::vector<std::string>& argv);

}  // namespace orva_test
