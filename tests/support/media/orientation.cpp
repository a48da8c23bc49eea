#include "support/media/orientation.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vips/vips8>

#include "support/temp_dir.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration): posix_spawnp's environment

namespace orva_test {

namespace {

char colour(double r, double g, double b) {
  if (r > 150 && g < 100 && b < 100) return 'R';
  if (b > 150 && r < 100 && g < 100) return 'B';
  return '?';
}

// The quarters of a width x height picture, read through `pixel(x, y)` (red, green, blue).
template <class Pixel>
Layout layout_of(int width, int height, Pixel pixel) {
  Layout out{width, height, ""};
  for (const int y : {height / 4, height * 3 / 4}) {
    if (!out.quarters.empty()) out.quarters += '/';
    for (const int x : {width / 4, width * 3 / 4}) {
      const auto [r, g, b] = pixel(x, y);
      out.quarters += colour(r, g, b);
    }
  }
  return out;
}

media_fixtures::Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return media_fixtures::Bytes(std::istreambuf_iterator<char>(in), {});
}

std::filesystem::path write_file(const TempDir& dir, std::string_view name, std::span<const std::uint8_t> bytes) {
  return dir.write(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Layout& layout) {
  return out << layout.width << 'x' << layout.height << ' ' << layout.quarters;
}

media_fixtures::Bytes run_program(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    throw std::runtime_error(argv[0] + " cannot start: " + std::strerror(spawned));
  }
  media_fixtures::Bytes bytes;
  std::uint8_t chunk[64 * 1024];
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ostringstream command;
    for (const auto& a : argv) command << a << ' ';
    throw std::runtime_error("failed: " + command.str());
  }
  return bytes;
}

std::vector<Layout> shown_of(const std::vector<Turned>& turned) {
  std::vector<Layout> out;
  for (const auto& t : turned) out.push_back(t.shown);
  return out;
}

const std::vector<Turned>& turned_videos() {
  static const std::vector<Turned> all = [] {
    std::vector<Turned> out = {{0, {64, 48, "RR/BB"}, {}},
                               {90, {48, 64, "RB/RB"}, {}},
                               {180, {64, 48, "BB/RR"}, {}},
                               {270, {48, 64, "BR/BR"}, {}}};
    const TempDir dir;
    const auto coded = dir.path() / "0.mp4";
    (void)run_program({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                       "color=c=red:s=64x24:r=10:d=1[top];color=c=blue:s=64x24:r=10:d=1[bottom];[top][bottom]vstack",
                       "-c:v", "libx264", "-pix_fmt", "yuv420p", coded.string()});
    // ffmpeg writes the tag as a display matrix only where it copies the stream.
    std::vector<std::string> copies{"ffmpeg", "-nostdin", "-v", "error", "-i", coded.string()};
    for (const auto& turned : out) {
      if (turned.rotate == 0) continue;
      copies.insert(copies.end(),
                    {"-map", "0", "-c", "copy", "-metadata:s:v:0", "rotate=" + std::to_string(turned.rotate),
                     (dir.path() / (std::to_string(turned.rotate) + ".mp4")).string()});
    }
    (void)run_program(copies);
    std::vector<std::span<const std::uint8_t>> videos;
    for (auto& turned : out) {
      turned.video = read_file(dir.path() / (std::to_string(turned.rotate) + ".mp4"));
      videos.emplace_back(turned.video);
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
    argv.insert(argv.end(), {"-i", write_file(dir, std::to_string(i) + ".video", videos[i]).string()});
  }
  for (std::size_t i = 0; i < videos.size(); ++i) {
    argv.insert(argv.end(), {"-map", std::to_string(i) + ":v:0", "-frames:v", "1", "-update", "1", "-c:v", "ppm",
                             "-pix_fmt", "rgb24", (dir.path() / (std::to_string(i) + ".ppm")).string()});
  }
  (void)run_program(argv);
  std::vector<Layout> out;
  for (std::size_t i = 0; i < videos.size(); ++i) {
    const auto ppm = read_file(dir.path() / (std::to_string(i) + ".ppm"));
    // "P6\n<width> <height>\n255\n" and the pixels, three bytes each.
    std::istringstream header(std::string(ppm.begin(), ppm.begin() + std::min<std::size_t>(ppm.size(), 32)));
    std::string magic;
    int width = 0;
    int height = 0;
    int depth = 0;
    header >> magic >> width >> height >> depth;
    const auto start = static_cast<std::size_t>(header.tellg()) + 1;
    if (magic != "P6" || depth != 255 || ppm.size() < start + static_cast<std::size_t>(width) * height * 3) {
      throw std::runtime_error("ffmpeg wrote no picture (" + std::to_string(ppm.size()) + " bytes)");
    }
    out.push_back(layout_of(width, height, [&](int x, int y) {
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
  std::call_once(started, [] {
    if (VIPS_INIT("orva_tests") != 0) throw vips::VError();
  });
  const auto img = vips::VImage::new_from_buffer(image.data(), image.size(), "");
  return layout_of(img.width(), img.height(), [&](int x, int y) {
    const auto v = img.getpoint(x, y);
    return std::array<double, 3>{v.at(0), v.at(1), v.at(2)};
  });
}

}  // namespace orva_test
