// The planner: the per-attribute change table, the planned object, and the
// PlanResourceChange method over the real statuscake_test declarations.
#include "plugin/provider/plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "plugin/provider/changes.h"
#include "fixtures.h"

namespace plugin {
namespace {

using testing::Attr;
using testing::Bool;
using testing::Dbl;
using testing::Decode;
using testing::Dynamic;
using testing::Encode;
using testing::kTestType;
using testing::NullOf;
using testing::Num;
using testing::Obj;
using testing::Str;
using testing::StrSet;
using testing::Summaries;
using testing::UnknownOf;

// NullOf and UnknownOf take a type, so each null or unknown in the rows below names one of these.
const HostType S = HostType::String();
const HostType N = HostType::Number();
const HostType B = HostType::Bool();
const HostType SS = HostType::Set(HostType::String());

// Leaving out def leaves default_value unset, so a null proposal stays null. With a default, that
// value replaces the null before the comparison with the prior value.
AttributeRule Rule(ChangeKind kind, HostType type, std::optional<HostValue> def = std::nullopt) {
  AttributeRule r;
  r.kind = kind;
  r.type = std::move(type);
  r.default_value = std::move(def);
  return r;
}

// A missing planned value and a planned null are different results: "null over zero" expects no
// change at all, while "null over a value" expects a change whose new value is null. The create
// flag is passed on its own and not derived from prior, so a row can pair a null prior with create
// set to false.
struct ChangeCase {
  const char* what;
  AttributeRule rule;
  HostValue prior;
  HostValue proposed;
  bool create;
  std::optional<HostValue> planned;  // nullopt: no change
};

// The rows call PlannedChange directly, without any encoding or request. For primitives the
// direction matters: a null proposal over 0, false or "" is no change, but 0 or false proposed
// over null is a change. The empty string differs from those two, as "" over null is no change
// either.
TEST(PlannedChangeTest, Table) {
  const AttributeRule str = Rule(ChangeKind::kPrimitive, S);
  const AttributeRule num = Rule(ChangeKind::kPrimitive, N);
  // The default of 300 is put in place of a null proposal first and only then compared. A prior of
  // 300 therefore gives no change, a prior of 60 gives a change to 300, and a configured 60 is
  // planned as 60.
  const AttributeRule num300 = Rule(ChangeKind::kPrimitive, N, Num(300));
  const AttributeRule boolean = Rule(ChangeKind::kPrimitive, B);
  const AttributeRule boolfalse = Rule(ChangeKind::kPrimitive, B, Bool(false));
  // On create the plan is unknown even when the proposal holds "x". On update a null or an empty
  // string leaves the prior value alone, but the number 0 does not count as empty: 99.5 followed
  // by 0 is planned as 0.
  const AttributeRule computed = Rule(ChangeKind::kComputed, S);
  const AttributeRule computed_num = Rule(ChangeKind::kComputed, N);
  // Null and empty sets count as equal when looking for a change. Removing {"a"} is planned as an
  // empty set and not as null, which is where sets part from primitives. The order of elements has
  // no effect.
  const AttributeRule set = Rule(ChangeKind::kSet, SS);
  // The identifier is unknown on create. On update it does not change, even when the proposal is
  // "8" over a prior "7".
  const AttributeRule id = Rule(ChangeKind::kId, S);
  const std::vector<ChangeCase> cases = {
      // primitives
      {"unknown proposal", str, Str("a"), UnknownOf(S), false, UnknownOf(S)},
      {"unknown proposal over equal text", num, Num(1), UnknownOf(N), false, UnknownOf(N)},
      {"null over a value", num, Num(80), NullOf(N), false, NullOf(N)},
      {"null over zero", num, Num(0), NullOf(N), false, std::nullopt},
      {"null over null", num, NullOf(N), NullOf(N), false, std::nullopt},
      {"null over false", boolean, Bool(false), NullOf(B), false, std::nullopt},
      {"null over true", boolean, Bool(true), NullOf(B), false, NullOf(B)},
      {"null over empty string", str, Str(""), NullOf(S), false, std::nullopt},
      {"null over unknown", str, UnknownOf(S), NullOf(S), false, NullOf(S)},
      {"same text", str, Str("a"), Str("a"), false, std::nullopt},
      {"other text", str, Str("a"), Str("b"), false, Str("b")},
      {"empty string over null", str, NullOf(S), Str(""), true, std::nullopt},
      {"zero over null", num, NullOf(N), Num(0), false, Num(0)},
      {"false over null", boolean, NullOf(B), Bool(false), false, Bool(false)},
      {"same number, other form", num, Num(3), Dbl(3.0), false, std::nullopt},
      {"fraction changes", num, Dbl(1.5), Dbl(2.5), false, Dbl(2.5)},
      // numbers compare by their text, not by their value
      {"double 0.1 against 0.1 read from text", num, Dbl(0.1),
       HostValue::Number(Number::Parse("0.1").value()), false, std::nullopt},
      {"0.1 read from text against the double 0.1", num,
       HostValue::Number(Number::Parse("0.1").value()), Dbl(0.1), false, std::nullopt},
      {"99.98 from text against the double", computed_num,
       HostValue::Number(Number::Parse("99.98").value()), Dbl(99.98), false, std::nullopt},
      {"the double 0.1 written out in full differs from 0.1", num, Dbl(0.1),
       HostValue::Number(Number::Parse("0.1000000000000000055511151231257827021181583404541015625").value()),
       false,
       HostValue::Number(Number::Parse("0.1000000000000000055511151231257827021181583404541015625").value())},
      // defaults replace a null proposal first
      {"default on create", num300, NullOf(N), NullOf(N), true, Num(300)},
      {"default equal to prior", num300, Num(300), NullOf(N), false, std::nullopt},
      {"default over another value", num300, Num(60), NullOf(N), false, Num(300)},
      {"false default on create", boolfalse, NullOf(B), NullOf(B), true, Bool(false)},
      {"configured value wins over default", num300, NullOf(N), Num(60), true, Num(60)},
      // computed only
      {"computed unknown", computed, Str("a"), UnknownOf(S), false, UnknownOf(S)},
      {"computed on create, null", computed, NullOf(S), NullOf(S), true, UnknownOf(S)},
      {"computed on create, known", computed, NullOf(S), Str("x"), true, UnknownOf(S)},
      {"computed update, other text", computed, Str("Up"), Str("Down"), false, Str("Down")},
      {"computed update, same text", computed, Str("Up"), Str("Up"), false, std::nullopt},
      {"computed update, null", computed, Str("Up"), NullOf(S), false, std::nullopt},
      {"computed update, empty string", computed, Str("Up"), Str(""), false, std::nullopt},
      {"computed number update, zero", computed_num, Dbl(99.5), Num(0), false, Num(0)},
      // sets
      {"set unknown", set, StrSet({"a"}), UnknownOf(SS), false, UnknownOf(SS)},
      {"set null over elements", set, StrSet({"a"}), NullOf(SS), false, StrSet({})},
      {"set empty over elements", set, StrSet({"a"}), StrSet({}), false, StrSet({})},
      {"set null over null", set, NullOf(SS), NullOf(SS), false, std::nullopt},
      {"set empty over null", set, NullOf(SS), StrSet({}), true, std::nullopt},
      {"set null over empty", set, StrSet({}), NullOf(SS), false, std::nullopt},
      {"set same elements", set, StrSet({"a", "b"}), StrSet({"b", "a"}), false, std::nullopt},
      {"set other elements", set, StrSet({"a"}), StrSet({"a", "b"}), false, StrSet({"a", "b"})},
      {"set elements over null", set, NullOf(SS), StrSet({"a"}), true, StrSet({"a"})},
      // the identifier
      {"id on create", id, NullOf(S), NullOf(S), true, UnknownOf(S)},
      {"id on update", id, Str("7"), NullOf(S), false, std::nullopt},
      {"id on update, other text", id, Str("7"), Str("8"), false, std::nullopt},
  };
  for (const ChangeCase& c : cases) {
    std::optional<HostValue> got = PlannedChange(c.rule, c.prior, c.proposed, c.create);
    // Presence is compared first, so that when got holds a value c.planned holds one too and both
    // can be dereferenced below. A mismatch ends the test, and the rows after it do not run.
    ASSERT_EQ(got.has_value(), c.planned.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(*got, *c.planned) << c.what << ": " << Describe(*got);
    }
  }
}

// These tests drive the whole PlanResourceChange call through its request and response messages.
// Plan encodes two values into a request and hands it to PlanRaw, while tests that need particular
// bytes fill a request themselves and call PlanRaw directly.
class PlanTest : public ::testing::Test {
 protected:
  PlanTest() : state_(testing::StatusCakeState()), type_(*state_->ResourceType(kTestType)) {}

  // A configuration-like proposal with the three required attributes.
  Obj Minimal() const {
    // Attributes not set here are null. On create they either take their default, become unknown
    // when computed, or stay null.
    return Obj(type_)
        .Set("website_name", Str("site"))
        .Set("website_url", Str("https://site.example"))
        .Set("test_type", Str("HTTP"));
  }
  // A state as a create leaves it.
  Obj Stored() const {
    // The last five values equal the defaults that the planner applies on create, so proposing
    // Stored() over Stored() plans no change. Tests add or override single attributes to produce
    // exactly one difference.
    return Minimal()
        .Set("id", Str("1234"))
        .Set("test_id", Str("1234"))
        .Set("status", Str("Up"))
        .Set("uptime", Num(100))
        .Set("check_rate", Num(300))
        .Set("timeout", Num(40))
        .Set("trigger_rate", Num(5))
        .Set("paused", Bool(false))
        .Set("enable_ssl_alert", Bool(false));
  }

  // The proposal also serves as the config. Requests built by hand in other tests leave config out
  // and still get their plan. Diagnostics are not checked here, so each caller must look at them
  // before it decodes the planned state.
  gnplugin5::PlanResourceChange::Response Plan(const HostValue& prior, const HostValue& proposed,
                                               std::string prior_private = "") {
    gnplugin5::PlanResourceChange::Request req;
    req.set_type_name(kTestType);
    *req.mutable_prior_state() = Dynamic(prior, type_);
    *req.mutable_proposed_new_state() = Dynamic(proposed, type_);
    *req.mutable_config() = Dynamic(proposed, type_);
    req.set_prior_private(std::move(prior_private));
    return PlanRaw(req);
  }
  // The request goes through as it is, which lets a test send bytes that the encoder would not
  // write. Since Plan ends here too, the legacy type system flag is checked for each plan,
  // including destroys and failed calls.
  gnplugin5::PlanResourceChange::Response PlanRaw(const gnplugin5::PlanResourceChange::Request& req) {
    gnplugin5::PlanResourceChange::Response resp;
    PlanResourceChange(*state_, req, &resp);
    EXPECT_TRUE(resp.legacy_type_system());
    return resp;
  }

  // The order of these two members matters: members are initialised in declaration order, and
  // type_ is read out of *state_.
  std::unique_ptr<ProviderState> state_;
  HostType type_;
};

// A null prior state is what makes this a create.
TEST_F(PlanTest, CreateAppliesDefaultsAndMarksComputedUnknown) {
  auto resp = Plan(NullOf(type_), Minimal());
  // The streamed message is evaluated only if the assertion fails, and then there is at least one
  // diagnostic, so index 0 exists.
  ASSERT_EQ(resp.diagnostics_size(), 0) << Summaries(resp.diagnostics())[0];
  const HostValue planned = Decode(resp.planned_state(), type_);
  // The whole object is compared, so an attribute that is neither in Minimal() nor listed here has
  // to be null in the plan. The four computed attributes are unknown until the create has run.
  const HostValue expected = Minimal()
                                 .Set("check_rate", Num(300))
                                 .Set("timeout", Num(40))
                                 .Set("trigger_rate", Num(5))
                                 .Set("paused", Bool(false))
                                 .Set("enable_ssl_alert", Bool(false))
                                 .Unknown("id")
                                 .Unknown("test_id")
                                 .Unknown("status")
                                 .Unknown("uptime");
  EXPECT_EQ(planned, expected) << Describe(planned);
  // A create names id as requiring replacement, because id goes from null to unknown. The update
  // tests below expect this list to be empty.
  ASSERT_EQ(resp.requires_replace_size(), 1);
  ASSERT_EQ(resp.requires_replace(0).steps_size(), 1);
  EXPECT_EQ(resp.requires_replace(0).steps(0).attribute_name(), "id");
  // A plan with changes carries the shim key with an empty object, even though the request came
  // with no private data.
  EXPECT_EQ(resp.planned_private(), R"({"_new_extra_shim":{}})");
}

// PlannedChange reports no change for "" over null, so an optional string falls back to the null
// prior. The planned object has to treat required strings apart: website_name stays "" while
// website_host and the empty contact_group become null.
TEST_F(PlanTest, CreateLeavesEmptyOptionalValuesNullAndRequiredStringsEmpty) {
  auto resp = Plan(NullOf(type_), Minimal()
                                      .Set("website_host", Str(""))
                                      .Set("contact_group", StrSet({}))
                                      .Set("website_name", Str("")));
  ASSERT_EQ(resp.diagnostics_size(), 0);
  const HostValue planned = Decode(resp.planned_state(), type_);
  EXPECT_TRUE(Attr(planned, "website_host").IsNull());
  EXPECT_TRUE(Attr(planned, "contact_group").IsNull());
  EXPECT_EQ(Attr(planned, "website_name"), Str(""));
  // Attributes without default or configuration stay null.
  EXPECT_TRUE(Attr(planned, "port").IsNull());
  EXPECT_TRUE(Attr(planned, "node_locations").IsNull());
}

TEST_F(PlanTest, NoChangeReturnsPriorBytesExactly) {
  // The prior state with check_rate written as a uint 32 instead of the
  // shortest form: a re-encoding would differ.
  std::string prior = Encode(Stored(), type_);
  // The byte 0xaa announces a 10-byte string, and 0xcd a 16-bit number: 0x012c is 256 + 44 = 300.
  // That makes 1 + 10 + 1 + 2 = 14 bytes. The literal is split after \xaa because the c of
  // check_rate would otherwise be read as another hex digit.
  const std::string shortest = std::string("\xaa" "check_rate\xcd\x01\x2c", 14);
  // The same 300 as a 32-bit number takes 16 bytes. The explicit length is required, as the text
  // contains zero bytes and a plain C string would end at the first one.
  const std::string wide = std::string("\xaa" "check_rate\xce\x00\x00\x01\x2c", 16);
  const size_t at = prior.find(shortest);
  ASSERT_NE(at, std::string::npos);
  // The replacement is two bytes longer, yet nothing else needs adjusting: a MessagePack map
  // header counts entries, not bytes.
  prior.replace(at, shortest.size(), wide);

  gnplugin5::PlanResourceChange::Request req;
  req.set_type_name(kTestType);
  req.mutable_prior_state()->set_msgpack(prior);
  *req.mutable_proposed_new_state() = Dynamic(Stored(), type_);
  // The JSON text null is accepted as private data and is not echoed back in planned_private.
  req.set_prior_private("null");
  auto resp = PlanRaw(req);
  EXPECT_EQ(resp.diagnostics_size(), 0);
  // Both encodings decode to 300, so only a comparison of bytes can show that the prior state was
  // passed through and not encoded again.
  EXPECT_EQ(resp.planned_state().msgpack(), prior);
  EXPECT_TRUE(resp.planned_private().empty());
  EXPECT_EQ(resp.requires_replace_size(), 0);
}

// A null proposal over an existing state is a destroy. It ends before private data is parsed and
// before any attribute is planned.
TEST_F(PlanTest, DestroyReturnsProposalBytesExactly) {
  gnplugin5::PlanResourceChange::Request req;
  req.set_type_name(kTestType);
  *req.mutable_prior_state() = Dynamic(Stored(), type_);
  // A null with a byte after it, which decoding ignores.
  req.mutable_proposed_new_state()->set_msgpack(std::string("\xc0\x01", 2));
  // The same kind of broken text makes an update fail, as the malformed private case in Failures
  // shows.
  req.set_prior_private("{not json");  // not looked at for a destroy
  auto resp = PlanRaw(req);
  EXPECT_EQ(resp.diagnostics_size(), 0);
  // Encoding a null again would yield the single byte 0xc0, so the second byte proves that the
  // proposal was copied. Its length is given so that both sides are compared as two bytes.
  EXPECT_EQ(resp.planned_state().msgpack(), std::string("\xc0\x01", 2));
  EXPECT_TRUE(resp.planned_private().empty());
  EXPECT_EQ(resp.requires_replace_size(), 0);
}

// PlannedChange does see a change here, as in its "zero over null" row, so the early return for an
// unchanged plan is not taken. The finished object is then found equivalent to the prior state,
// and port is planned as null instead of 0.
TEST_F(PlanTest, LegacyEquivalentPlanBecomesPriorWithPrivate) {
  // Setting port to 0 over a null prior changes by text but is equivalent.
  auto resp = Plan(Stored(), Stored().Set("port", Num(0)));
  ASSERT_EQ(resp.diagnostics_size(), 0);
  EXPECT_EQ(Decode(resp.planned_state(), type_), Stored().Build());
  // Private data is what tells this result from a plan without changes, where planned_private is
  // empty although the planned state is equally the prior one.
  EXPECT_EQ(resp.planned_private(), R"({"_new_extra_shim":{}})");
  EXPECT_EQ(resp.requires_replace_size(), 0);
}

// Stored() has no port, contact_group or find_string, so proposing it over a prior that has them
// removes them. The outcome depends on the attribute: port 80 becomes null, the set becomes empty,
// and check_rate goes from 60 to its default of 300. Port 0 stays 0, because null over zero is no
// change.
TEST_F(PlanTest, RemovingAnAttribute) {
  struct Case {
    const char* what;
    HostValue prior;
    HostValue proposed;
    const char* name;
    HostValue planned;
    bool changes;  // false: the plan is the prior state as sent
  };
  const std::vector<Case> cases = {
      {"port 80 removed", Stored().Set("port", Num(80)), Stored(), "port", NullOf(N), true},
      {"port 0 removed", Stored().Set("port", Num(0)), Stored(), "port", Num(0), false},
      {"contact groups removed", Stored().Set("contact_group", StrSet({"10", "20"})), Stored(),
       "contact_group", StrSet({}), true},
      {"find_string removed", Stored().Set("find_string", Str("ok")), Stored(), "find_string",
       NullOf(S), true},
      {"check_rate removed falls back to its default", Stored().Set("check_rate", Num(60)),
       Stored().Null("check_rate"), "check_rate", Num(300), true},
  };
  for (const Case& c : cases) {
    auto resp = Plan(c.prior, c.proposed);
    ASSERT_EQ(resp.diagnostics_size(), 0) << c.what;
    const HostValue planned = Decode(resp.planned_state(), type_);
    EXPECT_EQ(Attr(planned, c.name), c.planned) << c.what << ": " << Describe(planned);
    // Removing an attribute is an update in place, so the known id must survive and nothing asks
    // for replacement.
    EXPECT_EQ(Attr(planned, "id"), Str("1234")) << c.what;
    EXPECT_EQ(resp.requires_replace_size(), 0) << c.what;
    // Only a plan with changes writes private data, so this distinguishes the two outcomes even
    // where the decoded values would look alike.
    EXPECT_EQ(resp.planned_private(), c.changes ? R"({"_new_extra_shim":{}})" : "") << c.what;
    if (!c.changes) {
      EXPECT_EQ(resp.planned_state().msgpack(), Encode(c.prior, type_)) << c.what;
    }
  }
}

// The proposal nulls status, as happens when a computed value is not carried over. On update a
// null leaves a computed attribute at its prior value, so the plan still says "Up" and differs
// from the prior state in test_type alone.
TEST_F(PlanTest, InPlaceUpdateKeepsComputedValues) {
  auto resp = Plan(Stored(), Stored().Set("test_type", Str("TCP")).Null("status"));
  ASSERT_EQ(resp.diagnostics_size(), 0);
  const HostValue planned = Decode(resp.planned_state(), type_);
  EXPECT_EQ(planned, Stored().Set("test_type", Str("TCP")).Build()) << Describe(planned);
  EXPECT_EQ(resp.requires_replace_size(), 0);
}

// An unknown input does not spread: on update the computed status keeps its prior value, and only
// the two attributes proposed as unknown are unknown in the plan.
TEST_F(PlanTest, UnknownConfigurationValuesStayUnknown) {
  auto resp = Plan(Stored(), Stored().Unknown("website_url").Unknown("contact_group"));
  ASSERT_EQ(resp.diagnostics_size(), 0);
  const HostValue planned = Decode(resp.planned_state(), type_);
  EXPECT_TRUE(Attr(planned, "website_url").IsUnknown());
  EXPECT_TRUE(Attr(planned, "contact_group").IsUnknown());
  EXPECT_EQ(Attr(planned, "status"), Str("Up"));
}

TEST_F(PlanTest, DecomposedStringsArePlannedComposed) {
  // "cafe" and a combining acute accent, as the host may send it.
  std::string proposed = Encode(Minimal().Set("website_name", Str("cafe!")), type_);
  // The "!" is a placeholder that gives the name a unique spot to find in the encoded bytes. 0xa5
  // is the header of a 5-byte string.
  const size_t at = proposed.find("\xa5" "cafe!");
  ASSERT_NE(at, std::string::npos);
  // Six bytes go out, the header and "cafe!", and seven come in. The new header 0xa6 announces six
  // bytes: four letters plus the two UTF-8 bytes 0xcc 0x81 of the accent.
  proposed.replace(at, 6, "\xa6" "cafe\xcc\x81");

  gnplugin5::PlanResourceChange::Request req;
  req.set_type_name(kTestType);
  *req.mutable_prior_state() = Dynamic(NullOf(type_), type_);
  req.mutable_proposed_new_state()->set_msgpack(proposed);
  auto resp = PlanRaw(req);
  ASSERT_EQ(resp.diagnostics_size(), 0);
  EXPECT_EQ(Attr(Decode(resp.planned_state(), type_), "website_name"), Str("caf\xc3\xa9"));
  // The composed letter is 0xc3 0xa9, so the name is 3 + 2 = 5 bytes and its header is 0xa5 again.
  // Looking at the raw bytes shows that the response itself is composed, whatever decoding does to
  // strings.
  EXPECT_NE(resp.planned_state().msgpack().find("\xa5" "caf\xc3\xa9"), std::string::npos);
}

// Each case spoils one part of a request that would otherwise plan normally, and expects exactly
// one error and an otherwise empty plan.
TEST_F(PlanTest, Failures) {
  struct Case {
    const char* what;
    gnplugin5::PlanResourceChange::Request req;
    std::string summary;
  };
  // Port 81 over a null port makes this a real update, so the call does not return early as an
  // unchanged plan before it reaches the part that a case has spoiled.
  auto base = [&]() {
    gnplugin5::PlanResourceChange::Request req;
    req.set_type_name(kTestType);
    *req.mutable_prior_state() = Dynamic(Stored(), type_);
    *req.mutable_proposed_new_state() = Dynamic(Stored().Set("port", Num(81)), type_);
    return req;
  };
  std::vector<Case> cases;
  {
    auto req = base();
    req.set_type_name("statuscake_other");
    cases.push_back({"unknown type", req, "unknown resource type: statuscake_other"});
  }
  {
    auto req = base();
    req.set_prior_private("{\"_new_extra_shim\":");
    cases.push_back({"malformed private", req, "invalid private data: not valid JSON"});
  }
  {
    auto req = base();
    // This is well-formed JSON, so it passes the parser and is rejected by the separate check for
    // an object.
    req.set_prior_private("[1]");
    cases.push_back({"private not an object", req, "invalid private data: not a JSON object"});
  }
  {
    auto req = base();
    // 0x81 is a map with one entry, 0xa4 a 4-byte key and 0xa1 a 1-byte text: {"port": "x"}. The
    // missing attributes are reported before the wrong type of port, hence "1 given" out of 36.
    req.mutable_proposed_new_state()->set_msgpack("\x81\xa4port\xa1x");
    cases.push_back({"undecodable proposal", req, "an object with 36 attributes is required (1 given)"});
  }
  {
    auto req = base();
    *req.mutable_proposed_new_state() =
        Dynamic(Stored().Set("node_locations", HostValue::Set(S, {Str("UK1"), NullOf(S)})), type_);
    cases.push_back({"null element", req, "Null value found in list"});
  }
  {
    auto req = base();
    *req.mutable_proposed_new_state() = Dynamic(Stored().Set("port", Num(5000000000)), type_);
    // 5000000000 is a valid number for the wire type, which has no integer range, so the limit is
    // applied by the planner and the error names the attribute.
    cases.push_back({"int outside the signed 32-bit range", req,
                     "port: must be a whole number between -2147483648 and 2147483647, got "
                     "5000000000"});
  }
  {
    auto req = base();
    *req.mutable_prior_state() = Dynamic(NullOf(type_), type_);
    *req.mutable_proposed_new_state() =
        Dynamic(Minimal().Set("timeout", HostValue::Number(Number::Parse("-1e10").value())), type_);
    // The range check also covers creates. The value is given as -1e10 but reported in plain
    // digits.
    cases.push_back({"create with an int outside the range", req,
                     "timeout: must be a whole number between -2147483648 and 2147483647, got "
                     "-10000000000"});
  }
  for (const Case& c : cases) {
    auto resp = PlanRaw(c.req);
    ASSERT_EQ(resp.diagnostics_size(), 1) << c.what;
    EXPECT_EQ(resp.diagnostics(0).severity(), gnplugin5::Diagnostic::ERROR) << c.what;
    EXPECT_EQ(resp.diagnostics(0).summary(), c.summary) << c.what;
    // Range errors must also point at their attribute. The expected name is the text before the
    // colon of the summary, so "port: must be..." requires a path with the single step port.
    if (c.summary.find("must be a whole number between") != std::string::npos) {
      ASSERT_EQ(resp.diagnostics(0).attribute().steps_size(), 1) << c.what;
      EXPECT_EQ(resp.diagnostics(0).attribute().steps(0).attribute_name(),
                c.summary.substr(0, c.summary.find(':')))
          << c.what;
    }
    // A failed call must not leave a partial plan beside its error.
    EXPECT_FALSE(resp.has_planned_state()) << c.what;
    EXPECT_TRUE(resp.planned_private().empty()) << c.what;
    EXPECT_EQ(resp.requires_replace_size(), 0) << c.what;
  }
}

TEST_F(PlanTest, NullPrivateAndImportPrivateAreAccepted) {
  // Absent private data, a JSON null, an object without the shim key and an object with an empty
  // shim are all valid starting points.
  for (const char* priv : {"", "null", R"({"schema_version":"0"})", R"({"_new_extra_shim":{}})"}) {
    // Port is changed to 81 so that the plan goes through the path for real changes and not the
    // early return for an unchanged state.
    auto resp = Plan(Stored(), Stored().Set("port", Num(81)), priv);
    EXPECT_EQ(resp.diagnostics_size(), 0) << priv;
    EXPECT_EQ(Attr(Decode(resp.planned_state(), type_), "port"), Num(81)) << priv;
  }
}

}  // namespace
}  // namespace plugin
