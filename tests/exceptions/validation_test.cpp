// describe_validation_error and the from_validation_error factories built on it.
#include "orva_core/validation.hpp"

#include <gtest/gtest.h>

#include "orva_multimodal/exceptions.hpp"
#include "orva_multimodal/exceptions/_validation.hpp"

namespace {

using orva_core::Json;
using orva_core::ValidationError;
using orva_core::ValidationIssue;
using namespace orva_multimodal::exceptions;

// Leaves ctx unset, since the expected text for this type is built from loc alone: {"windows", 1,
// "label"} becomes "windows.1.label is not a supported option".
ValidationIssue unknown_option(Json loc) {
  return {.loc = std::move(loc), .type = "extra_forbidden", .msg = "Extra inputs are not permitted"};
}
// The reason is stored twice, prefixed in msg and bare in ctx["error"]. The expected texts have no
// "Value error, " prefix, so a description copied from msg would fail.
ValidationIssue rejected(Json loc, std::string why) {
  return {.loc = std::move(loc), .type = "value_error", .msg = "Value error, " + why, .ctx = {{"error", why}}};
}

TEST(DescribeValidationError, DescribesOnlyTheFirstIssue) {
  struct Case {
    const char* name;
    std::vector<ValidationIssue> issues;
    // The parameter to blame, then the reason.
    std::pair<std::string, std::string> expected;
  };
  // The parameter is loc joined with dots, except that an empty loc or an unknown option falls
  // back to the default "config". An unknown option is named in the reason instead.
  const Case cases[] = {
      {"unknown top-level option",
       {unknown_option({"fps"}), rejected({"x"}, "ignored")},
       {"config", "fps is not a supported option"}},
      {"unknown option in a list item",
       {unknown_option({"windows", 1, "label"})},
       {"config", "windows.1.label is not a supported option"}},
      {"validator of a field",
       {rejected({"default_target_fps"}, "default_target_fps must be greater than 0")},
       {"default_target_fps", "default_target_fps must be greater than 0"}},
      {"validator of the record",
       {rejected(Json::array(), "start must be before end")},
       {"config", "start must be before end"}},
      {"wrong type of the record",
       {{.loc = Json::array(), .type = "model_type", .msg = "Input should be a valid dictionary"}},
       {"config", "Input should be a valid dictionary"}},
      {"missing field",
       {{.loc = {"model_name"}, .type = "missing", .msg = "Field required"}},
       {"model_name", "Field required"}},
      {"integer parts",
       {{.loc = {"windows", 0, "end"}, .type = "float_type", .msg = "Input should be a number"}},
       {"windows.0.end", "Input should be a number"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument is the fallback parameter; the title "Config" shows up in no expected
    // pair.
    EXPECT_EQ(describe_validation_error(ValidationError("Config", c.issues), "config"), c.expected);
  }
}

TEST(DescribeValidationError, MissingPiecesPropagateAsLookupFailures) {
  // With no issues there is no first one to describe.
  EXPECT_THROW((void)describe_validation_error(ValidationError("Config", {}), "config"), std::out_of_range);
  // A value_error must carry ctx["error"]; its msg "m" is not used as a substitute.
  EXPECT_THROW((void)describe_validation_error(
                   ValidationError("Config", {{.loc = {"a"}, .type = "value_error", .msg = "m"}}), "config"),
               std::out_of_range);
}

// Adds only a distinct type, with the base's constructors inherited so that it can be built the
// same way.
class StrictConfigError : public ComponentConfigError {
 public:
  using ComponentConfigError::ComponentConfigError;
};

TEST(FromValidationError, BuildsTheConfigurationErrorsWithoutRaising) {
  const ValidationError fps_rejected("GstFrameSamplingConfig",
                                     {rejected({"default_target_fps"}, "default_target_fps must be greater than 0")});
  // The caller's debug_info is kept beside the component and parameter entries that the factory
  // adds, as the three lookups below check.
  const FromValidationOptions options{.component = "GstFrameSamplingProcessor",
                                      .subject = "GstFrameSamplingConfig options",
                                      .default_parameter = "config",
                                      .debug_info = {{"stage", "configure"}}};
  // The error is returned as a value; a throw here would fail the test.
  const auto e = ComponentConfigError::from_validation_error(fps_rejected, options);
  EXPECT_EQ(e.message(),
            "GstFrameSamplingProcessor needs a valid default_target_fps. Check the GstFrameSamplingConfig options: "
            "default_target_fps must be greater than 0.");
  EXPECT_EQ(e.debug_info["component"], "GstFrameSamplingProcessor");
  EXPECT_EQ(e.debug_info["parameter"], "default_target_fps");
  EXPECT_EQ(e.debug_info["stage"], "configure");

  const ValidationError unknown("GstFrameSamplingConfig", {unknown_option({"fps"})});
  EXPECT_EQ(ComponentConfigError::from_validation_error(unknown, options).message(),
            "GstFrameSamplingProcessor needs a valid config. Check the GstFrameSamplingConfig options: fps is not a "
            "supported option.");
  // Here "fps" comes from default_parameter, not from the issue's loc, which happens to hold the
  // same word.
  EXPECT_EQ(MediaOperationConfigError::from_validation_error(
                unknown, {.component = "Frame sampling", .subject = "target_fps argument", .default_parameter = "fps"})
                .message(),
            "Frame sampling requires fps. Check the target_fps argument: fps is not a supported option.");

  // The explicit template argument picks the type returned. The const in the assertion below comes
  // from the const auto declaration.
  const auto sub = ComponentConfigError::from_validation_error<StrictConfigError>(unknown, options);
  static_assert(std::is_same_v<decltype(sub), const StrictConfigError>);

  // No parameter to name at all: the root's value error.
  const ValidationError whole("Config", {rejected(Json::array(), "bad")});
  // An empty loc falls back to default_parameter, which is empty too, so building the error is
  // refused. The try block is there to compare the message as well as the type.
  try {
    (void)MediaOperationConfigError::from_validation_error(
        whole, {.component = "Clipper", .subject = "options", .default_parameter = ""});
    // Reached only when nothing was thrown.
    FAIL();
  } catch (const std::invalid_argument& err) {
    EXPECT_STREQ(err.what(), "parameter must have a non-empty value.");
  }
}

}  // namespace
