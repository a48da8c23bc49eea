/*
 * Checks image resizing against real encoded pictures built in memory with libvips. Builders
 * encode small red and blue images, a 16-bit image with alpha, JPEGs with an orientation tag or a
 * colour profile, and a bare PNG header that claims a huge size. The tests pass these bytes to
 * resize_image, or wrap them in an Attachment for resize_attachment, then decode the result to
 * compare size, format, pixels and metadata. The attachment tests also compare buffer addresses,
 * which tells an input handed back as it was from a re-encoded one, and several capture the log to
 * check the warning. libvips must be initialised before its operations run, so the builders that
 * use it do that first.
 */
#include <gtest/gtest.h>
#include <lcms2.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>
#include <vips/vips8>

#include "orva_core/testing/log_capture.hpp"
#include "orva_inference/schema/attachment.hpp"
#include "orva_multimodal/utils/image_utils.hpp"
#include "support/media/orientation.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using orva_multimodal::utils::resize_image;

// A width x height image with a left half red and a right half blue, encoded with `suffix`.
Bytes make_image(int width, int height, const char* suffix = ".png") {
  // VIPS_INIT may be called again once it has succeeded, so each builder can call it without
  // knowing which test ran first.
  if (VIPS_INIT("image_tests") != 0) throw vips::VError();
  // new_from_image gives a constant image of the same size with one band per listed value, so the
  // one-band black image becomes a three-band red one.
  vips::VImage red = vips::VImage::black(width, height).new_from_image({255, 0, 0});
  vips::VImage blue = vips::VImage::black(width, height).new_from_image({0, 0, 255});
  // Band 0 of xyz holds each pixel's x coordinate. The division is whole: a width of 7 gives 3 red
  // columns and 4 blue ones, and a width of 1 gives only blue.
  vips::VImage mask = vips::VImage::xyz(width, height)[0] < width / 2;
  vips::VImage img = mask.ifthenelse(red, blue)
                         .cast(VIPS_FORMAT_UCHAR)
                         .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  void* buf = nullptr;
  std::size_t size = 0;
  img.write_to_buffer(suffix, &buf, &size);
  // libvips allocates the encoded buffer and leaves it to the caller, so the bytes are copied out
  // before g_free releases it.
  Bytes out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + size);
  g_free(buf);
  return out;
}

// What a test compares after decoding: the size, the name of the libvips loader that recognised
// the bytes, and the pixels in memory of their own.
struct Decoded {
  int width;
  int height;
  std::string loader;
  vips::VImage image;
};

Decoded decode(const Bytes& bytes) {
  auto img = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
  // new_from_buffer neither copies the bytes nor decodes all pixels at once. copy_memory decodes
  // them now, so the returned image stays readable after a temporary passed as `bytes` is gone.
  auto copy = img.copy_memory();
  return {img.width(), img.height(), img.get_string("vips-loader"), copy};
}

TEST(ResizeImage, CoverScalesUpAndDownAndKeepsTheFormat) {
  // w and h are the source size, tw and th the target, and ew and eh the expected size. With keep
  // the result covers the target in the source's proportions; without it the result has exactly
  // the target size.
  struct Case {
    const char* name;
    int w, h, tw, th;
    bool keep;
    int ew, eh;
    const char* suffix;
    const char* loader;
  };
  // Covering takes the larger of the two side ratios and rounds up. For 50x80 to 128x128 the
  // ratios are 2.56 and 1.6, so the height is 80 * 2.56 = 204.8, giving 205. For 7 to 29, the
  // ratio times 7 lands just above 29 in double arithmetic, so rounding up gives 30.
  const Case cases[] = {
      {"enlarge narrow", 64, 128, 128, 128, true, 128, 256, ".png", "pngload_buffer"},
      {"enlarge wide", 200, 100, 256, 256, true, 512, 256, ".jpg", "jpegload_buffer"},
      {"ceil of 204.8", 50, 80, 128, 128, true, 128, 205, ".png", "pngload_buffer"},
      {"double product just above 29", 7, 7, 29, 29, true, 30, 30, ".png", "pngload_buffer"},
      {"shrink, no minimum test", 400, 200, 128, 128, true, 256, 128, ".webp", "webpload_buffer"},
      {"exact size shrinks a side", 64, 1000, 128, 128, false, 128, 128, ".gif", "gifload_buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes in = make_image(c.w, c.h, c.suffix);
    const Decoded out = decode(resize_image(in, c.tw, c.th, c.keep));
    EXPECT_EQ(out.width, c.ew);
    EXPECT_EQ(out.height, c.eh);
    EXPECT_EQ(out.loader, c.loader);
  }
}

TEST(ResizeImage, ColoursSurviveLanczosResampling) {
  // The scale is 10, which puts the colour border at x = 100. The filter reaches three source
  // pixels, or 30 output pixels, so the samples at 10 and 190 lie beyond its influence and must
  // match exactly.
  const Decoded out = decode(resize_image(make_image(20, 10, ".png"), 200, 100));
  const auto left = out.image.getpoint(10, 50);
  const auto right = out.image.getpoint(190, 50);
  EXPECT_EQ(left, (std::vector<double>{255, 0, 0}));
  EXPECT_EQ(right, (std::vector<double>{0, 0, 255}));
  // The transition ringing of the three-lobe filter is clamped to the sample range.
  const auto edge = out.image.getpoint(99, 50);
  for (double v : edge) {
    EXPECT_GE(v, 0);
    EXPECT_LE(v, 255);
  }
}

TEST(ResizeImage, KeepsAlphaAndSampleDepth) {
  if (VIPS_INIT("image_tests") != 0) throw vips::VError();
  // Left half opaque green, right half fully transparent; 16-bit samples.
  vips::VImage mask = vips::VImage::xyz(10, 10)[0] < 5;
  // new_from_image takes the sample format of the image it is called on. Without the cast to 16
  // bits first, 65535 would be clipped to the 8-bit maximum of 255.
  vips::VImage rgba =
      mask.ifthenelse(vips::VImage::black(10, 10).cast(VIPS_FORMAT_USHORT).new_from_image({0, 65535, 0, 65535}),
                      vips::VImage::black(10, 10).cast(VIPS_FORMAT_USHORT).new_from_image({0, 0, 0, 0}))
          .cast(VIPS_FORMAT_USHORT)
          .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
  void* buf = nullptr;
  std::size_t size = 0;
  rgba.write_to_buffer(".png", &buf, &size);
  const Bytes in(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + size);
  g_free(buf);
  const Decoded out = decode(resize_image(in, 40, 40));
  EXPECT_EQ(out.width, 40);
  EXPECT_EQ(out.image.bands(), 4);
  EXPECT_EQ(out.image.format(), VIPS_FORMAT_USHORT);
  // The border is at x = 20 after scaling by 4 and the filter reaches 12 pixels, so columns 2 and
  // 37 are untouched by the transition.
  EXPECT_EQ(out.image.getpoint(2, 20), (std::vector<double>{0, 65535, 0, 65535}));
  // Only alpha is compared here, since the colour of a fully transparent pixel is not visible.
  EXPECT_EQ(out.image.getpoint(37, 20).at(3), 0);
}

TEST(ResizeImage, BadInputRaisesTheCodecError) {
  const Bytes text = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  EXPECT_THROW(resize_image(text, 10, 10), vips::VError);
  EXPECT_THROW(resize_image(Bytes{}, 10, 10), vips::VError);
  // Half of a JPEG still begins like a valid one, unlike the plain text above, so the codec
  // recognises the format and the error has to come from the missing rest.
  Bytes truncated = make_image(300, 300, ".jpg");
  truncated.resize(truncated.size() / 2);
  EXPECT_THROW(resize_image(truncated, 600, 600), vips::VError);
  // Zero or negative targets, and targets beyond the pixel bound.
  const Bytes ok = make_image(8, 8);
  EXPECT_THROW(resize_image(ok, 0, 0), vips::VError);
  // This asks for 10,000,000,000 pixels outright, with the proportions given up.
  EXPECT_THROW(resize_image(ok, 100000, 100000, false), vips::VError);
  // Here the target is a modest 16 million pixels, but covering it scales 1x2000 by 4000 to
  // 4000x8,000,000. The bound therefore has to hold for the computed size, not the requested one.
  EXPECT_THROW(resize_image(make_image(1, 2000), 4000, 4000), vips::VError);
}

// The checksum that ends each PNG chunk, computed bit by bit without a table. It must be right, or
// the decoder could reject the header for its checksum instead of its size.
std::uint32_t crc32(std::span<const std::uint8_t> data) {
  std::uint32_t c = 0xFFFFFFFFU;
  for (auto b : data) {
    c ^= b;
    // 0U - (c & 1U) is all ones when the low bit is set and zero otherwise, so the constant is
    // mixed in only for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320U & (0U - (c & 1U)));
  }
  return ~c;
}

// Appends v with its highest byte first, as PNG stores numbers: 13 becomes 0, 0, 0, 13. The
// counter has to be signed, because the loop ends when it falls below zero.
void put32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A PNG whose header announces width x height pixels, with no pixel data behind it.
Bytes png_header_only(std::uint32_t width, std::uint32_t height) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // The chunk type and its data are kept together because the checksum covers both, while the
  // length written before them counts the data alone.
  Bytes chunk = {'I', 'H', 'D', 'R'};
  put32(chunk, width);
  put32(chunk, height);
  chunk.insert(chunk.end(), {8, 2, 0, 0, 0});  // 8-bit RGB
  // 13 is two 4-byte sizes plus the five bytes that follow them; the four letters of the type are
  // not counted.
  put32(out, 13);
  out.insert(out.end(), chunk.begin(), chunk.end());
  put32(out, crc32(chunk));
  const Bytes idat = {'I', 'D', 'A', 'T', 0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
  // Subtracting 4 leaves out the type, so the length written is 8.
  put32(out, static_cast<std::uint32_t>(idat.size() - 4));
  out.insert(out.end(), idat.begin(), idat.end());
  put32(out, crc32(idat));
  const Bytes iend = {'I', 'E', 'N', 'D'};
  put32(out, 0);
  out.insert(out.end(), iend.begin(), iend.end());
  put32(out, crc32(iend));
  return out;
}

// The input is 65 bytes long but announces 2.5 billion pixels, about 7.5 GB of RGB samples once
// decoded.
TEST(ResizeImage, RefusesADecompressionBombBeforeDecoding) {
  try {
    resize_image(png_header_only(50000, 50000), 10, 10);
    FAIL() << "expected a refusal";
  } catch (const vips::VError& e) {
    // The missing pixel data could raise a VError too, so the message is checked to show that the
    // size was what stopped it.
    EXPECT_NE(std::string(e.what()).find("exceeds the limit"), std::string::npos) << e.what();
  }
}

// The result is written in the input's own format. libvips can load SVG but has no saver for it,
// so the call has to raise rather than switch to another format.
TEST(ResizeImage, FormatsThatCannotBeWrittenRaise) {
  const std::string svg =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="10" height="10" fill="red"/></svg>)";
  const Bytes bytes(svg.begin(), svg.end());
  EXPECT_THROW(resize_image(bytes, 20, 20), vips::VError);
}

}  // namespace

namespace {

using orva_inference::Attachment;
using orva_multimodal::utils::resize_attachment;

// Takes the bytes by value and moves them into the shared buffer. The metadata entry gives the
// tests something to find again after a resize.
Attachment attachment_of(Bytes bytes, const char* name) {
  return Attachment::from_bytes(orva_inference::SharedBytes(std::move(bytes)), std::string(name),
                                orva_core::Json{{"source", "camera"}});
}

TEST(ResizeAttachment, LargeEnoughImagesPassUntouched) {
  struct Case {
    const char* name;
    int w, h, tw, th;
  };
  // The minimum is inclusive, so 128x128 passes for 128x128, and a zero or negative minimum is met
  // by any image.
  const Case cases[] = {{"exactly the minimum", 128, 128, 128, 128},
                        {"larger", 300, 200, 128, 128},
                        {"zero minimum", 1, 1, 0, 0},
                        {"negative minimum", 2, 2, -5, -5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Attachment in = attachment_of(make_image(c.w, c.h), "cat.png");
    orva_core::testing::LogCapture logs;
    const Attachment out = resize_attachment(in, c.tw, c.th);
    EXPECT_EQ(out.data.data(), in.data.data());  // the same buffer, not a re-encoded copy
    EXPECT_EQ(out, in);
    EXPECT_TRUE(logs.records().empty());
  }
  // Only the header is read: an image above the pixel bound that needs no resize is returned as is.
  const Attachment huge = attachment_of(png_header_only(20000, 20000), "huge.png");
  // The same header is refused in the last test, where a minimum of 30000 forces a resize; here
  // 20000x20000 already meets the minimum.
  EXPECT_EQ(resize_attachment(huge, 128, 128).data.data(), huge.data.data());
}

TEST(ResizeAttachment, SmallImagesAreEnlargedWithAWarning) {
  const Attachment in = attachment_of(make_image(64, 128, ".jpg"), "cat.jpg");
  orva_core::testing::LogCapture logs;
  const Attachment out = resize_attachment(in, 128, 128);
  const auto records = logs.records();
  // An ASSERT rather than an EXPECT, so that the test ends here instead of indexing an empty list
  // below.
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].level, orva_core::LogLevel::warning);
  EXPECT_EQ(records[0].logger, "orva_multimodal.utils.image_utils");
  EXPECT_EQ(records[0].message, "Image too small (64x128), resizing to at least 128x128.");
  const Decoded decoded = decode(out.data.to_vector());
  EXPECT_EQ(decoded.width, 128);
  EXPECT_EQ(decoded.height, 256);
  EXPECT_EQ(decoded.loader, "jpegload_buffer");
  EXPECT_EQ(out.mime_type, "image/jpeg");
  EXPECT_EQ(out.filename, "cat.jpg");
  EXPECT_EQ(out.metadata, in.metadata);

  // Without keeping the proportions, the width doubles to 128 while the height drops from 1000 to
  // 128.
  const Attachment exact = resize_attachment(attachment_of(make_image(64, 1000), "tall.png"), 128, 128, false);
  const Decoded d = decode(exact.data.to_vector());
  EXPECT_EQ(d.width, 128);
  EXPECT_EQ(d.height, 128);
  EXPECT_EQ(exact.mime_type, "image/png");
}

// A thin picture (a panorama, a strip) is enlarged only where its own format holds the enlargement, within 65,535
// pixels a side and the pixel bound; otherwise it is sent as it is, since its size breaks no limit.
TEST(ResizeAttachment, AThinPictureIsEnlargedOnlyAsFarAsItsFormatHolds) {
  struct Case {
    const char* name;
    int w, h;
    const char* suffix;
    int shown_w, shown_h;  // what the attachment then holds
  };
  // A height of 20 needs a scale of 6.4 to reach 128, so 30000 becomes 192,000 wide, 3000 becomes
  // 19,200 and 2000 becomes 12,800. The tall TIFF needs 12.8, which makes it 128x1,280,000, or
  // about 164 million pixels.
  const Case cases[] = {
      {"a JPEG panorama past the format's 65,535-pixel side", 30000, 20, ".jpg", 30000, 20},
      {"the same panorama in PNG, past 65,535 pixels in every format", 30000, 20, ".png", 30000, 20},
      {"the same panorama in TIFF, whose side is unbounded", 30000, 20, ".tif", 30000, 20},
      {"a WebP strip past the format's 16,383-pixel side", 3000, 20, ".webp", 3000, 20},
      {"the same strip in PNG, which holds it enlarged", 3000, 20, ".png", 19200, 128},
      {"a JPEG strip within the format's side", 2000, 20, ".jpg", 12800, 128},
      {"a tall TIFF past the pixel bound when enlarged", 10, 100000, ".tif", 10, 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Attachment in = attachment_of(make_image(c.w, c.h, c.suffix), "thin");
    orva_core::testing::LogCapture logs;
    const Attachment out = resize_attachment(in, 128, 128);
    const Decoded decoded = decode(out.data.to_vector());
    EXPECT_EQ(decoded.width, c.shown_w);
    EXPECT_EQ(decoded.height, c.shown_h);
    // The width alone tells the two outcomes apart, because each enlarged row in the table changes
    // its width.
    const bool kept = c.shown_w == c.w;
    EXPECT_EQ(out.data.data() == in.data.data(), kept);  // kept: the caller's bytes, not a copy
    // One warning is expected either way; only its wording says whether the picture was enlarged
    // or sent as it is.
    ASSERT_EQ(logs.records().size(), 1U);
    EXPECT_EQ(logs.records()[0].level, orva_core::LogLevel::warning);
    EXPECT_EQ(logs.records()[0].message.find("sent as it is") != std::string::npos, kept) << logs.records()[0].message;
  }
}

// A 120x90 JPEG, red in its top-left quarter and blue elsewhere as stored ("RB/BB"), with an EXIF orientation.
Bytes oriented_jpeg(int orientation) {
  if (VIPS_INIT("image_tests") != 0) throw vips::VError();
  vips::VImage red = vips::VImage::black(120, 90).new_from_image({255, 0, 0});
  vips::VImage blue = vips::VImage::black(120, 90).new_from_image({0, 0, 255});
  vips::VImage xyz = vips::VImage::xyz(120, 90);
  // One red quarter out of four makes every rotation look different, and the unequal sides make a
  // quarter turn show in the size as well.
  vips::VImage img = ((xyz[0] < 60) & (xyz[1] < 45))
                         .ifthenelse(red, blue)
                         .cast(VIPS_FORMAT_UCHAR)
                         .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  img.set(VIPS_META_ORIENTATION, orientation);  // written into the EXIF block by the JPEG encoder
  void* buf = nullptr;
  std::size_t size = 0;
  img.write_to_buffer(".jpg", &buf, &size);
  Bytes out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + size);
  g_free(buf);
  return out;
}

// The Adobe RGB (1998) profile: its primaries, D65 white and a gamma of 563/256.
Bytes adobe_rgb_profile() {
  cmsCIExyY white;
  cmsWhitePointFromTemp(&white, 6504);
  const cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 563.0 / 256.0);
  cmsToneCurve* curves[3] = {gamma, gamma, gamma};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  // The profile holds its own copies of the curve, so the one curve shared by the three channels
  // is freed once, here.
  cmsFreeToneCurve(gamma);
  cmsUInt32Number size = 0;
  // With no buffer this call only reports the size needed; the second call fills a vector of that
  // size.
  cmsSaveProfileToMem(profile, nullptr, &size);
  Bytes out(size);
  cmsSaveProfileToMem(profile, out.data(), &size);
  cmsCloseProfile(profile);
  return out;
}

// Returns a copy of the embedded profile, since the blob belongs to the image and goes with it. An
// image without a profile gives an empty result, so a lost profile fails the comparison with the
// original.
Bytes icc_of(const vips::VImage& image) {
  if (vips_image_get_typeof(image.get_image(), VIPS_META_ICC_NAME) == 0) return {};
  const void* data = nullptr;
  std::size_t length = 0;
  if (vips_image_get_blob(image.get_image(), VIPS_META_ICC_NAME, &data, &length) != 0) return {};
  return {static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + length};
}

// An image the helpers re-encode shows as a viewer shows the original: its EXIF orientation is applied to
// the pixels (and its tag goes), its colour profile stays. The size a viewer shows decides whether to enlarge.
TEST(ResizeAttachment, AReEncodedImageIsLaidAndColouredAsAViewerShowsTheOriginal) {
  struct Row {
    int orientation;
    orva_test::Layout shown;  // after enlarging to cover 128x128
  };
  // Stored as 120x90, the picture scales by 128 / 90 to 170.67x128, rounded up to 171x128.
  // Orientations 6 and 8 show it as 90x120, so the same scale gives 128x171.
  const Row rows[] = {
      {1, {171, 128, "RB/BB"}},
      {3, {171, 128, "BB/BR"}},  // turned half way
      {6, {128, 171, "BR/BB"}},  // turned a quarter clockwise
      {8, {128, 171, "BB/RB"}},  // turned a quarter anticlockwise
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.orientation);
    const Bytes jpeg = oriented_jpeg(row.orientation);
    const Attachment out = resize_attachment(attachment_of(jpeg, "small.jpg"), 128, 128);
    const Bytes resized = out.data.to_vector();
    EXPECT_EQ(orva_test::picture_of(resized), row.shown);
    EXPECT_EQ(orva_test::picture_of(resize_image(jpeg, 128, 128)), row.shown);
    const auto decoded = vips::VImage::new_from_buffer(resized.data(), resized.size(), "");
    const bool tagged = vips_image_get_typeof(decoded.get_image(), VIPS_META_ORIENTATION) != 0;
    // A missing tag counts as 1, the upright orientation. Any other value would make a viewer turn
    // the already turned pixels again.
    EXPECT_EQ(tagged ? decoded.get_int(VIPS_META_ORIENTATION) : 1, 1);
  }
  // 200x100 laid on its side shows 100x200: too narrow for 150x80, which the stored size is not.
  const Bytes side = make_image(200, 100, ".jpg");
  // copy gives an image whose metadata can be changed without touching one that libvips may share.
  vips::VImage tagged = vips::VImage::new_from_buffer(side.data(), side.size(), "").copy();
  tagged.set(VIPS_META_ORIENTATION, 6);
  void* buf = nullptr;
  std::size_t size = 0;
  tagged.write_to_buffer(".jpg", &buf, &size);
  const Bytes on_side(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + size);
  g_free(buf);
  const Attachment side_in = attachment_of(on_side, "side.jpg");
  // Shown as 100x200, the picture needs a scale of 1.5 to reach a width of 150, which gives
  // 150x300. Judged by its stored 200x100 it would have passed unchanged.
  const Attachment enlarged = resize_attachment(side_in, 150, 80);
  EXPECT_NE(enlarged.data.data(), side_in.data.data());
  const orva_test::Layout side_shown = orva_test::picture_of(enlarged.data.to_vector());
  EXPECT_EQ(side_shown.width, 150);
  EXPECT_EQ(side_shown.height, 300);

  // A small Adobe RGB JPEG keeps its profile; one large enough passes with its bytes and its tag.
  const Bytes profile = adobe_rgb_profile();
  const Bytes plain = make_image(120, 90, ".jpg");
  vips::VImage adobe = vips::VImage::new_from_buffer(plain.data(), plain.size(), "").copy();
  vips_image_set_blob_copy(adobe.get_image(), VIPS_META_ICC_NAME, profile.data(), profile.size());
  adobe.write_to_buffer(".jpg", &buf, &size);
  const Bytes adobe_jpeg(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + size);
  g_free(buf);
  const Bytes adobe_resized = resize_attachment(attachment_of(adobe_jpeg, "adobe.jpg"), 128, 128).data.to_vector();
  EXPECT_EQ(icc_of(vips::VImage::new_from_buffer(adobe_resized.data(), adobe_resized.size(), "")), profile);
  const Bytes adobe_png = resize_image(adobe_jpeg, 128, 128);
  EXPECT_EQ(icc_of(vips::VImage::new_from_buffer(adobe_png.data(), adobe_png.size(), "")), profile);
  const Attachment large = attachment_of(oriented_jpeg(6), "large.jpg");
  // Shown as 90x120 it already covers 64x64, so the same buffer comes back with its orientation
  // tag still in place.
  EXPECT_EQ(resize_attachment(large, 64, 64).data.data(), large.data.data());
}

TEST(ResizeAttachment, BadBytesRaiseTheCodecErrorAndBombsAreRefused) {
  EXPECT_THROW(resize_attachment(attachment_of({'n', 'o', 'p', 'e'}, "x.png"), 10, 10), vips::VError);
  const Attachment bomb = attachment_of(png_header_only(20000, 20000), "bomb.png");
  try {
    // The minimum exceeds the announced 20000x20000, so a resize is needed and the pixel bound
    // applies.
    resize_attachment(bomb, 30000, 30000);
    FAIL() << "expected a refusal";
  } catch (const vips::VError& e) {
    EXPECT_NE(std::string(e.what()).find("exceeds the limit"), std::string::npos) << e.what();
  }
}

}  // namespace
