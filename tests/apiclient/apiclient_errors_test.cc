// The texts of the error kinds.
#include <gtest/gtest.h>

#include <string>

#include "apiclient/errors.h"
#include "base/result.h"

namespace apiclient {
namespace {

using nlohmann::json;

// The status text already begins with the code, so the code appears twice. An empty status keeps
// the " - " separator, and the third member of AuthenticationError never shows in its text.
TEST(ApiErrorTextTest, HTTPAndAuthentication) {
  EXPECT_EQ((httpError{"404 Not Found", 404}).Text(), "HTTP error: 404 - 404 Not Found");
  EXPECT_EQ((httpError{"", 500}).Text(), "HTTP error: 500 - ");
  EXPECT_EQ((AuthenticationError{0, "denied", "{}"}).Text(), "0, denied");
  EXPECT_EQ((AuthenticationError{-3, "", ""}).Text(), "-3, ");
}

// Entries come out in the order given, not sorted: Username stays ahead of Apikey.
TEST(ApiErrorTextTest, ValidationJoinsEntries) {
  EXPECT_EQ((ValidationError{}).Text(), "");
  EXPECT_EQ((ValidationError{{{"Username", "is required"}}}).Text(), "Username is required");
  EXPECT_EQ((ValidationError{{{"Username", "is required"}, {"Apikey", "is required"}}}).Text(),
            "Username is required, Apikey is required");
}

TEST(ApiErrorTextTest, DeleteIsItsMessage) {
  EXPECT_EQ((deleteError{"gone"}).Text(), "gone");
  EXPECT_EQ((deleteError{""}).Text(), "");
}

// A null `issues` stands for no issues at all, which adds nothing after the message.
struct UpdateCase {
  const char* name;
  json issues;
  std::string message;
  std::string want;
};

// Object members come out in key order, since nlohmann's json sorts its keys: CheckRate precedes
// WebsiteName although it is given second. A text that is itself a member or element appears bare,
// while one nested deeper keeps its JSON quotes, as in [1,"x"]. The separator stays even after an
// empty message, giving ", A b".
TEST(ApiErrorTextTest, UpdateParts) {
  const std::vector<UpdateCase> cases = {
      {"no issues", nullptr, "Refused", "Refused"},
      {"empty message, no issues", nullptr, "", ""},
      {"object, text values", json{{"WebsiteName", "is required"}, {"CheckRate", "too high"}},
       "Bad", "Bad, CheckRate too high, WebsiteName is required"},
      {"empty message with issues", json{{"A", "b"}}, "", ", A b"},
      {"object, other values compact", json{{"N", 3}, {"L", json::array({1, "x"})}, {"B", true}},
       "m", "m, B true, L [1,\"x\"], N 3"},
      {"array elements", json::array({"one", 3, 1.5, false, json::object({{"k", "v"}})}), "m",
       "m, one, 3, 1.5, false, {\"k\":\"v\"}"},
      {"single text", "just this", "m", "m, just this"},
      {"single number", 42, "m", "m, 42"},
      {"single float", 2.0, "m", "m, 2"},
      {"single bool", true, "m", "m, true"},
      {"empty array", json::array(), "m", "m"},
      {"empty object", json::object(), "m", "m"},
  };
  for (const UpdateCase& c : cases) {
    updateError e{c.issues, c.message};
    EXPECT_EQ(e.Text(), c.want) << c.name;
  }
}

// By default nlohmann's dump() throws on bytes that are not UTF-8, so building the text must not
// rely on that default.
TEST(ApiErrorTextTest, UpdateTextSurvivesInvalidUTF8) {
  updateError e{json{{"k", json::array({std::string("\xff\xfe")})}}, "m"};
  // Compares just the six characters before the bad bytes, leaving open how those are rendered.
  EXPECT_EQ(e.Text().substr(0, 6), "m, k [");
}

TEST(ApiErrorTextTest, KindsTravelInsideBaseError) {
  base::Error e = base::Error::Of(httpError{"503 Service Unavailable", 503});
  EXPECT_EQ(e.message(), "HTTP error: 503 - 503 Service Unavailable");
  ASSERT_NE(e.As<httpError>(), nullptr);
  EXPECT_EQ(e.As<httpError>()->statusCode, 503);
  // Asking for a kind other than the one held yields null.
  EXPECT_EQ(e.As<AuthenticationError>(), nullptr);
}

}  // namespace
}  // namespace apiclient
