// Reading replies: the member rules, detail decoding, and malformed input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "apiclient/json_reader.h"
#include "apiclient/responses.h"

namespace apiclient {
namespace {

// The record (inside a TEST body, "Test" names the fixture base).
using Record = ::apiclient::Test;

using nlohmann::json;

// Turns a status into a text that can be compared. An ok status gives "<ok>", so a read that
// unexpectedly succeeds shows up as a plain mismatch and error() is not called on it.
std::string errorOf(const base::Status& s) { return s.ok() ? "<ok>" : s.error().message(); }

// --- member matching and null ---

struct Pair {
  // The two names differ in case alone, so a single JSON member can match both fields once case is
  // ignored.
  int32_t Name = 0;
  int32_t NAME = 0;
};
// The order of this array matters: when no name matches exactly, the first entry that matches
// without case wins. "name" therefore goes to Name, not NAME.
constexpr reader::FieldSpec kPairFields[] = {reader::Field<&Pair::Name>("Name"),
                                           reader::Field<&Pair::NAME>("NAME")};
constexpr reader::RecordSpec kPair{kPairFields};

// NAME comes first in the body on purpose. A reader that tried the case-insensitive match first
// would put 2 into Name; the exact match must send 2 to NAME and 1 to Name.
TEST(ApiReadRulesTest, ExactNameBeforeCaseInsensitive) {
  Pair p;
  ASSERT_TRUE(reader::ReadObject(R"({"NAME":2,"Name":1})", kPair, &p, reader::Extent::kWholeBody)
                  .status.ok());
  EXPECT_EQ(p.Name, 1);
  EXPECT_EQ(p.NAME, 2);
  Pair q;
  ASSERT_TRUE(
      reader::ReadObject(R"({"name":5})", kPair, &q, reader::Extent::kWholeBody).status.ok());
  EXPECT_EQ(q.Name, 5);  // the first field matching without case
  EXPECT_EQ(q.NAME, 0);
}

// The unknown member "Other" holds its own "Success":false. It must be skipped with all its
// contents, or it would overwrite the true read before it.
TEST(ApiReadRulesTest, CaseInsensitiveUnknownAndDuplicateMembers) {
  updateResponse r;
  ASSERT_TRUE(readUpdateResponse(
                  R"({"success":true,"MESSAGE":"m","Other":{"Success":false,"x":[1,{"y":2}]},)"
                  R"("insertid":3,"InsertID":4})",
                  &r)
                  .ok());
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Message, "m");
  EXPECT_EQ(r.InsertID, 4);  // read twice, the last one wins
}

// A null is accepted for each kind of field tried here, including quoted numbers and lists, and
// leaves the field at its zero value without an error.
TEST(ApiReadRulesTest, NullLeavesZero) {
  detailResponse d;
  ASSERT_TRUE(readDetailResponse(R"({"TestID":null,"Paused":null,"WebsiteName":null,)"
                                 R"("Confirmation":null,"Uptime":null,"NodeLocations":null,)"
                                 R"("ContactGroups":null,"StatusCodes":null})",
                                 &d)
                  .ok());
  EXPECT_EQ(d.TestID, 0);
  EXPECT_FALSE(d.Paused);
  EXPECT_EQ(d.WebsiteName, "");
  EXPECT_EQ(d.Confirmation, 0);
  EXPECT_EQ(d.Uptime, 0);
  EXPECT_TRUE(d.NodeLocations.empty());
  EXPECT_TRUE(d.ContactGroups.empty());
  updateResponse u;
  ASSERT_TRUE(readUpdateResponse(R"({"Issues":null,"Success":true})", &u).ok());
  EXPECT_TRUE(u.Issues.is_null());
}

// --- numbers ---

struct NumberCase {
  std::string member;  // JSON text of the member value
  bool ok;
  // Rows that fail expect 0, the starting value of the field, because a mismatch does not store a
  // partial or clipped number.
  int32_t want;
};

// What counts is how the number is written, not its value: 1.0 and 1e2 are whole numbers but are
// refused. The range is that of int32_t, so 2147483647 is read and 2147483648 is an error, not a
// wrapped value.
TEST(ApiReadRulesTest, Int32FieldsTakeIntegralNumbersInRange) {
  const std::vector<NumberCase> cases = {
      {"0", true, 0},           {"-0", true, 0},
      {"42", true, 42},         {"2147483647", true, 2147483647},
      {"-2147483648", true, INT32_MIN}, {"2147483648", false, 0},
      {"-2147483649", false, 0}, {"1.0", false, 0},
      {"1.5", false, 0},        {"1e2", false, 0},
      {"18446744073709551616", false, 0}, {"99999999999999999999999", false, 0},
      {"\"42\"", false, 0},     {"true", false, 0},
      {"[1]", false, 0},        {"{}", false, 0},
  };
  for (const NumberCase& c : cases) {
    detailResponse d;
    // WebsiteName stands before the tested member, so finding "kept" shows that a bad Port does
    // not discard what was read earlier.
    base::Status s = readDetailResponse(R"({"WebsiteName":"kept","Port":)" + c.member + "}", &d);
    EXPECT_EQ(s.ok(), c.ok) << c.member << ": " << errorOf(s);
    EXPECT_EQ(d.Port, c.want) << c.member;
    EXPECT_EQ(d.WebsiteName, "kept") << c.member;
    if (!c.ok) {
      // The error has to name the member, otherwise nobody could tell which part of a reply was
      // wrong.
      EXPECT_NE(errorOf(s).find("\"Port\""), std::string::npos) << errorOf(s);
    }
  }
}

// These fields turn the usual rule round: the text "2" is read and the bare number 2 is refused.
// The text must be a plain decimal integer in the int32_t range, so a leading space, a plus sign,
// a fraction and an empty text all fail. Null is still accepted and leaves zero.
TEST(ApiReadRulesTest, QuotedNumbersTakeOnlyDecimalTexts) {
  const std::vector<NumberCase> cases = {
      {"\"2\"", true, 2},          {"\"-3\"", true, -3},
      {"\"0\"", true, 0},          {"\"2147483647\"", true, 2147483647},
      {"null", true, 0},           {"2", false, 0},
      {"\"2.0\"", false, 0},       {"\"\"", false, 0},
      {"\"abc\"", false, 0},       {"\" 2\"", false, 0},
      {"\"+2\"", false, 0},        {"\"2147483648\"", false, 0},
      {"\"-\"", false, 0},         {"true", false, 0},
  };
  // Three members follow the quoted rule, and each is run through the full table.
  for (const char* member : {"Confirmation", "TriggerRate", "DownTimes"}) {
    for (const NumberCase& c : cases) {
      detailResponse d;
      // Splices the JSON fragment in unchanged, giving for example {"URI":"u","Confirmation":"2"}.
      base::Status s = readDetailResponse(
          std::string(R"({"URI":"u",")") + member + "\":" + c.member + "}", &d);
      EXPECT_EQ(s.ok(), c.ok) << member << " " << c.member << ": " << errorOf(s);
      // Picks the struct field that belongs to the member name just used in the body.
      int32_t got = std::string(member) == "Confirmation" ? d.Confirmation
                    : std::string(member) == "TriggerRate" ? d.TriggerRate
                                                           : d.DownTimes;
      EXPECT_EQ(got, c.want) << member << " " << c.member;
      EXPECT_EQ(d.URI, "u");
    }
  }
  detailResponse d;
  EXPECT_EQ(errorOf(readDetailResponse(R"({"Confirmation":2})", &d)),
            "cannot read the reply: member \"Confirmation\": expected a quoted number, found "
            "the number 2");
}

// A float field takes whole and negative numbers as well as fractions, but no quoted ones.
TEST(ApiReadRulesTest, FloatFields) {
  detailResponse d;
  ASSERT_TRUE(readDetailResponse(R"({"Uptime":99.5})", &d).ok());
  EXPECT_EQ(d.Uptime, 99.5);
  ASSERT_TRUE(readDetailResponse(R"({"Uptime":100})", &d).ok());
  EXPECT_EQ(d.Uptime, 100);
  ASSERT_TRUE(readDetailResponse(R"({"Uptime":-7})", &d).ok());
  EXPECT_EQ(d.Uptime, -7);
  // 1e400 is larger than a double can hold, and the read fails instead of storing infinity.
  EXPECT_FALSE(readDetailResponse(R"({"Uptime":1e400})", &d).ok());
  EXPECT_FALSE(readDetailResponse(R"({"Uptime":"99"})", &d).ok());
}

// A mismatch does not end the read: the first one becomes the error, and the remaining members are
// still filled in.
TEST(ApiReadRulesTest, FirstMismatchIsTheErrorOtherFieldsStillFilled) {
  detailResponse d;
  // Port, one contact ID, one node location and StatusCodes are wrong too, but the message below
  // names Paused because it comes first in the body.
  base::Status s = readDetailResponse(
      R"({"Paused":"yes","WebsiteName":"n","Port":"80","ContactGroups":[{"ID":1},{"ID":"2"},{"ID":3}],)"
      R"("NodeLocations":["a",7,null,"b"],"StatusCodes":{"a":1},"TestID":9})",
      &d);
  EXPECT_EQ(errorOf(s),
            "cannot read the reply: member \"Paused\": expected true or false, found a text");
  EXPECT_EQ(d.WebsiteName, "n");
  EXPECT_EQ(d.Port, 0);
  // List elements with a mismatch keep their place. The ID "2" is a text, so entry 1 stays at 0
  // and entry 2 still holds 3; dropping the bad entry would shift those after it.
  ASSERT_EQ(d.ContactGroups.size(), 3u);
  EXPECT_EQ(d.ContactGroups[0].ID, 1);
  EXPECT_EQ(d.ContactGroups[1].ID, 0);
  EXPECT_EQ(d.ContactGroups[2].ID, 3);
  // The number 7 is a mismatch and null is allowed, yet both leave an empty text at their
  // position.
  EXPECT_EQ(d.NodeLocations, (std::vector<std::string>{"a", "", "", "b"}));
  EXPECT_TRUE(d.StatusCodes.empty());
  EXPECT_EQ(d.TestID, 9);
}

// The path shows where in the reply the value sits, with indexes counted from zero: the second
// contact group is ContactGroups[1].
TEST(ApiReadRulesTest, MismatchTextsNameTheMemberPath) {
  struct Case {
    std::string body;
    std::string want;
  };
  // An integer that is too large gets its own wording, apart from a value of the wrong type. When
  // the reply itself has the wrong type there is no member to name, so the path is left out.
  const std::vector<Case> cases = {
      {R"({"ContactGroups":[{"ID":1},{"ID":"x"}]})",
       "cannot read the reply: member \"ContactGroups[1].ID\": expected an integer, found a text"},
      {R"({"ContactGroups":[1]})",
       "cannot read the reply: member \"ContactGroups[0]\": expected an object, found the "
       "number 1"},
      {R"({"NodeLocations":"EU"})",
       "cannot read the reply: member \"NodeLocations\": expected an array of texts, found a "
       "text"},
      {R"({"NodeLocations":["EU",{}]})",
       "cannot read the reply: member \"NodeLocations[1]\": expected a text, found an object"},
      {R"({"WebsiteName":[]})",
       "cannot read the reply: member \"WebsiteName\": expected a text, found an array"},
      {R"({"Port":3000000000})",
       "cannot read the reply: member \"Port\": the number 3000000000 is out of the 32-bit "
       "integer range"},
      {R"({"Port":2.5})",
       "cannot read the reply: member \"Port\": expected an integer, found the number 2.5"},
      {R"([])", "cannot read the reply: expected an object, found an array"},
      {R"("text")", "cannot read the reply: expected an object, found a text"},
  };
  for (const Case& c : cases) {
    detailResponse d;
    EXPECT_EQ(errorOf(readDetailResponse(c.body, &d)), c.want) << c.body;
  }
}

// --- detail into Test ---

TEST(ApiDetailReplyTest, FoldsContactGroupsStatusCodesAndRenamedMembers) {
  // The detail reply has a different shape from Test. Group objects shrink to their IDs as texts,
  // {"ID":7} becoming "7"; the status codes are joined to "200,301"; URI fills WebsiteURL and
  // EnableSSLWarning fills EnableSSLAlert.
  detailResponse d;
  ASSERT_TRUE(readDetailResponse(
                  R"({"Method":"GET","TestID":42,"TestType":"HTTP","Paused":true,)"
                  R"("WebsiteName":"site","URI":"https://u","ContactID":5,)"
                  R"("ContactGroups":[{"ID":7,"Name":"a","Email":"a@x"},{"ID":9}],)"
                  R"("Status":"Up","Uptime":99.9,"CustomHeader":"{}","UserAgent":"ua",)"
                  R"("CheckRate":300,"Timeout":40,"LogoImage":"l","Confirmation":"2",)"
                  R"("WebsiteHost":"h","NodeLocations":["EU1",""],"FindString":"f",)"
                  R"("DoNotFind":true,"LastTested":"t","NextLocation":"n","Port":8080,)"
                  R"("Processing":false,"ProcessingState":"","ProcessingOn":"x",)"
                  R"("DownTimes":"3","Sensitive":false,"TriggerRate":"2","UseJar":1,)"
                  R"("PostRaw":"p","FinalEndpoint":"e","EnableSSLWarning":true,)"
                  R"("FollowRedirect":true,"StatusCodes":["200","301"]})",
                  &d)
                  .ok());
  Record t = test(d);
  // Whole records are compared, so a field not set here must come out at its default. Members such
  // as Method, LastTested and DownTimes are in the body but leave no trace in the result.
  Record want;
  want.TestID = 42;
  want.TestType = "HTTP";
  want.Paused = true;
  want.WebsiteName = "site";
  want.WebsiteURL = "https://u";
  want.ContactID = 5;
  want.ContactGroup = {"7", "9"};
  want.Status = "Up";
  want.Uptime = 99.9;
  want.CustomHeader = "{}";
  want.UserAgent = "ua";
  want.CheckRate = 300;
  want.Timeout = 40;
  want.LogoImage = "l";
  want.Confirmation = 2;
  want.WebsiteHost = "h";
  // The empty location is kept as an element and not filtered out.
  want.NodeLocations = {"EU1", ""};
  want.FindString = "f";
  want.DoNotFind = true;
  want.Port = 8080;
  want.TriggerRate = 2;
  want.UseJar = 1;
  want.PostRaw = "p";
  want.FinalEndpoint = "e";
  want.EnableSSLAlert = true;
  want.FollowRedirect = true;
  want.StatusCodes = "200,301";
  EXPECT_EQ(t, want);
}

// Empty arrays become an empty group list and an empty code text, with no stray comma.
TEST(ApiDetailReplyTest, EmptyArraysAndErrorObjects) {
  detailResponse d;
  ASSERT_TRUE(readDetailResponse(R"({"ContactGroups":[],"StatusCodes":[]})", &d).ok());
  Record t = test(d);
  EXPECT_TRUE(t.ContactGroup.empty());
  EXPECT_EQ(t.StatusCodes, "");
  detailResponse e;
  // An object that reports an error still reads as ok, and the record made from it equals a zero
  // one. Neither the status nor the record tells a caller that the request failed.
  ASSERT_TRUE(readDetailResponse(R"({"ErrNo":5,"Error":"no such test"})", &e).ok());
  EXPECT_EQ(test(e), Record{});
}

// Null is allowed for a member but not for the whole detail reply, which would otherwise pass as
// an all-zero test. The list reader differs: there a null reply is an empty list.
TEST(ApiDetailReplyTest, NullReplyIsAnError) {
  detailResponse d;
  base::Status s = readDetailResponse("null", &d);
  EXPECT_EQ(errorOf(s), "cannot read the reply: the test details are null");
  EXPECT_FALSE(readDetailResponse(" null trailing", &d).ok());
}

// --- first value or whole body ---

TEST(ApiExtentTest, EndpointsReadTheFirstValueTheProbeTheWholeBody) {
  // Here reading ends after the first complete value, so the text that follows it is not an error.
  updateResponse u;
  EXPECT_TRUE(readUpdateResponse(R"({"Success":true,"InsertID":7} and then <html>)", &u).ok());
  EXPECT_EQ(u.InsertID, 7);
  autheticationErrorResponse p;
  // The whole-body reader allows blanks around the value but nothing else: a second value after
  // it, as in the next read, is an error.
  EXPECT_TRUE(readAuthenticationErrorResponse(R"( {"ErrNo":0,"Error":"x"} )", &p).ok());
  EXPECT_EQ(p.Error, "x");
  autheticationErrorResponse q;
  EXPECT_FALSE(readAuthenticationErrorResponse(R"({"ErrNo":0,"Error":"x"} {})", &q).ok());
  // This reader also insists on the types: an array around the object fails, and so does an ErrNo
  // given as a text.
  EXPECT_FALSE(readAuthenticationErrorResponse(R"([{"Error":"x"}])", &q).ok());
  EXPECT_FALSE(readAuthenticationErrorResponse(R"({"ErrNo":"0","Error":"x"})", &q).ok());
}

// Issues has no fixed shape, so objects, arrays, texts, numbers and null are all kept as JSON
// values.
TEST(ApiUpdateReplyTest, IssuesAreHeldAsRead) {
  struct Case {
    std::string issues;
    json want;
  };
  // nlohmann turns a braced list of pairs that start with a text into an object, so json::array is
  // spelled out where an array is meant. 18446744073709551615 is the largest unsigned 64-bit value
  // and would not fit a signed integer.
  const std::vector<Case> cases = {
      {R"({"WebsiteName":"is required","N":[1,-2,{"d":[true,null]}]})",
       json{{"WebsiteName", "is required"}, {"N", json::array({1, -2, json{{"d", {true, nullptr}}}})}}},
      {R"(["a",2.5,false])", json::array({"a", 2.5, false})},
      {R"("text")", "text"},
      {"18446744073709551615", json(18446744073709551615ull)},
      {"null", nullptr},
  };
  for (const Case& c : cases) {
    updateResponse r;
    ASSERT_TRUE(readUpdateResponse(R"({"Success":false,"Issues":)" + c.issues + R"(,"Message":"m"})", &r)
                    .ok())
        << c.issues;
    EXPECT_EQ(r.Issues, c.want) << c.issues;
    // Message follows Issues in the body, so this also shows that the reader carries on at the
    // right place after the free-form value.
    EXPECT_EQ(r.Message, "m");
  }
}

// --- lists ---

TEST(ApiListTest, EdgeCases) {
  // The first reads share this list, and it has to be empty after each of them: after an empty
  // array, after null and after the refused object.
  std::vector<Record> list;
  EXPECT_TRUE(readTestList("[]", &list).ok());
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(readTestList("null", &list).ok());
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(readTestList("{}", &list).ok());
  EXPECT_TRUE(list.empty());

  // List entries follow other rules than the detail reply: TriggerRate is a bare number here but
  // quoted there, ContactGroup holds texts instead of objects, and StatusCodes is a single text.
  // Confirmation is quoted in both, so the bare 2 in the second entry is the error.
  base::Status s = readTestList(
      R"([{"TestID":1,"Confirmation":"3","TriggerRate":4,"ContactGroup":["5"],"StatusCodes":"200"},)"
      R"({"TestID":2,"Confirmation":2,"WebsiteName":"second"},{"TestID":3}])",
      &list);
  // The list has no name of its own, so the path begins with the index.
  EXPECT_EQ(errorOf(s),
            "cannot read the reply: member \"[1].Confirmation\": expected a quoted number, found "
            "the number 2");
  // A type mismatch keeps all three records, including the one that holds the bad member.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Confirmation, 3);
  EXPECT_EQ(list[0].TriggerRate, 4);
  EXPECT_EQ(list[0].ContactGroup, std::vector<std::string>{"5"});
  EXPECT_EQ(list[0].StatusCodes, "200");
  EXPECT_EQ(list[1].WebsiteName, "second");
  EXPECT_EQ(list[2].TestID, 3);

  // The first record is complete before the text breaks off, but it must not be handed out: broken
  // JSON differs from a mismatch in that the list stays empty.
  std::vector<Record> truncated;
  EXPECT_FALSE(readTestList(R"([{"TestID":1},{"TestID":)", &truncated).ok());
  EXPECT_TRUE(truncated.empty());  // a syntax error keeps nothing
}

// --- malformed input ---

TEST(ApiBadInputTest, EveryMalformedReplyIsAReadableError) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"blank", " \r\n\t"},
      {"html", "<html><body>Bad gateway</body></html>"},
      {"truncated object", R"({"TestID":1,"WebsiteName":"ab)"},
      {"truncated after comma", R"({"TestID":1,)"},
      {"bare word", "undefined"},
      {"single quotes", "{'TestID':1}"},
      {"trailing comma", R"({"TestID":1,})"},
      {"control character in text", std::string("{\"WebsiteName\":\"a\x01\"}")},
      {"unknown escape", R"({"WebsiteName":"\x41"})"},
      {"short \\u escape", R"({"WebsiteName":"\ud8"})"},
      {"nesting beyond the limit", std::string(100000, '[')},
      {"deep inside an unknown member", "{\"X\":" + std::string(300, '[') + std::string(300, ']') + "}"},
      {"deep objects", [] {
         std::string s;
         for (int i = 0; i < 50000; ++i) s += "{\"a\":";
         return s;
       }()},
  };
  for (const auto& [name, body] : cases) {
    detailResponse d;
    base::Status s = readDetailResponse(body, &d);
    ASSERT_FALSE(s.ok()) << name;
    EXPECT_EQ(s.error().message().rfind("cannot read the reply", 0), 0u) << name;
    EXPECT_LT(s.error().message().size(), 400u) << name;
    std::vector<Record> list;
    EXPECT_FALSE(readTestList(body, &list).ok()) << name;
    autheticationErrorResponse p;
    EXPECT_FALSE(readAuthenticationErrorResponse(body, &p).ok()) << name;
  }
  detailResponse d;
  EXPECT_NE(errorOf(readDetailResponse(std::string(100000, '['), &d)).find("nested deeper than 256"),
            std::string::npos);
}

TEST(ApiBadInputTest, NestingUpToTheLimitIsRead) {
  // The outer object takes one level, so kMaxDepth - 1 arrays make exactly kMaxDepth levels, the
  // deepest reply that is still read.
  const int depth = reader::kMaxDepth - 1;  // inside the outer object
  std::string issues = std::string(depth, '[') + std::string(depth, ']');
  updateResponse r;
  ASSERT_TRUE(readUpdateResponse(R"({"Success":false,"Issues":)" + issues + "}", &r).ok());
  EXPECT_TRUE(r.Issues.is_array());
}

// Large bodies must give short errors wherever the trouble lies: at the first byte, at the missing
// end of a text, or in a value of the wrong type.
TEST(ApiBadInputTest, TenMegabyteBodies) {
  const size_t size = 10 * 1024 * 1024;
  detailResponse d;
  base::Status garbage = readDetailResponse(std::string(size, 'x'), &d);
  ASSERT_FALSE(garbage.ok());
  EXPECT_LT(garbage.error().message().size(), 400u);

  base::Status unterminated =
      readDetailResponse("{\"WebsiteName\":\"" + std::string(size, 'a'), &d);
  ASSERT_FALSE(unterminated.ok());
  EXPECT_LT(unterminated.error().message().size(), 400u) << unterminated.error().message().substr(0, 400);

  // The JSON is valid here, but Port gets a text of ten million digits. The message must stay
  // short and not quote that text.
  base::Status wrongType = readDetailResponse("{\"Port\":\"" + std::string(size, '7') + "\"}", &d);
  ASSERT_FALSE(wrongType.ok());
  EXPECT_LT(wrongType.error().message().size(), 400u);

  // A text of the same size in a text field is read in full, so the failures above do not come
  // from size alone.
  detailResponse big;
  ASSERT_TRUE(readDetailResponse("{\"WebsiteName\":\"" + std::string(size, 'a') + "\"}", &big).ok());
  EXPECT_EQ(big.WebsiteName.size(), size);
}

}  // namespace
}  // namespace apiclient

namespace apiclient {
namespace {

// --- text that is not well-formed UTF-8 ---

TEST(ApiUTF8Test, IllFormedBytesReadAsReplacementCharacters) {
  // The UTF-8 form of U+FFFD, the replacement character.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string text;  // inside the JSON string
    std::string want;
  };
  // In these rows each bad byte gives one replacement character, not each broken sequence. "a",
  // 0xE2, 0x82, "z" becomes "a", two replacements and "z"; the four bytes beyond U+10FFFF become
  // four. Well-formed sequences of two, three and four bytes pass unchanged.
  const std::vector<Case> cases = {
      {"stray byte", "site\xff", "site" + fffd},
      {"cut sequence", "a\xe2\x82z", "a" + fffd + fffd + "z"},
      {"overlong", "\xc0\xaf", fffd + fffd},
      {"surrogate", "\xed\xa0\x80", fffd + fffd + fffd},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"well-formed stays", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detailResponse d;
    // The text is used as a plain member and as a list element, since both must be repaired alike.
    // TestID comes after them to show that reading goes on behind the bad bytes.
    base::Status s = readDetailResponse(
        "{\"WebsiteName\":\"" + c.text + "\",\"NodeLocations\":[\"" + c.text + "\"],\"TestID\":7}", &d);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(d.WebsiteName, c.want);
    EXPECT_EQ(d.NodeLocations, std::vector<std::string>{c.want});
    EXPECT_EQ(d.TestID, 7);
    std::vector<Record> list;
    ASSERT_TRUE(readTestList("[{\"WebsiteName\":\"" + c.text + "\"}]", &list).ok());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].WebsiteName, c.want);
  }
  // A member name with a stray byte is no member of the shape: skipped.
  detailResponse d;
  ASSERT_TRUE(readDetailResponse("{\"Test\xffID\":5,\"Port\":80}", &d).ok());
  EXPECT_EQ(d.TestID, 0);
  EXPECT_EQ(d.Port, 80);
  // Bytes outside a string are still no JSON.
  EXPECT_FALSE(readDetailResponse("{\"Port\":80\xff}", &d).ok());
}

// --- how far one reply may expand ---

std::string Strings(size_t n) {
  // Builds a JSON array of n empty texts: 3 gives ["","",""] and 0 gives []. Empty elements keep
  // the body small while the element count grows.
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "\"\"" : ",\"\"";
  return out + "]";
}

// Two limits apply: one on the length of a single list and one on the elements of a whole read.
// Exactly kMaxListElements is still allowed.
TEST(ApiExpansionTest, ListsAreBoundedPerListAndPerRead) {
  const size_t most = reader::kMaxListElements;
  detailResponse d;
  ASSERT_TRUE(readDetailResponse("{\"NodeLocations\":" + Strings(most) + "}", &d).ok());
  EXPECT_EQ(d.NodeLocations.size(), most);

  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  // Goes over the total without breaking the limit per list. With the limits 10000 and 100000
  // named in the messages, the loop runs for i from 0 to 10 and makes 11 lists of 9999 tags,
  // 109989 in all; ten lists would hold just 99990.
  std::string many_lists = "[";
  for (size_t i = 0; i * most <= reader::kMaxElements; ++i) {
    if (i > 0) many_lists += ',';
    many_lists += "{\"TestTags\":" + Strings(most - 1) + "}";
  }
  many_lists += "]";
  const std::vector<Case> cases = {
      {"one list too long", "{\"NodeLocations\":" + Strings(most + 1) + "}",
       "cannot read the reply: member \"NodeLocations\" holds more than 10000 elements"},
      {"600000 node locations", "{\"NodeLocations\":" + Strings(600000) + "}",
       "cannot read the reply: member \"NodeLocations\" holds more than 10000 elements"},
      {"contact groups", "{\"ContactGroups\":[" + [&] {
         std::string g;
         // The loop includes `most` itself, so it writes one object more than the limit.
         for (size_t i = 0; i <= most; ++i) g += i == 0 ? "{}" : ",{}";
         return g;
       }() + "]}",
       "cannot read the reply: member \"ContactGroups\" holds more than 10000 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detailResponse r;
    base::Status s = readDetailResponse(c.body, &r);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.want);
  }
  std::vector<Record> list;
  base::Status s = readTestList(many_lists, &list);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "cannot read the reply: the reply holds more than 100000 list elements in all");
  // Going over a limit discards the whole list, as broken JSON does, whereas a type mismatch keeps
  // the records.
  EXPECT_TRUE(list.empty());
  // The outer list is bound by the same limit as a member list. It has no member name, so the
  // message says "the list".
  s = readTestList("[" + [&] {
        std::string t;
        for (size_t i = 0; i <= most; ++i) t += i == 0 ? "{}" : ",{}";
        return t;
      }() + "]",
                   &list);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "cannot read the reply: the list holds more than 10000 elements");

  // Values kept as JSON (an update's Issues) are bounded the same way.
  updateResponse u;
  ASSERT_TRUE(readUpdateResponse("{\"Issues\":" + Strings(most) + "}", &u).ok());
  EXPECT_EQ(u.Issues.size(), most);
  // The long list is placed directly in Issues, inside another array, and inside an object. The
  // limit holds at each depth, and the message names Issues each time, not the inner position.
  for (const std::string& issues :
       {Strings(most + 1), "[" + Strings(most + 1) + "]", "{\"a\":" + Strings(most + 1) + "}"}) {
    s = readUpdateResponse("{\"Success\":false,\"Issues\":" + issues + "}", &u);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(),
              "cannot read the reply: member \"Issues\" holds more than 10000 elements");
  }
}

}  // namespace
}  // namespace apiclient

namespace apiclient {
namespace {

// --- the fast reader of plain replies beside nlohmann's parser ---

struct Inner {
  std::string Name;
  int32_t ID = 0;
};
constexpr reader::FieldSpec kInnerFields[] = {reader::Field<&Inner::Name>("Name"),
                                              reader::Field<&Inner::ID>("ID")};
constexpr reader::RecordSpec kInner{kInnerFields};

// One field for each way of reading that is compared below. The starting values are deliberately
// not zero, so a field left alone can be told from one that was reset: Text stays "before" in the
// first case and becomes empty in the second.
struct Every {
  std::string Text = "before";
  bool Flag = true;
  int32_t Int = 7;
  int32_t Quoted = 8;
  double Float = 9.5;
  std::vector<std::string> Texts{"old"};
  std::vector<Inner> Records{Inner{"old", 1}};
  json Any = "old";
};
// Quoted is an int32_t like Int but is declared with QuotedNumber, so it takes "12" and not 12.
// Records also passes kInner, which describes the members of its elements.
constexpr reader::FieldSpec kEveryFields[] = {
    reader::Field<&Every::Text>("Text"),
    reader::Field<&Every::Flag>("Flag"),
    reader::Field<&Every::Int>("Int"),
    reader::QuotedNumber<&Every::Quoted>("Quoted"),
    reader::Field<&Every::Float>("Float"),
    reader::Field<&Every::Texts>("Texts"),
    reader::Records<&Every::Records>("Records", kInner),
    reader::Field<&Every::Any>("Any"),
};
constexpr reader::RecordSpec kEvery{kEveryFields};

// Every field and the outcome, as one comparable text (floats to the bit).
std::string describe(const Every& e, const reader::ReadOutcome& o) {
  json records = json::array();
  for (const Inner& r : e.Records) records.push_back({r.Name, r.ID});
  // Comparing bits tells -0.0 from 0.0, which are equal as doubles. The bytes are copied with
  // memcpy because reading a double through an integer pointer is undefined behaviour.
  uint64_t floatBits = 0;
  static_assert(sizeof floatBits == sizeof e.Float);
  std::memcpy(&floatBits, &e.Float, sizeof floatBits);
  // The outcome is part of the text along with the fields, so the two readers must also agree on
  // the error message, the stopped and null flags and the last member.
  json all = {e.Text, e.Flag, e.Int, e.Quoted, floatBits, e.Texts, records, e.Any,
              errorOf(o.status), o.stopped, o.null, std::string(o.last_member)};
  return all.dump();
}

TEST(ApiPlainReaderTest, ReadsWhatTheParserReads) {
  const std::string every =
      R"({"Text":"plain text","Flag":false,"Int":-42,"Quoted":"12","Float":99.98,)"
      R"("Texts":["a","b"],"Records":[{"Name":"x","ID":3},{"name":"y","id":-0}],)"
      R"("Any":{"k":[1,2.5,"s",null,true,{}]},"Unknown":[[{}],{"z":[]}]})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"every kind", every},
      {"every kind, spaced", " \r\n\t{ \"Text\" : \"t\" ,\n\"Int\"\t:\r1 , \"Texts\" : [ ] , \"Records\" : [ ] } \n"},
      {"empty object", "{}"},
      {"nulls leave fields", R"({"Text":null,"Flag":null,"Int":null,"Float":null,"Texts":null,"Records":null,"Any":null})"},
      {"top-level null", "null"},
      {"members in another case, twice", R"({"text":"a","TEXT":"b","INT":1,"Int":2})"},
      {"mismatches", R"({"Int":"1","Flag":1,"Text":3,"Quoted":4,"Texts":{},"Records":[1],"Float":"f"})"},
      {"mismatch in a list", R"({"Records":[{"ID":1},{"ID":"2"}]})"},
      {"quoted number not decimal", R"({"Quoted":"1.5"})"},
      {"integers at the edges", R"({"Int":2147483647,"Float":-2147483648})"},
      {"integer out of range", R"({"Int":2147483648})"},
      {"18 and 19 digits", R"({"Float":999999999999999999,"Int":1000000000000000000})"},
      {"beyond 64 bits", R"({"Float":184467440737095516160,"Int":-9223372036854775809})"},
      {"negative zero", R"({"Int":-0,"Float":-0.0})"},
      {"exponents", R"({"Float":1e3,"Int":1E2,"Any":[-1.5e-3,2E+2]})"},
      {"float at the edge of the range", R"({"Float":1.7976931348623157e308,"Any":-1.7976931348623158e308})"},
      {"float into an integer", R"({"Int":1.0})"},
      {"escape after plain members", R"({"Text":"a","Int":5,"Texts":["x","y\n"],"Flag":false})"},
      {"escape in a member name", R"({"Int":6,"T\u0065xt":"e"})"},
      {"text beyond ASCII", "{\"Int\":3,\"Text\":\"caf\xC3\xA9\"}"},
      {"ill-formed bytes", "{\"Int\":4,\"Text\":\"a\xFF" "b\"}"},
      {"byte order mark", "\xEF\xBB\xBF{\"Int\":1}"},
      {"control character", std::string("{\"Int\":2,\"Text\":\"a\x01\"}")},
      {"syntax error after members", R"({"Int":3,"Text":"t",})"},
      {"leading zero", R"({"Int":0123})"},
      {"bare minus", R"({"Int":-})"},
      {"dot without digits", R"({"Float":1.})"},
      {"exponent without digits", R"({"Float":1e})"},
      {"missing colon", R"({"Int" 1})"},
      {"key not a text", R"({1:2})"},
      {"trailing comma in a list", R"({"Texts":["a",]})"},
      {"unterminated", R"({"Texts":["a")"},
      {"literal misspelt", R"({"Flag":ture})"},
      {"literal run on", R"({"Flag":truex})"},
      {"empty", ""},
      {"blank", " \n"},
      {"second value", R"({"Int":1} {"Int":2})"},
      {"trailing garbage", R"({"Int":1}x)"},
      {"top-level number then more", "0123"},
      {"top-level number then minus", "12-"},
      {"top-level literal run on", "truex"},
      {"top-level text", R"("t")"},
      {"array at the top", "[1,2]"},
      {"too deep", std::string(300, '[') + std::string(300, ']')},
      {"deep in an unknown member", "{\"X\":" + std::string(255, '[') + std::string(255, ']') + "}"},
      {"list beyond the limit", [] {
         std::string s = R"({"Int":1,"Texts":[)";
         for (size_t i = 0; i <= reader::kMaxListElements; ++i) s += i == 0 ? "\"a\"" : ",\"a\"";
         return s + "]}";
       }()},
  };
  for (const auto& [name, text] : cases) {
    for (reader::Extent extent : {reader::Extent::kWholeBody, reader::Extent::kFirstValue}) {
      SCOPED_TRACE(name + (extent == reader::Extent::kWholeBody ? " (whole body)" : " (first value)"));
      const reader::FieldSpec root{"", reader::Kind::kRecord, nullptr, &kEvery};
      Every fast;
      const reader::ReadOutcome fastOutcome = reader::readValue(text, root, &fast, extent);
      Every general;
      const reader::ReadOutcome generalOutcome =
          reader::internal::ReadValueWithParser(text, root, &general, extent);
      EXPECT_EQ(describe(fast, fastOutcome), describe(general, generalOutcome));
    }
  }
}

// Lists at the top, as the list endpoint reads them.
TEST(ApiPlainReaderTest, ListsAndRepliesReadAsTheParserReadsThem) {
  // Covers a list with skipped members, an empty list, a mismatch in the second record, an escape
  // in the second record, and an object where a list is expected.
  const std::vector<std::string> cases = {
      R"([{"ID":1,"Name":"a","Other":[99.5,["x","y"]]},{"ID":2}])",
      R"([])",
      R"([{"ID":1},{"ID":"two"}])",
      R"([{"ID":1},{"ID":2,"Name":"\u00e9"}])",
      R"({"ID":1})",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    // A list root also needs functions that append a zero Inner and clear the list, because the
    // spec itself does not carry the element type.
    const reader::FieldSpec root{"", reader::Kind::kRecordList, nullptr, &kInner,
                                 &reader::internal::appendZero<Inner>,
                                 &reader::internal::clearList<Inner>};
    // Both lists start with one element, so a reader that failed to clear old contents would end
    // up with a different size or shifted records.
    std::vector<Inner> fast(1), general(1);
    const reader::ReadOutcome a = reader::readValue(text, root, &fast, reader::Extent::kFirstValue);
    const reader::ReadOutcome b =
        reader::internal::ReadValueWithParser(text, root, &general, reader::Extent::kFirstValue);
    EXPECT_EQ(errorOf(a.status), errorOf(b.status));
    EXPECT_EQ(a.stopped, b.stopped);
    // This has to be an ASSERT: the loop indexes both lists up to the size of the first and would
    // run past the end of a shorter second one.
    ASSERT_EQ(fast.size(), general.size());
    for (size_t i = 0; i < fast.size(); ++i) {
      EXPECT_EQ(fast[i].Name, general[i].Name);
      EXPECT_EQ(fast[i].ID, general[i].ID);
    }
  }
}

}  // namespace
}  // namespace apiclient
