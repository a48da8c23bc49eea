/*
 * Builds small MP4 videos whose headers turn or mirror the picture, and reduces a shown picture to
 * its size and four colour letters for comparison. ffmpeg encodes one blue video with a red
 * quarter, and copies of it get other matrices patched into their header bytes, so the coded
 * pictures stay the same. Results are read back through ffmpeg for videos or libvips for images,
 * and both paths end in layout_of. oriented_videos ties the two halves together: it patches eight
 * copies and throws unless ffmpeg shows them as its table says. ffmpeg must be in PATH.
 */
#include "support/media/orientation.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vips/vips8>

#include "support/media/ffmpeg_media.hpp"
#include "support/temp_dir.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration): posix_spawnp's environment

namespace orva_test {

namespace {

char colour(double r, double g, double b) {
  // The thresholds are loose because lossy coding shifts colours: (230, 20, 15) still counts as
  // red. Values between the limits, such as a blend of red and blue at an edge, give '?'.
  if (r > 150 && g < 100 && b < 100) return 'R';
  if (b > 150 && r < 100 && g < 100) return 'B';
  return '?';
}

// The quarters of a width x height picture, read through `pixel(x, y)` (red, green, blue).
template <class Pixel>
Layout layout_of(int width, int height, Pixel pixel) {
  Layout out{width, height, ""};
  // These are the middles of the quarters, far from the edges where compression smears colours.
  // For 64x48 they are x = 16 and 48, y = 12 and 36.
  for (const int y : {height / 4, height * 3 / 4}) {
    // The slash goes in before the second row, when the first has already left its letters.
    if (!out.quarters.empty()) out.quarters += '/';
    for (const int x : {width / 4, width * 3 / 4}) {
      const auto [r, g, b] = pixel(x, y);
      out.quarters += colour(r, g, b);
    }
  }
  return out;
}


std::filesystem::path write_file(const TempDir& dir, std::string_view name, std::span<const std::uint8_t> bytes) {
  return dir.write(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::uint32_t be32(const media_fixtures::Bytes& bytes, std::size_t at) {
  // Bytes are widened to unsigned before the shift, since a high byte shifted by 24 would not fit
  // a signed int. at() throws on a position past the end.
  return (std::uint32_t{bytes.at(at)} << 24U) | (std::uint32_t{bytes.at(at + 1)} << 16U) |
         (std::uint32_t{bytes.at(at + 2)} << 8U) | std::uint32_t{bytes.at(at + 3)};
}

void put32(media_fixtures::Bytes& bytes, std::size_t at, std::uint32_t value) {
  // The most significant byte goes first, with shifts of 24, 16, 8 and 0, to match be32.
  for (int i = 0; i < 4; ++i)
    bytes.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// Where the box `type` starts among the boxes that fill [begin, end) (32-bit sizes, as ffmpeg writes them).
std::size_t find_box(const media_fixtures::Bytes& bytes, std::size_t begin, std::size_t end, std::string_view type) {
  // A box starts with a 4-byte size, which counts the header, and a 4-byte type. The loop steps
  // over whole boxes without looking inside, so a caller that wants a child passes the parent's
  // start plus 8.
  for (std::size_t at = begin; at + 8 <= end;) {
    if (std::string_view(reinterpret_cast<const char*>(bytes.data() + at + 4), 4) == type) return at;
    const std::uint32_t size = be32(bytes, at);
    // Sizes 0 and 1 are special codes in MP4 (up to the end of the file, and a 64-bit size that
    // follows). Stopping here also keeps a size of 0 from looping forever.
    if (size < 8) break;
    at += size;
  }
  throw std::runtime_error("the fixture has no box " + std::string(type));
}

// The 16.16 fixed point words of a display matrix whose upper 2x2 part is a, b, c, d (whole numbers), written at
// `at`.
void put_matrix(media_fixtures::Bytes& mp4, std::size_t at, const std::array<int, 4>& m) {
  // Negative numbers work through two's complement: -1 becomes 0xFFFF0000, which is -1.0 in 16.16.
  const auto fixed = [](int v) { return static_cast<std::uint32_t>(v) << 16U; };
  // The matrix is stored row by row as a, b, 0, c, d, 0, then two offsets and a scale. The last
  // column has 30 fraction bits, not 16, so 1.0 there is 1 << 30.
  const std::array<std::uint32_t, 9> words = {
      fixed(m[0]), fixed(m[1]), 0, fixed(m[2]), fixed(m[3]), 0, 0, 0, std::uint32_t{1} << 30U};
  for (std::size_t i = 0; i < words.size(); ++i) put32(mp4, at + 4 * i, words[i]);
}

// `mp4` (one track, its index after its media, as ffmpeg writes it) with the track header's display matrix `m`,
// the movie header's `movie`, and with `long_times` the track header rewritten in version 1 (64-bit times, 12
// bytes longer).
media_fixtures::Bytes with_display_matrix(media_fixtures::Bytes mp4, const std::array<int, 4>& m, bool long_times,
                                          const std::array<int, 4>& movie) {
  const std::size_t moov = find_box(mp4, 0, mp4.size(), "moov");
  // The index holds absolute file positions of the media. With the media first, the index can grow
  // without making those positions wrong.
  if (moov < find_box(mp4, 0, mp4.size(), "mdat")) throw std::runtime_error("the fixture's index precedes its media");
  const std::size_t trak = find_box(mp4, moov + 8, moov + be32(mp4, moov), "trak");
  const std::size_t tkhd = find_box(mp4, trak + 8, trak + be32(mp4, trak), "tkhd");
  // The field offsets below hold for version 0, where times take 32 bits.
  if (mp4.at(tkhd + 8) != 0) throw std::runtime_error("the fixture's track header is not of version 0");
  if (long_times) {
    // Creation and modification times, then the track id and a reserved word, then the duration: each time
    // widened from 32 to 64 bits. The sizes of the boxes around grow with it; nothing after them moves.
    media_fixtures::Bytes body(mp4.begin() + static_cast<std::ptrdiff_t>(tkhd + 8),
                               mp4.begin() + static_cast<std::ptrdiff_t>(tkhd + be32(mp4, tkhd)));
    // The body begins with the version byte, now 1, and three bytes of flags, which are kept.
    media_fixtures::Bytes wide = {1, body[1], body[2], body[3]};
    const auto widened = [&](std::size_t at) {
      // Numbers are big-endian, so four zero bytes in front widen a value without changing it.
      wide.insert(wide.end(), 4, 0);
      wide.insert(wide.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
                  body.begin() + static_cast<std::ptrdiff_t>(at + 4));
    };
    widened(4);                                                     // creation
    widened(8);                                                     // modification
    wide.insert(wide.end(), body.begin() + 12, body.begin() + 20);  // track id, reserved
    widened(20);                                                    // duration
    wide.insert(wide.end(), body.begin() + 24, body.end());
    // The old size field is still needed here to find the end of the old body, so the sizes are
    // raised after the swap.
    mp4.erase(mp4.begin() + static_cast<std::ptrdiff_t>(tkhd + 8),
              mp4.begin() + static_cast<std::ptrdiff_t>(tkhd + be32(mp4, tkhd)));
    mp4.insert(mp4.begin() + static_cast<std::ptrdiff_t>(tkhd + 8), wide.begin(), wide.end());
    // Three widened times add 3 x 4 = 12 bytes, and a box's size includes its children, so the
    // header, its track and the index all grow by 12. A 92-byte track header becomes 104.
    for (const std::size_t box : {tkhd, trak, moov}) put32(mp4, box, be32(mp4, box) + 12);
  }
  // The matrix lies 40 bytes into a version 0 body, and 12 further on, at 52, in version 1.
  put_matrix(mp4, tkhd + 8 + (long_times ? 52 : 40), m);
  const std::size_t mvhd = find_box(mp4, moov + 8, trak, "mvhd");  // before the track: it stays where it was
  if (mp4.at(mvhd + 8) != 0) throw std::runtime_error("the fixture's movie header is not of version 0");
  // In a version 0 movie header, 36 bytes of times, rate, volume and reserved space come before
  // the matrix.
  put_matrix(mp4, mvhd + 8 + 36, movie);
  return mp4;
}

}  // namespace

// Lets a failed comparison print a readable value such as "64x48 RB/BB".
std::ostream& operator<<(std::ostream& out, const Layout& layout) {
  return out << layout.width << 'x' << layout.height << ' ' << layout.quarters;
}

media_fixtures::Bytes run_program(const std::vector<std::string>& argv) {
  int out[2];
  // O_CLOEXEC keeps both pipe ends from leaking into the child. The copy that adddup2 makes on
  // standard output does not carry the flag, so that one stays open there.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // An empty standard input keeps the program from waiting for the terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  // The pointers borrow the strings in `argv`, which outlive the call. `argv` needs at least the
  // program's name.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // posix_spawnp returns the error number itself and does not report through errno. The parent's
  // write end is closed by now; left open, it would keep the read loop below from ever seeing the
  // end of the output.
  if (spawned != 0) {
    ::close(out[0]);
    throw std::runtime_error(argv[0] + " cannot start: " + std::strerror(spawned));
  }
  media_fixtures::Bytes bytes;
  std::uint8_t chunk[64 * 1024];
  // Output is drained before waiting for the child: a program that fills the pipe blocks until
  // someone reads, and waiting first would hang both.
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by a signal has no exit status and counts as failed too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ostringstream command;
    for (const auto& a : argv) command << a << ' ';
    throw std::runtime_error("failed: " + command.str());
  }
  return bytes;
}

std::vector<Layout> shown_of(const std::vector<Oriented>& oriented) {
  std::vector<Layout> out;
  for (const auto& o : oriented) out.push_back(o.shown);
  return out;
}

media_fixtures::Bytes oriented_video(const std::array<int, 4>& matrix, bool long_times,
                                     const std::array<int, 4>& movie_matrix) {
  // Encoded on the first call and kept. with_display_matrix takes its argument by value, so
  // patching works on a copy.
  static const media_fixtures::Bytes coded = [] {
    const TempDir dir;
    const auto path = dir.path() / "coded.mp4";
    (void)run_program({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                       "color=c=blue:s=64x48:r=10:d=1,drawbox=x=0:y=0:w=32:h=24:color=red:t=fill", "-c:v", "libx264",
                       "-pix_fmt", "yuv420p", path.string()});
    return bytes_of_file(path);
  }();
  return with_display_matrix(coded, matrix, long_times, movie_matrix);
}

const std::vector<Oriented>& oriented_videos() {
  static const std::vector<Oriented> all = [] {
    // The layouts follow from the matrix. For {0, 1, -1, 0}, (x, y) is shown at (-y, x): the red
    // corner has small y, so it lands at the right, and small x, so it stays at the top. That
    // gives "BR/BB", with the sides swapped to 48x64.
    std::vector<Oriented> out = {
        {"identity", {1, 0, 0, 1}, {64, 48, "RB/BB"}, {}},
        {"a quarter turn clockwise", {0, 1, -1, 0}, {48, 64, "BR/BB"}, {}},
        {"a half turn", {-1, 0, 0, -1}, {64, 48, "BB/BR"}, {}},
        {"a quarter turn counterclockwise", {0, -1, 1, 0}, {48, 64, "BB/RB"}, {}},
        {"mirrored left to right", {-1, 0, 0, 1}, {64, 48, "BR/BB"}, {}},
        {"mirrored top to bottom", {1, 0, 0, -1}, {64, 48, "BB/RB"}, {}},
        {"mirrored across the top-left diagonal", {0, 1, 1, 0}, {48, 64, "RB/BB"}, {}},
        {"mirrored across the top-right diagonal", {0, -1, -1, 0}, {48, 64, "BB/BR"}, {}},
    };
    std::vector<std::span<const std::uint8_t>> videos;
    for (auto& oriented : out) {
      oriented.video = oriented_video(oriented.matrix);
      // The spans borrow the videos inside `out`, which must not grow or be reassigned before the
      // check below.
      videos.emplace_back(oriented.video);
    }
    // The fixtures are what they claim to be: ffmpeg shows them so.
    if (shown_pictures(videos) != shown_of(out)) throw std::runtime_error("ffmpeg shows the fixtures otherwise");
    return out;
  }();
  return all;
}

std::vector<Layout> shown_pictures(const std::vector<std::span<const std::uint8_t>>& videos) {
  // One ffmpeg for all of them (its start-up costs more than a small video's decoding).
  const TempDir dir;
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error"};
  for (std::size_t i = 0; i < videos.size(); ++i) {
    // All inputs come first, so the input numbers in the -map options below equal the indexes in
    // `videos`.
    argv.insert(argv.end(), {"-i", write_file(dir, std::to_string(i) + ".video", videos[i]).string()});
  }
  for (std::size_t i = 0; i < videos.size(); ++i) {
    // ffmpeg applies output options to the next output file alone, so the whole set is repeated
    // per picture.
    argv.insert(argv.end(), {"-map", std::to_string(i) + ":v:0", "-frames:v", "1", "-update", "1", "-c:v", "ppm",
                             "-pix_fmt", "rgb24", (dir.path() / (std::to_string(i) + ".ppm")).string()});
  }
  (void)run_program(argv);
  std::vector<Layout> out;
  for (std::size_t i = 0; i < videos.size(); ++i) {
    const auto ppm = bytes_of_file(dir.path() / (std::to_string(i) + ".ppm"));
    // "P6\n<width> <height>\n255\n" and the pixels, three bytes each.
    std::istringstream header(std::string(ppm.begin(), ppm.begin() + std::min<std::size_t>(ppm.size(), 32)));
    std::string magic;
    int width = 0;
    int height = 0;
    int depth = 0;
    header >> magic >> width >> height >> depth;
    // After the last number the stream stands on the newline, and one more byte leads to the
    // pixels. "P6\n64 48\n255\n" gives 12 + 1 = 13. With an unreadable header, the magic or depth
    // test below rejects the file.
    const auto start = static_cast<std::size_t>(header.tellg()) + 1;
    if (magic != "P6" || depth != 255 || ppm.size() < start + static_cast<std::size_t>(width) * height * 3) {
      throw std::runtime_error("ffmpeg wrote no picture (" + std::to_string(ppm.size()) + " bytes)");
    }
    out.push_back(layout_of(width, height, [&](int x, int y) {
      // Pixels are stored row by row from the top, without padding.
      const std::uint8_t* p = ppm.data() + start + (static_cast<std::size_t>(y) * width + x) * 3;
      return std::array<double, 3>{double(p[0]), double(p[1]), double(p[2])};
    }));
  }
  return out;
}

Layout shown_picture(std::span<const std::uint8_t> video) {
  return shown_pictures({video}).front();
}

Layout picture_of(std::span<const std::uint8_t> image) {
  static std::once_flag started;
  // If start-up throws, the flag stays unset and the next call tries again.
  std::call_once(started, [] {
    if (VIPS_INIT("orva_tests") != 0) throw vips::VError();
  });
  // libvips reads from the caller's bytes without copying them, so `image` must stay alive as long
  // as `img`.
  const auto img = vips::VImage::new_from_buffer(image.data(), image.size(), "");
  return layout_of(img.width(), img.height(), [&](int x, int y) {
    const auto v = img.getpoint(x, y);
    // at() throws when the image has fewer than three bands, as a greyscale one does.
    return std::array<double, 3>{v.at(0), v.at(1), v.at(2)};
  });
}

}  // namespace orva_test
