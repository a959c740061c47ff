// Configure (the configured client, the view it reads through, failures that
// keep the old client), the data-source answers and Stop.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apiclient/client.h"
#include "fixtures.h"
#include "plugin/provider/dynamic.h"

namespace plugin {
namespace {

using testing::ObjectOf;
using testing::ShortAll;
using testing::Str;
using Values = std::map<std::string, HostValue>;
using Diags = std::vector<std::string>;

// Runs one configure call and returns its diagnostics as short strings: "E" for an error, the
// text, then "@" and the path if there is one. The call inside is qualified because the plain name
// would find these helpers first.
Diags Configure(ProviderState& p, const gnplugin5::DynamicValue& config,
                const std::string& version = "1.2.3") {
  gnplugin5::Configure::Request req;
  req.set_gantrel_version(version);
  *req.mutable_config() = config;
  gnplugin5::Configure::Response resp;
  plugin::Configure(p, req, &resp);
  return ShortAll(resp.diagnostics());
}

Diags Configure(ProviderState& p, const Values& values) {
  return Configure(p, testing::Dynamic(ObjectOf(p.ConfigType(), values), p.ConfigType()));
}

// Null until a configure call has succeeded. Comparing the pointers from two calls shows whether
// the client was replaced. The cast throws if the stored value has another type.
std::shared_ptr<apiclient::Client> ClientOf(const ProviderState& p) {
  std::shared_ptr<const statuscake::Meta> meta = p.meta();
  if (!meta) return nullptr;
  return std::any_cast<std::shared_ptr<apiclient::Client>>(*meta);
}

TEST(Configure, MakesTheClientFromTheConfiguration) {
  // Keeps credentials in the tester's own environment from standing in for the ones given here.
  testing::NoCredentialEnv env;
  auto p = testing::StatusCakeState();
  EXPECT_EQ(p->meta(), nullptr);
  EXPECT_EQ(Configure(*p, {{"username", Str("me")}, {"apikey", Str("key")}}), Diags{});
  EXPECT_NE(ClientOf(*p), nullptr);
  EXPECT_EQ(p->host_version(), "1.2.3");
}

TEST(Configure, NullAttributesReadTheEnvironment) {
  testing::ScopedEnv user("STATUSCAKE_USERNAME", "me");
  testing::ScopedEnv key("STATUSCAKE_APIKEY", "key");
  auto p = testing::StatusCakeState();
  EXPECT_EQ(Configure(*p, Values{}), Diags{});
  EXPECT_NE(ClientOf(*p), nullptr);
}

TEST(Configure, FailureKeepsTheConfiguredClient) {
  testing::NoCredentialEnv env;
  auto p = testing::StatusCakeState();
  ASSERT_EQ(Configure(*p, {{"username", Str("me")}, {"apikey", Str("key")}}), Diags{});
  // Kept so that each failure below can be checked against this very client, not merely against
  // some client being present.
  const std::shared_ptr<apiclient::Client> first = ClientOf(*p);

  struct Case {
    Values config;
    // An empty string and an unknown value are refused just like a missing one. When both
    // credentials are missing, the messages are joined into a single diagnostic.
    Diags want;
  } cases[] = {
      {{{"apikey", Str("key")}}, {"E Username is required"}},
      {{{"username", Str("me")}, {"apikey", Str("")}}, {"E Apikey is required"}},
      {{}, {"E Username is required, Apikey is required"}},
      {{{"username", HostValue::Unknown(HostType::String())}, {"apikey", Str("key")}},
       {"E Username is required"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Configure(*p, c.config), c.want);
    EXPECT_EQ(ClientOf(*p), first);
  }
  gnplugin5::DynamicValue garbage;
  // Well-formed MessagePack, an array of 1, 2 and 3, but not an object. The error has an empty
  // path, hence the bare "@".
  garbage.set_msgpack("\x93\x01\x02\x03");
  EXPECT_EQ(Configure(*p, garbage, "2.0"), Diags{"E an object is required @"});
  EXPECT_EQ(ClientOf(*p), first);
  // The host's version is recorded even though the call failed, while the client stays the old
  // one.
  EXPECT_EQ(p->host_version(), "2.0");
}

TEST(Configure, SuccessReplacesTheClientAndHeldClientsStay) {
  testing::NoCredentialEnv env;
  auto p = testing::StatusCakeState();
  ASSERT_EQ(Configure(*p, {{"username", Str("a")}, {"apikey", Str("1")}}), Diags{});
  // Shares ownership, so the first client outlives its replacement for as long as this pointer is
  // held.
  std::shared_ptr<const statuscake::Meta> held = p->meta();
  ASSERT_EQ(Configure(*p, {{"username", Str("b")}, {"apikey", Str("2")}}), Diags{});
  EXPECT_NE(p->meta(), held);
  // The call that held the first client can still use it.
  EXPECT_NE(std::any_cast<std::shared_ptr<apiclient::Client>>(*held), nullptr);
}

// A provider with a set attribute and a configure operation that records
// what it read.
struct Recording {
  std::shared_ptr<statuscake::ProviderDefinition> definition =
      std::make_shared<statuscake::ProviderDefinition>();
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();

  Recording() {
    statuscake::AttributeSpec tags;
    tags.type = statuscake::ValueType::StringSet;
    definition->schema.emplace("tags", tags);
    statuscake::AttributeSpec name;
    // Read when the configuration leaves the name null.
    name.default_env = "FWCONFIGURE_NAME";
    definition->schema.emplace("name", name);
    // Captures its own copy of the shared log, so the definition does not depend on the Recording
    // staying alive.
    definition->configure = [calls = calls](statuscake::ResourceView& d) -> base::Result<statuscake::Meta> {
      // Logged before the failure check, so a refused call counts too.
      calls->push_back(std::get<std::string>(d.value("name")));
      if (calls->back() == "fail") return base::Error("configure failed: with a long text");
      // The number of calls so far serves as the client, which tells one configuration from
      // another. It is stored as size_t, and a reader must cast to exactly that type.
      return statuscake::Meta(calls->size());
    };
  }
};

TEST(Configure, NullElementsEndTheCallBeforeConfiguring) {
  Recording r;
  ProviderState p(r.definition);
  const HostValue tags = HostValue::Set(HostType::String(), {HostValue::Null(HostType::String())});
  EXPECT_EQ(Configure(p, {{"tags", tags}}),
            Diags{"E Null value found in list / Null values are not allowed for this attribute value. @tags"});
  // The null element is found while the configuration is checked, so the operation never runs and
  // no client is set.
  EXPECT_TRUE(r.calls->empty());
  EXPECT_EQ(p.meta(), nullptr);
}

TEST(Configure, OperationErrorsHaveNoPath) {
  Recording r;
  ProviderState p(r.definition);
  // No "@" here, unlike the error for the null element, which points at `tags`.
  EXPECT_EQ(Configure(p, {{"name", Str("fail")}}), Diags{"E configure failed: with a long text"});
  EXPECT_EQ(p.meta(), nullptr);

  testing::ScopedEnv env("FWCONFIGURE_NAME", "from-env");
  EXPECT_EQ(Configure(p, Values{}), Diags{});
  EXPECT_EQ(*r.calls, (std::vector<std::string>{"fail", "from-env"}));
  ASSERT_NE(p.meta(), nullptr);
  // 2 and not 1, because the refused call was logged first.
  EXPECT_EQ(std::any_cast<size_t>(*p.meta()), 2u);
}

TEST(DataSources, AnswerWithOneErrorForAnyName) {
  auto p = testing::StatusCakeState();
  for (const char* name : {"statuscake_test", "anything", ""}) {
    gnplugin5::ValidateDataSourceConfig::Request vreq;
    vreq.set_type_name(name);
    // 0xc1 is a byte that MessagePack never uses. The only error is about the name, so the
    // configuration was not decoded.
    vreq.mutable_config()->set_msgpack("\xc1");
    gnplugin5::ValidateDataSourceConfig::Response vresp;
    ValidateDataSourceConfig(*p, vreq, &vresp);
    EXPECT_EQ(ShortAll(vresp.diagnostics()), Diags{"E Provider doesn't support data source: " + std::string(name)});

    gnplugin5::ReadDataSource::Request rreq;
    rreq.set_type_name(name);
    gnplugin5::ReadDataSource::Response rresp;
    ReadDataSource(*p, rreq, &rresp);
    EXPECT_EQ(ShortAll(rresp.diagnostics()), Diags{"E unknown data source: " + std::string(name)});
    EXPECT_FALSE(rresp.has_state());
  }
}

TEST(Stop, AnswersEmptyEveryTime) {
  auto p = testing::StatusCakeState();
  EXPECT_FALSE(p->stopped());
  for (int i = 0; i < 2; ++i) {
    gnplugin5::Stop::Response resp;
    // Filled in beforehand to show that the answer is cleared and not merely left alone. The
    // second round shows that stopping again changes nothing.
    resp.set_error("not cleared");
    Stop(*p, gnplugin5::Stop::Request(), &resp);
    EXPECT_EQ(resp.error(), "");
    EXPECT_TRUE(p->stopped());
  }
}

}  // namespace
}  // namespace plugin
