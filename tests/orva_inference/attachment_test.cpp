#include "orva_inference/schema/attachment.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using orva_core::Json;
using orva_inference::Attachment;
using orva_inference::SharedBytes;

std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Attachment, FromBytesSniffsTheTypeAndSharesTheBuffer) {
  auto pdf = bytes_of("%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<<>>\n%%EOF\n");
  const auto* original = pdf.data();
  const auto a = Attachment::from_bytes(std::move(pdf), "report.final.PDF", Json{{"page", 1}});
  EXPECT_EQ(a.mime_type, "application/pdf");
  EXPECT_EQ(a.extension, "PDF");
  EXPECT_EQ(a.filename, "report.final.PDF");
  EXPECT_EQ(a.metadata, (Json{{"page", 1}}));
  // The vector was moved in, and copies of the attachment read the same buffer.
  EXPECT_EQ(a.data.data(), original);
  const Attachment copy = a;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(copy.data.data(), original);

  const auto text = Attachment::from_bytes(bytes_of("plain words here\n"));
  EXPECT_EQ(text.mime_type, "text/plain");
  EXPECT_EQ(text.extension, "txt");
  EXPECT_EQ(text.filename, std::nullopt);
  EXPECT_EQ(text.metadata, Json::object());

  const auto unknown = Attachment::from_bytes(std::vector<std::uint8_t>{0x00, 0x9f, 0x13, 0xfe, 0x01, 0x88});
  EXPECT_EQ(unknown.mime_type, "application/octet-stream");
  EXPECT_EQ(unknown.extension, std::nullopt);
}

TEST(Attachment, DumpsEveryFieldWithBase64Data) {
  const struct {
    const char* data;
    const char* base64;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    Attachment a;
    a.data = SharedBytes::copy_of(std::string_view(c.data));
    EXPECT_EQ(a.model_dump()["data"], c.base64);
  }
  Attachment a = Attachment::from_bytes(bytes_of("hello\n"), "note.txt");
  a.url = "https://example.invalid/note.txt";
  EXPECT_EQ(a.model_dump().dump(),
            R"({"data":"aGVsbG8K","filename":"note.txt","mime_type":"text/plain","extension":"txt",)"
            R"("url":"https://example.invalid/note.txt","metadata":{}})");
  EXPECT_TRUE(Attachment{}.model_dump()["data"].is_null());
}

TEST(SharedBytes, NoBufferDiffersFromAnEmptyOne) {
  const SharedBytes none;
  const SharedBytes empty(std::vector<std::uint8_t>{});
  EXPECT_FALSE(none.has_value());
  EXPECT_TRUE(empty.has_value());
  EXPECT_TRUE(none.empty() && empty.empty());
  EXPECT_NE(none, empty);
  EXPECT_EQ(SharedBytes::copy_of(std::string_view("ab")), SharedBytes(bytes_of("ab")));
  EXPECT_NE(SharedBytes::copy_of(std::string_view("ab")), SharedBytes(bytes_of("ac")));
}

}  // namespace
