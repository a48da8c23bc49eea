// orva_core::env_value, the one reader of environment variables: a variable set but empty is none.
#include "orva_core/environment.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/http_servers.hpp"

namespace {

TEST(Environment, SetButEmptyCountsAsUnset) {
  constexpr const char* kName = "ORVA_TEST_ENVIRONMENT_VALUE";
  struct Case {
    std::optional<std::string> set;  // none: unset
    std::optional<std::string> read;
  };
  for (const Case& c : {Case{std::nullopt, std::nullopt}, Case{"", std::nullopt}, Case{" ", " "},
                        Case{"google/gemini-2.5-flash", "google/gemini-2.5-flash"}}) {
    SCOPED_TRACE(c.set.value_or("<unset>"));
    orva_test::ScopedEnvVars env;
    c.set ? env.set(kName, *c.set) : env.unset(kName);
    EXPECT_EQ(orva_core::env_value(kName), c.read);
  }
}

}  // namespace
