/*
 * Runs one table of texts through BoolFromText and through ConvertTo with a bool target, and
 * requires both to accept the same texts and give the same value.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "plugin/codec/convert.h"

namespace plugin {
namespace {

// The one string-to-bool rule, as conversion uses it.
TEST(BoolFromTextTest, TrueOneFalseZeroAndNothingElse) {
  struct Case {
    std::string text;
    std::optional<bool> want;
  };
  const std::vector<Case> cases = {
      {"true", true}, {"1", true},     {"false", false}, {"0", false},  {"", std::nullopt},
      {"True", std::nullopt}, {"TRUE", std::nullopt}, {"t", std::nullopt}, {"01", std::nullopt},
      {" true", std::nullopt}, {"yes", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BoolFromText(c.text), c.want) << c.text;
    base::Result<HostValue> converted = ConvertTo(HostValue::String(c.text).value(), HostType::Bool());
    // This must stop the test on a mismatch, because value() below needs a conversion that
    // succeeded.
    ASSERT_EQ(converted.ok(), c.want.has_value()) << c.text;
    if (c.want) {
      EXPECT_EQ(converted.value().AsBool(), *c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace plugin
