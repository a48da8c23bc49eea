/*
 * Checks the wording of two helpers, one joining names into an "a, b, or c" phrase and one showing
 * a byte count as bytes or megabytes. Tables of inputs and exact texts cover both, and a counting
 * single-pass range shows that the joiner reads each name only once.
 */
#include "orva_multimodal/utils/text_utils.hpp"

#include <gtest/gtest.h>

#include <ranges>
#include <string>
#include <vector>

namespace {

using orva_multimodal::utils::format_size;
using orva_multimodal::utils::join_with_or;

TEST(JoinWithOr, Wording) {
  struct Case {
    std::vector<std::string> names;
    std::string expected;
  };
  // Names are used as given, neither trimmed nor made unique, hence the repeated "a" and the
  // double space before "x". The comma before "or" appears from three names on.
  const Case cases[] = {
      {{}, ""},
      {{"a"}, "a"},
      {{"a", "b"}, "a or b"},
      {{"a", "b", "c"}, "a, b, or c"},
      {{"a", "b", "c", "d"}, "a, b, c, or d"},
      {{"b", "a", "a", " x "}, "b, a, a, or  x "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(join_with_or(c.names), c.expected);
  }
  EXPECT_EQ(join_with_or({"word", "segment"}), "word or segment");
}

// A single-pass range of names that counts how often a name is read.
class OnePassNames {
 public:
  explicit OnePassNames(std::vector<std::string> names) : names_(std::move(names)) {}
  struct iterator {
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    OnePassNames* owner = nullptr;
    std::size_t at = 0;
    std::string operator*() const {
      ++owner->reads;
      return owner->names_[at];
    }
    iterator& operator++() {
      ++at;
      return *this;
    }
    // Returning nothing here, and comparing only with the end sentinel, keeps this from being a
    // forward iterator.
    void operator++(int) { ++at; }
    bool operator==(std::default_sentinel_t) const { return at == owner->names_.size(); }
  };
  iterator begin() { return {this, 0}; }
  std::default_sentinel_t end() { return {}; }
  int reads = 0;

 private:
  std::vector<std::string> names_;
};

TEST(JoinWithOr, ReadsAOnePassRangeOnce) {
  // Guards the premise: if the range could be walked twice, the count below would prove less.
  static_assert(std::ranges::input_range<OnePassNames> && !std::ranges::forward_range<OnePassNames>);
  OnePassNames names({"x", "y", "z"});
  EXPECT_EQ(join_with_or(names), "x, y, or z");
  EXPECT_EQ(names.reads, 3);
}

TEST(FormatSize, Wording) {
  constexpr std::int64_t MB = 1048576;
  struct Case {
    std::int64_t size;
    const char* expected;
  };
  // From 1 MB up, sizes round up to the next tenth. 26.3 * MB is 27577548.8, cut to 27577548,
  // which still shows 26.3; one byte more passes 26.3 and shows 26.4.
  const Case cases[] = {
      {0, "0 bytes"},
      {1, "1 bytes"},
      {-5, "-5 bytes"},
      {MB - 1, "1048575 bytes"},
      {MB, "1 MB"},
      {MB + 1, "1.1 MB"},
      {5 * MB + 1, "5.1 MB"},
      {25 * MB, "25 MB"},
      {25 * MB + 1, "25.1 MB"},
      {static_cast<std::int64_t>(26.3 * MB), "26.3 MB"},
      {static_cast<std::int64_t>(26.3 * MB) + 1, "26.4 MB"},
      {100 * MB, "100 MB"},
      {1000000 * MB, "1e+06 MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(format_size(c.size), c.expected);
  }
}

}  // namespace
