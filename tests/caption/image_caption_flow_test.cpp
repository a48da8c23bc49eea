#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orva_core/exceptions.hpp"
#include "orva_core/testing/log_capture.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_caption/image_to_caption.hpp"
#include "support/async_test.hpp"
#include "support/expect_throw.hpp"
#include "support/media/fixtures.hpp"
#include "support/media/image_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

using orva_core::Json;
using orva_core::Kwargs;
using orva_core::Task;
using namespace orva_multimodal::modality_converter;
using namespace orva_multimodal::modality_converter::image_to_text;
using namespace orva_multimodal::modality_converter::image_to_text::image_to_caption;
using orva_multimodal::exceptions::MultimodalError;
using orva_multimodal::schema::CaptionResult;

// Records what the image base hands to its hook.
class EchoConverter : public BaseImageToText {
 public:
  std::string_view class_name() const noexcept override { return "EchoConverter"; }
  // Overwritten by each conversion that reaches the hook, so these two fields describe the latest
  // one.
  std::optional<std::string> filename;
  std::size_t size = 0;

 protected:
  Task<TextResult> _convert(SharedBytes image, std::optional<std::string> name, Kwargs kwargs) override {
    filename = name;
    size = image.size();
    // The options come back as metadata, which lets a test see exactly which of them reached the
    // hook.
    co_return TextResult{.result = "echo", .tag = "probe", .metadata = kwargs.to_json()};
  }
};

// A captioner whose model always answers `reply`; keeps the options it was given.
class CannedCaptioner : public BaseImageToCaption {
 public:
  using BaseImageToCaption::BaseImageToCaption;
  std::string_view class_name() const noexcept override { return "CannedCaptioner"; }
  // The second caption repeats the first once trimmed, so a normal run gives "A cat.\nA dog.".
  // Tests assign another reply before calling convert.
  std::string reply = R"({"captions": ["A cat.", " A cat. ", "A dog."]})";
  // Stays empty until the model step is reached, and then holds the caption data of the latest
  // call.
  std::optional<Caption> seen;

 protected:
  Task<std::string> _get_captions(SharedBytes, std::optional<std::string>, Caption caption_data, Kwargs) override {
    seen = caption_data;
    co_return reply;
  }
};

using orva_test::Caught;

class ImageConverters : public orva_test::AsyncTest {
 protected:
  // Converts the source and returns the error's class, message, debug_info and cause as values
  // that outlive the exception. Only MultimodalError is caught; an orva_core::TypeError passes
  // straight through, which is why tests expecting one use EXPECT_THROW instead.
  template <class C>
  Caught failure(C& converter, ConverterSource source, Kwargs kwargs = {}) {
    try {
      (void)run(converter.convert(std::move(source), std::move(kwargs)));
    } catch (const MultimodalError& e) {
      return {std::string(e.class_name()), e.message(), e.debug_info, e.cause()};
    }
    // Reached only when the conversion succeeded. The failure is non-fatal, and the caller goes on
    // with an empty Caught.
    ADD_FAILURE() << "expected a taxonomy error";
    return {};
  }
  const std::vector<std::uint8_t> png_ = media_fixtures::make_image(16, 16, ".png");
};

TEST_F(ImageConverters, RefuseBlankTextAndDataUrisBeforeLoading) {
  EchoConverter echo;
  orva_core::testing::LogCapture logs;
  // U+3000 is the ideographic space, so blankness is not limited to ASCII whitespace.
  for (const std::string blank : {"", " \t\r\n", "\u3000"}) {
    const Caught c = failure(echo, blank);
    EXPECT_EQ(c.class_name, "MediaInputInvalidError");
    EXPECT_EQ(c.debug_info["source_kind"], "string");
    EXPECT_EQ(c.debug_info["stage"], "validate");
  }
  // Leading spaces and an upper-case scheme must not hide a data URI, otherwise the text would go
  // on to the loader as some other kind of string.
  const Caught uri = failure(echo, std::string("  DATA:image/png;base64,iVBORw0KGgo="));
  EXPECT_EQ(uri.message,
            "The input is valid, but this operation does not support data uri input form. Use one of these input "
            "forms: base64, bytes, google drive url, http url, path, s3 uri.");
  EXPECT_TRUE(logs.records().empty());  // nothing logged, nothing loaded
}

TEST_F(ImageConverters, LoaderErrorsKeepTheirClassAndGainTheLoadContext) {
  EchoConverter echo;
  const std::string pdf = "%PDF-1.4\n1 0 obj << >> endobj\ntrailer << >>\n%%EOF\n";
  // The bytes form a tiny PDF, so the source can be read but is not an image. The loader's error
  // class has to survive while the converter adds its operation, stage, component and source kind.
  const Caught unsupported = failure(echo, std::vector<std::uint8_t>(pdf.begin(), pdf.end()));
  EXPECT_EQ(unsupported.class_name, "MediaInputUnsupportedError");
  EXPECT_EQ(unsupported.debug_info["operation"], "modality_converter.convert");
  EXPECT_EQ(unsupported.debug_info["stage"], "source_read");
  EXPECT_EQ(unsupported.debug_info["component"], "image input");
  EXPECT_EQ(unsupported.debug_info["source_kind"], "bytes");

  const Caught missing = failure(echo, std::string("/srv/private/photos/cat.jpg"));
  EXPECT_EQ(missing.class_name, "MediaSourceNotFoundError");
  // The message must not reveal the directory the caller asked for.
  EXPECT_EQ(missing.message.find("/srv/private"), std::string::npos) << missing.message;
  EXPECT_EQ(missing.debug_info["source_kind"], "string");
}

TEST_F(ImageConverters, HandTheLoadedImageToTheHook) {
  EchoConverter echo;
  orva_core::testing::LogCapture logs;
  // The logger carries the converter's class name. Lowering it to debug keeps the start message
  // checked below from being filtered out by level.
  orva_core::LoggerManager().get_logger("EchoConverter")->set_level(orva_core::LogLevel::debug);
  const TextResult from_bytes = run(echo.convert(png_, Kwargs{{"language", "English"}}));
  EXPECT_EQ(from_bytes.tag, "probe");
  EXPECT_EQ(std::get<Json>(from_bytes.metadata), (Json{{"language", "English"}}));
  // Raw bytes carry no name, so the hook gets an empty optional, not an empty string.
  EXPECT_FALSE(echo.filename.has_value());
  EXPECT_EQ(echo.size, png_.size());
  // Bytes are logged by their length only, so image content stays out of the log.
  EXPECT_TRUE(logs.contains("Starting image-to-text conversion. source_type=bytes, source='<bytes len=" +
                            std::to_string(png_.size()) + ">'"));

  orva_test::TempDir dir;
  const auto path = dir.write("diagram.png", std::string(png_.begin(), png_.end()));
  (void)run(echo.convert_to_text_result(path.string()));
  // Only the last path component reaches the hook, without the temporary directory.
  EXPECT_EQ(echo.filename, "diagram.png");

  // The file name travels to the hook as an argument of its own, so passing it as an option as
  // well is a TypeError, not a taxonomy error.
  EXPECT_THROW((void)run(echo.convert(png_, Kwargs{{"filename", "x.png"}})), orva_core::TypeError);
}

TEST_F(ImageConverters, CaptionFlowWritesLocationAndOptionsIntoTheResult) {
  CannedCaptioner captioner;
  // A new captioner starts out holding the shared default formatter, not a copy made for it.
  EXPECT_EQ(captioner.formatter, BaseImageToCaption::DEFAULT_FORMATTER());
  // Degrees, minutes and seconds as EXIF fractions: 6 + 10/60 + 30/3600 = 6.175, negative because
  // the reference is S, and 106 + 49/60 = 106.81667, positive because it is E. These are the
  // figures expected in media_metadata below.
  const auto gps =
      orva_test::jpeg_with_exif({orva_test::gps_latitude("6/1 10/1 30/1"), orva_test::gps_latitude_ref("S"),
                                 orva_test::gps_longitude("106/1 49/1 0/1"), orva_test::gps_longitude_ref("E")});
  auto context = std::make_shared<orva_multimodal::schema::MultimodalContext>();
  context->items = {std::string("The plant's maintenance log.")};
  Kwargs kwargs{{"language", "English"}, {"number_of_captions", 2}, {"domain_knowledge", "Cats"}};
  // The context is a C++ object, not a JSON value, so it goes in through set_object and not the
  // initializer list.
  kwargs.set_object("multimodal_context", context);
  const TextResult r = run(captioner.convert(gps, kwargs));
  EXPECT_EQ(r.result, "A cat.\nA dog.");
  EXPECT_EQ(r.tag, "captions");
  const auto& meta = std::get<CaptionResult>(r.metadata);
  EXPECT_EQ(std::get<std::vector<std::string>>(meta.captions), (std::vector<std::string>{"A cat.", "A dog."}));
  EXPECT_EQ(meta.language, "English");
  EXPECT_EQ(meta.number_of_captions, 2);
  // An option that was not supplied is recorded with this marker instead of an empty string.
  EXPECT_EQ(meta.text_context, "not_given");
  EXPECT_NEAR(meta.media_metadata["latitude"].get<double>(), -6.175, 1e-9);
  EXPECT_NEAR(meta.media_metadata["longitude"].get<double>(), 106.8166666, 1e-6);
  EXPECT_TRUE(meta.multimodal_context.empty());  // context items never enter a result
  ASSERT_TRUE(captioner.seen.has_value());
  // The model step does receive the one context item; it is missing only from the result's
  // metadata.
  ASSERT_EQ(captioner.seen->multimodal_context.size(), 1U);

  // False, null and zero all switch the location step off. The metadata is then an empty object,
  // not null, even though the image has GPS tags.
  for (const Json& off : {Json(false), Json(nullptr), Json(0)}) {
    const TextResult plain = run(captioner.convert(gps, Kwargs{{"use_metadata", off}}));
    EXPECT_EQ(std::get<CaptionResult>(plain.metadata).media_metadata, Json::object());
  }
  // The older name never replaces the location the flow supplies.
  const TextResult older = run(captioner.convert(gps, Kwargs{{"image_metadata", {{"latitude", 0}}}}));
  EXPECT_NEAR(std::get<CaptionResult>(older.metadata).media_metadata["latitude"].get<double>(), -6.175, 1e-9);
}

TEST_F(ImageConverters, CaptionFlowRefusesBadOptionsAndEmptyCaptions) {
  CannedCaptioner captioner;
  struct Case {
    const char* name;
    Kwargs kwargs;
    std::string message;
  };
  const std::string fix_fields =
      "Correct the listed Caption fields using their declared types, then retry the caption request.";
  // The first row is refused although use_metadata is false, so a caller cannot supply
  // media_metadata even when the flow is not going to fill it. The second passes
  // number_of_captions before language, but the message lists them alphabetically; zero captions
  // and a numeric language are both invalid. In the third, a lone string is not accepted as a
  // one-item list.
  const Case cases[] = {
      {"media_metadata is the flow's", Kwargs{{"media_metadata", {{"latitude", 1}}}, {"use_metadata", false}},
       "Image caption generation requires valid caption options. Check the Caption option types and pass values "
       "supported by the Caption model."},
      {"invalid fields in text order", Kwargs{{"number_of_captions", 0}, {"language", 3}},
       "Image caption generation requires valid value(s) for language, number_of_captions. " + fix_fields},
      {"context not a list", Kwargs{{"multimodal_context", "photo.jpg"}},
       "Image caption generation requires valid multimodal_context items. Pass multimodal_context as a list of "
       "Attachment, bytes, or supported source strings."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Caught got = failure(captioner, png_, c.kwargs);
    EXPECT_EQ(got.class_name, "MediaOperationConfigError");
    EXPECT_EQ(got.message, c.message);
    EXPECT_EQ(got.debug_info["stage"], "configure");
  }

  // Both captions are blank after trimming, which the formatter accepts by returning empty text.
  // The flow has to refuse that itself, or the caller would receive an empty caption as a success.
  captioner.reply = R"({"captions": ["  ", ""]})";
  const Caught empty = failure(captioner, png_);
  EXPECT_EQ(empty.message,
            "The image caption formatting result is missing or has an unexpected format. The formatter produced no "
            "usable caption text. Check the LM response for non-empty captions and verify the formatter's caption "
            "field settings.");

  captioner.reply = "The model wrote prose.";
  EXPECT_EQ(failure(captioner, png_).class_name, "MediaResultOperationError");
}

TEST_F(ImageConverters, CaptionFlowFormatterOptionsAndReplacement) {
  CannedCaptioner captioner;
  captioner.reply = R"({"items": ["From items."]})";
  // The nested object is handed on as the formatter's own options, so caption_key moves the lookup
  // from "captions" to "items". A value that is not an object is a TypeError, as the later check
  // shows.
  const TextResult keyed = run(captioner.convert(png_, Kwargs{{"formatter_kwargs", {{"caption_key", "items"}}}}));
  EXPECT_EQ(keyed.result, "From items.");
  EXPECT_THROW((void)run(captioner.convert(png_, Kwargs{{"formatter_kwargs", "items"}})), orva_core::TypeError);

  // The formatter is a plain member, so replacing it takes effect from the next conversion on the
  // same captioner.
  captioner.formatter = std::make_shared<output_formatter::StructuredCaptionOutputFormatter>();
  captioner.reply = "image_type: Diagram";
  const TextResult structured = run(captioner.convert(png_));
  EXPECT_EQ(structured.tag, "structured_caption");
  EXPECT_EQ(std::get<Json>(std::get<CaptionResult>(structured.metadata).captions), (Json{{"image_type", "Diagram"}}));
}

TEST_F(ImageConverters, UnreadableExifIsAMediaErrorWithItsCause) {
  CannedCaptioner captioner;
  // The latitude's degrees are 52/0, a fraction with no value. The rest of the JPEG is intact, so
  // only reading the location can fail.
  const auto bad =
      orva_test::jpeg_with_exif({orva_test::gps_latitude("52/0 30/1 0/1"), orva_test::gps_latitude_ref("N")});
  const Caught got = failure(captioner, bad);
  EXPECT_EQ(got.class_name, "MediaInputInvalidError");
  EXPECT_EQ(got.debug_info["stage"], "decode");
  // Fatal on purpose: the next line rethrows the cause, which must not be null.
  ASSERT_TRUE(got.cause);
  EXPECT_THROW(std::rethrow_exception(got.cause), std::invalid_argument);
  // Without the metadata step the same image captions fine.
  EXPECT_EQ(run(captioner.convert(bad, Kwargs{{"use_metadata", false}})).result, "A cat.\nA dog.");
}

// An image whose container is damaged is refused naming the damage, not its EXIF block (which it may not have).
TEST_F(ImageConverters, DamagedContainersAreNamedNotTheirExif) {
  const auto png = media_fixtures::make_image(64, 48, ".png");
  auto webp = media_fixtures::make_image(64, 48, ".webp");
  const std::uint32_t claimed = static_cast<std::uint32_t>(webp.size()) * 2;  // RIFF's length of what follows
  // The RIFF length is stored little-endian in bytes 4 to 7 and leaves out the first 8 bytes of
  // the file. For a 300-byte file the claim would be 600, or 0x258, written as 58 02 00 00, and
  // the message would give 608 bytes against the 300 held.
  for (int i = 0; i < 4; ++i) webp[4 + i] = static_cast<std::uint8_t>(claimed >> (8 * i));
  const auto jpeg = orva_test::jpeg_with_exif({orva_test::gps_latitude("6/1 10/1 30/1")});
  const std::string head = "No media could be loaded from the supplied input. ";
  struct Row {
    const char* label;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  // The first three rows damage the container and must be told so, even the JPEG cut within its
  // EXIF segment. Only the last, whose container is whole, gets the EXIF advice with its
  // use_metadata hint. The sum in the WebP row is done in 64 bits so that adding 8 cannot wrap.
  const std::vector<Row> rows{
      {"a PNG cut in half", std::vector<std::uint8_t>(png.begin(), png.begin() + png.size() / 2),
       head + "Provide an intact image: the PNG file is cut short: its data ends before the image's last chunk "
              "(IEND)."},
      {"a WebP whose RIFF length lies", webp,
       head + "Provide an intact image: the WebP file's RIFF header gives its length as " +
           std::to_string(std::uint64_t{claimed} + 8) + " bytes, but it holds " + std::to_string(webp.size()) + "."},
      {"a JPEG cut inside its EXIF segment", std::vector<std::uint8_t>(jpeg.begin(), jpeg.begin() + 40),
       head + "Provide an intact image: the JPEG file is cut short: its data ends inside its header segments, before "
              "the image data."},
      {"a whole JPEG with a broken GPS value",
       orva_test::jpeg_with_exif({orva_test::gps_latitude("52/0 30/1 0/1"), orva_test::gps_latitude_ref("N")}),
       head + "Provide an image whose EXIF metadata is readable, or pass use_metadata=False to skip the location."},
  };
  CannedCaptioner captioner;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // No options are passed, so the location step is on by default; with it off, the last row
    // would caption normally.
    const Caught got = failure(captioner, row.bytes);
    EXPECT_EQ(got.class_name, "MediaInputInvalidError");
    EXPECT_EQ(got.message, row.message);
  }
}

}  // namespace
