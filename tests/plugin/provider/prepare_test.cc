// PrepareProviderConfig: defaults, their warnings and errors, the
// null-element check, validation, and when prepared_config is returned.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "plugin/codec/msgpack.h"
#include "plugin/provider/dynamic.h"

namespace plugin {
namespace {

using testing::ObjectOf;
using testing::ShortAll;
using testing::Str;
using testing::StrSet;
using Values = std::map<std::string, HostValue>;
using Diags = std::vector<std::string>;

// An unset config and a config holding a null value are different outcomes: the first means that
// the call stopped early, the second that a null configuration was handed back.
struct Prepared {
  std::optional<HostValue> config;  // nullopt when prepared_config is not set
  Diags diags;
};

// Takes the raw message so that tests can send malformed content. Each diagnostic is flattened to
// one string starting with E or W, so comparing the lists checks severity, text and order
// together.
Prepared Prepare(ProviderState& p, const gnplugin5::DynamicValue& config) {
  gnplugin5::PrepareProviderConfig::Request req;
  *req.mutable_config() = config;
  gnplugin5::PrepareProviderConfig::Response resp;
  PrepareProviderConfig(p, req, &resp);
  Prepared out;
  out.diags = ShortAll(resp.diagnostics());
  if (resp.has_prepared_config()) {
    // The prepared configuration is returned as MessagePack only, and the JSON field must stay
    // empty.
    EXPECT_TRUE(resp.prepared_config().json().empty());
    out.config = DecodeMsgpack(resp.prepared_config().msgpack(), p.ConfigType()).value();
  }
  return out;
}

// Encodes the named values as a full configuration object. Callers write Values{} for an empty
// one, because a bare {} could equally mean an empty DynamicValue.
Prepared Prepare(ProviderState& p, const Values& values) {
  return Prepare(p, testing::Dynamic(ObjectOf(p.ConfigType(), values), p.ConfigType()));
}

// A configured value stops the lookup in the environment, and that includes "" and unknown. In the
// last row the environment holds e followed by a combining accent (0xcc 0x81), and the result is
// the composed form 0xc3 0xa9.
TEST(PrepareProviderConfig, CredentialsFromTheEnvironment) {
  auto p = testing::StatusCakeState();
  struct Case {
    const char* what;
    // An unset variable and one set to "" are separate inputs with the same result: the attribute
    // stays null and the required error follows.
    std::optional<std::string> username_env, apikey_env;
    Values config;
    Values want;
    Diags diags;
  } cases[] = {
      {"both from the environment", "me", "key", {}, {{"username", Str("me")}, {"apikey", Str("key")}}, {}},
      {"configured value wins", "me", "key", {{"username", Str("you")}},
       {{"username", Str("you")}, {"apikey", Str("key")}}, {}},
      {"configured empty string wins", "me", "key", {{"username", Str("")}},
       {{"username", Str("")}, {"apikey", Str("key")}}, {}},
      {"neither configured nor set", std::nullopt, std::nullopt, {}, {},
       {"E \"apikey\": required field is not set", "E \"username\": required field is not set"}},
      {"set to the empty string counts as unset", "", "key", {}, {{"apikey", Str("key")}},
       {"E \"username\": required field is not set"}},
      {"unknown configured value is kept", std::nullopt, "key",
       {{"username", HostValue::Unknown(HostType::String())}},
       {{"username", HostValue::Unknown(HostType::String())}, {"apikey", Str("key")}}, {}},
      {"environment text is normalised", "e\xcc\x81", "key", {},
       {{"username", Str("\xc3\xa9")}, {"apikey", Str("key")}}, {}},
  };
  for (const Case& c : cases) {
    // Both variables must be in place before Prepare, as the defaults are looked up during the
    // call. The same provider state serves all rows, so nothing read for one row may stick for the
    // next.
    testing::ScopedEnv user("STATUSCAKE_USERNAME", c.username_env);
    testing::ScopedEnv key("STATUSCAKE_APIKEY", c.apikey_env);
    Prepared got = Prepare(*p, c.config);
    // A config is expected in each row, even where a required credential is missing.
    ASSERT_TRUE(got.config.has_value()) << c.what;
    EXPECT_EQ(*got.config, ObjectOf(p->ConfigType(), c.want)) << c.what;
    EXPECT_EQ(got.diags, c.diags) << c.what;
  }
}

TEST(PrepareProviderConfig, UndecodableEnvironmentIsALookupFailure) {
  auto p = testing::StatusCakeState();
  // These two bytes are not valid UTF-8. The failure arises while the default is being read, so
  // the message says "getting", whereas a value that is read but does not convert says "setting".
  testing::ScopedEnv user("STATUSCAKE_USERNAME", "\xff\xfe");
  testing::ScopedEnv key("STATUSCAKE_APIKEY", "key");
  Prepared got = Prepare(*p, Values{});
  EXPECT_FALSE(got.config.has_value());
  // The call ends at the lookup: no config is returned, and no "required field" error is added for
  // username.
  EXPECT_EQ(got.diags, Diags{"E error getting default for \"username\": string is required"});
}

TEST(PrepareProviderConfig, DecodingFailuresReturnNoConfig) {
  auto p = testing::StatusCakeState();
  // Nothing is filled in, which is different from sending an encoded null: this is an error, while
  // the null is accepted below.
  gnplugin5::DynamicValue none;
  Prepared got = Prepare(*p, none);
  EXPECT_FALSE(got.config.has_value());
  EXPECT_EQ(got.diags, Diags{"E missing value: no MessagePack content was sent"});

  gnplugin5::DynamicValue unknown_key;
  // 0x82 is a map of two entries, apikey = "k" and other = "x". The first a of apikey is written
  // as \x61 because a plain a after \xa6 would be read as part of the escape. The known key is
  // accepted, so only other is reported.
  unknown_key.set_msgpack("\x82\xa6\x61pikey\xa1k\xa5other\xa1x");
  got = Prepare(*p, unknown_key);
  EXPECT_FALSE(got.config.has_value());
  EXPECT_EQ(got.diags, Diags{"E unsupported attribute @['other']"});
}

TEST(PrepareProviderConfig, NullWholeConfigurationStaysNull) {
  auto p = testing::StatusCakeState();
  testing::NoCredentialEnv env;
  gnplugin5::DynamicValue null_config;
  null_config.set_msgpack("\xc0");
  Prepared got = Prepare(*p, null_config);
  // A config is returned and it decodes to null, so no object is built around the null to hold
  // defaults. The required checks still run and report both credentials.
  ASSERT_TRUE(got.config.has_value());
  EXPECT_TRUE(got.config->IsNull());
  EXPECT_EQ(got.diags, (Diags{"E \"apikey\": required field is not set",
                              "E \"username\": required field is not set"}));
}

// A provider whose configuration exercises the rules the StatusCake provider
// does not reach.
std::shared_ptr<const statuscake::ProviderDefinition> Custom(statuscake::AttributeSpec spec) {
  // The attribute under test is always called attr. The additional set named tags gives the
  // null-element and validation tests something to fill in besides it.
  auto d = std::make_shared<statuscake::ProviderDefinition>();
  d->schema.emplace("attr", spec);
  statuscake::AttributeSpec tags;
  tags.type = statuscake::ValueType::StringSet;
  d->schema.emplace("tags", tags);
  return d;
}

// An empty env or deprecated text stands for none, so a case passes "" to skip env and still give
// a deprecation text.
statuscake::AttributeSpec SpecOf(statuscake::ValueType type, std::optional<statuscake::Value> def,
                                 std::string env = "", std::string deprecated = "") {
  statuscake::AttributeSpec s;
  s.type = type;
  s.default_value = std::move(def);
  s.default_env = std::move(env);
  s.deprecated = std::move(deprecated);
  return s;
}

TEST(PrepareProviderConfig, DeclaredDefaults) {
  using statuscake::ValueType;
  // The text "from-env" suits a string attribute but not a bool, so one variable serves both the
  // successful lookup and the failed conversion.
  testing::ScopedEnv env("FWPREPARE_DEFAULT", "from-env");
  // Defaults are converted to the attribute's type: the number 5 becomes "5" and the text "40"
  // becomes 40. An empty text for a bool becomes false with a warning, while "abc" for an int ends
  // the call without a config. The deprecated row expects no warning, because its attribute is
  // left null.
  struct Case {
    const char* what;
    statuscake::AttributeSpec spec;
    std::optional<HostValue> want;  // nullopt: no prepared_config
    Diags diags;
  } cases[] = {
      {"bool default", SpecOf(ValueType::Bool, true), HostValue::Bool(true), {}},
      {"bool default given as the empty string", SpecOf(ValueType::Bool, std::string("")),
       HostValue::Bool(false), {"W provider set empty string as default value for bool attr"}},
      {"bool default given as text", SpecOf(ValueType::Bool, std::string("1")), HostValue::Bool(true), {}},
      {"int default", SpecOf(ValueType::Int, int32_t{300}), HostValue::Int(300), {}},
      {"int default given as text", SpecOf(ValueType::Int, std::string("40")), HostValue::Int(40), {}},
      {"string default given as a number", SpecOf(ValueType::String, int32_t{5}), Str("5"), {}},
      {"declared default wins over the environment",
       SpecOf(ValueType::String, std::string("declared"), "FWPREPARE_DEFAULT"), Str("declared"), {}},
      {"environment default", SpecOf(ValueType::String, std::nullopt, "FWPREPARE_DEFAULT"),
       Str("from-env"), {}},
      {"deprecated attributes get no default",
       SpecOf(ValueType::Int, int32_t{1}, "", "old"), HostValue::Null(HostType::Number()), {}},
      {"default that does not convert", SpecOf(ValueType::Int, std::string("abc")), std::nullopt,
       {"E error setting default for \"attr\": number is required"}},
      {"environment default that does not convert",
       SpecOf(ValueType::Bool, std::nullopt, "FWPREPARE_DEFAULT"), std::nullopt,
       {"E error setting default for \"attr\": bool is required"}},
  };
  for (const Case& c : cases) {
    ProviderState p(Custom(c.spec));
    Prepared got = Prepare(p, Values{});
    // Diagnostics are compared before the assertion that may end the test, so an unexpected error
    // text is still shown when the config is missing.
    EXPECT_EQ(got.diags, c.diags) << c.what;
    ASSERT_EQ(got.config.has_value(), c.want.has_value()) << c.what;
    if (c.want) {
      EXPECT_EQ(*got.config->Attribute("attr"), *c.want) << c.what;
    }
  }
}

// A null inside a set is fatal: no config comes back, and the path after the @ names the
// attribute.
TEST(PrepareProviderConfig, NullElementsEndTheCall) {
  ProviderState p(Custom(SpecOf(statuscake::ValueType::String, std::nullopt)));
  const HostValue tags = HostValue::Set(HostType::String(), {Str("a"), HostValue::Null(HostType::String())});
  Prepared got = Prepare(p, Values{{"tags", tags}});
  EXPECT_FALSE(got.config.has_value());
  EXPECT_EQ(got.diags,
            Diags{"E Null value found in list / Null values are not allowed for this attribute value. @tags"});
}

// Validation comes after the configuration has been prepared, so its errors accompany the config
// instead of replacing it. With attr unset only the required error appears.
TEST(PrepareProviderConfig, ValidationErrorsStillReturnTheConfig) {
  statuscake::AttributeSpec required;
  required.mode = statuscake::Mode::Required;
  required.deprecated = "do not use";
  ProviderState p(Custom(required));
  Prepared got = Prepare(p, Values{{"tags", StrSet({"x"})}});
  ASSERT_TRUE(got.config.has_value());
  EXPECT_EQ(*got.config->Attribute("tags"), StrSet({"x"}));
  EXPECT_EQ(got.diags, Diags{"E \"attr\": required field is not set"});

  // With attr set the result is reversed: the required error goes away and the deprecation warning
  // takes its place.
  got = Prepare(p, Values{{"attr", Str("v")}});
  ASSERT_TRUE(got.config.has_value());
  EXPECT_EQ(got.diags, Diags{"W \"attr\": [DEPRECATED] do not use"});
}

}  // namespace
}  // namespace plugin
