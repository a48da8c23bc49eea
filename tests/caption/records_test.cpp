/*
 * Checks the validated records that converters take and return: caption options, results, mermaid,
 * OCR and transcript metadata. The tests build a record through model_validate from loose options
 * or JSON, then look at its fields, its dump or the located issues of the failure. Two helpers
 * turn a validation error into short texts, so that a test can compare field, order and kind of
 * failure at once. Deprecation notices are read from a log capture, or from the process-wide list
 * of deprecated imports.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "orva_core/exceptions.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/testing/log_capture.hpp"
#include "orva_core/validation.hpp"
#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/exceptions/_diagnostics.hpp"
#include "orva_multimodal/schema.hpp"
#include "orva_multimodal/schema/_deprecated_import.hpp"
#include "orva_multimodal/schema/audio_transcript_result.hpp"
#include "support/media/fixtures.hpp"
#include "support/media/image_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

using orva_core::Json;
using orva_core::Kwargs;
using orva_core::ValidationError;
using orva_inference::Attachment;
using orva_inference::SharedBytes;
using namespace orva_multimodal::schema;

// The located issues of a validation error as "loc:type" texts.
std::vector<std::string> issues_of(const ValidationError& e) {
  // A number of the wrong type in language becomes ["language"]:string_type; the location is
  // dumped as a JSON array, so nested fields and list positions appear in it too.
  std::vector<std::string> out;
  for (const auto& issue : e.errors()) out.push_back(issue.loc.dump() + ":" + issue.type);
  return out;
}

// Runs the build and returns its issues. A build that succeeds marks the test as failed and gives
// an empty list, while errors of other types pass through.
template <class F>
std::vector<std::string> validation_issues(F&& build) {
  try {
    build();
  } catch (const ValidationError& e) {
    return issues_of(e);
  }
  ADD_FAILURE() << "expected a validation error";
  return {};
}

TEST(CaptionRecord, DefaultsAndNoneReplacements) {
  // The dump is compared as text, so this pins the order of the fields as well as their defaults.
  const Caption plain = Caption::model_validate(Kwargs{});
  EXPECT_EQ(plain.model_dump(false).dump(),
            R"({"text_one_liner":"not_given","text_context":"not_given","domain_knowledge":"not_given",)"
            R"("number_of_captions":5,"language":"Indonesian","media_metadata":{},"output_schema":"not_given",)"
            R"("schema_description":"not_given"})");
  // The context is not part of the dump above, so it is checked by itself.
  EXPECT_TRUE(plain.multimodal_context.empty());

  // A none is replaced per field, and not always by the default. The unknown key use_metadata is
  // let through without an error.
  const Caption nones = Caption::model_validate(Kwargs{{"language", nullptr},
                                                       {"number_of_captions", nullptr},
                                                       {"media_metadata", nullptr},
                                                       {"text_context", nullptr},
                                                       {"text_one_liner", ""},
                                                       {"multimodal_context", nullptr},
                                                       {"use_metadata", false}});
  EXPECT_EQ(nones.language, "not_given");  // not the field default
  EXPECT_EQ(nones.number_of_captions, 5);
  EXPECT_EQ(nones.media_metadata, Json::object());
  EXPECT_EQ(nones.text_context, "not_given");
  // An empty text is a value and not a none, so it is kept.
  EXPECT_EQ(nones.text_one_liner, "");
  // One is the smallest count accepted; the next test shows 0 being refused.
  EXPECT_EQ(Caption::model_validate(Kwargs{{"number_of_captions", 1}}).number_of_captions, 1);
}

// Four faults in one call give four issues, so validation does not stop at the first. A none for
// output_schema is an error, while text_context above takes one.
TEST(CaptionRecord, TypeAndBoundFailuresAreCollectedByField) {
  EXPECT_EQ(validation_issues([] {
              (void)Caption::model_validate(Kwargs{
                  {"number_of_captions", 0}, {"language", 3}, {"media_metadata", "here"}, {"output_schema", nullptr}});
            }),
            (std::vector<std::string>{R"(["number_of_captions"]:greater_than_equal)", R"(["language"]:string_type)",
                                      R"(["media_metadata"]:dict_type)", R"(["output_schema"]:string_type)"}));
  EXPECT_EQ(validation_issues([] { (void)Caption::model_validate(Kwargs{{"number_of_captions", -1}}); }).size(), 1U);
  // A number with a fraction is refused, not rounded, and its issue differs from that of a wrong
  // type.
  EXPECT_EQ(validation_issues([] {
              (void)Caption::model_validate(Kwargs{{"number_of_captions", 2.5}});
            }),
            std::vector<std::string>{R"(["number_of_captions"]:int_from_float)"});
}

// Older option names still work: each is moved to its current name with a notice in the log,
// before validation.
TEST(CaptionRecord, OlderNamesFoldWithOneNoticeEach) {
  orva_core::testing::LogCapture logs;
  const Caption alone = Caption::model_validate(Kwargs{{"image_one_liner", "Old title"}});
  EXPECT_EQ(alone.text_one_liner, "Old title");

  logs.clear();
  // When both names are given the current one wins, but the older one is still noticed.
  const Caption both = Caption::model_validate(Kwargs{{"image_one_liner", "old"}, {"text_one_liner", "new"}});
  EXPECT_EQ(both.text_one_liner, "new");
  EXPECT_EQ(logs.records().size(), 1U);

  logs.clear();
  // The options are written in a different order from the notices expected below, which follow a
  // fixed order of their own.
  const Caption all = Caption::model_validate(Kwargs{{"attachments_context", Json::array({"prose"})},
                                                     {"image_metadata", {{"a", 1}}},
                                                     {"image_description", nullptr},
                                                     {"image_one_liner", "t"}});
  EXPECT_EQ(all.text_context, "not_given");  // an older none passes the current field's step
  EXPECT_EQ(all.media_metadata, (Json{{"a", 1}}));
  ASSERT_EQ(all.multimodal_context.size(), 1U);
  EXPECT_EQ(std::get<std::string>(all.multimodal_context[0]), "prose");
  const auto records = logs.records();
  // A hard stop, as the loop below indexes four records.
  ASSERT_EQ(records.size(), 4U);
  const char* order[] = {"'image_one_liner'", "'image_description'", "'image_metadata'", "'attachments_context'"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(records[i].logger, "orva.deprecation");
    EXPECT_NE(records[i].message.find(order[i]), std::string::npos) << records[i].message;
  }
  // A notice is given before the fields are checked.
  logs.clear();
  // The number is refused as a text, yet the notice is already in the log.
  EXPECT_THROW((void)Caption::model_validate(Kwargs{{"image_one_liner", 5}}), ValidationError);
  EXPECT_EQ(logs.records().size(), 1U);
}

// Mixes the kinds of context item in one list to show which become attachments and which stay
// text. A string becomes an attachment only when it leads to an image, by path or as base64.
TEST(CaptionRecord, ContextItemsBecomeAttachmentsOrStayText) {
  orva_test::TempDir dir;
  const auto jpeg = media_fixtures::make_image(16, 16, ".jpg");
  const auto jpeg_path = dir.write("photo.jpg", std::string(jpeg.begin(), jpeg.end()));
  const auto pdf_path = dir.write("notes.pdf", "%PDF-1.4\n1 0 obj << >> endobj\ntrailer << >>\n%%EOF\n");
  // An item that is already an attachment is taken as it is, even though its content is plain
  // text.
  const Attachment given = Attachment::from_bytes(SharedBytes::copy_of(std::string_view("plain text bytes")), "a.txt");
  const auto png = media_fixtures::make_image(16, 16, ".png");
  // Encodes the image by hand, so that the expected input does not depend on the library's own
  // base64 code.
  const std::string png_base64 = [&] {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < png.size(); i += 3) {
      // Packs three bytes into 24 bits and reads them as four groups of six. The PNG start 89 50
      // 4E gives 34, 21, 1 and 14, which is "iVBO".
      const unsigned v = (png[i] << 16) | (png[i + 1] << 8) | png[i + 2];
      for (int s = 18; s >= 0; s -= 6) out.push_back(k[(v >> s) & 63]);
    }
    // One byte is left: its 8 bits fill two characters, and two equals signs complete the group of
    // four.
    if (png.size() - i == 1) {
      const unsigned v = png[i] << 16;
      out += {k[(v >> 18) & 63], k[(v >> 12) & 63], '=', '='};
    } else if (png.size() - i == 2) {
      // Two bytes are left: their 16 bits need three characters and one equals sign.
      const unsigned v = (png[i] << 16) | (png[i + 1] << 8);
      out += {k[(v >> 18) & 63], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
    }
    return out;
  }();

  auto context = std::make_shared<MultimodalContext>();
  context->items = {given,
                    SharedBytes::copy_of(std::string_view("%PDF-anything")),
                    jpeg_path.string(),
                    std::string("A sentence of prose."),
                    pdf_path.string(),
                    png_base64,
                    std::string("aGVsbG8gd29ybGQ="),  // base64 of text: neither image nor video
                    jpeg_path};
  Kwargs kw;
  kw.set_object("multimodal_context", context);
  const Caption c = Caption::model_validate(kw);
  ASSERT_EQ(c.multimodal_context.size(), 8U);
  // Equal data pointers show that the bytes were shared and not copied.
  EXPECT_EQ(std::get<Attachment>(c.multimodal_context[0]).data.data(), given.data.data());  // the same buffer
  // Raw bytes become an attachment without a name, even when they do not look like an image.
  EXPECT_FALSE(std::get<Attachment>(c.multimodal_context[1]).filename.has_value());
  EXPECT_EQ(std::get<Attachment>(c.multimodal_context[2]).filename, "photo.jpg");
  EXPECT_EQ(std::get<std::string>(c.multimodal_context[3]), "A sentence of prose.");
  // The file exists, but it is a PDF, so the path remains as text.
  EXPECT_EQ(std::get<std::string>(c.multimodal_context[4]), pdf_path.string());
  // The text was recognised as an encoded image and decoded; there is no path to take a name from.
  EXPECT_FALSE(std::get<Attachment>(c.multimodal_context[5]).filename.has_value());
  EXPECT_EQ(std::get<std::string>(c.multimodal_context[6]), "aGVsbG8gd29ybGQ=");
  EXPECT_EQ(std::get<Attachment>(c.multimodal_context[7]).filename, "photo.jpg");
  // Validation builds its own list, so the caller can use the same context again.
  EXPECT_EQ(context->items.size(), 8U);  // the caller's list is left as it was
}

// An unusable context raises a type error instead of a located validation issue, and the message
// names the offending type as Python would.
TEST(CaptionRecord, UnusableContextRaisesTypeErrors) {
  struct Case {
    const char* name;
    Kwargs options;
    std::string message;
    bool has_cause;
  };
  Kwargs missing_path;
  auto list = std::make_shared<MultimodalContext>();
  // A path object that cannot be loaded is refused, while the string path to a PDF in the test
  // above falls back to text.
  list->items = {std::filesystem::path("/no/such/dir/photo.jpg")};
  missing_path.set_object("multimodal_context", list);
  Kwargs single_attachment;
  // An object that is no list (named as the attachment class it stands for).
  struct AttachmentObject final : orva_core::Object {
    std::string_view class_name() const noexcept override { return "Attachment"; }
  };
  single_attachment.set_object("multimodal_context", std::make_shared<AttachmentObject>());
  // A wrong container is refused outright and has no cause. A bad item inside a list carries the
  // failure that was met while it was being read.
  const Case cases[] = {
      {"a single text", Kwargs{{"multimodal_context", "photo.jpg"}},
       "Unsupported multimodal_context type: <class 'str'>", false},
      {"a mapping", Kwargs{{"multimodal_context", {{"a", 1}}}}, "Unsupported multimodal_context type: <class 'dict'>",
       false},
      {"a single attachment", single_attachment, "Unsupported multimodal_context type: <class 'Attachment'>", false},
      {"a number item", Kwargs{{"multimodal_context", Json::array({42})}},
       "Unsupported item type in multimodal_context: <class 'int'>", true},
      {"a missing path item", missing_path, "Unsupported item type in multimodal_context: <class 'PosixPath'>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)Caption::model_validate(c.options);
      ADD_FAILURE() << "expected a type error";
    } catch (const orva_core::TypeError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      // The cause travels in a std::nested_exception mixed into the thrown object, so the cast is
      // null when the error was thrown without one. The pointer inside is checked too, as it may
      // be empty.
      const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
      EXPECT_EQ(nested != nullptr && nested->nested_ptr() != nullptr, c.has_cause);
      // Diagnostics name it as the type error it is, with or without a cause beneath it.
      EXPECT_EQ(orva_multimodal::exceptions::exception_debug_info(e, Json::object())["error_type"], "TypeError");
    }
  }
}

TEST(ResultRecords, ValidationAndMappingForms) {
  // An empty result and a free choice of tag are both accepted; metadata left out becomes the
  // empty variant and is dumped as null.
  const TextResult plain = TextResult::model_validate(Json{{"result", ""}, {"tag", "anything"}});
  EXPECT_TRUE(std::holds_alternative<std::monostate>(plain.metadata));
  EXPECT_EQ(plain.model_dump().dump(), R"({"result":"","tag":"anything","metadata":null})");
  EXPECT_EQ(validation_issues([] {
              (void)TextResult::model_validate(Json{{"result", 1}});
            }),
            (std::vector<std::string>{R"(["result"]:string_type)", R"(["tag"]:missing)"}));
  // A number is no mapping, so metadata is refused by type, as one issue for the field.
  EXPECT_EQ(validation_issues([] {
              (void)TextResult::model_validate(Json{{"result", "x"}, {"tag", "t"}, {"metadata", 3}});
            }),
            std::vector<std::string>{R"(["metadata"]:dict_type)"});
  // A plain mapping is kept as Json and not turned into one of the typed records.
  const TextResult with_mapping =
      TextResult::model_validate(Json{{"result", "x"}, {"tag", "t"}, {"metadata", {{"video_duration", 1.5}}}});
  EXPECT_EQ(std::get<Json>(with_mapping.metadata), (Json{{"video_duration", 1.5}}));

  const CaptionResult captions = CaptionResult::model_validate(Json{{"captions", {"a", "b"}}});
  EXPECT_EQ(std::get<std::vector<std::string>>(captions.captions), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(captions.language, "Indonesian");
  const Json dump = captions.model_dump();
  // The fields shared with the caption options come first, and the record's own captions field is
  // last.
  EXPECT_EQ(dump.begin().key(), "text_one_liner");
  EXPECT_EQ(std::prev(dump.end()).key(), "captions");
  TextResult holder{.result = "a\nb", .tag = "captions", .metadata = captions};
  ASSERT_NE(std::get_if<CaptionResult>(&holder.metadata), nullptr);
  holder.metadata = Json{{"replaced", true}};  // assignment is not validated
  EXPECT_TRUE(std::holds_alternative<Json>(holder.metadata));

  EXPECT_EQ(validation_issues([] { (void)CaptionResult::model_validate(Json::object()); }),
            std::vector<std::string>{R"(["captions"]:missing)"});
  // The position in the list is part of the location. Items 1 and 3 are both reported, so checking
  // goes on after the first bad one.
  EXPECT_EQ(validation_issues([] {
              (void)CaptionResult::model_validate(Json{{"captions", {"ok", 2, "fine", nullptr}}});
            }),
            (std::vector<std::string>{R"(["captions",1]:string_type)", R"(["captions",3]:string_type)"}));

  // Keys that are no field of the record are ignored, and its own fields stay null.
  const Mermaid m = Mermaid::model_validate(Json{{"filename", "a.png"}, {"event_emitter", nullptr}});
  EXPECT_EQ(m.model_dump().dump(), R"({"diagram_type":null,"context":null})");
  EXPECT_EQ(validation_issues([] {
              (void)Mermaid::model_validate(Json{{"context", 1}});
            }),
            std::vector<std::string>{R"(["context"]:string_type)"});

  const OcrResult ocr = OcrResult::model_validate(Json{{"text", "Invoice"}});
  EXPECT_TRUE(ocr.lines.empty());
  EXPECT_FALSE(ocr.confidence.has_value());
  EXPECT_EQ(ocr.page_count, 1);
  // Neither number is held to a range: a confidence of 7.5 and a page count of 0 both pass.
  EXPECT_EQ(OcrResult::model_validate(Json{{"text", "x"}, {"confidence", 7.5}, {"page_count", 0}}).page_count, 0);

  EXPECT_TRUE(AudioTranscriptMetadata::model_validate(Json::object()).segments.empty());
  // A whole number is accepted as a start time next to a fractional end time.
  const auto meta = AudioTranscriptMetadata::model_validate(
      Json{{"segments", {{{"text", "hi"}, {"start_time", 0}, {"end_time", 1.5}}}}});
  ASSERT_EQ(meta.segments.size(), 1U);
  EXPECT_EQ(meta.segments[0].text, "hi");
  // The location runs from the field through the list position to the missing key, and each
  // missing key gives its own issue.
  EXPECT_EQ(
      validation_issues([] {
        (void)AudioTranscriptMetadata::model_validate(Json{{"segments", {{{"text", "hi"}}}}});
      }),
      (std::vector<std::string>{R"(["segments",0,"start_time"]:missing)", R"(["segments",0,"end_time"]:missing)"}));
}

TEST(SchemaPackage, OlderPathsShareTheRecordsAndNoticeOnce) {
  // Checked at compile time: the schema names are the core types themselves.
  static_assert(std::is_same_v<Segment, orva_core::VideoSegment>);
  static_assert(std::is_same_v<AudioTranscript, orva_core::AudioTranscript>);
  // This program includes the schema package, so the older video_caption_result path has made its
  // one notice when the program started.
  const auto seen = detail::deprecated_imports_seen();
  // Must hold before front() is read on the next line.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "orva_multimodal.schema.video_caption_result");
  // Asking again for a path already noticed returns true, and the size compared below shows that
  // the list does not grow.
  EXPECT_TRUE(detail::deprecated_import("orva_multimodal.schema.video_caption_result", "again"));
  EXPECT_EQ(detail::deprecated_imports_seen().size(), seen.size());  // no second notice
}

}  // namespace
