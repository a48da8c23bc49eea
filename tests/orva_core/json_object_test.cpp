// The objects of orva_core::Json: members in insertion order exactly as nlohmann's ordered map keeps them,
// found through an index once an object is large, so that reading n distinct names is linear in n.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "orva_core/json.hpp"
#include "orva_core/parse_json.hpp"

namespace {

using orva_core::Json;
// What the objects behaved as before they had an index: the order and the repeated-name rules to keep.
using OrderedReference = nlohmann::ordered_json;

// {"k0":0,"k1":1,...}
std::string object_of_distinct_names(std::size_t count) {
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

// The same steps on both kinds of value give the same text, below the size where an index starts and past it.
TEST(JsonObjects, RepeatedNamesKeepTheOrderedMapsRules) {
  struct Case {
    const char* name;
    std::function<void(Json&)> ours;
    std::function<void(OrderedReference&)> reference;
  };
  const std::string repeated = R"({"b":1,"a":2,"b":3,"c":{"x":1,"x":2}})";
  const auto both = [](auto step) {
    return Case{"", [step](Json& j) { step(j); }, [step](OrderedReference& j) { step(j); }};
  };
  std::vector<Case> cases;
  const auto add = [&](const char* name, Case c) {
    c.name = name;
    cases.push_back(std::move(c));
  };
  add("a parsed repeated name keeps its first place and its last value",
      both([&](auto& j) { j = std::remove_reference_t<decltype(j)>::parse(repeated); }));
  add("a list of pairs keeps the first value", both([](auto& j) { j = {{"x", 1}, {"y", 2}, {"x", 3}}; }));
  add("emplace keeps what is held", both([](auto& j) {
        j["x"] = 1;
        j.emplace("x", 2);
        j.emplace("y", 3);
      }));
  add("[] replaces in place", both([](auto& j) {
        j["x"] = 1;
        j["y"] = 2;
        j["x"] = 3;
      }));
  add("push_back of a pair keeps what is held", both([](auto& j) {
        j = std::remove_reference_t<decltype(j)>::object();
        j.push_back({"x", 1});
        j.push_back({"x", 2});
      }));
  add("update replaces and appends", both([](auto& j) {
        j = {{"a", 1}, {"b", 2}};
        j.update(std::remove_reference_t<decltype(j)>{{"b", 3}, {"c", 4}});
      }));
  add("erase closes the gap in order", both([](auto& j) {
        j = {{"a", 1}, {"b", 2}, {"c", 3}};
        j.erase("b");
        j["b"] = 4;
      }));
  // The same rules past the size where lookups go through the index.
  const std::string large = object_of_distinct_names(40);
  add("a repeated name after forty", both([&](auto& j) {
        j = std::remove_reference_t<decltype(j)>::parse(large);
        j["k3"] = "again";
        j.emplace("k7", "kept");
        j["k40"] = 40;
        j.erase("k0");
        j.erase(std::prev(j.end()));
        j["k0"] = 0;
      }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json ours;
    OrderedReference reference;
    c.ours(ours);
    c.reference(reference);
    EXPECT_EQ(ours.dump(), reference.dump());
  }
  EXPECT_EQ(Json::parse(repeated).dump(), R"({"b":3,"a":2,"c":{"x":2}})");
}

// Any mix of additions, replacements, removals and copies leaves the members in the ordered map's order,
// each found by its name, while objects grow past the indexed size and shrink below it again.
TEST(JsonObjects, AnyMixOfChangesKeepsOrderAndLookups) {
  std::mt19937 random(20261213);
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  std::vector<std::string> names;
  for (int i = 0; i < 64; ++i) names.push_back("name" + std::to_string(i));
  Json ours = Json::object();
  OrderedReference reference = OrderedReference::object();
  for (int step = 0; step < 4000; ++step) {
    const std::string& name = names[static_cast<std::size_t>(pick(static_cast<int>(names.size())))];
    const int action = pick(100);
    if (action < 40) {
      ours[name] = step;
      reference[name] = step;
    } else if (action < 55) {
      ours.emplace(name, step);
      reference.emplace(name, step);
    } else if (action < 75) {
      ours.erase(name);
      reference.erase(name);
    } else if (action < 85 && !reference.empty()) {
      const auto at = pick(static_cast<int>(reference.size()));
      ours.erase(std::next(ours.begin(), at));
      reference.erase(std::next(reference.begin(), at));
    } else if (action < 90 && !reference.empty()) {
      // A run of members, from the middle or up to the end.
      const auto from = pick(static_cast<int>(reference.size()));
      const auto to = from + pick(static_cast<int>(reference.size()) - from + 1);
      ours.erase(std::next(ours.begin(), from), std::next(ours.begin(), to));
      reference.erase(std::next(reference.begin(), from), std::next(reference.begin(), to));
    } else if (action < 97) {
      const Json copy = ours;  // a copy keeps its own index
      ours = Json::object();
      ours = copy;
    } else if (action < 99) {
      Json more = {{name, -step}, {"extra" + std::to_string(step % 5), step}};
      ours.update(more);
      reference.update(OrderedReference::parse(more.dump()));
    } else {
      ours.clear();
      reference.clear();
    }
    ASSERT_EQ(ours.dump(), reference.dump()) << "after step " << step;
    for (const auto& n : names) {
      ASSERT_EQ(ours.contains(n), reference.contains(n)) << n << " after step " << step;
      if (reference.contains(n)) ASSERT_EQ(ours.at(n).dump(), reference.at(n).dump()) << n;
    }
  }
}

// Reading an object of n distinct names is linear in n: 200,000 names (2.3 MB) take well under a second,
// where a search of every earlier name for each new one took minutes. The reading child is stopped by the
// kernel after 20 s of CPU time.
TEST(JsonObjectsDeathTest, TwoHundredThousandNamesAreReadWithinACpuBudget) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string text = object_of_distinct_names(200000);
  const auto read_within_budget = [&] {
    const rlimit cpu{20, 20};
    ::setrlimit(RLIMIT_CPU, &cpu);
    const Json parsed = orva_core::parse_json(text);
    const bool whole = parsed.size() == 200000 && parsed["k199999"] == 199999 && parsed.begin().key() == "k0";
    std::exit(whole ? 0 : 1);
  };
  EXPECT_EXIT(read_within_budget(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
