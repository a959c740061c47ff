// GetSchema: the exported provider and resource schemas, attribute by
// attribute, and the environment-dependent required/optional flags.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace plugin {
namespace {

// One exported attribute in short: name, type JSON, flags (r required,
// o optional, c computed, s sensitive) and description.
std::string Row(const gnplugin5::Schema::Attribute& a) {
  // Flags are appended in the fixed order r, o, c, s, so an optional and sensitive attribute reads
  // "os". The type is already JSON text with its own quotes, which is why the expected rows
  // contain them.
  std::string flags;
  if (a.required()) flags += "r";
  if (a.optional()) flags += "o";
  if (a.computed()) flags += "c";
  if (a.sensitive()) flags += "s";
  std::string row = a.name() + " " + a.type() + " " + flags;
  if (!a.description().empty()) row += " \"" + a.description() + "\"";
  return row;
}

// The exported order is kept, so comparing with a list also checks that the attributes come out
// sorted by name.
std::vector<std::string> Rows(const gnplugin5::Schema& s) {
  std::vector<std::string> out;
  for (const auto& a : s.block().attributes()) out.push_back(Row(a));
  return out;
}

// The state is taken by non-const reference because GetSchema changes it: the whole-number flag is
// set by the call.
gnplugin5::GetProviderSchema::Response Schema(ProviderState& p) {
  gnplugin5::GetProviderSchema::Response resp;
  GetSchema(p, gnplugin5::GetProviderSchema::Request(), &resp);
  return resp;
}

// The resource's complete export is compared, so an attribute that is added, dropped or given
// other flags fails here. Sets are plain attributes with a ["set","string"] type, hence no nested
// blocks. Among these rows id alone is both optional and computed, while status, test_id and
// uptime are computed only.
TEST(GetSchema, ExportsTheStatusCakeTestResource) {
  auto p = testing::StatusCakeState();
  const auto resp = Schema(*p);
  ASSERT_EQ(resp.resource_schemas_size(), 1);
  const gnplugin5::Schema& s = resp.resource_schemas().at("statuscake_test");
  EXPECT_EQ(s.version(), 0);
  EXPECT_EQ(s.block().version(), 0);
  EXPECT_EQ(s.block().block_types_size(), 0);
  const std::vector<std::string> want = {
      "basic_pass \"string\" os",
      "basic_user \"string\" o",
      "branding \"number\" o",
      "check_rate \"number\" o",
      "confirmations \"number\" o",
      "contact_group [\"set\",\"string\"] o",
      "contact_id \"number\" o",
      "custom_header \"string\" o",
      "do_not_find \"bool\" o",
      "enable_ssl_alert \"bool\" o",
      "final_endpoint \"string\" o",
      "find_string \"string\" o",
      "follow_redirect \"bool\" o",
      "id \"string\" oc",
      "logo_image \"string\" o",
      "node_locations [\"set\",\"string\"] o",
      "paused \"bool\" o",
      "ping_url \"string\" o",
      "port \"number\" o",
      "post_raw \"string\" o",
      "public \"number\" o",
      "real_browser \"number\" o",
      "status \"string\" c",
      "status_codes \"string\" o",
      "test_id \"string\" c",
      "test_tags [\"set\",\"string\"] o",
      "test_type \"string\" r",
      "timeout \"number\" o",
      "trigger_rate \"number\" o",
      "uptime \"number\" c",
      "use_jar \"number\" o",
      "user_agent \"string\" o",
      "virus \"number\" o",
      "website_host \"string\" o",
      "website_name \"string\" r",
      "website_url \"string\" r",
  };
  EXPECT_EQ(Rows(s), want);
  // The decoder demands the same number: the planner's test of an undecodable proposal expects "an
  // object with 36 attributes is required".
  EXPECT_EQ(want.size(), 36u);
  EXPECT_EQ(resp.data_source_schemas_size(), 0);
  EXPECT_EQ(resp.diagnostics_size(), 0);
}

// Each credential follows its own variable: it is optional while that variable holds text and
// required otherwise. An empty variable counts as unset, so "" leaves apikey at r.
TEST(GetSchema, ProviderFlagsFollowTheEnvironmentAtEachCall) {
  auto p = testing::StatusCakeState();
  // The last row repeats the first after both variables have been set. Flags remembered from an
  // earlier call would still read o there and fail.
  struct Case {
    std::optional<std::string> apikey, username;
    std::vector<std::string> want;
  } cases[] = {
      {std::nullopt,
       std::nullopt,
       {"apikey \"string\" r \"API Key for StatusCake\"",
        "username \"string\" r \"Username for StatusCake Account.\""}},
      {"key",
       std::nullopt,
       {"apikey \"string\" o \"API Key for StatusCake\"",
        "username \"string\" r \"Username for StatusCake Account.\""}},
      {"",
       "me",
       {"apikey \"string\" r \"API Key for StatusCake\"",
        "username \"string\" o \"Username for StatusCake Account.\""}},
      {"key",
       "me",
       {"apikey \"string\" o \"API Key for StatusCake\"",
        "username \"string\" o \"Username for StatusCake Account.\""}},
      {std::nullopt,
       std::nullopt,
       {"apikey \"string\" r \"API Key for StatusCake\"",
        "username \"string\" r \"Username for StatusCake Account.\""}},
  };
  for (const Case& c : cases) {
    // The variables are set after the provider state was created, so the flags can only match if
    // GetSchema reads the environment itself.
    testing::ScopedEnv key("STATUSCAKE_APIKEY", c.apikey);
    testing::ScopedEnv user("STATUSCAKE_USERNAME", c.username);
    const auto resp = Schema(*p);
    EXPECT_EQ(resp.provider().version(), 0);
    EXPECT_EQ(Rows(resp.provider()), c.want) << c.apikey.value_or("(unset)");
  }
}

// The flag starts out false, is turned on by the first schema request and stays on when the schema
// is requested again. The responses are ignored, since only this effect on the state matters.
TEST(GetSchema, SetsTheWholeNumberFlag) {
  auto p = testing::StatusCakeState();
  EXPECT_FALSE(p->whole_numbers());
  Schema(*p);
  EXPECT_TRUE(p->whole_numbers());
  Schema(*p);
  EXPECT_TRUE(p->whole_numbers());
}

// When a resource declares its own id, that declaration is exported, here as required with a
// description, instead of the optional and computed id that statuscake_test shows.
TEST(GetSchema, DeclaredIdIsNotAddedTwiceAndDefaultsAreNotExported) {
  statuscake::ProviderDefinition d;
  statuscake::AttributeSpec id;
  id.mode = statuscake::Mode::Required;
  id.description = "the id";
  statuscake::AttributeSpec deprecated;
  // This attribute carries a default, a deprecation text and a conflict, yet its expected row is
  // just "n", number and o. The default does not make it computed, and the deprecation text does
  // not end up in the description.
  deprecated.type = statuscake::ValueType::Int;
  deprecated.default_value = int32_t{3};
  deprecated.deprecated = "gone";
  deprecated.conflicts_with = {"id"};
  d.resources["r"].schema = {{"id", id}, {"n", deprecated}};
  d.resources["r"].schema_version = 2;
  ProviderState p(std::make_shared<const statuscake::ProviderDefinition>(d));
  const auto resp = Schema(p);
  const gnplugin5::Schema& s = resp.resource_schemas().at("r");
  // The declared schema version is passed on, here 2 where statuscake_test exports 0.
  EXPECT_EQ(s.version(), 2);
  EXPECT_EQ(Rows(s), (std::vector<std::string>{"id \"string\" r \"the id\"", "n \"number\" o"}));
  // A provider without configuration attributes still gets a schema, with an empty attribute list.
  EXPECT_EQ(Rows(resp.provider()), std::vector<std::string>{});
}

}  // namespace
}  // namespace plugin
