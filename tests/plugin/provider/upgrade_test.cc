// UpgradeResourceState: stored JSON and flat states read with the current
// schema.
#include "plugin/provider/upgrade.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../../statuscake/fake_sender.h"
#include "fixtures.h"

namespace plugin {
namespace {

using statuscake::testing::LogCapture;
using testing::Attr;
using testing::Decode;
using testing::kTestType;
using testing::Num;
using testing::Obj;
using testing::Str;
using testing::StrSet;
using testing::Summaries;

// Fixture around the real statuscake_test schema. Tests build a RawState, pass it through Upgrade
// and decode the result with type_, the current object type.
class UpgradeTest : public ::testing::Test {
 protected:
  // type_ is initialised from state_, which works because state_ is declared first: members are
  // initialised in declaration order, whatever order this list has.
  UpgradeTest() : state_(testing::StatusCakeState()), type_(*state_->ResourceType(kTestType)) {}

  // Sends version 0 in every request, so what these tests show is conversion by attribute name and
  // type, not a step between schema versions. Diagnostics are left in the response for the caller
  // to check.
  gnplugin5::UpgradeResourceState::Response Upgrade(const gnplugin5::RawState& raw,
                                                    const std::string& type = kTestType) {
    gnplugin5::UpgradeResourceState::Request req;
    req.set_type_name(type);
    req.set_version(0);
    *req.mutable_raw_state() = raw;
    gnplugin5::UpgradeResourceState::Response resp;
    UpgradeResourceState(*state_, req, &resp);
    return resp;
  }
  // Fills the JSON field and leaves the flat map empty. The text goes in unparsed, so malformed
  // JSON can be sent as well.
  static gnplugin5::RawState Json(std::string text) {
    gnplugin5::RawState raw;
    raw.set_json(std::move(text));
    return raw;
  }

  // Must stay above type_, whose initialiser dereferences it.
  std::unique_ptr<ProviderState> state_;
  HostType type_;
};

// Members the schema no longer knows are dropped with a debug line instead of failing the upgrade.
// One of them is a plain value and the other a nested object, so dropping has to skip a whole
// subtree too.
TEST_F(UpgradeTest, JsonDropsMembersNoLongerInTheSchema) {
  // Has to exist before Upgrade runs in order to capture the lines that the upgrade writes.
  LogCapture log;
  auto resp = Upgrade(Json(
      R"({"id":"1234","website_name":"n","port":80,"contact_group":["7"],"legacy_flag":true,"old":{"x":1}})"));
  ASSERT_EQ(resp.diagnostics_size(), 0) << Summaries(resp.diagnostics())[0];
  // Compares the complete object, so the attributes absent from the JSON are checked as well as
  // the four that were given.
  EXPECT_EQ(Decode(resp.upgraded_state(), type_), Obj(type_)
                                                       .Set("id", Str("1234"))
                                                       .Set("website_name", Str("n"))
                                                       .Set("port", Num(80))
                                                       .Set("contact_group", StrSet({"7"}))
                                                       .Build());
  std::vector<std::string> lines = log.Lines();
  // Sorting makes the comparison independent of the order in which the members were dropped.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[DEBUG] attribute \"legacy_flag\" no longer present in schema",
                       "[DEBUG] attribute \"old\" no longer present in schema"}));
}

// Numbers must not pass through a double or a 64-bit integer on their way in. The inputs are
// picked to break such a detour: 18446744073709551617 is 2^64 + 1, 9007199254740993 is 2^53 + 1,
// and 1e400 is above the largest double, about 1.8e308.
TEST_F(UpgradeTest, JsonNumbersKeepTheirText) {
  auto resp = Upgrade(Json(
      R"({"id":12345678901234567890,"website_name":1.50,"uptime":99.98,)"
      R"("port":18446744073709551617,"timeout":9007199254740993,"check_rate":1e400})"));
  ASSERT_EQ(resp.diagnostics_size(), 0) << Summaries(resp.diagnostics())[0];
  const HostValue got = Decode(resp.upgraded_state(), type_);
  // Parses the same decimal text directly, so the expected value has the precision of Number
  // itself and not that of a C++ literal.
  auto exact = [](const char* text) { return HostValue::Number(Number::Parse(text).value()); };
  // id and website_name are string attributes that were stored as JSON numbers. They take over the
  // number's source text, digit for digit: 1.50 keeps its final zero instead of turning into
  // "1.5".
  EXPECT_EQ(Attr(got, "id"), Str("12345678901234567890"));
  EXPECT_EQ(Attr(got, "website_name"), Str("1.50"));
  EXPECT_EQ(Attr(got, "uptime"), exact("99.98"));
  EXPECT_EQ(Attr(got, "port"), exact("18446744073709551617"));
  EXPECT_EQ(Attr(got, "timeout"), Num(9007199254740993));
  EXPECT_EQ(Attr(got, "check_rate"), exact("1e400"));
}

// A RawState with neither JSON nor flat entries is not an error. The response stays without a
// state, unset rather than null, and a debug line is the one trace of the call.
TEST_F(UpgradeTest, NothingToUpgrade) {
  LogCapture log;
  auto resp = Upgrade(gnplugin5::RawState());
  EXPECT_EQ(resp.diagnostics_size(), 0);
  EXPECT_FALSE(resp.has_upgraded_state());
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"[DEBUG] no state provided to upgrade"});
}

// In a flat state every leaf is text under a dotted key, and the schema decides how to read it:
// "300" becomes a number for check_rate and "true" a bool for paused.
TEST_F(UpgradeTest, FlatState) {
  gnplugin5::RawState raw;
  auto& flat = *raw.mutable_flatmap();
  flat["id"] = "1234";
  flat["website_name"] = "n";
  flat["check_rate"] = "300";
  flat["paused"] = "true";
  flat["uptime"] = "99.98";
  flat["port"] = "9007199254740993";  // 2^53 + 1
  // A set is stored as a count under ".#" plus one entry for each element. The keys 1111 and 2222
  // merely tell the elements apart; the result holds the values "7" and "9" and no trace of the
  // keys.
  flat["contact_group.#"] = "2";
  flat["contact_group.1111"] = "7";
  flat["contact_group.2222"] = "9";
  // A count of zero records an empty set. That differs from having no entry at all: test_tags
  // comes back as {}, while node_locations, which is not mentioned, comes back null.
  flat["test_tags.#"] = "0";
  // A name outside the schema is dropped here as it is for JSON, without a diagnostic.
  flat["gone_attribute"] = "x";
  auto resp = Upgrade(raw);
  ASSERT_EQ(resp.diagnostics_size(), 0) << Summaries(resp.diagnostics())[0];
  const HostValue got = Decode(resp.upgraded_state(), type_);
  EXPECT_EQ(Attr(got, "id"), Str("1234"));
  EXPECT_EQ(Attr(got, "check_rate"), Num(300));
  EXPECT_EQ(Attr(got, "paused"), HostValue::Bool(true));
  // Numbers keep their decimal text on the way through JSON: 99.98 at 512
  // bits, 2^53 + 1 exactly.
  EXPECT_EQ(Attr(got, "uptime"), HostValue::Number(Number::Parse("99.98").value()));
  EXPECT_EQ(Attr(got, "port"), Num(9007199254740993));
  EXPECT_EQ(Attr(got, "contact_group"), StrSet({"7", "9"}));
  EXPECT_EQ(Attr(got, "test_tags"), StrSet({}));
  EXPECT_TRUE(Attr(got, "node_locations").IsNull());
  EXPECT_TRUE(Attr(got, "timeout").IsNull());
}

// Both forms can be present in one RawState. The id tells which one was read: "flat" has to win
// over "json".
TEST_F(UpgradeTest, FlatEntriesWinOverJson) {
  gnplugin5::RawState raw = Json(R"({"id":"json"})");
  (*raw.mutable_flatmap())["id"] = "flat";
  EXPECT_EQ(Attr(Decode(Upgrade(raw).upgraded_state(), type_), "id"), Str("flat"));
}

// Each bad input has to give exactly one error and no upgraded state. The inputs fail at different
// stages: parsing the text, its top-level shape, the type of a member, converting a flat leaf, and
// looking up the type name.
TEST_F(UpgradeTest, Failures) {
  struct Case {
    const char* what;
    gnplugin5::RawState raw;
    std::string type;
  };
  gnplugin5::RawState bad_flat;
  (*bad_flat.mutable_flatmap())["port"] = "eighty";
  const std::vector<Case> cases = {
      {"malformed JSON", Json("{\"id\":"), kTestType},
      {"JSON that is no object", Json("[1]"), kTestType},
      {"wrong member type", Json(R"({"paused":[true]})"), kTestType},
      {"flat leaf that does not convert", bad_flat, kTestType},
      {"unknown type", Json("{}"), "statuscake_other"},
  };
  for (const Case& c : cases) {
    auto resp = Upgrade(c.raw, c.type);
    // Stops the test on a mismatch, since the next line reads diagnostic 0, which would not exist
    // if the list were empty.
    ASSERT_EQ(resp.diagnostics_size(), 1) << c.what;
    EXPECT_EQ(resp.diagnostics(0).severity(), gnplugin5::Diagnostic::ERROR) << c.what;
    EXPECT_FALSE(resp.has_upgraded_state()) << c.what;
  }
  EXPECT_EQ(Upgrade(Json("{}"), "statuscake_other").diagnostics(0).summary(),
            "unknown resource type: statuscake_other");
  // rfind with position 0 can match only at the very start, so this is a prefix test. The part
  // after the prefix comes from the conversion and is left open.
  EXPECT_EQ(Upgrade(bad_flat).diagnostics(0).summary().rfind("invalid value for \"port\" in state: ", 0), 0u);
}

}  // namespace
}  // namespace plugin
