// The test endpoints over a scripted sender.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apiclient/errors.h"
#include "apiclient/tests.h"
#include "fake_sender.h"

namespace apiclient {
namespace {

// The record (inside a TEST body, "Test" names the fixture base).
using Record = ::apiclient::Test;

using testing::FakeSender;
using testing::clientOver;
using testing::kTestBase;

// Makes a missing error printable and comparable. "<ok>" stands apart from an empty text, which
// some real errors have, such as a refused delete that gives no reason.
std::string errorOf(const std::optional<base::Error>& e) { return e ? e->message() : "<ok>"; }

// An error and a list are not exclusive here: size and ok are checked separately, because a list
// read part of the way keeps its entries and carries the error beside them.
TEST(ApiAllTest, ListsAndTheirReadErrors) {
  struct Case {
    const char* name;
    std::string body;
    size_t size;
    bool ok;
  };
  // "null" counts as an empty list, while any other value that is not an array is an error. In the
  // bare Confirmation case the second test fails on a number where a quoted one is needed, yet
  // size is 2, so the entry that failed stays in the list too. The last object has a non-zero
  // ErrNo, so it is not turned into the "0, ..." refusal seen in the next test, but it still fails
  // for not being an array.
  const std::vector<Case> cases = {
      {"empty array", "[]", 0, true},
      {"null", "null", 0, true},
      {"object", R"({"TestID":1})", 0, false},
      {"two tests", R"([{"TestID":1},{"TestID":2,"Confirmation":"4"}])", 2, true},
      {"bare Confirmation in the second", R"([{"TestID":1},{"TestID":2,"Confirmation":4}])", 2,
       false},
      {"not JSON", "<html>", 0, false},
      {"error object with ErrNo", R"({"ErrNo":1,"Error":"x"})", 0, false},
  };
  for (const Case& c : cases) {
    // A new sender for each case keeps its request log at one entry, which the count below relies
    // on.
    auto sender = FakeSender::Replying(c.body);
    TestList l = clientOver(sender)->Tests().All();
    EXPECT_EQ(l.error.has_value(), !c.ok) << c.name << ": " << errorOf(l.error);
    EXPECT_EQ(l.tests.size(), c.size) << c.name;
    ASSERT_EQ(sender->Requests().size(), 1u);
    EXPECT_EQ(sender->Requests()[0].method, "GET");
    EXPECT_EQ(sender->Requests()[0].url, std::string(kTestBase) + "/Tests");
  }
}

TEST(ApiAllTest, FailuresFromTheCoreGiveNoList) {
  // The body is a valid empty list, so the error can come only from the status. The code shows up
  // twice in the expected text because the status text itself begins with it.
  auto sender = FakeSender::Replying(500, "500 Internal Server Error", "[]");
  TestList l = clientOver(sender)->Tests().All();
  EXPECT_TRUE(l.tests.empty());
  EXPECT_EQ(errorOf(l.error), "HTTP error: 500 - 500 Internal Server Error");
  // The status is fine here. An Error member with ErrNo 0 is what makes the reply a refusal,
  // printed as number, comma, text.
  auto denied = FakeSender::Replying(R"({"ErrNo":0,"Error":"no"})");
  EXPECT_EQ(errorOf(clientOver(denied)->Tests().All().error), "0, no");
}

// The three calls share one client and one sender, so the log holds their requests in call order:
// filled filter, empty filter, null filter.
TEST(ApiAllWithFilterTest, PassesTheFilterThrough) {
  auto sender = FakeSender::Replying("[]");
  auto c = clientOver(sender);
  FormValues filter;
  filter.Set("tags", "web,prod");
  filter.Add("Status", "Down");
  FormValues empty;
  EXPECT_FALSE(c->Tests().AllWithFilter(&filter).error);
  EXPECT_FALSE(c->Tests().AllWithFilter(&empty).error);
  EXPECT_FALSE(c->Tests().AllWithFilter(nullptr).error);
  auto reqs = sender->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  const std::string base = std::string(kTestBase) + "/Tests";
  // The query is ordered by key and not by insertion: "tags" was set first, but "Status" precedes
  // it, as capitals sort before small letters. The comma in the value is escaped as %2C.
  EXPECT_EQ(reqs[0].url, base + "?Status=Down&tags=web%2Cprod");
  // An empty filter still adds the question mark; only a null one leaves the address bare.
  EXPECT_EQ(reqs[1].url, base + "?");
  EXPECT_EQ(reqs[2].url, base);
}

// The reply has another shape than the record, and this pins the folding: URI fills WebsiteURL,
// the group objects become a list of their IDs as texts, the status codes are joined with commas,
// quoted numbers become integers, and EnableSSLWarning sets EnableSSLAlert. Text after the closing
// brace does not spoil the read.
TEST(ApiDetailTest, RequestsTheTestAndFoldsTheReply) {
  auto sender = FakeSender::Replying(
      R"({"TestID":42,"URI":"https://x","ContactGroups":[{"ID":7},{"ID":9}],)"
      R"("StatusCodes":["200","301"],"Confirmation":"2","TriggerRate":"2","DownTimes":"0",)"
      R"("EnableSSLWarning":true} trailing ignored)");
  auto r = clientOver(sender)->Tests().Detail(42);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->TestID, 42);
  EXPECT_EQ(r->WebsiteURL, "https://x");
  EXPECT_EQ(r->ContactGroup, (std::vector<std::string>{"7", "9"}));
  EXPECT_EQ(r->StatusCodes, "200,301");
  EXPECT_EQ(r->Confirmation, 2);
  EXPECT_EQ(r->TriggerRate, 2);
  EXPECT_TRUE(r->EnableSSLAlert);
  ASSERT_EQ(sender->Requests().size(), 1u);
  EXPECT_EQ(sender->Requests()[0].method, "GET");
  EXPECT_EQ(sender->Requests()[0].url, std::string(kTestBase) + "/Tests/Details?TestID=42");
  // The body must be absent, which differs from a body that is present but empty.
  EXPECT_FALSE(sender->Requests()[0].body.has_value());
}

// DownTimes, Confirmation and TriggerRate must arrive quoted, while TestID must arrive bare, so
// each of the first three bodies and the last one has a number in the wrong form. "null" is an
// error here although the list call accepts it.
TEST(ApiDetailTest, UnreadableRepliesAreErrors) {
  for (std::string body : {R"({"DownTimes":0})", R"({"Confirmation":1})", R"({"TriggerRate":1})",
                           "null", "", "[]", "<html>", R"({"TestID":"42"})"}) {
    auto r = clientOver(FakeSender::Replying(body))->Tests().Detail(1);
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_FALSE(r.error().message().empty());
  }
}

// A non-zero ErrNo lets the reply through to Detail, which finds no test members in it and
// succeeds with a default record. A caller therefore cannot rely on ok() alone to know that the
// test exists.
TEST(ApiDetailTest, ErrorObjectWithNonZeroErrNoIsAnEmptyTest) {
  auto r = clientOver(FakeSender::Replying(R"({"ErrNo":255,"Error":"No test"})"))
               ->Tests()
               .Detail(5);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), Record{});
}

// One scripted body serves both calls: Detail reads "{}" as a test with nothing set, while Delete
// finds no Success in it.
TEST(ApiDetailTest, NegativeNumbersKeepTheirSign) {
  auto sender = FakeSender::Replying("{}");
  auto c = clientOver(sender);
  ASSERT_TRUE(c->Tests().Detail(-7).ok());
  EXPECT_FALSE(c->Tests().Delete(-7).ok());  // {} is a refusal
  EXPECT_EQ(sender->Requests()[0].url, std::string(kTestBase) + "/Tests/Details?TestID=-7");
  EXPECT_EQ(sender->Requests()[1].url, std::string(kTestBase) + "/Tests/Details?TestID=-7");
}

// Issues in an accepted reply are ignored, even when filled.
TEST(ApiUpdateTest, SendsTheFormAndReturnsACopyWithTheNewID) {
  auto sender = FakeSender::Replying(R"({"Issues":{"x":"ignored"},"Success":true,"Message":"",)"
                                     R"("InsertID":1234})");
  Record t;
  t.WebsiteName = "site";
  t.WebsiteURL = "https://example.com";
  t.ContactGroup = {"10", "20"};
  // This copy shows that Update leaves its argument alone; the new identifier appears only in the
  // returned record.
  const Record before = t;
  auto r = clientOver(sender)->Tests().Update(t);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(t, before);
  Record want = t;
  want.TestID = 1234;
  EXPECT_EQ(r.value(), want);
  ASSERT_EQ(sender->Requests().size(), 1u);
  const HttpRequest req = sender->Requests()[0];
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.url, std::string(kTestBase) + "/Tests/Update");
  EXPECT_EQ(req.body, ToURLValues(t).Encode());
  EXPECT_NE(req.body->find("ContactGroup=10%2C20"), std::string::npos);
  // A record without an identifier must not send the field at all, which is what separates a new
  // test from a change.
  EXPECT_EQ(req.body->find("TestID="), std::string::npos);
}

TEST(ApiUpdateTest, ChangesCarryTheTestID) {
  auto sender = FakeSender::Replying(R"({"Success":true})");
  Record t;
  t.TestID = 12;
  auto r = clientOver(sender)->Tests().Update(t);
  ASSERT_TRUE(r.ok());
  // The result takes its identifier from the reply alone, so the 12 that was sent does not
  // survive. Callers changing a test must keep their own identifier.
  EXPECT_EQ(r->TestID, 0);  // no InsertID in the reply
  // The ampersands on both sides pin the whole pair, so TestID=123 would not match.
  EXPECT_NE(sender->Requests()[0].body->find("&TestID=12&"), std::string::npos);
}

TEST(ApiUpdateTest, Refusals) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
    bool isUpdateError;
  };
  // The text is the message followed by the issues, joined with commas. An Error member wins over
  // Issues: with ErrNo missing it counts as 0, giving "0, quota" and an error of another kind than
  // updateError.
  const std::vector<Case> cases = {
      {"issues object", R"({"Success":false,"Message":"Bad","Issues":{"WebsiteName":"is required"}})",
       "Bad, WebsiteName is required", true},
      {"issues array", R"({"Success":false,"Message":"Bad","Issues":["a",2]})", "Bad, a, 2", true},
      {"no issues", R"({"Success":false,"Message":"Bad","Issues":null})", "Bad", true},
      {"null reply", "null", "", true},
      {"with an Error member", R"({"Success":false,"Error":"quota","Issues":{"a":"b"}})",
       "0, quota", false},
      {"unreadable", R"({"Success":"no"})",
       "cannot read the reply: member \"Success\": expected true or false, found a text", false},
  };
  for (const Case& c : cases) {
    auto r = clientOver(FakeSender::Replying(c.body))->Tests().Update(Record{});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_EQ(r.error().As<updateError>() != nullptr, c.isUpdateError) << c.name;
  }
  // The parts stay readable one by one on the error, with Issues kept as the JSON value that was
  // sent.
  auto r = clientOver(FakeSender::Replying(R"({"Success":false,"Message":"M","Issues":"I"})"))
               ->Tests()
               .Update(Record{});
  ASSERT_NE(r.error().As<updateError>(), nullptr);
  EXPECT_EQ(r.error().As<updateError>()->Issues, "I");
  EXPECT_EQ(r.error().As<updateError>()->Message, "M");
}

// When the reply says Success and holds a complete InsertID, a later problem in it must not hide
// that the service acted. The error then names the test through acceptedUpdateError; otherwise it
// is the plain read error or refusal.
TEST(ApiUpdateTest, AnAcceptedTestIsReportedEvenWhenTheRestOfTheReplyIsUnreadable) {
  struct Case {
    const char* name;
    std::string body;
    int32_t insert_id;  // 0: no test can be named
    std::string want;
  };
  // The two cut replies show where the limit lies. In "1234," the comma proves the number is
  // finished, so 1234 is reported. A reply ending in "12" could be the start of a longer number,
  // so no test is named.
  const std::vector<Case> cases = {
      {"a number in Message", R"({"Success":true,"Message":12,"InsertID":1234})", 1234,
       "the service created or changed test 1234, but its reply could not be read in full: "
       "cannot read the reply: member \"Message\": expected a text, found the number 12"},
      {"an Error member too", R"({"Success":true,"InsertID":1234,"Error":"slow down"})", 1234,
       "the service created or changed test 1234, but its reply also reports the error "
       "\"slow down\""},
      {"cut after the identifier", R"({"Success":true,"InsertID":1234,"Mess)", 1234,
       "the service created or changed test 1234, but its reply could not be read in full: "
       "cannot read the reply as JSON: "},
      {"cut inside the identifier", R"({"Success":true,"InsertID":12)", 0,
       "cannot read the reply as JSON: "},
      {"refused with a bad member", R"({"Success":false,"Message":12,"InsertID":1234})", 0,
       "cannot read the reply: member \"Message\""},
      {"no identifier", R"({"Success":true,"Message":12})", 0,
       "cannot read the reply: member \"Message\""},
      {"an Error member without success", R"({"Success":false,"InsertID":1234,"Error":"x"})", 0,
       "0, x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = clientOver(FakeSender::Replying(c.body))->Tests().Update(Record{});
    ASSERT_FALSE(r.ok());
    // Searching backwards from position 0 can match only at the start, making this a prefix test.
    // The JSON parser's own wording follows some of these texts and is not pinned.
    EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << r.error().message();
    const auto* accepted = r.error().As<acceptedUpdateError>();
    // A null pointer means the error is of another kind and maps to 0, the value the table uses
    // for it.
    EXPECT_EQ(accepted != nullptr ? accepted->InsertID : 0, c.insert_id);
  }
}

// An absent error in the table means success, while an empty text means a refusal that gives no
// reason.
TEST(ApiDeleteTest, RequestAndReplies) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> error;
    bool isDeleteError;
  };
  // ErrNo decides who reports the refusal. Without it, "not yours" becomes "0, not yours" and is
  // no deleteError; with ErrNo 4 the reply reaches Delete, which returns a deleteError with the
  // bare text and drops the number.
  const std::vector<Case> cases = {
      {"deleted", R"({"Success":true})", std::nullopt, false},
      {"refused without Error", R"({"Success":false})", "", true},
      {"refused with empty Error", R"({"Success":false,"Error":""})", "", true},
      {"refused with Error", R"({"Success":false,"Error":"not yours"})", "0, not yours", false},
      {"refused with Error and ErrNo", R"({"Success":false,"Error":"not yours","ErrNo":4})",
       "not yours", true},
      {"null", "null", "", true},
      {"not JSON", "oops", "cannot read the reply as JSON", false},
  };
  for (const Case& c : cases) {
    auto sender = FakeSender::Replying(c.body);
    base::Status s = clientOver(sender)->Tests().Delete(42);
    ASSERT_EQ(sender->Requests().size(), 1u);
    EXPECT_EQ(sender->Requests()[0].method, "DELETE");
    EXPECT_EQ(sender->Requests()[0].url, std::string(kTestBase) + "/Tests/Details?TestID=42");
    if (!c.error) {
      EXPECT_TRUE(s.ok()) << c.name;
      continue;
    }
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().message().substr(0, c.error->size()), *c.error) << c.name;
    EXPECT_EQ(s.error().As<deleteError>() != nullptr, c.isDeleteError) << c.name;
  }
}

}  // namespace
}  // namespace apiclient
