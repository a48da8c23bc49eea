// The older include paths of the records: same types, one notice each, in include order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <type_traits>

#include "orva_multimodal/modality_converter/schema/caption.hpp"
#include "orva_multimodal/modality_converter/schema/text_result.hpp"
#include "orva_multimodal/modality_converter/schema/video_caption_result.hpp"
#include "orva_multimodal/schema/_deprecated_import.hpp"

namespace {

namespace old = orva_multimodal::modality_converter::schema;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
static_assert(std::is_same_v<old::text_result::TextResult, orva_multimodal::schema::TextResult>);
static_assert(std::is_same_v<old::caption::Caption, orva_multimodal::schema::Caption>);
static_assert(std::is_same_v<old::video_caption_result::Segment, orva_core::VideoSegment>);
static_assert(std::is_same_v<old::Segment, orva_core::VideoSegment>);
#pragma GCC diagnostic pop

TEST(OlderPaths, EachNoticesOnceInIncludeOrder) {
  // The list is in the order in which the notices were made, so positions in it can be compared.
  const auto seen = orva_multimodal::schema::detail::deprecated_imports_seen();
  // A path that was not noticed gives the length of the list, one past the last valid position.
  const auto pos = [&](const char* path) {
    return std::find(seen.begin(), seen.end(), std::string(path)) - seen.begin();
  };
  const auto package = pos("orva_multimodal.schema.video_caption_result");
  const auto older = pos("orva_multimodal.modality_converter.schema");
  const auto caption = pos("orva_multimodal.modality_converter.schema.caption");
  const auto text_result = pos("orva_multimodal.modality_converter.schema.text_result");
  // This bound also covers the others: with the three comparisons below, each earlier path has a
  // smaller position and so must be present too.
  ASSERT_LT(text_result, static_cast<long>(seen.size()));
  EXPECT_LT(package, older);
  EXPECT_LT(older, caption);
  EXPECT_LT(caption, text_result);
  // Several headers above sit under this parent path, yet it is noticed once.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "orva_multimodal.modality_converter.schema"), 1);
}

}  // namespace
