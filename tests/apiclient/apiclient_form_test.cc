// FormValues encoding, ToURLValues and Validate.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apiclient/errors.h"
#include "apiclient/tests.h"

namespace apiclient {
namespace {

// The record (inside a TEST body, "Test" names the fixture base).
using Record = ::apiclient::Test;

// `added` is a vector of pairs, not a map, because the expected text depends on the order of the
// Add calls and on keys that repeat.
struct EncodeCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> added;  // Add order
  std::string want;
};

// The whole encoded text is compared, so key order, separators and the case of the hex digits all
// count. Keys sort by byte value: 'B' is 0x42 and 'a' is 0x61, so adding b, B, a gives
// "B=1&a=3&b=2".
TEST(ApiFormValuesTest, EncodesByteExact) {
  // The nul row passes its length of 3 to std::string. Built from the bare literal, the text would
  // end at the zero byte and hold just "a".
  const std::vector<EncodeCase> cases = {
      {"empty", {}, ""},
      {"keys ascending by bytes", {{"b", "2"}, {"B", "1"}, {"a", "3"}}, "B=1&a=3&b=2"},
      {"unreserved stay", {{"k", "AZaz09-_.~"}}, "k=AZaz09-_.~"},
      {"space is plus", {{"a b", "c d"}}, "a+b=c+d"},
      {"comma escaped", {{"ContactGroup", "10,20"}}, "ContactGroup=10%2C20"},
      {"reserved upper-case hex", {{"u", "http://x/?a=1&b=2#f+"}},
       "u=http%3A%2F%2Fx%2F%3Fa%3D1%26b%3D2%23f%2B"},
      {"percent and star", {{"p", "100%*"}}, "p=100%25%2A"},
      {"control and high bytes", {{"c", std::string("\n\t\x7f\x80\xff", 5)}},
       "c=%0A%09%7F%80%FF"},
      {"utf-8 bytes", {{"w", "caf\xc3\xa9"}}, "w=caf%C3%A9"},
      {"several values keep order", {{"k", "2"}, {"k", "1"}}, "k=2&k=1"},
      {"empty key and value", {{"", ""}, {"a", ""}}, "=&a="},
      {"nul byte", {{"n", std::string("a\0b", 3)}}, "n=a%00b"},
  };
  for (const EncodeCase& c : cases) {
    // Each row needs its own form, since Add accumulates values and earlier rows would show up in
    // the text.
    FormValues v;
    for (const auto& [k, val] : c.added) v.Add(k, val);
    EXPECT_EQ(v.Encode(), c.want) << c.name;
  }
}

// Add keeps both values of a key and Get returns the one added first, while Set drops both and
// leaves its own.
TEST(ApiFormValuesTest, SetReplacesAndGetReadsFirst) {
  FormValues v;
  v.Add("k", "1");
  v.Add("k", "2");
  EXPECT_EQ(v.Get("k"), "1");
  v.Set("k", "3");
  EXPECT_EQ(v.Encode(), "k=3");
  // A missing key reads as an empty text, so Get cannot tell an absent key from one with an empty
  // value. Tests that care about absence count the key in entries() instead.
  EXPECT_EQ(v.Get("missing"), "");
  EXPECT_FALSE(v.empty());
}

// Set appends a key beyond the last one directly and searches for any
// other; either way the form is the same.
TEST(ApiFormValuesTest, SetInAnyKeyOrder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> set;
    std::string want;
  };
  // The rows reach both paths of Set: ascending keys append, while "a" after "c", or "bb" between
  // "b" and "c", must be searched for. Setting "b" again replaces the last key and setting "a"
  // again replaces an earlier one. The last row shows that the empty text is an ordinary key.
  const std::vector<Case> cases = {
      {{{"a", "1"}, {"b", "2"}, {"c", "3"}}, "a=1&b=2&c=3"},
      {{{"c", "3"}, {"b", "2"}, {"a", "1"}}, "a=1&b=2&c=3"},
      {{{"b", "2"}, {"c", "3"}, {"a", "1"}, {"bb", "4"}}, "a=1&b=2&bb=4&c=3"},
      {{{"a", "1"}, {"b", "2"}, {"b", "5"}}, "a=1&b=5"},
      {{{"a", "1"}, {"b", "2"}, {"a", "6"}}, "a=6&b=2"},
      {{{"B", "1"}, {"a", "2"}, {"A", "3"}}, "A=3&B=1&a=2"},
      {{{"", "x"}, {"", "y"}}, "=y"},
  };
  for (const Case& c : cases) {
    FormValues v;
    for (const auto& [k, val] : c.set) v.Set(k, val);
    EXPECT_EQ(v.Encode(), c.want);
  }
  // The table calls Set alone, so no key there holds more than one value. Here Add first gives the
  // key two, and Set must remove both, not just the first.
  FormValues added;
  added.Add("k", "1");
  added.Add("k", "2");
  added.Set("k", "3");  // the last key, replaced with one value
  EXPECT_EQ(added.Encode(), "k=3");
}

// Lists the keys in the iteration order of entries() and records a failure for a key that does not
// hold exactly one value. EXPECT does not stop the function, so such a key is still listed and the
// caller's own comparison still runs.
std::vector<std::string> keysOf(const FormValues& v) {
  std::vector<std::string> keys;
  for (const auto& [k, values] : v.entries()) {
    EXPECT_EQ(values.size(), 1u) << k;
    keys.push_back(k);
  }
  return keys;
}

// A zero record still sends 31 keys: numbers and flags as "0", texts and lists as empty values.
// TestID is the key left out, because a zero ID is not sent; the next test sets it and gets 32
// keys.
TEST(ApiToURLValuesTest, ZeroTestHas31KeysInOrder) {
  FormValues v = ToURLValues(Record{});
  const std::vector<std::string> want = {
      "BasicPass",    "BasicUser",     "Branding",    "CheckRate",   "Confirmation",
      "ContactGroup", "CustomHeader",  "DoNotFind",   "EnableSSLAlert", "FinalEndpoint",
      "FindString",   "FollowRedirect", "LogoImage",  "NodeLocations", "Paused",
      "PingURL",      "Port",          "PostRaw",     "Public",      "RealBrowser",
      "StatusCodes",  "TestTags",      "TestType",    "Timeout",     "TriggerRate",
      "UseJar",       "UserAgent",     "Virus",       "WebsiteHost", "WebsiteName",
      "WebsiteURL"};
  EXPECT_EQ(keysOf(v), want);
  EXPECT_EQ(v.Get("Paused"), "0");
  EXPECT_EQ(v.Get("Port"), "0");
  // Get would also return an empty text if these keys were missing. Their presence is proved by
  // the key list compared above, and these lines add that an empty list renders as an empty value.
  EXPECT_EQ(v.Get("NodeLocations"), "");
  EXPECT_EQ(v.Get("ContactGroup"), "");
  EXPECT_EQ(v.Encode(),
            "BasicPass=&BasicUser=&Branding=0&CheckRate=0&Confirmation=0&ContactGroup=&"
            "CustomHeader=&DoNotFind=0&EnableSSLAlert=0&FinalEndpoint=&FindString=&"
            "FollowRedirect=0&LogoImage=&NodeLocations=&Paused=0&PingURL=&Port=0&PostRaw=&"
            "Public=0&RealBrowser=0&StatusCodes=&TestTags=&TestType=&Timeout=0&TriggerRate=0&"
            "UseJar=0&UserAgent=&Virus=0&WebsiteHost=&WebsiteName=&WebsiteURL=");
}

// Each field gets a value other than its default, so a key that is dropped or wired to the wrong
// field is likely to show as a wrong value.
TEST(ApiToURLValuesTest, RendersEveryFieldUnderItsKey) {
  Record t;
  t.TestID = 12;
  t.Paused = true;
  t.WebsiteName = "My site";
  t.CustomHeader = R"({"X":"1"})";
  t.UserAgent = "agent/1";
  t.WebsiteURL = "https://example.com/a?b=c";
  // A negative port checks that the sign is kept: the conversion writes the number as it stands
  // and leaves range checks to others.
  t.Port = -443;
  // ContactID, Status and Uptime are never sent. They are set here so that their absence below
  // cannot be put down to a zero value.
  t.ContactID = 77;
  t.ContactGroup = {"10", "20"};
  t.Status = "Up";
  t.Uptime = 99.5;
  t.NodeLocations = {"EU1", "US2"};
  t.Timeout = 30;
  t.PingURL = "https://ping";
  t.Confirmation = 2;
  t.CheckRate = 300;
  t.BasicUser = "bu";
  t.BasicPass = "bp";
  t.Public = 1;
  t.LogoImage = "logo";
  t.Branding = 3;
  t.WebsiteHost = "host";
  t.Virus = 1;
  t.FindString = "find me";
  t.DoNotFind = true;
  t.TestType = "HTTP";
  t.RealBrowser = 1;
  t.TriggerRate = 5;
  t.TestTags = {"a", "b", "c"};
  t.StatusCodes = "200,301";
  t.UseJar = 1;
  t.PostRaw = "raw";
  t.FinalEndpoint = "https://final";
  t.EnableSSLAlert = true;
  t.FollowRedirect = true;
  // The copy is compared after the conversion, to show that ToURLValues leaves the record as it
  // was.
  const Record before = t;
  FormValues v = ToURLValues(t);
  EXPECT_EQ(t, before);
  // The 31 keys of a zero record plus TestID. The table below also has 32 rows, so this count
  // rules out a key that the table does not name.
  EXPECT_EQ(keysOf(v).size(), 32u);
  // Flags render as "1" and lists are joined with commas, so {"a", "b", "c"} becomes "a,b,c".
  // Values here are unescaped, as the form stores them.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"TestID", "12"}, {"Paused", "1"}, {"WebsiteName", "My site"},
      {"CustomHeader", R"({"X":"1"})"}, {"UserAgent", "agent/1"},
      {"WebsiteURL", "https://example.com/a?b=c"}, {"Port", "-443"}, {"ContactGroup", "10,20"},
      {"NodeLocations", "EU1,US2"}, {"Timeout", "30"}, {"PingURL", "https://ping"},
      {"Confirmation", "2"}, {"CheckRate", "300"}, {"BasicUser", "bu"}, {"BasicPass", "bp"},
      {"Public", "1"}, {"LogoImage", "logo"}, {"Branding", "3"}, {"WebsiteHost", "host"},
      {"Virus", "1"}, {"FindString", "find me"}, {"DoNotFind", "1"}, {"TestType", "HTTP"},
      {"RealBrowser", "1"}, {"TriggerRate", "5"}, {"TestTags", "a,b,c"},
      {"StatusCodes", "200,301"}, {"UseJar", "1"}, {"PostRaw", "raw"},
      {"FinalEndpoint", "https://final"}, {"EnableSSLAlert", "1"}, {"FollowRedirect", "1"}};
  for (const auto& [k, val] : want) EXPECT_EQ(v.Get(k), val) << k;
  // The keys are counted in entries() because Get returns an empty text for a missing key and for
  // an empty value alike.
  for (const char* never : {"ContactID", "Status", "Uptime"}) {
    EXPECT_EQ(v.entries().count(never), 0u) << never;
  }
  // Escaping happens in Encode, not in the stored value: "10,20" leaves as "10%2C20". The closing
  // '&' makes sure the value ends there, and it is present because WebsiteURL sorts after both
  // keys.
  EXPECT_NE(v.Encode().find("ContactGroup=10%2C20&"), std::string::npos);
  EXPECT_NE(v.Encode().find("Port=-443&"), std::string::npos);
}

// The ID is left out when it is zero, not when it is below one, so -1 still goes out as "-1".
TEST(ApiToURLValuesTest, NegativeTestIDIsSent) {
  Record t;
  t.TestID = -1;
  EXPECT_EQ(ToURLValues(t).Get("TestID"), "-1");
}

// The smallest record that passes Validate: a name, a URL and a known type, with the other fields
// at zero. Table rows start from it, so a failure comes from what the row changed.
Record validTest() {
  Record t;
  t.WebsiteName = "n";
  t.WebsiteURL = "https://u";
  t.TestType = "HTTP";
  return t;
}

// `change` is a plain function pointer, so the lambdas in the table must not capture anything. An
// empty failedFields means the record has to pass.
struct ValidateCase {
  const char* name;
  void (*change)(Record&);
  std::vector<std::string> failedFields;  // in rule order
};

// Limits are tested from both sides. For Timeout, 0, 6 and 99 pass while 5, 100 and -1 fail, so
// zero is an exception below the range 6 to 99.
TEST(ApiValidateTest, RulesTable) {
  const std::vector<ValidateCase> cases = {
      {"valid", [](Record&) {}, {}},
      {"timeout 0", [](Record& t) { t.Timeout = 0; }, {}},
      {"timeout 6", [](Record& t) { t.Timeout = 6; }, {}},
      {"timeout 99", [](Record& t) { t.Timeout = 99; }, {}},
      {"timeout 5", [](Record& t) { t.Timeout = 5; }, {"Timeout"}},
      {"timeout 100", [](Record& t) { t.Timeout = 100; }, {"Timeout"}},
      {"timeout -1", [](Record& t) { t.Timeout = -1; }, {"Timeout"}},
      {"confirmation 9", [](Record& t) { t.Confirmation = 9; }, {}},
      {"confirmation 10", [](Record& t) { t.Confirmation = 10; }, {"Confirmation"}},
      {"confirmation -1", [](Record& t) { t.Confirmation = -1; }, {"Confirmation"}},
      {"checkrate 23999", [](Record& t) { t.CheckRate = 23999; }, {}},
      {"checkrate 24000", [](Record& t) { t.CheckRate = 24000; }, {"CheckRate"}},
      {"checkrate -1", [](Record& t) { t.CheckRate = -1; }, {"CheckRate"}},
      {"public 2", [](Record& t) { t.Public = 2; }, {"Public"}},
      {"virus -1", [](Record& t) { t.Virus = -1; }, {"Virus"}},
      {"realbrowser 1", [](Record& t) { t.RealBrowser = 1; }, {}},
      {"realbrowser 2", [](Record& t) { t.RealBrowser = 2; }, {"RealBrowser"}},
      {"triggerrate 59", [](Record& t) { t.TriggerRate = 59; }, {}},
      {"triggerrate 60", [](Record& t) { t.TriggerRate = 60; }, {"TriggerRate"}},
      {"testtype TCP", [](Record& t) { t.TestType = "TCP"; }, {}},
      {"testtype PING", [](Record& t) { t.TestType = "PING"; }, {}},
      {"testtype lower-case", [](Record& t) { t.TestType = "http"; }, {"TestType"}},
      {"testtype empty", [](Record& t) { t.TestType = ""; }, {"TestType"}},
      {"postraw with HTTP", [](Record& t) { t.PostRaw = "x"; }, {}},
      {"postraw with TCP",
       [](Record& t) {
         // TCP is itself a valid type, so the expected failure is PostRaw alone: the rule depends
         // on the pair of fields, not on the text in PostRaw.
         t.TestType = "TCP";
         t.PostRaw = "x";
       },
       {"PostRaw"}},
      {"finalendpoint with PING",
       [](Record& t) {
         t.TestType = "PING";
         // The type causes this failure, not the text. The row after it gives "::" to an HTTP test
         // and passes, so the value is not checked as a URL.
         t.FinalEndpoint = "not even a URL";
       },
       {"FinalEndpoint"}},
      {"finalendpoint with HTTP, not a URL", [](Record& t) { t.FinalEndpoint = "::"; }, {}},
      {"customheader object", [](Record& t) { t.CustomHeader = R"({"a":"b"})"; }, {}},
      {"customheader empty object", [](Record& t) { t.CustomHeader = "{}"; }, {}},
      {"customheader null", [](Record& t) { t.CustomHeader = "null"; }, {}},
      {"customheader padded", [](Record& t) { t.CustomHeader = " {} "; }, {}},
      {"customheader array", [](Record& t) { t.CustomHeader = "[]"; }, {"CustomHeader"}},
      {"customheader text", [](Record& t) { t.CustomHeader = "X-A: b"; }, {"CustomHeader"}},
      {"customheader trailing", [](Record& t) { t.CustomHeader = "{} {}"; }, {"CustomHeader"}},
      {"customheader deep", [](Record& t) { t.CustomHeader = "{\"a\":" + std::string(100000, '['); },
       {"CustomHeader"}},
      {"name, url and type",
       [](Record& t) {
         // Three broken fields at once show that validation goes on after the first failure and
         // reports in rule order.
         t.WebsiteName = "";
         t.WebsiteURL = "";
         t.TestType = "FTP";
       },
       {"WebsiteName", "WebsiteURL", "TestType"}},
  };
  for (const ValidateCase& c : cases) {
    Record t = validTest();
    c.change(t);
    base::Status s = Validate(t);
    if (c.failedFields.empty()) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << (s.ok() ? "" : s.error().message());
      continue;
    }
    // ASSERT leaves the whole test, so later rows do not run. That is needed because the next line
    // reads the error, which an ok status does not have.
    ASSERT_FALSE(s.ok()) << c.name;
    // As gives a null pointer when the error is of another type, hence the check before the
    // entries are read.
    const ValidationError* e = s.error().As<ValidationError>();
    ASSERT_NE(e, nullptr) << c.name;
    std::vector<std::string> fields;
    // Just the field names are compared here; the wording of the messages is pinned by the next
    // test.
    for (const auto& entry : e->entries) fields.push_back(entry.first);
    EXPECT_EQ(fields, c.failedFields) << c.name;
  }
}

// One record breaks all thirteen rules, so the message shows each text, their order and the ", "
// between them. Name and URL fail because they are left empty.
TEST(ApiValidateTest, EveryRuleRunsAndTextsAreTheSystems) {
  Record t;
  t.Timeout = 1;
  t.Confirmation = 10;
  t.CheckRate = 24000;
  t.Public = 5;
  t.Virus = 5;
  t.TestType = "ftp";
  t.RealBrowser = 5;
  t.TriggerRate = 60;
  // PostRaw and FinalEndpoint fail because TestType is "ftp" and not HTTP. With a type of HTTP the
  // same two values would pass.
  t.PostRaw = "p";
  t.FinalEndpoint = "f";
  t.CustomHeader = "nope";
  base::Status s = Validate(t);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "WebsiteName is required, WebsiteURL is required, "
            "Timeout must be 0 or between 6 and 99, Confirmation must be between 0 and 9, "
            "CheckRate must be between 0 and 23999, Public must be 0 or 1, Virus must be 0 or 1, "
            "TestType must be HTTP, TCP, or PING, RealBrowser must be 0 or 1, "
            "TriggerRate must be between 0 and 59, PostRaw must be HTTP to submit a POST request, "
            "FinalEndpoint must be a Valid URL, CustomHeader must be provided as json string");
}

}  // namespace
}  // namespace apiclient
