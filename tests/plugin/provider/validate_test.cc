// Configuration validation: the statuscake_test table through
// ValidateResourceTypeConfig, and the generic rules on small tables.
#include "plugin/provider/validate.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "plugin/provider/dynamic.h"

namespace plugin {
namespace {

using testing::Num;
using testing::ObjectOf;
using testing::ShortAll;
using testing::Str;
using testing::StrSet;
using Values = std::map<std::string, HostValue>;
using Diags = std::vector<std::string>;

// The smallest configuration that validates without a diagnostic: the three required attributes
// and nothing else. Most cases start from it and change one thing.
Values Minimal() {
  return {{"website_name", Str("site")},
          {"website_url", Str("https://example.com")},
          {"test_type", Str("HTTP")}};
}

// Takes v by value, so the caller's map stays untouched. An entry in more replaces one of the same
// name: With(Minimal(), {{"test_type", Str("")}}) still has three entries, with test_type now
// empty.
Values With(Values v, const Values& more) {
  for (const auto& [k, val] : more) v.insert_or_assign(k, val);
  return v;
}

// Erasing a name that is not in the map does nothing, so a misspelt name here would quietly leave
// the configuration whole.
Values Without(Values v, std::initializer_list<const char*> names) {
  for (const char* n : names) v.erase(n);
  return v;
}

// Sends one configuration through the full request path and returns the diagnostics in short text
// form. The object is built and encoded with the statuscake_test type even if type_name differs,
// and attributes missing from values are sent as null, because the encoded object needs every
// attribute of the type.
Diags Validate(ProviderState& p, const Values& values, const std::string& type_name = "statuscake_test") {
  const HostType& type = *p.ResourceType("statuscake_test");
  gnplugin5::ValidateResourceTypeConfig::Request req;
  req.set_type_name(type_name);
  *req.mutable_config() = testing::Dynamic(ObjectOf(type, values), type);
  gnplugin5::ValidateResourceTypeConfig::Response resp;
  ValidateResourceTypeConfig(p, req, &resp);
  // The short form starts with E or W for the severity, followed by the summary; where the
  // expected text has an @, the attribute path comes after it.
  return ShortAll(resp.diagnostics());
}

// One configuration with its expected diagnostics. The list is compared as a whole, so the order
// counts and an additional diagnostic fails the case.
struct Case {
  const char* what;
  Values config;
  Diags want;  // after the first GetSchema
};

// Shared by the two tests below, one with the whole-number rule on and one with it off. Wanted
// lists are written for the rule being on; the second test derives its own expectation from them,
// so a change to the fraction message must be matched by the text it filters on.
std::vector<Case> Cases() {
  // An unknown value is one the host cannot supply yet. It counts as set for a computed-only
  // attribute, which is refused, and satisfies a required one, but it raises neither a conflict
  // nor a number error.
  const HostValue unknown_str = HostValue::Unknown(HostType::String());
  // Some outcomes are easy to miss. An empty string satisfies a required attribute. A conflict is
  // reported on both sides and then replaces the deprecation warning for contact_id. The range is
  // checked ahead of the fraction: 2147483647.5 lies above 2147483647 and gets the range message,
  // while 80.25 gets the fraction message. Warnings precede errors, so contact_id comes first even
  // when website_url is missing.
  return {
      {"minimal configuration", Minimal(), {}},
      {"one required attribute missing",
       Without(Minimal(), {"test_type"}),
       {"E \"test_type\": required field is not set"}},
      {"all required attributes missing",
       {},
       {"E \"test_type\": required field is not set", "E \"website_name\": required field is not set",
        "E \"website_url\": required field is not set"}},
      {"required attribute set to the empty string", With(Minimal(), {{"test_type", Str("")}}), {}},
      {"computed-only attributes configured",
       With(Minimal(), {{"status", Str("Up")}, {"test_id", Str("1")}, {"uptime", Num("99.5")}}),
       {"E \"status\": this field cannot be set", "E \"test_id\": this field cannot be set",
        "E \"uptime\": this field cannot be set"}},
      {"computed-only attribute unknown",
       With(Minimal(), {{"status", unknown_str}}),
       {"E \"status\": this field cannot be set"}},
      {"conflicting attributes",
       With(Minimal(), {{"contact_group", StrSet({"1"})}, {"contact_id", HostValue::Int(5)}}),
       {"E \"contact_group\": conflicts with contact_id", "E \"contact_id\": conflicts with contact_group"}},
      {"conflict with an unknown value",
       With(Minimal(),
            {{"contact_group", StrSet({"1"})}, {"contact_id", HostValue::Unknown(HostType::Number())}}),
       {}},
      {"deprecated attribute alone",
       With(Minimal(), {{"contact_id", HostValue::Int(5)}}),
       {"W \"contact_id\": [DEPRECATED] use contact_group instead"}},
      {"deprecated attribute with a fraction",
       With(Minimal(), {{"contact_id", Num("2.5")}}),
       {"W \"contact_id\": [DEPRECATED] use contact_group instead",
        "E contact_id: must be a whole number, got 2.5"}},
      {"warnings come before errors",
       Without(With(Minimal(), {{"contact_id", HostValue::Int(5)}}), {"website_url"}),
       {"W \"contact_id\": [DEPRECATED] use contact_group instead",
        "E \"website_url\": required field is not set"}},
      {"fraction in an int attribute",
       With(Minimal(), {{"check_rate", Num("1.5")}}),
       {"E check_rate: must be a whole number, got 1.5"}},
      {"fractions in every int attribute",
       With(Minimal(), {{"branding", Num("0.5")},
                        {"confirmations", Num("0.5")},
                        {"port", Num("80.25")},
                        {"public", Num("0.5")},
                        {"real_browser", Num("0.5")},
                        {"timeout", Num("-3.75")},
                        {"trigger_rate", Num("0.5")},
                        {"use_jar", Num("0.5")},
                        {"virus", Num("0.5")}}),
       {"E branding: must be a whole number, got 0.5", "E confirmations: must be a whole number, got 0.5",
        "E port: must be a whole number, got 80.25", "E public: must be a whole number, got 0.5",
        "E real_browser: must be a whole number, got 0.5", "E timeout: must be a whole number, got -3.75",
        "E trigger_rate: must be a whole number, got 0.5", "E use_jar: must be a whole number, got 0.5",
        "E virus: must be a whole number, got 0.5"}},
      {"a 512-bit fraction shows all its digits",
       With(Minimal(), {{"port", Num("80.00000000000000000001")}}),
       {"E port: must be a whole number, got 80.00000000000000000001"}},
      {"whole numbers of the signed 32-bit range pass",
       With(Minimal(), {{"port", HostValue::Int(2147483647)}, {"timeout", HostValue::Int(-2147483648)},
                        {"check_rate", HostValue::Int(-4)}}),
       {}},
      {"numbers outside the signed 32-bit range are refused, whatever the whole-number rule",
       With(Minimal(), {{"port", HostValue::Int(5000000000)},
                        {"timeout", HostValue::Int(-2147483649)},
                        {"virus", Num("1e30")},
                        {"public", Num("2147483647.5")}}),
       {"E port: must be a whole number between -2147483648 and 2147483647, got 5000000000 @port",
        "E public: must be a whole number between -2147483648 and 2147483647, got 2147483647.5 "
        "@public",
        "E timeout: must be a whole number between -2147483648 and 2147483647, got -2147483649 "
        "@timeout",
        "E virus: must be a whole number between -2147483648 and 2147483647, got "
        "1000000000000000000000000000000 @virus"}},
      {"unknown values pass",
       With(Minimal(), {{"website_name", unknown_str}, {"check_rate", HostValue::Unknown(HostType::Number())}}),
       {}},
      {"id in the configuration",
       With(Minimal(), {{"id", Str("123")}}),
       {"E : invalid or unknown key: id"}},
      {"sets and strings of any content",
       With(Minimal(), {{"test_tags", StrSet({"", "a"})}, {"node_locations", StrSet({})},
                        {"basic_pass", Str("\"quoted\"")}}),
       {}},
  };
}

// Expects the table exactly as written, fraction errors included.
TEST(ValidateResourceTypeConfig, AfterGetSchema) {
  auto p = testing::StatusCakeState();
  // Switches the whole-number rule on directly, so no GetSchema request is needed to reach the
  // state this test is about.
  p->SetWholeNumbers();
  // One provider state serves all cases, so a validation that left something behind would disturb
  // those after it.
  for (const Case& c : Cases()) {
    EXPECT_EQ(Validate(*p, c.config), c.want) << c.what;
  }
}

// Until the rule is on, fractions in int attributes pass. The range check does not depend on it,
// so the 32-bit errors stay expected in this test too.
TEST(ValidateResourceTypeConfig, BeforeGetSchemaAnyNumberPasses) {
  auto p = testing::StatusCakeState();
  for (const Case& c : Cases()) {
    Diags want;
    for (const std::string& d : c.want) {
      // The comma and "got" matter: they match "must be a whole number, got 1.5" but not "must be
      // a whole number between ...". For contact_id = 2.5 this removes the error and keeps the
      // deprecation warning.
      if (d.find("must be a whole number, got") == std::string::npos) want.push_back(d);
    }
    EXPECT_EQ(Validate(*p, c.config), want) << c.what;
  }
}

// The type name is looked up before the configuration is decoded. If the order were reversed, the
// invalid bytes would add or substitute a decoding error.
TEST(ValidateResourceTypeConfig, UnsupportedTypeDecodesNothing) {
  auto p = testing::StatusCakeState();
  gnplugin5::ValidateResourceTypeConfig::Request req;
  req.set_type_name("statuscake_other");
  // 0xc1 is the one lead byte that MessagePack reserves and does not use, so no decoder can accept
  // this content.
  req.mutable_config()->set_msgpack("\xc1 not msgpack");
  gnplugin5::ValidateResourceTypeConfig::Response resp;
  ValidateResourceTypeConfig(*p, req, &resp);
  EXPECT_EQ(ShortAll(resp.diagnostics()), Diags{"E Provider doesn't support resource: statuscake_other"});
}

// Decoding problems come back as diagnostics with the place where decoding stopped. An @ with
// nothing after it stands for the top-level value; a problem inside an attribute names that
// attribute.
TEST(ValidateResourceTypeConfig, DecodingErrorsCarryTheirPath) {
  auto p = testing::StatusCakeState();
  const HostType& type = *p->ResourceType("statuscake_test");
  // Each case fills both encodings of the request. An empty msgpack counts as not sent, and the
  // JSON text then decides which of the first two messages is given. In the last case the number
  // of members is checked before their types: the map has one member with an integer where a
  // string belongs, yet the error is about 36 attributes against 1.
  struct Bad {
    const char* what;
    std::string msgpack;
    std::string json;
    Diags want;
  } cases[] = {
      {"no value", "", "", {"E missing value: no MessagePack content was sent"}},
      {"JSON only", "", "{}",
       {"E unsupported value encoding: only the MessagePack form is read, but the value was sent as JSON"}},
      {"not an object", "\xa1x", "", {"E an object is required @"}},
      {"too few attributes", "\x81\xacwebsite_name\x05", "",
       {"E an object with 36 attributes is required (1 given) @"}},
  };
  for (const Bad& b : cases) {
    gnplugin5::ValidateResourceTypeConfig::Request req;
    req.set_type_name("statuscake_test");
    req.mutable_config()->set_msgpack(b.msgpack);
    req.mutable_config()->set_json(b.json);
    gnplugin5::ValidateResourceTypeConfig::Response resp;
    ValidateResourceTypeConfig(*p, req, &resp);
    EXPECT_EQ(ShortAll(resp.diagnostics()), b.want) << b.what;
  }
  // A full object with one attribute of the wrong type names that attribute.
  std::string bytes = testing::Dynamic(ObjectOf(type, Minimal()), type).msgpack();
  // The encoded key and value side by side: 0xac introduces a string of 12 bytes, website_name,
  // and 0xa4 one of 4 bytes, site. Searching for the pair avoids depending on where the attribute
  // lands in the object.
  const std::string key = "\xacwebsite_name\xa4site";
  const size_t at = bytes.find(key);
  // Needed before the replacement, since replace throws when its position is past the end of the
  // string.
  ASSERT_NE(at, std::string::npos);
  // Puts the integer 5 in place of the string. The bytes get shorter, but a MessagePack map states
  // its number of members and not its length in bytes, so everything after this point still
  // decodes.
  bytes.replace(at, key.size(), std::string("\xacwebsite_name\x05"));
  gnplugin5::ValidateResourceTypeConfig::Request req;
  req.set_type_name("statuscake_test");
  req.mutable_config()->set_msgpack(bytes);
  gnplugin5::ValidateResourceTypeConfig::Response resp;
  ValidateResourceTypeConfig(*p, req, &resp);
  EXPECT_EQ(ShortAll(resp.diagnostics()), Diags{"E string is required @['website_name']"});
}

// The generic rules that the declared tables do not reach: defaults from the
// environment for computed, int and bool attributes.
TEST(ValidateConfig, EnvironmentDefaultsCountAsSet) {
  // A computed-only attribute with an environment default: as soon as the variable has content,
  // the attribute counts as set by the user and is refused.
  statuscake::AttributeSpec computed;
  computed.mode = statuscake::Mode::Computed;
  computed.default_env = "FWVALIDATE_COMPUTED";
  // A required int with a default. A usable variable satisfies the requirement, and its text is
  // then held to the same number rules as a configured value.
  statuscake::AttributeSpec number;
  number.type = statuscake::ValueType::Int;
  number.mode = statuscake::Mode::Required;
  number.default_env = "FWVALIDATE_INT";
  // Leaves the mode at its default. Without a variable this attribute gives no diagnostic, as the
  // first two cases show.
  statuscake::AttributeSpec flag;
  flag.type = statuscake::ValueType::Bool;
  flag.default_env = "FWVALIDATE_BOOL";
  const AttributeTable table{{"computed", computed}, {"number", number}, {"flag", flag}};
  // Built without the id attribute, so the object consists of the three declared attributes alone.
  const HostType type = ObjectTypeOf(table, false);

  // A null pointer stands for a variable that is not set. An empty variable behaves the same: both
  // leave "number" missing. Text that does not convert is reported by type, so "twelve" gives
  // "number is required" and not a second message about a missing field. For the bool, "true" and
  // "1" are accepted and "yes" is not.
  struct Case {
    const char* computed;
    const char* number;
    const char* flag;
    Diags want;
  } cases[] = {
      {nullptr, nullptr, nullptr, {"E \"number\": required field is not set"}},
      {"", "", "", {"E \"number\": required field is not set"}},
      {"x", "12", "true", {"E \"computed\": this field cannot be set"}},
      {nullptr, "1.5", "1", {"E number: must be a whole number, got 1.5"}},
      {nullptr, "twelve", "yes", {"E flag: bool is required", "E number: number is required"}},
  };
  for (const Case& c : cases) {
    auto opt = [](const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; };
    // The three guards are named variables, so they last until the end of the loop body and the
    // environment is in place while ValidateConfig reads it. As unnamed temporaries they would be
    // gone before the call.
    testing::ScopedEnv e1("FWVALIDATE_COMPUTED", opt(c.computed));
    testing::ScopedEnv e2("FWVALIDATE_INT", opt(c.number));
    testing::ScopedEnv e3("FWVALIDATE_BOOL", opt(c.flag));
    Diagnostics diags;
    // The object holds no values, so whatever counts as set in this test came from the
    // environment.
    ValidateConfig(table, ObjectOf(type, {}), /*whole_numbers=*/true, diags);
    EXPECT_EQ(ShortAll(diags), c.want) << (c.number ? c.number : "(unset)");
  }
}

// Attribute names are quoted with escapes in messages. The name has a quote, a backslash and a
// line break; in the output each becomes a two-character escape, which keeps the message on one
// line.
TEST(ValidateConfig, QuotesNamesWithEscapes) {
  statuscake::AttributeSpec required;
  required.mode = statuscake::Mode::Required;
  const AttributeTable table{{"a\"b\\c\n", required}};
  Diagnostics diags;
  ValidateConfig(table, ObjectOf(ObjectTypeOf(table, false), {}), false, diags);
  EXPECT_EQ(ShortAll(diags), Diags{"E \"a\\\"b\\\\c\\n\": required field is not set"});
}

// A configuration that is null as a whole is treated like an object with nothing set, so all three
// required attributes are reported. One that is unknown as a whole may still turn out complete, so
// nothing is reported.
TEST(ValidateConfig, NullAndUnknownWholeConfigurations) {
  auto p = testing::StatusCakeState();
  // Refers to the table inside p's definition, so p has to stay alive while table is in use.
  const AttributeTable& table = p->definition().resources.at("statuscake_test").schema;
  const HostType type = ObjectTypeOf(table, true);
  Diagnostics null_diags;
  ValidateConfig(table, HostValue::Null(type), true, null_diags);
  EXPECT_EQ(ShortAll(null_diags), (Diags{"E \"test_type\": required field is not set",
                                         "E \"website_name\": required field is not set",
                                         "E \"website_url\": required field is not set"}));
  // A separate list, because ValidateConfig adds to the one it is given and the errors of the null
  // case would otherwise still be in it.
  Diagnostics unknown_diags;
  ValidateConfig(table, HostValue::Unknown(type), true, unknown_diags);
  EXPECT_TRUE(unknown_diags.empty());
}

}  // namespace
}  // namespace plugin
