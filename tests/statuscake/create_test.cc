/*
 * Runs CreateTest against a scripted sender and an in-memory view, then checks both the requests
 * that went out and the values, identifier and trace left in the view. Replies are queued before
 * the call in the order they are used: first the answer to the update request, then the answer to
 * the closing detail read. A rejected update must leave the view unwritten, while a test that the
 * service accepted must keep its identifier even when the reply or the closing read fails. Tests
 * that loop over cases build a new sender and view for each case. The last test runs all four
 * operations without a usable client.
 */
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_sender.h"
#include "map_view.h"
#include "replies.h"
#include "statuscake/resource_statuscaketest.h"

namespace statuscake {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;
using testing::FakeSender;
using testing::FormKeys;
using testing::FormValue;
using testing::MapView;

// The order is part of the check: the contacts test turns each name into a trace entry such as
// "value website_name" and compares position by position. The contact attributes are absent
// because they are read afterwards, through the call traced as "ifset". status and uptime are read
// here although the form has no key for them; CreateTest writes them back before the closing read.
const char* const kCreateReads[] = {
    "website_name", "website_url",  "check_rate",     "test_type",      "paused",
    "timeout",      "confirmations", "port",          "trigger_rate",   "custom_header",
    "user_agent",   "status",       "uptime",         "node_locations", "ping_url",
    "basic_user",   "basic_pass",   "public",         "logo_image",     "branding",
    "website_host", "virus",        "find_string",    "do_not_find",    "real_browser",
    "test_tags",    "status_codes", "use_jar",        "post_raw",       "final_endpoint",
    "enable_ssl_alert", "follow_redirect",
};


// The complete key list of a create form in byte order, which puts UseJar before UserAgent because
// 'J' sorts before 'r'. It is matched element by element, so an extra, missing or moved key fails.
// Attributes left unset still send their key, with 0 or an empty value.
const char* const kCreateFormKeys[] = {
    "BasicPass",     "BasicUser",   "Branding",    "CheckRate",      "Confirmation",
    "ContactGroup",  "CustomHeader", "DoNotFind",  "EnableSSLAlert", "FinalEndpoint",
    "FindString",    "FollowRedirect", "LogoImage", "NodeLocations", "Paused",
    "PingURL",       "Port",        "PostRaw",     "Public",         "RealBrowser",
    "StatusCodes",   "TestTags",    "TestType",    "Timeout",        "TriggerRate",
    "UseJar",        "UserAgent",   "Virus",       "WebsiteHost",    "WebsiteName",
    "WebsiteURL",
};

// Holds a plan for one new instance and the sender that answers for the service. A test adds
// attributes to the view and queues replies before it calls CreateTest.
class CreateTestOp : public ::testing::Test {
 protected:
  // The member initializers run before this body, so sender already exists when meta is built from
  // it, although it is declared further down.
  CreateTestOp() : view(resourceStatusCakeTest().schema) {
    meta = testing::MetaWith(sender);
    // A plan as the host makes it for a new instance: the configured values,
    // the defaults, and the computed attributes unknown.
    view.Put("website_name", std::string("my site"));
    // The space and the punctuation make the URL show the form encoding: it must arrive as
    // https%3A%2F%2Fsite.example%2Fa+b.
    view.Put("website_url", std::string("https://site.example/a b"));
    view.Put("test_type", std::string("HTTP"));
    view.Put("check_rate", int32_t{300});
    view.Put("timeout", int32_t{40});
    view.Put("trigger_rate", int32_t{5});
    view.Put("paused", false);
    view.Put("enable_ssl_alert", false);
    for (const char* computed : {"test_id", "status", "uptime"}) view.MarkUnknown(computed);
  }

  // Shared with meta, so replies queued here after construction reach the client, and the requests
  // it sends can be read back here.
  std::shared_ptr<FakeSender> sender = std::make_shared<FakeSender>();
  Meta meta;
  MapView view;
  testing::LogCapture log;
};

TEST_F(CreateTestOp, SendsTheFormThenReadsTheNewTestBack) {
  view.Put("contact_group", StringSet{"20", "10"});
  view.Put("node_locations", StringSet{"US2", "UK1"});
  // The body expected below lists these as b,a,abc, which is neither the order given here nor
  // alphabetical, so joining the tags in sorted order would fail the match. The contact groups and
  // node locations, by contrast, are expected sorted.
  view.Put("test_tags", StringSet{"a", "b", "abc"});
  view.Put("status_codes", std::string("200,301"));
  view.Put("user_agent", std::string("agent x"));
  view.Put("basic_user", std::string("user"));
  // An unescaped & would end the field early and start a new one; the body must carry p%26ss.
  view.Put("basic_pass", std::string("p&ss"));
  view.Put("follow_redirect", true);
  sender->ReplyJson(testing::UpdateReply(1234));
  sender->ReplyJson(testing::DetailReply());

  base::Status s = CreateTest(view, meta);
  ASSERT_TRUE(s.ok()) << s.error().message();

  const auto requests = sender->Requests();
  ASSERT_EQ(requests.size(), 2u);
  const apiclient::HttpRequest& put = requests[0];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.url, "https://example.invalid/API/Tests/Update");
  EXPECT_THAT(put.headers, Contains(Pair("Username", "user1")));
  EXPECT_THAT(put.headers, Contains(Pair("API", "key1")));
  EXPECT_THAT(put.headers, Contains(Pair("Content-Type", "application/x-www-form-urlencoded")));
  ASSERT_TRUE(put.body.has_value());
  EXPECT_THAT(FormKeys(*put.body), ElementsAreArray(kCreateFormKeys));
  // Compares the raw text, so encoding and value formats count as well as the keys: false and
  // unset numbers go out as 0, true as 1, unset texts as nothing, a space as + and the comma
  // between set members as %2C.
  EXPECT_EQ(*put.body,
            "BasicPass=p%26ss&BasicUser=user&Branding=0&CheckRate=300&Confirmation=0&"
            "ContactGroup=10%2C20&CustomHeader=&DoNotFind=0&EnableSSLAlert=0&FinalEndpoint=&"
            "FindString=&FollowRedirect=1&LogoImage=&NodeLocations=UK1%2CUS2&Paused=0&"
            "PingURL=&Port=0&PostRaw=&Public=0&RealBrowser=0&StatusCodes=200%2C301&"
            "TestTags=b%2Ca%2Cabc&TestType=HTTP&Timeout=40&TriggerRate=5&UseJar=0&"
            "UserAgent=agent+x&Virus=0&WebsiteHost=&WebsiteName=my+site&"
            "WebsiteURL=https%3A%2F%2Fsite.example%2Fa+b");

  const apiclient::HttpRequest& get = requests[1];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.url, "https://example.invalid/API/Tests/Details?TestID=1234");
  // A missing body and an empty one both pass; only a GET that carries bytes fails.
  EXPECT_FALSE(get.body.has_value() && !get.body->empty());

  // The identifier and test_id come from the update reply, the rest from
  // the detail read.
  EXPECT_EQ(view.Id(), "1234");
  EXPECT_EQ(view.Get("test_id"), Value(std::string("1234")));
  EXPECT_EQ(view.Get("status"), Value(std::string("Up")));
  EXPECT_EQ(view.Get("uptime"), Value(99.5));
  // From here the detail reply replaces the plan: the name was "my site", check_rate 300 and
  // paused false before the read.
  EXPECT_EQ(view.Get("website_name"), Value(std::string("service name")));
  EXPECT_EQ(view.Get("website_url"), Value(std::string("https://service.example/health")));
  EXPECT_EQ(view.Get("check_rate"), Value(int32_t{120}));
  EXPECT_EQ(view.Get("paused"), Value(true));
  EXPECT_EQ(view.Get("confirmations"), Value(int32_t{2}));
  EXPECT_EQ(view.Get("trigger_rate"), Value(int32_t{3}));
  EXPECT_EQ(view.Get("node_locations"), Value(StringSet{"UK1", "US2"}));
  EXPECT_EQ(view.Get("status_codes"), Value(std::string("200,301")));
  EXPECT_EQ(view.Get("enable_ssl_alert"), Value(true));
  // Attributes the read never writes keep their planned values.
  EXPECT_EQ(view.Get("user_agent"), Value(std::string("agent x")));
  // Put as 20, 10 and compared with 10, 20: set values are equal whatever order they were given
  // in.
  EXPECT_EQ(view.Get("contact_group"), Value(StringSet{"10", "20"}));
  EXPECT_EQ(view.Get("test_tags"), Value(StringSet{"a", "b", "abc"}));

  // CreateTest writes these three itself, before the closing read adds its own writes, so they
  // must come first and in this order.
  std::vector<std::string> writes = {"test_id", "status", "uptime"};
  writes.insert(writes.end(), std::begin(testing::kReadWrites), std::end(testing::kReadWrites));
  EXPECT_THAT(view.Written(), ElementsAreArray(writes));
  EXPECT_THAT(log.Lines(), ElementsAre("[DEBUG] Creating new StatusCake Test: my site"));
}

// The rule under test: a non-empty contact_group decides alone and contact_id is not even looked
// up. An empty or unset group falls through to contact_id, whose value never appears in
// ContactGroup.
TEST_F(CreateTestOp, ReadsInOrderThenAppliesTheContactsRule) {
  struct Case {
    const char* name;
    std::optional<StringSet> groups;
    std::optional<int32_t> contact;
    // Compared with the value as it stands in the body, still encoded, hence 10%2C20 rather than
    // 10,20.
    const char* form_groups;
    std::vector<std::string> contact_reads;
  };
  const Case cases[] = {
      {"groups", StringSet{"20", "10"}, std::nullopt, "10%2C20", {"ifset contact_group"}},
      {"both: groups win", StringSet{"7"}, 5, "7", {"ifset contact_group"}},
      {"empty groups, id", StringSet{}, 5, "", {"ifset contact_group", "ifset contact_id"}},
      {"id only", std::nullopt, 5, "", {"ifset contact_group", "ifset contact_id"}},
      {"neither", std::nullopt, std::nullopt, "", {"ifset contact_group", "ifset contact_id"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeSender>();
    fake->ReplyJson(testing::UpdateReply(99));
    fake->ReplyJson(testing::DetailReply());
    MapView v(resourceStatusCakeTest().schema);
    v.Put("website_name", std::string("w"));
    if (c.groups) v.Put("contact_group", *c.groups);
    if (c.contact) v.Put("contact_id", *c.contact);
    ASSERT_TRUE(CreateTest(v, testing::MetaWith(fake)).ok());

    std::vector<std::string> expected;
    for (const char* name : kCreateReads) expected.push_back(std::string("value ") + name);
    expected.insert(expected.end(), c.contact_reads.begin(), c.contact_reads.end());
    // The first write must follow the last read. For the "groups" case that makes 32 value reads,
    // one ifset and this entry, 34 in all; the cases that go on to contact_id have 35.
    expected.push_back("set test_id");
    // Keeps begin() + expected.size() within the trace; a shorter trace would make the next line
    // run past its end. Only this prefix is compared, as the closing read adds entries of its own.
    ASSERT_GE(v.Trace().size(), expected.size());
    EXPECT_THAT(std::vector<std::string>(v.Trace().begin(), v.Trace().begin() + expected.size()),
                ElementsAreArray(expected));
    const auto requests = fake->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(FormValue(*requests[0].body, "ContactGroup"), c.form_groups);
    // A create must not name a test, since the number only comes back in the reply.
    EXPECT_EQ(FormValue(*requests[0].body, "TestID"), "<absent>");
  }
}

// Covers failures at each level: no response, an HTTP error status, and two replies with status
// 200 whose JSON reports the failure. An ErrNo of 0 beside an Error text still counts as a
// failure.
TEST_F(CreateTestOp, FailedUpdateWritesNothing) {
  struct Case {
    const char* name;
    base::Result<apiclient::HttpResponse> reply;
    std::string message;
  };
  const Case cases[] = {
      {"transport", base::Error("connection reset by peer"),
       "Error creating StatusCake Test: connection reset by peer"},
      {"status 500", testing::HttpReply(500, "500 Internal Server Error", ""),
       "Error creating StatusCake Test: HTTP error: 500 - 500 Internal Server Error"},
      {"refused", testing::HttpReply(200, "200 OK",
                        R"({"Issues":{"WebsiteURL":"is invalid"},"Success":false,"Message":"bad"})"),
       "Error creating StatusCake Test: bad, WebsiteURL is invalid"},
      {"authentication", testing::HttpReply(200, "200 OK", R"({"ErrNo":0,"Error":"denied"})"),
       "Error creating StatusCake Test: 0, denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeSender>();
    fake->Reply(c.reply);
    MapView v(resourceStatusCakeTest().schema);
    v.Put("website_name", std::string("w"));
    base::Status s = CreateTest(v, testing::MetaWith(fake));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.message);
    EXPECT_TRUE(v.Written().empty());
    EXPECT_EQ(v.Id(), "");
    EXPECT_THAT(v.Trace(), Not(Contains(HasSubstr("setIdentifier"))));
    // One request means that the closing read is not attempted after a failed update.
    EXPECT_EQ(fake->Requests().size(), 1u);
  }
}

// The test exists at the service by the time the read fails, so the error is returned but the
// identifier stays; losing it would leave a test that nothing tracks.
TEST_F(CreateTestOp, FailedClosingReadKeepsTheIdentifier) {
  sender->ReplyJson(testing::UpdateReply(1234));
  sender->Reply(base::Error("read timed out"));

  base::Status s = CreateTest(view, meta);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Error Getting StatusCake Test Details for 1234: Error: read timed out");
  EXPECT_EQ(view.Id(), "1234");
  EXPECT_EQ(view.Get("test_id"), Value(std::string("1234")));
  // status and uptime hold what the record carried: the unknown plan values
  // read as their zero values.
  EXPECT_EQ(view.Get("status"), Value(std::string()));
  EXPECT_EQ(view.Get("uptime"), Value(0.0));
  EXPECT_THAT(view.Written(), ElementsAre("test_id", "status", "uptime"));
  EXPECT_EQ(sender->Requests().size(), 2u);
}

TEST_F(CreateTestOp, AcceptedTestWithAnUnreadableReplyIsTracked) {
  // The service created the test: its number reaches the state (with
  // test_id, and the closing read), and the rest of the reply is the error.
  struct Case {
    const char* name;
    std::string reply;
    // The answer to the closing read. When it is an error as well, its message is appended to the
    // first one after "; ", so neither is lost.
    base::Result<apiclient::HttpResponse> detail;
    std::string message;
  };
  const Case cases[] = {
      {"a number in Message", R"({"Success":true,"Message":12,"InsertID":1234})",
       testing::HttpReply(200, "200 OK", testing::DetailReply()),
       "Error creating StatusCake Test: the service created or changed test 1234, but its reply "
       "could not be read in full: cannot read the reply: member \"Message\": expected a text, "
       "found the number 12"},
      {"an Error member too", R"({"Success":true,"InsertID":1234,"Error":"slow down"})",
       testing::HttpReply(200, "200 OK", testing::DetailReply()),
       "Error creating StatusCake Test: the service created or changed test 1234, but its reply "
       "also reports the error \"slow down\""},
      {"and the read fails", R"({"Success":true,"Message":12,"InsertID":1234})",
       base::Error("read timed out"),
       "Error creating StatusCake Test: the service created or changed test 1234, but its reply "
       "could not be read in full: cannot read the reply: member \"Message\": expected a text, "
       "found the number 12; Error Getting StatusCake Test Details for 1234: Error: read timed "
       "out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeSender>();
    fake->ReplyJson(c.reply);
    fake->Reply(c.detail);
    MapView v(resourceStatusCakeTest().schema);
    v.Put("website_name", std::string("w"));
    base::Status s = CreateTest(v, testing::MetaWith(fake));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.message);
    EXPECT_EQ(v.Id(), "1234");
    EXPECT_EQ(v.Get("test_id"), Value(std::string("1234")));
    ASSERT_EQ(fake->Requests().size(), 2u);
    EXPECT_EQ(fake->Requests()[1].url,
              std::string("https://example.invalid/API/Tests/Details?TestID=1234"));
    // status comes from the detail reply, so it can be "Up" only in the cases where that read
    // succeeds.
    if (c.detail.ok()) {
      EXPECT_EQ(v.Get("status"), Value(std::string("Up")));
    }
  }
}

TEST_F(CreateTestOp, ValidJsonTheParserRefusesKeepsTheTestAndReadsIt) {
  // Replies with a member the client does not read beyond the double range,
  // or a text with a lone surrogate escape: the test the service made is
  // named, and the closing read takes the detail reply, whose unread member
  // is as large and whose name holds a lone surrogate too.
  std::string detail = testing::DetailReply({{"WebsiteName", "NAME"}});
  detail.replace(detail.find("NAME"), 4, "site \\ud83d");
  // Inserts before the last character, which must be the object's closing brace. Both numbers
  // exceed the double range, which ends near 1.8e308: one by its exponent, the other by its 400
  // digits.
  detail.insert(detail.size() - 1, ",\"Affected\":-1e400,\"Digits\":" + std::string(400, '9'));
  const std::string replies[] = {
      R"({"Affected":1e400,"Issues":null,"Success":true,"Message":"","InsertID":1001})",
      R"({"Issues":null,"Success":true,"Message":"Test \ud83d inserted","InsertID":1001})",
  };
  for (const std::string& reply : replies) {
    SCOPED_TRACE(reply);
    auto fake = std::make_shared<FakeSender>();
    fake->ReplyJson(reply);
    fake->ReplyJson(detail);
    MapView v(resourceStatusCakeTest().schema);
    v.Put("website_name", std::string("w"));
    base::Status s = CreateTest(v, testing::MetaWith(fake));
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(v.Id(), "1001");
    EXPECT_EQ(v.Get("test_id"), Value(std::string("1001")));
    ASSERT_EQ(fake->Requests().size(), 2u);
    EXPECT_EQ(fake->Requests()[1].url,
              std::string("https://example.invalid/API/Tests/Details?TestID=1001"));
    // The lone surrogate becomes U+FFFD, whose UTF-8 form is EF BF BD; the rest of the name is
    // kept.
    EXPECT_EQ(v.Get("website_name"), Value(std::string("site \xEF\xBF\xBD")));
    EXPECT_EQ(v.Get("status"), Value(std::string("Up")));
  }
}

// Pairs each operation with each kind of unusable Meta: holding nothing, holding a value of
// another type, and holding the right pointer type but null. The last needs a check of its own,
// because looking at the type alone would let it through.
TEST(UnconfiguredProvider, EveryOperationFailsWithAnError) {
  const std::pair<const char*, Operation> ops[] = {
      {"create", CreateTest}, {"read", ReadTest}, {"update", UpdateTest}, {"delete", DeleteTest}};
  const std::pair<const char*, Meta> metas[] = {
      {"empty", Meta()},
      {"other type", Meta(42)},
      {"null client", Meta(std::shared_ptr<apiclient::Client>())},
  };
  for (const auto& [op_name, op] : ops) {
    for (const auto& [meta_name, meta] : metas) {
      SCOPED_TRACE(std::string(op_name) + " with " + meta_name);
      MapView v(resourceStatusCakeTest().schema);
      // Gives read, update and delete an existing test to work on. It must still be there
      // afterwards: a delete that cleared it on failure would drop a test that was never deleted.
      v.SetId("1234");
      base::Status s = op(v, meta);
      ASSERT_FALSE(s.ok());
      EXPECT_THAT(s.error().message(), HasSubstr("not configured"));
      EXPECT_TRUE(v.Written().empty());
      EXPECT_EQ(v.Id(), "1234");
    }
  }
}

}  // namespace
}  // namespace statuscake
