/*
 * Runs ReadTest against canned detail replies and checks which attributes reach the resource view,
 * in what order, and what the caller gets back on failure. The client inside the meta value sends
 * through a shared fake sender, so a test queues a reply, runs the read, then looks at the
 * recorded request and the view's trace. That trace keeps growing over repeated reads, so checks
 * of the write order must come before a second read on the same view, or use a fresh one.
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
#include "statuscake/test_identifier.h"

namespace statuscake {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeSender;
using testing::MapView;


class ReadTestOp : public ::testing::Test {
 protected:
  ReadTestOp() : view(resourceStatusCakeTest().schema) {
    meta = testing::MetaWith(sender);
    // This identifier is what the read turns into the query TestID=1234, and it matches the TestID
    // of the canned reply.
    view.SetId("1234");
  }

  // Queues one reply and reads once. Members in changes override the canned ones and a null
  // removes its member, so NodeLocations set to null gives a reply without that key.
  base::Status Read(const nlohmann::json& changes = nlohmann::json::object()) {
    sender->ReplyJson(testing::DetailReply(changes));
    return ReadTest(view, meta);
  }

  std::shared_ptr<FakeSender> sender = std::make_shared<FakeSender>();
  Meta meta;
  MapView view;
};

TEST_F(ReadTestOp, WritesTheServiceValuesInOrder) {
  // Values the read must leave alone.
  view.Put("test_id", std::string("1234"));
  // Where the reply has a counterpart, the values mostly differ from it, such as group 5 against 7
  // and agent mine against agent/1, so copying them would show. contact_id is 0 on both sides;
  // there the list of written names shows that it was left alone.
  view.Put("contact_group", StringSet{"5"});
  view.Put("contact_id", int32_t{0});
  view.Put("user_agent", std::string("mine"));
  view.Put("ping_url", std::string("https://ping.example/"));
  view.Put("basic_user", std::string("bu"));
  view.Put("basic_pass", std::string("bp"));
  view.Put("public", int32_t{1});
  view.Put("branding", int32_t{1});
  view.Put("virus", int32_t{1});
  view.Put("real_browser", int32_t{1});
  view.Put("test_tags", StringSet{"t"});
  // A copy is needed because the read changes the view in place.
  MapView before = view;

  base::Status s = Read();
  ASSERT_TRUE(s.ok()) << s.error().message();

  const auto requests = sender->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].url, "https://example.invalid/API/Tests/Details?TestID=1234");

  // Put is not traced, so this list holds just the writes made by the read itself.
  EXPECT_THAT(view.Written(), ElementsAreArray(testing::kReadWrites));
  // The types matter as much as the values, because Value compares the held alternative too.
  // Confirmation and TriggerRate arrive as the texts "2" and "3" but are stored as integers, and
  // the status codes 200 and 301 are joined into one comma-separated text.
  const std::pair<const char*, Value> expected[] = {
      {"website_name", std::string("service name")},
      {"website_url", std::string("https://service.example/health")},
      {"check_rate", int32_t{120}},
      {"test_type", std::string("HTTP")},
      {"paused", true},
      {"timeout", int32_t{30}},
      {"confirmations", int32_t{2}},
      {"port", int32_t{443}},
      {"trigger_rate", int32_t{3}},
      {"custom_header", std::string("{\"X-A\":\"1\"}")},
      {"status", std::string("Up")},
      {"uptime", 99.5},
      {"node_locations", StringSet{"UK1", "US2"}},
      {"logo_image", std::string("logo.png")},
      {"website_host", std::string("host-a")},
      {"find_string", std::string("ok")},
      {"do_not_find", true},
      {"status_codes", std::string("200,301")},
      {"use_jar", int32_t{1}},
      {"post_raw", std::string("raw body")},
      {"final_endpoint", std::string("https://final.example/")},
      {"enable_ssl_alert", true},
      {"follow_redirect", true},
  };
  for (const auto& [name, value] : expected) {
    // Get uses map::at, which throws on an absent name, so presence is asserted first.
    ASSERT_TRUE(view.Has(name)) << name;
    EXPECT_EQ(view.Get(name), value) << name;
  }
  for (const char* kept : {"test_id", "contact_group", "contact_id", "user_agent", "ping_url",
                           "basic_user", "basic_pass", "public", "branding", "virus",
                           "real_browser", "test_tags"}) {
    EXPECT_EQ(view.Get(kept), before.Get(kept)) << kept;
  }
  EXPECT_EQ(view.Id(), "1234");
}

TEST_F(ReadTestOp, NodeLocationsRules) {
  struct Case {
    const char* name;
    nlohmann::json reply;
    StringSet expected;
  };
  // An empty text is dropped only when it is the sole element; next to UK1 it stays in the set. An
  // absent member and an empty array both give an empty set, and repeated locations collapse
  // because the result is a set.
  const Case cases[] = {
      {"one empty text", nlohmann::json::array({""}), StringSet{}},
      {"no elements", nlohmann::json::array(), StringSet{}},
      {"absent", nullptr, StringSet{}},
      {"empty among others", nlohmann::json::array({"", "UK1"}), StringSet{"", "UK1"}},
      {"one location", nlohmann::json::array({"UK1"}), StringSet{"UK1"}},
      {"repeated", nlohmann::json::array({"UK1", "UK1"}), StringSet{"UK1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from an old value each time proves that an empty result was really written and not
    // just left over from the previous case.
    view.Put("node_locations", StringSet{"old"});
    ASSERT_TRUE(Read({{"NodeLocations", c.reply}}).ok());
    EXPECT_EQ(view.Get("node_locations"), Value(c.expected));
  }
}

TEST_F(ReadTestOp, EmptyWebsiteHostKeepsThePreviousValue) {
  view.Put("website_host", std::string("previous"));
  ASSERT_TRUE(Read({{"WebsiteHost", ""}}).ok());
  EXPECT_EQ(view.Get("website_host"), Value(std::string("previous")));
  // The expected order is the full list without website_host: an empty host must skip the write
  // altogether, not write the old value again.
  std::vector<std::string> writes(std::begin(testing::kReadWrites), std::end(testing::kReadWrites));
  writes.erase(std::find(writes.begin(), writes.end(), "website_host"));
  EXPECT_THAT(view.Written(), ElementsAreArray(writes));

  // A host that is not empty replaces the kept value, so the skip depends on the reply and not on
  // what the view already holds.
  ASSERT_TRUE(Read({{"WebsiteHost", "host-b"}}).ok());
  EXPECT_EQ(view.Get("website_host"), Value(std::string("host-b")));
}

TEST_F(ReadTestOp, FailedNodeLocationsWriteStopsTheRead) {
  view.FailWritesOf("node_locations");
  view.Put("logo_image", std::string("kept"));
  base::Status s = Read();
  ASSERT_FALSE(s.ok());
  // The read adds its own prefix to the error that the view's setValue returned.
  EXPECT_EQ(s.error().message(), "[WARN] Error setting node locations: cannot write node_locations");
  // Everything up to and including node_locations.
  std::vector<std::string> writes(std::begin(testing::kReadWrites), std::end(testing::kReadWrites));
  // The + 1 keeps node_locations in the list, since the view records a write before refusing it.
  // It is the thirteenth of the 23 names, hence the size check below.
  writes.erase(std::find(writes.begin(), writes.end(), "node_locations") + 1, writes.end());
  ASSERT_EQ(writes.size(), 13u);
  EXPECT_THAT(view.Written(), ElementsAreArray(writes));
  EXPECT_EQ(view.Get("logo_image"), Value(std::string("kept")));
  EXPECT_EQ(view.Get("status"), Value(std::string("Up")));  // written before it
}

// The refused names are the first and the last that a read writes. The full list is still
// expected, because the trace includes refused writes and the read must carry on past them.
TEST_F(ReadTestOp, OtherFailedWritesAreIgnored) {
  view.FailWritesOf("website_name");
  view.FailWritesOf("follow_redirect");
  EXPECT_TRUE(Read().ok());
  EXPECT_THAT(view.Written(), ElementsAreArray(testing::kReadWrites));
}

TEST_F(ReadTestOp, ValidJsonTheParserRefusesRefreshes) {
  // Members the read takes nothing from, beyond the double range, and a
  // text with a lone surrogate: the refresh writes what the reply holds.
  std::string reply = testing::DetailReply({{"FindString", "FIND"}});
  // The escape is spliced into the finished text because dump would escape its backslash. The
  // upper-case FIND matches only the placeholder value, not the FindString key.
  reply.replace(reply.find("FIND"), 4, "ok \\udc00");
  // Inserting at size() - 1 puts the new members just before the closing brace. A double ends near
  // 1.8e308, so 1e400, the nested -1e400 and the 400-digit integer are all valid JSON that does
  // not fit one.
  reply.insert(reply.size() - 1, ",\"Affected\":1e400,\"Nested\":{\"a\":[-1e400]},\"Digits\":-" +
                                     std::string(400, '9'));
  sender->ReplyJson(reply);
  base::Status s = ReadTest(view, meta);
  ASSERT_TRUE(s.ok()) << s.error().message();
  // The lone surrogate becomes U+FFFD, whose UTF-8 bytes are EF BF BD.
  EXPECT_EQ(view.Get("find_string"), Value(std::string("ok \xEF\xBF\xBD")));
  EXPECT_EQ(view.Get("website_name"), Value(std::string("service name")));
  EXPECT_EQ(view.Get("port"), Value(int32_t{443}));
  EXPECT_THAT(view.Written(), ElementsAreArray(testing::kReadWrites));
}

TEST_F(ReadTestOp, FailedDetailWritesNothing) {
  struct Case {
    const char* id;
    const char* query;
    base::Result<apiclient::HttpResponse> reply;
    const char* message;
  };
  const apiclient::HttpResponse not_found = testing::HttpReply(404, "404 Not Found", "");
  const apiclient::HttpResponse not_json = testing::HttpReply(200, "200 OK", "<html>");
  // The query carries the parsed number while the message keeps the identifier as it was stored:
  // 042 is requested as TestID=42 but reported as 042. Negative numbers are sent too.
  const Case cases[] = {
      {"1234", "TestID=1234", base::Error("connection refused"),
       "Error Getting StatusCake Test Details for 1234: Error: connection refused"},
      {"1234", "TestID=1234", not_found,
       "Error Getting StatusCake Test Details for 1234: Error: HTTP error: 404 - 404 Not Found"},
      {"042", "TestID=42", base::Error("boom"),
       "Error Getting StatusCake Test Details for 042: Error: boom"},
      {"-1", "TestID=-1", base::Error("boom"),
       "Error Getting StatusCake Test Details for -1: Error: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // A fresh sender and view for each case keep the request count at one and the write list free
    // of earlier cases.
    auto fake = std::make_shared<FakeSender>();
    fake->Reply(c.reply);
    MapView v(resourceStatusCakeTest().schema);
    v.SetId(c.id);
    base::Status s = ReadTest(v, testing::MetaWith(fake));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.message);
    EXPECT_TRUE(v.Written().empty());
    EXPECT_EQ(v.Id(), c.id);
    ASSERT_EQ(fake->Requests().size(), 1u);
    EXPECT_EQ(fake->Requests()[0].url,
              std::string("https://example.invalid/API/Tests/Details?") + c.query);
  }

  // A reply that is not JSON fails the read too; its wording belongs to the
  // client, the prefix to the read.
  auto fake = std::make_shared<FakeSender>();
  fake->Reply(not_json);
  MapView v(resourceStatusCakeTest().schema);
  v.SetId("1234");
  base::Status s = ReadTest(v, testing::MetaWith(fake));
  ASSERT_FALSE(s.ok());
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(s.error().message().rfind("Error Getting StatusCake Test Details for 1234: Error: ", 0),
            0u)
      << s.error().message();
  EXPECT_TRUE(v.Written().empty());
}

TEST_F(ReadTestOp, UnparsableIdentifierIsReturnedUnchanged) {
  // The last identifier is one above the largest 32-bit signed integer, 2147483647, and the third
  // fails because of its leading space.
  for (const char* id : {"abc", "", " 42", "2147483648"}) {
    SCOPED_TRACE(id);
    view.SetId(id);
    base::Status s = ReadTest(view, meta);
    ASSERT_FALSE(s.ok());
    // The parse error comes back as it is, without the prefix that failed requests get.
    EXPECT_EQ(s.error().message(), ParseTestID(id).error().message());
  }
  // Checked after the loop, so it covers the four identifiers together: parsing must fail before a
  // request is sent or an attribute is written.
  EXPECT_TRUE(view.Written().empty());
  EXPECT_TRUE(sender->Requests().empty());
}

}  // namespace
}  // namespace statuscake
