/*
 * Pins down what the provider declares and how it is configured. The definition tests compare the
 * resource and provider definitions with tables written out here, so a change to an attribute,
 * default or bound function has to be made in both places. The configuration tests run
 * providerConfigure over a MapView built from the provider's own schema, then inspect the
 * resulting client, the validation error or the recorded attribute reads.
 */
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apiclient/base_url.h"
#include "apiclient/client.h"
#include "apiclient/errors.h"
#include "map_view.h"
#include "statuscake/provider.h"
#include "statuscake/resource_statuscaketest.h"
#include "support/scoped_env.h"

namespace statuscake {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// One row of the expected attribute table; defaults, conflicts and flags are checked by separate
// tests.
struct Expected {
  const char* name;
  ValueType type;
  Mode mode;
};

// The 35 attributes with their types and modes.
const Expected kTable[] = {
    {"test_id", ValueType::String, Mode::Computed},
    {"website_name", ValueType::String, Mode::Required},
    {"website_url", ValueType::String, Mode::Required},
    {"contact_group", ValueType::StringSet, Mode::Optional},
    {"contact_id", ValueType::Int, Mode::Optional},
    {"check_rate", ValueType::Int, Mode::Optional},
    {"test_type", ValueType::String, Mode::Required},
    {"paused", ValueType::Bool, Mode::Optional},
    {"timeout", ValueType::Int, Mode::Optional},
    {"confirmations", ValueType::Int, Mode::Optional},
    {"port", ValueType::Int, Mode::Optional},
    {"trigger_rate", ValueType::Int, Mode::Optional},
    {"custom_header", ValueType::String, Mode::Optional},
    {"user_agent", ValueType::String, Mode::Optional},
    {"status", ValueType::String, Mode::Computed},
    {"uptime", ValueType::Float, Mode::Computed},
    {"node_locations", ValueType::StringSet, Mode::Optional},
    {"ping_url", ValueType::String, Mode::Optional},
    {"basic_user", ValueType::String, Mode::Optional},
    {"basic_pass", ValueType::String, Mode::Optional},
    {"public", ValueType::Int, Mode::Optional},
    {"logo_image", ValueType::String, Mode::Optional},
    {"branding", ValueType::Int, Mode::Optional},
    {"website_host", ValueType::String, Mode::Optional},
    {"virus", ValueType::Int, Mode::Optional},
    {"find_string", ValueType::String, Mode::Optional},
    {"do_not_find", ValueType::Bool, Mode::Optional},
    {"real_browser", ValueType::Int, Mode::Optional},
    {"test_tags", ValueType::StringSet, Mode::Optional},
    {"status_codes", ValueType::String, Mode::Optional},
    {"use_jar", ValueType::Int, Mode::Optional},
    {"post_raw", ValueType::String, Mode::Optional},
    {"final_endpoint", ValueType::String, Mode::Optional},
    {"enable_ssl_alert", ValueType::Bool, Mode::Optional},
    {"follow_redirect", ValueType::Bool, Mode::Optional},
};

TEST(TestResourceSchema, HasTheThirtyFiveAttributesWithTheirTypesAndModes) {
  const ResourceDefinition r = resourceStatusCakeTest();
  // With the sizes equal and the names in the table distinct, finding each row below also proves
  // that the schema has no extra attribute.
  ASSERT_EQ(r.schema.size(), 35u);
  int required = 0, computed = 0, optional = 0;
  for (const Expected& e : kTable) {
    SCOPED_TRACE(e.name);
    auto it = r.schema.find(e.name);
    ASSERT_NE(it, r.schema.end());
    EXPECT_EQ(it->second.type, e.type);
    EXPECT_EQ(it->second.mode, e.mode);
    EXPECT_EQ(it->second.description, "");
    EXPECT_EQ(it->second.default_env, "");
    // Each comparison adds 0 or 1. The totals are taken from the table, so they guard against a
    // slip in a row there, while the mode check above ties the rows to the schema: 3 + 3 + 29 =
    // 35.
    required += e.mode == Mode::Required;
    computed += e.mode == Mode::Computed;
    optional += e.mode == Mode::Optional;
  }
  EXPECT_EQ(required, 3);
  EXPECT_EQ(computed, 3);
  EXPECT_EQ(optional, 29);
  EXPECT_EQ(r.schema_version, 0);
}

TEST(TestResourceSchema, DeclaresFiveDefaults) {
  const ResourceDefinition r = resourceStatusCakeTest();
  // The types count as well: an integer 0 in place of false for paused would not compare equal.
  const std::map<std::string, Value> expected = {
      {"check_rate", int32_t{300}}, {"timeout", int32_t{40}}, {"trigger_rate", int32_t{5}},
      {"paused", false},            {"enable_ssl_alert", false},
  };
  std::map<std::string, Value> actual;
  for (const auto& [name, spec] : r.schema) {
    // This asks whether a default is present, not whether it is true, so the false defaults of
    // paused and enable_ssl_alert are collected too. Comparing whole maps then catches a missing
    // default as well as an additional one.
    if (spec.default_value) actual.emplace(name, *spec.default_value);
  }
  EXPECT_EQ(actual, expected);
}

// The conflict has to be declared on both attributes, each naming the other. The loop visits the
// whole schema, so it also fails if another attribute gains a conflict, a deprecation text or the
// sensitive flag.
TEST(TestResourceSchema, ContactsConflictAndContactIdIsDeprecated) {
  const ResourceDefinition r = resourceStatusCakeTest();
  for (const auto& [name, spec] : r.schema) {
    SCOPED_TRACE(name);
    if (name == "contact_group") {
      EXPECT_THAT(spec.conflicts_with, ElementsAre("contact_id"));
    } else if (name == "contact_id") {
      EXPECT_THAT(spec.conflicts_with, ElementsAre("contact_group"));
    } else {
      EXPECT_TRUE(spec.conflicts_with.empty());
    }
    EXPECT_EQ(spec.deprecated, name == "contact_id" ? "use contact_group instead" : "");
    EXPECT_EQ(spec.sensitive, name == "basic_pass");
  }
}

TEST(TestResourceSchema, BindsTheFourOperations) {
  const ResourceDefinition r = resourceStatusCakeTest();
  EXPECT_TRUE(r.create);
  EXPECT_TRUE(r.read);
  EXPECT_TRUE(r.update);
  EXPECT_TRUE(r.del);
  using Fn = base::Status (*)(ResourceView&, const Meta&);
  // The target calls below yield a pointer only if the stored callable has exactly the type Fn.
  // The operations must therefore be bound as plain functions; a lambda around one would make
  // target return null.
  ASSERT_TRUE(r.import);
  EXPECT_EQ(*r.import.target<Fn>(), &ImportPassthrough);
  EXPECT_EQ(*r.create.target<Fn>(), &CreateTest);
  EXPECT_EQ(*r.read.target<Fn>(), &ReadTest);
  EXPECT_EQ(*r.update.target<Fn>(), &UpdateTest);
  EXPECT_EQ(*r.del.target<Fn>(), &DeleteTest);
}

TEST(ProviderDefinition, DeclaresCredentialsAndTheOneResource) {
  const ProviderDefinition p = Provider();
  ASSERT_EQ(p.schema.size(), 2u);
  // Each entry holds the attribute name, then the environment variable for its default and its
  // description.
  const std::pair<const char*, std::pair<const char*, const char*>> credentials[] = {
      {"username", {"STATUSCAKE_USERNAME", "Username for StatusCake Account."}},
      {"apikey", {"STATUSCAKE_APIKEY", "API Key for StatusCake"}},
  };
  for (const auto& [name, env_and_description] : credentials) {
    SCOPED_TRACE(name);
    // Asserted before at(), which would throw on a missing name.
    ASSERT_EQ(p.schema.count(name), 1u);
    const AttributeSpec& spec = p.schema.at(name);
    EXPECT_EQ(spec.type, ValueType::String);
    EXPECT_EQ(spec.mode, Mode::Required);
    EXPECT_EQ(spec.default_env, env_and_description.first);
    EXPECT_EQ(spec.description, env_and_description.second);
    // The fallback is the environment variable alone; a fixed default value must not be declared
    // beside it.
    EXPECT_FALSE(spec.default_value.has_value());
    EXPECT_FALSE(spec.sensitive);
    EXPECT_TRUE(spec.conflicts_with.empty());
    EXPECT_EQ(spec.deprecated, "");
  }

  ASSERT_EQ(p.resources.size(), 1u);
  EXPECT_EQ(p.resources.count("statuscake_test"), 1u);
  EXPECT_EQ(p.resources.at("statuscake_test").schema.size(), 35u);
  EXPECT_TRUE(p.data_sources.empty());
  ASSERT_TRUE(p.configure);
  using Fn = base::Result<Meta> (*)(ResourceView&);
  EXPECT_EQ(*p.configure.target<Fn>(), &providerConfigure);
}

class ProviderConfigure : public ::testing::Test {
 protected:
  // The variable has no value while a test runs, so the check for the default base URL does not
  // depend on the environment the tests are started from.
  sctest::ScopedEnv no_base_url_{apiclient::kBaseURLVariable, std::nullopt};

  // A null argument leaves the attribute out of the view, while an empty text stores it as empty.
  // MapView reads both as an empty string, and it does not apply default_env itself, so a missing
  // credential stays missing in the view.
  base::Result<Meta> Configure(const char* user, const char* key) {
    testing::MapView view(Provider().schema);
    if (user) view.Put("username", std::string(user));
    if (key) view.Put("apikey", std::string(key));
    return providerConfigure(view);
  }
};

TEST_F(ProviderConfigure, MissingCredentialsGiveOneValidationError) {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* user;
    const char* key;
    Entries entries;
  };
  // Two missing credentials must be reported together in a single error, not one at a time. The
  // entries use the labels Username and Apikey, not the lower-case attribute names.
  const Case cases[] = {
      {"", "", {{"Username", "is required"}, {"Apikey", "is required"}}},
      {nullptr, nullptr, {{"Username", "is required"}, {"Apikey", "is required"}}},
      {"", "k", {{"Username", "is required"}}},
      {"u", "", {{"Apikey", "is required"}}},
      {"u", nullptr, {{"Apikey", "is required"}}},
  };
  for (const Case& c : cases) {
    // The label tells an absent credential from an empty one, which would otherwise look alike in
    // a failure message.
    SCOPED_TRACE(::testing::Message() << "user=" << (c.user ? c.user : "<absent>")
                                      << " key=" << (c.key ? c.key : "<absent>"));
    base::Result<Meta> r = Configure(c.user, c.key);
    ASSERT_FALSE(r.ok());
    // As gives a typed pointer to the error, and the assert stops the case before a null one is
    // dereferenced.
    const auto* v = r.error().As<apiclient::ValidationError>();
    ASSERT_NE(v, nullptr) << r.error().message();
    // The order of the entries is left open, but the message must still equal the text built from
    // the same error.
    EXPECT_THAT(v->entries, UnorderedElementsAreArray(c.entries));
    EXPECT_EQ(r.error().message(), v->Text());
  }
}

TEST_F(ProviderConfigure, SucceedsWithAClientForTheDefaultService) {
  base::Result<Meta> r = Configure("user1", "key1");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The pointer form of any_cast returns null on a type mismatch instead of throwing. The meta
  // value must hold exactly a shared_ptr to Client, so a plain Client or another pointer type
  // fails here.
  const auto* client = std::any_cast<std::shared_ptr<apiclient::Client>>(&r.value());
  ASSERT_NE(client, nullptr);
  // The first assert covers the type held by the meta value, this one an empty shared_ptr inside
  // it.
  ASSERT_NE(*client, nullptr);
  EXPECT_EQ((*client)->baseURL(), apiclient::kDefaultBaseURL);
}

TEST_F(ProviderConfigure, ReadsOnlyTheTwoCredentials) {
  testing::MapView view(Provider().schema);
  view.Put("username", std::string("u"));
  view.Put("apikey", std::string("k"));
  ASSERT_TRUE(providerConfigure(view).ok());
  // The trace records every call on the view, so this fixes the order, username before apikey, and
  // the use of value rather than valueIfSet. It also shows that configuring writes no attribute
  // and leaves the identifier alone. The Put calls above are not traced.
  EXPECT_THAT(view.Trace(), ElementsAre("value username", "value apikey"));
}

}  // namespace
}  // namespace statuscake
