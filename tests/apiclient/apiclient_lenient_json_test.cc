// Valid JSON that nlohmann's parser refuses: lone surrogate escapes and
// numbers beyond the double range, in replies and in the probe of every
// reply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apiclient/errors.h"
#include "apiclient/json_reader.h"
#include "apiclient/responses.h"
#include "apiclient/tests.h"
#include "fake_sender.h"

namespace apiclient {
namespace {

using nlohmann::json;
using testing::clientOver;
using testing::FakeSender;
// The record (inside a TEST body, "Test" names the fixture base).
using Record = ::apiclient::Test;

const std::string kFFFD = "\xEF\xBF\xBD";
const std::string kBig = "1" + std::string(399, '0');  // a 400-digit integer

std::string errorOf(const base::Status& s) { return s.ok() ? "<ok>" : s.error().message(); }

// The reference (nlohmann's parser on the text itself) refuses `body`.
bool ParserRefuses(const std::string& body) {
  json unused;
  const reader::FieldSpec root{"", reader::Kind::kAny};
  return reader::internal::ReadValueWithParser(body, root, &unused, reader::Extent::kWholeBody).stopped;
}

TEST(ApiLenientJsonTest, LoneSurrogatesReadAsTheReplacementCharacter) {
  struct Case {
    const char* name;
    std::string text;  // inside a JSON string
    std::string want;
  };
  const std::vector<Case> cases = {
      {"lone high", R"(a\ud83db)", "a" + kFFFD + "b"},
      {"lone low", R"(\udc00)", kFFFD},
      {"high then a non-low escape", R"(\ud83d\u0041)", kFFFD + "A"},
      {"high then a short escape", R"(\ud800\t)", kFFFD + "\t"},
      {"high, high and low", R"(\ud83d\ud83d\ude00)", kFFFD + "\xF0\x9F\x98\x80"},
      {"low then high", R"(\ude00\ud83d)", kFFFD + kFFFD},
      {"high at the end of the text", R"(Test \ud83d)", "Test " + kFFFD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = R"({"WebsiteName":")" + c.text + R"(","NodeLocations":["x",")" + c.text +
                             R"("],"LastTested":")" + c.text + R"(","Unread":{"k":[")" + c.text +
                             R"("]},"TestID":7})";
    EXPECT_TRUE(ParserRefuses(body));
    detailResponse d;
    ASSERT_EQ(errorOf(readDetailResponse(body, &d)), "<ok>");
    EXPECT_EQ(d.WebsiteName, c.want);
    EXPECT_EQ(d.NodeLocations, (std::vector<std::string>{"x", c.want}));
    EXPECT_EQ(d.LastTested, c.want);
    EXPECT_EQ(d.TestID, 7);
    // In a value kept as JSON too.
    updateResponse u;
    ASSERT_EQ(errorOf(readUpdateResponse(R"({"Issues":{"a":[")" + c.text + R"("]},"Success":false})", &u)),
              "<ok>");
    EXPECT_EQ(u.Issues, (json{{"a", json::array({c.want})}}));
  }
  // A member name with a lone surrogate names no field: skipped.
  detailResponse d;
  ASSERT_EQ(errorOf(readDetailResponse(R"({"Test\ud800ID":5,"Port":80})", &d)), "<ok>");
  EXPECT_EQ(d.TestID, 0);
  EXPECT_EQ(d.Port, 80);
}

TEST(ApiLenientJsonTest, NumbersBeyondTheDoubleRangeAreSkippedWhereNotRead) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"1e400", "1e400"},
      {"-1e400", "-1e400"},
      {"a huge exponent", "1E+99999999999999999999"},
      {"400 digits", kBig},
      {"400 digits, negative", "-" + kBig},
      {"just beyond the largest double", "1.797693134862316e308"},
      {"in an array", "[1,1e400,-" + kBig + "]"},
      {"nested in objects and arrays", R"({"a":[{"b":[[1e400]]},{"c":-1e400}],"d":)" + kBig + "}"},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    // Members with no field, before, between and after the read ones, and
    // the fields that feed nothing in a detail reply read as usual.
    const std::string body = R"({"Affected":)" + value + R"(,"TestID":7,"Unknown":)" + value +
                             R"(,"WebsiteName":"w","ContactGroups":[{"ID":3,"Other":)" + value +
                             R"(}],"Last":)" + value + "}";
    EXPECT_TRUE(ParserRefuses(body));
    detailResponse d;
    ASSERT_EQ(errorOf(readDetailResponse(body, &d)), "<ok>");
    EXPECT_EQ(d.TestID, 7);
    EXPECT_EQ(d.WebsiteName, "w");
    ASSERT_EQ(d.ContactGroups.size(), 1u);
    EXPECT_EQ(d.ContactGroups[0].ID, 3);
    std::vector<Record> list;
    ASSERT_EQ(errorOf(readTestList("[" + body + "," + body + "]", &list)), "<ok>");
    EXPECT_EQ(list.size(), 2u);
    autheticationErrorResponse probe;
    EXPECT_EQ(errorOf(readAuthenticationErrorResponse(body, &probe)), "<ok>");
  }
}

TEST(ApiLenientJsonTest, ANumberAFieldCannotHoldIsThatFieldsError) {
  struct Case {
    const char* name;
    std::string members;  // of a detail reply, before "Port":80
    std::string error;
  };
  const std::vector<Case> cases = {
      {"an int field, 1e400", R"("TestID":1e400)", R"(member "TestID": expected an integer, found the number 1e400)"},
      {"an int field, 400 digits", R"("CheckRate":-)" + kBig,
       R"(member "CheckRate": the number -)" + kBig.substr(0, 39) + "... is out of the 32-bit integer range"},
      {"a float field", R"("Uptime":1e400)", R"(member "Uptime": the number 1e400 is out of range)"},
      {"a float field, negative", R"("Uptime":-1e400)", R"(member "Uptime": the number -1e400 is out of range)"},
      {"a text field", R"("Method":1e400)", R"(member "Method": expected a text, found the number 1e400)"},
      {"a quoted number", R"("DownTimes":1e400)",
       R"(member "DownTimes": expected a quoted number, found the number 1e400)"},
      {"a list of texts", R"("NodeLocations":["a",1e400])",
       R"(member "NodeLocations[1]": expected a text, found the number 1e400)"},
      {"a record in a list", R"("ContactGroups":[{"ID":1},{"ID":1e400}])",
       R"(member "ContactGroups[1].ID": expected an integer, found the number 1e400)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detailResponse d;
    d.TestID = 5;
    const std::string body = "{" + c.members + R"(,"Unread":1e400,"Port":80})";
    EXPECT_EQ(errorOf(readDetailResponse(body, &d)), "cannot read the reply: " + c.error);
    EXPECT_EQ(d.Port, 80);  // the other members are still read
  }
  // A value kept as read holds it as the text it was written as.
  const std::vector<std::pair<std::string, nlohmann::json>> issues = {
      {"1e400", "1e400"},
      {R"({"Port":[1,-1e400]})", nlohmann::json{{"Port", {1, "-1e400"}}}},
  };
  for (const auto& [value, held] : issues) {
    SCOPED_TRACE(value);
    updateResponse u;
    const base::Status read = readUpdateResponse(R"({"Issues":)" + value + R"(,"Success":false,"InsertID":9})", &u);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(u.Issues, held);
    EXPECT_EQ(u.InsertID, 9);
  }
}

TEST(ApiLenientJsonTest, ASyntaxErrorIsReportedWhereItIs) {
  // The error of a text that is not JSON is the parser's, at the same byte,
  // with the valid-but-refused parts before it read as the parser cannot.
  struct Case {
    std::string text;
    std::string same_error_as;
  };
  const std::vector<Case> cases = {
      {R"({"X":1e400,"TestID":})", R"({"X":0    ,"TestID":})"},
      {R"({"X":"\ud800","TestID":})", R"({"X":"\ufffd","TestID":})"},
      {R"({"X":[-1e400 ,)", R"({"X":[0      ,)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    detailResponse a;
    detailResponse b;
    const base::Status sa = readDetailResponse(c.text, &a);
    const base::Status sb = readDetailResponse(c.same_error_as, &b);
    ASSERT_FALSE(sb.ok());
    EXPECT_EQ(errorOf(sa), errorOf(sb));
    EXPECT_EQ(errorOf(sa).find("number overflow"), std::string::npos);
    EXPECT_EQ(errorOf(sa).find("surrogate"), std::string::npos);
  }
}

TEST(ApiLenientJsonTest, CreateRepliesKeepTheTest) {
  // The service's reply to a create, with members the client does not read
  // or texts with a lone surrogate: the test is made and named.
  const std::vector<std::string> bodies = {
      R"({"Affected":1e400,"Issues":null,"Success":true,"Message":"","InsertID":1001})",
      R"({"Issues":null,"Success":true,"Message":"Test \ud83d inserted","InsertID":1001})",
      R"({"Issues":{"Note":"\udc00"},"Success":true,"Message":"","InsertID":1001,"Took":-)" + kBig + "}",
      R"({"Issues":[1e400],"Success":true,"Message":"","InsertID":1001})",  // Issues ignored on success
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    auto sender = FakeSender::Replying(body);
    Record given;
    given.WebsiteName = "w";
    base::Result<Record> made = clientOver(sender)->Tests().Update(given);
    ASSERT_TRUE(made.ok()) << made.error().message();
    EXPECT_EQ(made->TestID, 1001);
    EXPECT_EQ(made->WebsiteName, "w");
  }
  // Where a read member cannot be read, a test that Success and InsertID
  // name is still reported by its number.
  struct Case {
    std::string body;
    int32_t insert_id;  // 0: none can be named
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"Issues":null,"Success":true,"Message":1e400,"InsertID":1001})", 1001,
       "the service created or changed test 1001, but its reply could not be read in full: cannot read the "
       "reply: member \"Message\": expected a text, found the number 1e400"},
      {R"({"Success":true,"InsertID":1e400})", 0,
       "cannot read the reply: member \"InsertID\": expected an integer, found the number 1e400"},
      {R"({"Success":true,"InsertID":)" + kBig + "}", 0,
       "cannot read the reply: member \"InsertID\": the number " + kBig.substr(0, 40) +
           "... is out of the 32-bit integer range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    base::Result<Record> made = clientOver(FakeSender::Replying(c.body))->Tests().Update(Record{});
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message(), c.error);
    const auto* accepted = made.error().As<acceptedUpdateError>();
    EXPECT_EQ(accepted != nullptr ? accepted->InsertID : 0, c.insert_id);
  }
}

TEST(ApiLenientJsonTest, ARefusedUpdateShowsAnIssueBeyondTheDoubleRangeAsWritten) {
  base::Result<Record> made =
      clientOver(FakeSender::Replying(R"({"Issues":{"Port":-1e400},"Success":false,"Message":"refused"})"))
          ->Tests()
          .Update(Record{});
  ASSERT_FALSE(made.ok());
  ASSERT_NE(made.error().As<updateError>(), nullptr) << made.error().message();
  EXPECT_EQ(made.error().message(), "refused, Port -1e400");
}

TEST(ApiLenientJsonTest, TheProbeReadsSuchRepliesToo) {
  // An error object is one whatever else it holds.
  auto r = clientOver(FakeSender::Replying(R"({"ErrNo":0,"Error":"denied \ud83d","Since":1e400})"))
               ->get("/Tests", nullptr);
  ASSERT_FALSE(r.ok());
  const auto* auth = r.error().As<AuthenticationError>();
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->message, "denied " + kFFFD);
  // An ErrNo the probe cannot hold is a member of the wrong type: the reply
  // is passed on, byte for byte.
  const std::string passed = R"({"ErrNo":1e400,"Error":"denied"})";
  auto p = clientOver(FakeSender::Replying(passed))->get("/Tests", nullptr);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->body, passed);
}

}  // namespace
}  // namespace apiclient
