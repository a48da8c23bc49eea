// The OCR converter base: source checks, loading under the document allow-list, the hook contract.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orva_core/testing/log_capture.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/modality_converter/image_to_text/image_to_ocr/image_to_ocr.hpp"
#include "support/async_test.hpp"
#include "support/expect_throw.hpp"
#include "support/media/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

using orva_core::Json;
using orva_core::Kwargs;
using namespace orva_multimodal::modality_converter::image_to_text::image_to_ocr;
namespace ex = orva_multimodal::exceptions;
using Bytes = std::vector<std::uint8_t>;

// Stands in for a real engine: it keeps what the base class hands to the hook and answers with a
// fixed text, so the tests can check the base class alone.
class RecordingOcr : public BaseImageToOcr {
 public:
  std::string_view class_name() const noexcept override { return "RecordingOcr"; }
  std::optional<orva_inference::Attachment> seen;
  Json seen_kwargs;
  std::exception_ptr failure;

 protected:
  // The document and options are stored before a failure is thrown, so seen shows whether the hook
  // was reached even when it then fails.
  orva_core::Task<OcrResult> _get_ocr_result(orva_inference::Attachment document, Kwargs kwargs) override {
    seen = document;
    seen_kwargs = kwargs.to_json();
    if (failure) std::rethrow_exception(failure);
    co_return OcrResult{.text = "Invoice 42"};
  }
};

// A document without pages is enough, as the hook never reads it; the test needs only its type to
// be recognised.
const std::string kPdf =
    "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\n"
    "endobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";

class Ocr : public orva_test::AsyncTest {
 protected:
  RecordingOcr ocr;
};

// Loads one image by path and one PDF from bytes; the type is found in both cases, but the name
// only where there is a path.
TEST_F(Ocr, ImagesAndPdfDocumentsReachTheHookWithTheirType) {
  orva_test::TempDir dir;
  const auto gif = media_fixtures::make_image(4, 4, ".gif");
  const auto path = dir.write("scan.gif", std::string(gif.begin(), gif.end()));
  const auto r = run(ocr.convert(path.string(), {{"language", "id"}}));
  EXPECT_EQ(r.result, "Invoice 42");
  EXPECT_EQ(r.tag, "ocr");
  EXPECT_EQ(std::get<OcrResult>(r.metadata), (OcrResult{.text = "Invoice 42"}));
  EXPECT_EQ(ocr.seen->mime_type, "image/gif");
  EXPECT_EQ(ocr.seen->filename, "scan.gif");
  // The caller's options arrive at the hook unchanged.
  EXPECT_EQ(ocr.seen_kwargs, (Json{{"language", "id"}}));

  (void)run(ocr.convert(Bytes(kPdf.begin(), kPdf.end())));
  EXPECT_EQ(ocr.seen->mime_type, "application/pdf");
  // Bytes carry no name, and none is made up for them.
  EXPECT_EQ(ocr.seen->filename, std::nullopt);
}

TEST_F(Ocr, SourcesThatCannotBeLoadedRaiseTypedErrorsAndLogOnlyALabel) {
  {
    // Refused before the loader: a plain value error, and nothing logged.
    orva_core::testing::LogCapture logs;
    // White space alone counts as an empty source.
    EXPECT_EQ(orva_test::expect_plain_value_error([&] { (void)run(ocr.convert(std::string(" \n "))); }),
              "The `source` cannot be an empty string.");
    EXPECT_TRUE(logs.records().empty()) << logs.text();
  }
  // Audio is outside the allow-list.
  EXPECT_THROW((void)run(ocr.convert(media_fixtures::make_wav(800, 16000, 1))), ex::MediaInputUnsupportedError);
  // Empty bytes are invalid input, which is a different error from a recognised type that is not
  // allowed.
  EXPECT_THROW((void)run(ocr.convert(Bytes{})), ex::MediaInputInvalidError);

  orva_core::testing::LogCapture logs;
  // The folder names stand for private data: the log may show the last part of the path, but not
  // what leads to it.
  const std::string hidden = "/srv/private-customer-folder/scans/missing-invoice.png";
  EXPECT_THROW((void)run(ocr.convert(hidden)), ex::MediaSourceNotFoundError);
  EXPECT_TRUE(logs.contains("source='missing-invoice.png'"));
  EXPECT_FALSE(logs.contains("private-customer-folder"));
  // None of the refused sources above got as far as the hook.
  EXPECT_FALSE(ocr.seen.has_value());

  // An error thrown by the hook reaches the caller with its own type and is not wrapped.
  ocr.failure = std::make_exception_ptr(std::out_of_range("engine"));
  EXPECT_THROW((void)run(ocr.convert(media_fixtures::make_image(4, 4, ".png"))), std::out_of_range);
}

}  // namespace
