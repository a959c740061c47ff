/*
 * Checks how an update and a delete turn a resource view into a request and how they report
 * failure. getStatusCakeTestInput parses the view's identifier, then copies the set attributes
 * into an apiclient::Test; UpdateTest sends that record, while DeleteTest sends just the parsed
 * number. The operation tests queue a reply on a FakeSender before the call, then inspect the
 * recorded requests, the view and the log. The identifier has to survive both operations, on
 * success and on failure.
 */
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apiclient/errors.h"
#include "fake_sender.h"
#include "map_view.h"
#include "replies.h"
#include "statuscake/resource_statuscaketest.h"
#include "statuscake/test_identifier.h"

namespace statuscake {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeSender;
using testing::FormKeys;
using testing::FormValue;
using testing::MapView;

// A view of an existing test with every configurable attribute set.
void PutFullConfiguration(MapView& v) {
  v.Put("website_name", std::string("name"));
  v.Put("website_url", std::string("https://u.example/"));
  v.Put("check_rate", int32_t{60});
  // contact_id is not put: the schema makes it conflict with contact_group, and a non-empty group
  // set would win over it anyway.
  v.Put("contact_group", StringSet{"20", "10"});
  v.Put("test_type", std::string("TCP"));
  v.Put("paused", true);
  v.Put("timeout", int32_t{20});
  v.Put("confirmations", int32_t{3});
  v.Put("port", int32_t{8080});
  v.Put("trigger_rate", int32_t{4});
  v.Put("custom_header", std::string("{}"));
  v.Put("user_agent", std::string("ua"));
  v.Put("node_locations", StringSet{"US2", "UK1"});
  v.Put("ping_url", std::string("https://ping.example/"));
  v.Put("basic_user", std::string("bu"));
  v.Put("basic_pass", std::string("bp"));
  v.Put("public", int32_t{1});
  v.Put("logo_image", std::string("logo"));
  v.Put("branding", int32_t{2});
  v.Put("website_host", std::string("host"));
  v.Put("virus", int32_t{1});
  v.Put("find_string", std::string("find"));
  v.Put("do_not_find", true);
  v.Put("real_browser", int32_t{1});
  v.Put("test_tags", StringSet{"a", "b", "abc"});
  v.Put("status_codes", std::string("200"));
  v.Put("use_jar", int32_t{1});
  v.Put("post_raw", std::string("raw"));
  v.Put("final_endpoint", std::string("https://f.example/"));
  v.Put("enable_ssl_alert", true);
  v.Put("follow_redirect", true);
  // Computed values the update record must not take.
  v.Put("test_id", std::string("1234"));
  v.Put("status", std::string("Up"));
  v.Put("uptime", 99.0);
}

TEST(GetStatusCakeTestInput, CarriesEverySetValueAndTheIdentifier) {
  MapView v(resourceStatusCakeTest().schema);
  v.SetId("1234");
  PutFullConfiguration(v);
  testing::LogCapture log;
  base::Result<apiclient::Test> input = getStatusCakeTestInput(v);
  ASSERT_TRUE(input.ok()) << input.error().message();
  const apiclient::Test& t = input.value();

  apiclient::Test expected;
  expected.TestID = 1234;
  expected.WebsiteName = "name";
  expected.WebsiteURL = "https://u.example/";
  expected.CheckRate = 60;
  expected.ContactGroup = {"10", "20"};
  expected.TestType = "TCP";
  expected.Paused = true;
  expected.Timeout = 20;
  expected.Confirmation = 3;
  expected.Port = 8080;
  expected.TriggerRate = 4;
  expected.CustomHeader = "{}";
  expected.UserAgent = "ua";
  expected.NodeLocations = {"UK1", "US2"};
  expected.PingURL = "https://ping.example/";
  expected.BasicUser = "bu";
  expected.BasicPass = "bp";
  expected.Public = 1;
  expected.LogoImage = "logo";
  expected.Branding = 2;
  expected.WebsiteHost = "host";
  expected.Virus = 1;
  expected.FindString = "find";
  expected.DoNotFind = true;
  expected.RealBrowser = 1;
  // Lists follow the set's own order, which is neither the order written nor the alphabet: {"a",
  // "b", "abc"} comes out as b, a, abc.
  expected.TestTags = {"b", "a", "abc"};
  expected.StatusCodes = "200";
  expected.UseJar = 1;
  expected.PostRaw = "raw";
  expected.FinalEndpoint = "https://f.example/";
  expected.EnableSSLAlert = true;
  expected.FollowRedirect = true;
  // Status and Uptime keep their defaults in `expected` although the view holds "Up" and 99.0, so
  // a computed value copied into the record breaks the equality.
  EXPECT_EQ(t, expected);

  // The identifier is read first, then 31 attributes in a fixed order. contact_id is missing from
  // the trace because a non-empty contact_group settles the contacts without it being looked at.
  EXPECT_THAT(v.Trace(),
              ElementsAre("identifier", "ifset website_name", "ifset website_url",
                          "ifset check_rate", "ifset contact_group", "ifset test_type",
                          "ifset paused", "ifset timeout", "ifset confirmations", "ifset port",
                          "ifset trigger_rate", "ifset custom_header", "ifset user_agent",
                          "ifset node_locations", "ifset ping_url", "ifset basic_user",
                          "ifset basic_pass", "ifset public", "ifset logo_image", "ifset branding",
                          "ifset website_host", "ifset virus", "ifset find_string",
                          "ifset do_not_find", "ifset real_browser", "ifset test_tags",
                          "ifset status_codes", "ifset use_jar", "ifset post_raw",
                          "ifset final_endpoint", "ifset enable_ssl_alert",
                          "ifset follow_redirect"));
  EXPECT_TRUE(log.Lines().empty());
}

TEST(GetStatusCakeTestInput, ZeroAndUnknownValuesLeaveFieldsAtZero) {
  MapView v(resourceStatusCakeTest().schema);
  // The view's test_id attribute still says 1234 after PutFullConfiguration; the record must
  // follow the identifier and carry 77.
  v.SetId("77");
  PutFullConfiguration(v);
  // An update where paused changes to false and other values are zero,
  // empty or not yet known.
  v.Put("paused", false);
  v.Put("port", int32_t{0});
  v.Put("website_host", std::string());
  v.Put("node_locations", StringSet{});
  // The view held 20 and three tags until here; being unknown must hide them, so the record gets 0
  // and an empty list.
  v.MarkUnknown("timeout");
  v.MarkUnknown("test_tags");
  base::Result<apiclient::Test> input = getStatusCakeTestInput(v);
  ASSERT_TRUE(input.ok()) << input.error().message();
  const apiclient::Test& t = input.value();
  EXPECT_EQ(t.TestID, 77);
  EXPECT_FALSE(t.Paused);
  EXPECT_EQ(t.Port, 0);
  EXPECT_EQ(t.WebsiteHost, "");
  EXPECT_TRUE(t.NodeLocations.empty());
  EXPECT_EQ(t.Timeout, 0);
  EXPECT_TRUE(t.TestTags.empty());
  EXPECT_EQ(t.Status, "");
  EXPECT_EQ(t.Uptime, 0.0);
  EXPECT_EQ(t.WebsiteName, "name");
}

// Groups and the single contact exclude each other in the record. A non-empty group set is used
// and the id left at 0; an absent or empty set falls back to the id. For example {"10"} with id 5
// gives groups [10] and contact 0, while {} with id 5 gives no groups and contact 5.
TEST(GetStatusCakeTestInput, ContactsRule) {
  struct Case {
    const char* name;
    std::optional<StringSet> groups;
    std::optional<int32_t> contact;
    std::vector<std::string> expected_groups;
    int32_t expected_contact;
  };
  const Case cases[] = {
      {"groups", StringSet{"20", "10"}, std::nullopt, {"10", "20"}, 0},
      {"groups win over id", StringSet{"10"}, 5, {"10"}, 0},
      {"empty groups, id", StringSet{}, 5, {}, 5},
      {"id only", std::nullopt, 5, {}, 5},
      {"id zero", std::nullopt, 0, {}, 0},
      {"every group removed, no id", StringSet{}, std::nullopt, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MapView v(resourceStatusCakeTest().schema);
    v.SetId("1");
    if (c.groups) v.Put("contact_group", *c.groups);
    if (c.contact) v.Put("contact_id", *c.contact);
    base::Result<apiclient::Test> input = getStatusCakeTestInput(v);
    ASSERT_TRUE(input.ok()) << input.error().message();
    const apiclient::Test& t = input.value();
    EXPECT_EQ(t.ContactGroup, c.expected_groups);
    EXPECT_EQ(t.ContactID, c.expected_contact);
  }
}

// The elements are copied one for one: nothing is sorted, and an empty string keeps its place
// instead of being dropped. The order b, a, abc already comes from List().
TEST(CastSetToSliceStrings, KeepsLengthAndOrder) {
  EXPECT_THAT(castSetToSliceStrings(StringSet{"a", "b", "abc"}.List()), ElementsAre("b", "a", "abc"));
  EXPECT_TRUE(castSetToSliceStrings({}).empty());
  EXPECT_THAT(castSetToSliceStrings({"", "x"}), ElementsAre("", "x"));
}

// Gives each test a fully configured view, a fake service and a log capture. The view has no
// identifier yet, so a test must call SetId before it runs the operation.
class UpdateTestOp : public ::testing::Test {
 protected:
  UpdateTestOp() : view(resourceStatusCakeTest().schema) {
    meta = testing::MetaWith(sender);
    PutFullConfiguration(view);
  }
  std::shared_ptr<FakeSender> sender = std::make_shared<FakeSender>();
  Meta meta;
  MapView view;
  testing::LogCapture log;
};

TEST_F(UpdateTestOp, SendsTheRecordAndWritesNothing) {
  view.SetId("1234");
  sender->ReplyJson(testing::UpdateReply(1234));
  base::Status s = UpdateTest(view, meta);
  ASSERT_TRUE(s.ok()) << s.error().message();

  const auto requests = sender->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].url, "https://example.invalid/API/Tests/Update");
  const std::string& body = *requests[0].body;
  // The 31 attributes put by the fixture and the identifier fill 32 record fields, the same number
  // as the keys expected in the body.
  EXPECT_EQ(FormKeys(body).size(), 32u);
  EXPECT_EQ(FormValue(body, "TestID"), "1234");
  // FormValue returns the text still encoded: the groups 10 and 20 are joined with a comma, which
  // is written %2C.
  EXPECT_EQ(FormValue(body, "ContactGroup"), "10%2C20");
  EXPECT_EQ(FormValue(body, "TestType"), "TCP");
  EXPECT_EQ(FormValue(body, "Paused"), "1");
  EXPECT_TRUE(view.Written().empty());
  EXPECT_EQ(view.Id(), "1234");
  EXPECT_THAT(log.Lines(), ElementsAre("[DEBUG] StatusCake Test Update for 1234"));
}

// Sending the record without a test number would create a second test at
// the service, one that no state ever records.
TEST_F(UpdateTestOp, IdentifierNamingNoTestFailsAndSendsNothing) {
  struct Case {
    const char* id;
    std::string message;
  };
  // The first three identifiers do not parse (99999999999 is beyond a 32-bit int), and the
  // parser's own text follows the prefix. "0" and "+000" do parse, both to 0, which the update
  // refuses as naming no test; that message quotes the identifier as given, not the number.
  const Case cases[] = {
      {"abc", "Error Updating StatusCake Test: " + ParseTestID("abc").error().message()},
      {"", "Error Updating StatusCake Test: " + ParseTestID("").error().message()},
      {"99999999999", "Error Updating StatusCake Test: " + ParseTestID("99999999999").error().message()},
      {"0", R"(Error Updating StatusCake Test: test identifier "0" names no test)"},
      {"+000", R"(Error Updating StatusCake Test: test identifier "+000" names no test)"},
  };
  // A success reply is waiting, so a failure below comes from the identifier and not from the
  // service. The reply must remain unused.
  sender->ReplyJson(testing::UpdateReply(55));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    view.SetId(c.id);
    base::Status s = UpdateTest(view, meta);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.message);
    EXPECT_TRUE(view.Written().empty());
    EXPECT_EQ(view.Id(), c.id);
  }
  EXPECT_TRUE(sender->Requests().empty());
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(UpdateTestOp, FailureIsPrefixed) {
  struct Case {
    const char* name;
    base::Result<apiclient::HttpResponse> reply;
    std::string message;
  };
  // Three layers can fail: the transport, the HTTP status and the service's own answer. The last
  // arrives with status 200, so the body decides; its Message and Issues are joined as "no, bad
  // rate".
  const Case cases[] = {
      {"transport", base::Error("connection closed"),
       "Error Updating StatusCake Test: connection closed"},
      {"status 503", testing::HttpReply(503, "503 Service Unavailable", "x"),
       "Error Updating StatusCake Test: HTTP error: 503 - 503 Service Unavailable"},
      {"refused", testing::HttpReply(200, "200 OK", R"({"Issues":["bad rate"],"Success":false,"Message":"no"})"),
       "Error Updating StatusCake Test: no, bad rate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeSender>();
    fake->Reply(c.reply);
    view.SetId("1234");
    base::Status s = UpdateTest(view, testing::MetaWith(fake));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.message);
    EXPECT_TRUE(view.Written().empty());
    EXPECT_EQ(view.Id(), "1234");
    // One request even after a 503: the update does not retry.
    EXPECT_EQ(fake->Requests().size(), 1u);
  }
}

// Unlike the update's fixture, this view is left without attributes, because a delete needs just
// the identifier.
class DeleteTestOp : public ::testing::Test {
 protected:
  DeleteTestOp() : view(resourceStatusCakeTest().schema) { meta = testing::MetaWith(sender); }
  std::shared_ptr<FakeSender> sender = std::make_shared<FakeSender>();
  Meta meta;
  MapView view;
};

TEST_F(DeleteTestOp, DeletesByNumberAndKeepsTheIdentifier) {
  struct Case {
    const char* id;
    const char* query;
  };
  // The request carries the parsed number while the log line carries the identifier as stored:
  // "+042" is sent as TestID=42 but logged as +042. A negative number is passed on to the service;
  // the sign alone is no reason to refuse it.
  for (const Case& c : {Case{"1234", "TestID=1234"}, Case{"+042", "TestID=42"},
                        Case{"-1", "TestID=-1"}}) {
    SCOPED_TRACE(c.id);
    auto fake = std::make_shared<FakeSender>();
    fake->ReplyJson(R"({"Success":true,"Error":""})");
    MapView v(resourceStatusCakeTest().schema);
    v.SetId(c.id);
    testing::LogCapture lines;
    base::Status s = DeleteTest(v, testing::MetaWith(fake));
    ASSERT_TRUE(s.ok()) << s.error().message();
    const auto requests = fake->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "DELETE");
    EXPECT_EQ(requests[0].url, std::string("https://example.invalid/API/Tests/Details?") + c.query);
    EXPECT_EQ(v.Id(), c.id);
    EXPECT_TRUE(v.Written().empty());
    EXPECT_THAT(lines.Lines(), ElementsAre(std::string("[DEBUG] Deleting StatusCake Test: ") + c.id));
  }
}

// Parsing is decimal and comes before both the log line and the request, so "0x2A" fails like
// "abc" and leaves nothing behind. The parser's message is returned without the prefix that
// UpdateTest adds.
TEST_F(DeleteTestOp, UnparsableIdentifierSendsNothing) {
  testing::LogCapture log;
  for (const char* id : {"abc", "", "0x2A", "99999999999"}) {
    SCOPED_TRACE(id);
    view.SetId(id);
    base::Status s = DeleteTest(view, meta);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), ParseTestID(id).error().message());
  }
  EXPECT_TRUE(sender->Requests().empty());
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(DeleteTestOp, FailureIsReturnedUnchanged) {
  view.SetId("1234");
  sender->Reply(base::Error("connection refused"));
  base::Status s = DeleteTest(view, meta);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "connection refused");

  // A refusal without a reason still says what happened: the user never
  // sees an empty message.
  for (const char* reply : {R"({"Success":false})", R"({"Success":false,"Error":""})"}) {
    SCOPED_TRACE(reply);
    sender->ReplyJson(reply);
    s = DeleteTest(view, meta);
    ASSERT_FALSE(s.ok());
    // A missing Error member and an empty one give the same text. The prefix appears here although
    // the transport error above comes without it.
    EXPECT_EQ(s.error().message(),
              "Error Deleting StatusCake Test: the service refused without a reason");
  }

  // A refusal with a reason reaches the caller as the client's
  // authentication error.
  sender->ReplyJson(R"({"Success":false,"Error":"no such test"})");
  s = DeleteTest(view, meta);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().As<apiclient::AuthenticationError>(), nullptr);
  EXPECT_EQ(s.error().message(), "0, no such test");
  EXPECT_EQ(view.Id(), "1234");
  // One transport failure, two refusals without a reason and one with a reason make 1 + 2 + 1 = 4,
  // so no failure was retried.
  EXPECT_EQ(sender->Requests().size(), 4u);
}

}  // namespace
}  // namespace statuscake
