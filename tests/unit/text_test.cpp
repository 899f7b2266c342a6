// The shared text helpers.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "core/base/text.hpp"

namespace vantorell {
namespace {

TEST(TextTest, Utf8LossyReplacesEachMaximalBadSubpart) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\x80z", "a\xEF\xBF\xBDz"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                        // a truncated sequence is one replacement
      {"\xE2\x82z", "\xEF\xBF\xBDz"},                      // the breaking byte is kept
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // no surrogates
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},            // no overlong forms
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(utf8_lossy(bytes), text);
}

}  // namespace
}  // namespace vantorell
