/*
 * Runs the image helpers in image_utils side by side with the media helpers they forward to. Each
 * test gives both the same input and expects equal bytes, file names, lists or answers; the first
 * also checks that every loader logs a notice naming its replacement. The inputs are built here: a
 * small PNG from libvips, a bare AVI header and base64 text. Loaders that are coroutines go
 * through run() of the async fixture, while the plain helpers are called directly.
 */
#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>
#include <vips/vips8>

#include "orva_core/testing/log_capture.hpp"
#include "orva_multimodal/utils/image_utils.hpp"
#include "orva_multimodal/utils/media_utils.hpp"
#include "support/async_test.hpp"
#include "support/temp_dir.hpp"

// The older names are deprecated on purpose; these tests call them.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

namespace utils = orva_multimodal::utils;
namespace old = orva_multimodal::utils::image_utils;
using utils::MediaBinary;
using utils::MediaBytes;

MediaBytes png_bytes() {
  // libvips has to be initialised before its first operation; calling this again later does no
  // harm.
  if (VIPS_INIT("image_tests") != 0) throw vips::VError();
  void* buf = nullptr;
  std::size_t size = 0;
  vips::VImage::black(4, 4).cast(VIPS_FORMAT_UCHAR).write_to_buffer(".png", &buf, &size);
  // libvips allocates the buffer and leaves it to the caller, so the bytes are copied out before
  // g_free releases it.
  MediaBytes out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + size);
  g_free(buf);
  return out;
}

// A RIFF/AVI header that libmagic reports as video.
MediaBytes avi_bytes() {
  // The size fields contain zero bytes, so their length is given as 4; without it the string would
  // end at the first zero. They are little-endian, so the first one reads 0x24 = 36.
  const std::string head = std::string("RIFF") + std::string("\x24\x00\x00\x00", 4) + "AVI LIST" +
                           std::string("\x04\x00\x00\x00", 4) + "hdrlavih" + std::string(64, '\0');
  return MediaBytes(head.begin(), head.end());
}

// Three bytes are joined into 24 bits and written as four characters of 6 bits each, so "Man"
// becomes "TWFu". One byte left over gives two characters and "==", as "M" gives "TQ==". Two left
// over give three and "=", as "Ma" gives "TWE=".
std::string base64(const MediaBytes& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size() because size() - 2 would wrap around to a huge number for inputs of
  // 0 or 1 byte.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (bytes[i] << 16U) | (bytes[i + 1] << 8U) | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> static_cast<unsigned>(s)) & 63U];
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = bytes[i] << 16U;
    out += alphabet[(v >> 18U) & 63U];
    out += alphabet[(v >> 12U) & 63U];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (bytes[i] << 16U) | (bytes[i + 1] << 8U);
    out += alphabet[(v >> 18U) & 63U];
    out += alphabet[(v >> 12U) & 63U];
    out += alphabet[(v >> 6U) & 63U];
    out += '=';
  }
  return out;
}

// The outcome of a call: its value, or the dynamic type of what it threw.
template <class F>
auto outcome(F&& f) -> std::pair<std::optional<decltype(f())>, std::string> {
  try {
    return {f(), ""};
  } catch (const std::exception& e) {
    // typeid on a reference to a polymorphic class names the type actually thrown. The name's form
    // depends on the compiler, so it serves only for failure messages here.
    return {std::nullopt, typeid(e).name()};
  }
}

bool same(const MediaBinary& a, const MediaBinary& b) {
  return a.bytes == b.bytes && a.filename == b.filename;
}

class OlderImageHelpers : public orva_test::AsyncTest {};

TEST_F(OlderImageHelpers, SourceLoadersForwardToTheMediaLoaderWithANotice) {
  const MediaBytes png = png_bytes();
  // Opened before the first older call, because the notice of that call is checked below.
  orva_core::testing::LogCapture logs;
  const MediaBinary via_old = run(old::get_image_binary(png));
  EXPECT_TRUE(same(via_old, run(utils::get_media_binary(png))));
  EXPECT_TRUE(logs.contains("Use get_media_binary from orva_multimodal.utils.media_utils instead."));
  EXPECT_TRUE(logs.contains("0.3.36"));
  EXPECT_TRUE(logs.contains("0.4.0"));
  // The capture holds the records of one older and one newer call at this point, so this also
  // requires that the newer loader logs nothing under another name.
  for (const auto& r : logs.records()) EXPECT_EQ(r.logger, "orva.deprecation");

  const std::string text = base64(png);
  EXPECT_EQ(old::get_image_from_base64(text), utils::get_media_from_base64(text));
  const auto a = old::_get_image_from_binary_or_base64(text);
  const auto b = utils::_get_media_from_binary_or_base64(text);
  // Both results are dereferenced on the next line, so an empty one has to stop the test here.
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(same(*a, *b));

  orva_test::TempDir dir;
  // The string is built from an iterator pair, which keeps the zero bytes of the PNG.
  const auto path = dir.write("cat.png", std::string(png.begin(), png.end()));
  const auto ext_old = run(old::_get_image_from_external_source(path.string()));
  const auto ext_new = run(utils::_get_media_from_external_source(path.string()));
  ASSERT_TRUE(ext_old && ext_new);
  EXPECT_TRUE(same(*ext_old, *ext_new));
  EXPECT_EQ(ext_old->filename, "cat.png");
  // The same capture is still open, so it also holds the notices of the three calls made since the
  // loop above.
  for (const char* target :
       {"get_media_from_base64", "_get_media_from_binary_or_base64", "_get_media_from_external_source"}) {
    EXPECT_TRUE(logs.contains(std::string("Use ") + target + " from orva_multimodal.utils.media_utils instead."))
        << target;
  }
}

TEST_F(OlderImageHelpers, VideoIsNotNarrowedToImages) {
  const MediaBytes avi = avi_bytes();
  // Wrapped in outcome so that a refusal becomes an empty value with a type name, which the
  // assertions below can print.
  const auto via_old = outcome([&] { return run(old::get_image_binary(avi)); });
  const auto via_new = outcome([&] { return run(utils::get_media_binary(avi)); });
  ASSERT_TRUE(via_new.first.has_value()) << "the default allow-list admits video: " << via_new.second;
  ASSERT_TRUE(via_old.first.has_value()) << via_old.second;
  EXPECT_TRUE(same(*via_old.first, *via_new.first));
  // An explicit image-only list passed to the older check does refuse them.
  EXPECT_FALSE(old::is_valid_binary_data(avi, std::vector<std::string>{"image/"}));
}

TEST_F(OlderImageHelpers, PlainHelpersGiveTheirTargetsResults) {
  const MediaBytes png = png_bytes();
  // Covers a default-built list, one that admits the PNG and one that does not. The loop checks
  // agreement alone, which two equally wrong answers would also satisfy; the two lines after it
  // fix the actual answers.
  for (const utils::AllowedMimeTypes& allowed :
       {utils::AllowedMimeTypes{}, utils::AllowedMimeTypes{{"image/png"}}, utils::AllowedMimeTypes{{"image/jpeg"}}}) {
    EXPECT_EQ(old::is_valid_binary_data(png, allowed), utils::is_valid_binary_data(png, allowed));
  }
  EXPECT_TRUE(old::is_valid_binary_data(png, std::vector<std::string>{"image/png"}));
  EXPECT_FALSE(old::is_valid_binary_data(png, std::vector<std::string>{"image/jpeg"}));

  // Mixes an empty text, a blank one, and texts that differ only by surrounding blanks, such as "
  // a " and "a".
  const std::vector<std::string> texts = {" a ", "", "b", "a", "  ", "b "};
  EXPECT_EQ(old::get_unique_non_empty_strings(texts), utils::get_unique_non_empty_strings(texts));
  EXPECT_EQ(old::combine_strings(texts), utils::combine_strings(texts));
}

}  // namespace
