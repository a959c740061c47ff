// The StatusCake provider's methods on an h2 connection answer as the
// framework answers the same requests called directly, byte for byte, on a
// second ProviderState that sees the same calls in the same order.
// (Unreadable requests: provider_methods_test.cc.)
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugin/h2services/provider_methods.h"
#include "plugin/h2services/served.h"
#include "plugin/provider/fixtures.h"
#include "plugin/provider/framework.h"

namespace plugin::h2services {
namespace {

using plugin::testing::Dynamic;
using plugin::testing::NullOf;
using plugin::testing::Obj;
using plugin::testing::Str;
using plugin::testing::StrSet;

// The framework function of one method, called on `state` with the request
// parsed from `bytes`; the reply serialised.
template <typename Request, typename Response>
std::function<std::string(ProviderState&, const std::string&)> Direct(void (*function)(ProviderState&,
                                                                                        const Request&, Response*)) {
  return [function](ProviderState& state, const std::string& bytes) {
    Request request;
    EXPECT_TRUE(request.ParseFromString(bytes));
    Response response;
    function(state, request, &response);
    return response.SerializeAsString();
  };
}

TEST(StatusCakeMethodsTest, AnswerAsTheFrameworkAnswersCalledDirectly) {
  const plugin::testing::NoCredentialEnv no_credentials;
  h2::OnDemandThreads threads;
  testing::Served h2_side;
  AddProviderMethods(*h2_side.methods,
                     std::make_shared<ProviderState>(
                         std::make_shared<statuscake::ProviderDefinition>(statuscake::Provider())),
                     threads);
  h2_side.Open();
  const auto direct_state = plugin::testing::StatusCakeState();

  const auto state = plugin::testing::StatusCakeState();
  const HostType& type = *state->ResourceType(plugin::testing::kTestType);
  const HostValue config = Obj(type)
                               .Set("website_name", Str("service name"))
                               .Set("website_url", Str("https://service.example/health"))
                               .Set("test_type", Str("HTTP"))
                               .Set("contact_group", StrSet({"7"}));
  gnplugin5::ValidateResourceTypeConfig::Request validate;
  validate.set_type_name(plugin::testing::kTestType);
  *validate.mutable_config() = Dynamic(config, type);
  gnplugin5::PlanResourceChange::Request plan;
  plan.set_type_name(plugin::testing::kTestType);
  *plan.mutable_prior_state() = Dynamic(NullOf(type), type);
  *plan.mutable_proposed_new_state() = Dynamic(config, type);
  *plan.mutable_config() = Dynamic(config, type);
  gnplugin5::PlanResourceChange::Response planned;
  PlanResourceChange(*state, plan, &planned);
  // Not configured: the apply and the read end with the framework's
  // diagnostic before any request to the service; the import, which asks
  // the service nothing, names the resource to read.
  gnplugin5::ApplyResourceChange::Request apply;
  apply.set_type_name(plugin::testing::kTestType);
  *apply.mutable_prior_state() = Dynamic(NullOf(type), type);
  *apply.mutable_planned_state() = planned.planned_state();
  *apply.mutable_config() = Dynamic(config, type);
  apply.set_planned_private(planned.planned_private());
  gnplugin5::ImportResourceState::Request import;
  import.set_type_name(plugin::testing::kTestType);
  import.set_id("1234");
  gnplugin5::ReadResource::Request read;
  read.set_type_name(plugin::testing::kTestType);
  *read.mutable_current_state() = Dynamic(Obj(type).Set("id", Str("1234")), type);
  gnplugin5::Configure::Request configure;
  configure.set_gantrel_version("1.5.0");
  *configure.mutable_config() = Dynamic(Obj(state->ConfigType()), state->ConfigType());
  gnplugin5::ValidateResourceTypeConfig::Request unknown_type;
  unknown_type.set_type_name("statuscake_nothing");

  struct Answered {
    const char* method;
    std::string request;
    std::function<std::string(ProviderState&, const std::string&)> direct;
  };
  const Answered answered[] = {
      {"GetSchema", "", Direct(&GetSchema)},
      {"ValidateResourceTypeConfig", validate.SerializeAsString(), Direct(&ValidateResourceTypeConfig)},
      {"ValidateResourceTypeConfig", unknown_type.SerializeAsString(), Direct(&ValidateResourceTypeConfig)},
      {"PlanResourceChange", plan.SerializeAsString(), Direct(&PlanResourceChange)},
      {"ApplyResourceChange", apply.SerializeAsString(), Direct(&ApplyResourceChange)},
      {"ImportResourceState", import.SerializeAsString(), Direct(&ImportResourceState)},
      {"ReadResource", read.SerializeAsString(), Direct(&ReadResource)},
      {"Configure", configure.SerializeAsString(), Direct(&Configure)},
      {"ReadDataSource", "", Direct(&ReadDataSource)},
      {"Stop", "", Direct(&Stop)},
  };
  std::map<std::string, std::string> replies;
  for (const Answered& c : answered) {
    const std::string path = std::string("/gnplugin5.Provider/") + c.method;
    SCOPED_TRACE(path);
    const auto& r = h2_side.Await(h2_side.Call(path, c.request));
    ASSERT_TRUE(r.status().ok()) << r.status().message;
    const std::vector<std::string> want{c.direct(*direct_state, c.request)};
    EXPECT_EQ(r.messages(), want);
    replies.emplace(c.method, want[0]);
  }

  // The comparisons compared something: the schema is a large reply, the
  // calls that need the service carry the framework's error, the import its
  // resource.
  EXPECT_GT(replies["GetSchema"].size(), 1000u);
  gnplugin5::ApplyResourceChange::Response applied;
  ASSERT_TRUE(applied.ParseFromString(replies["ApplyResourceChange"]));
  EXPECT_GT(applied.diagnostics_size(), 0);
  gnplugin5::ImportResourceState::Response imported;
  ASSERT_TRUE(imported.ParseFromString(replies["ImportResourceState"]));
  EXPECT_EQ(imported.imported_resources_size(), 1);
  gnplugin5::ReadResource::Response read_back;
  ASSERT_TRUE(read_back.ParseFromString(replies["ReadResource"]));
  EXPECT_GT(read_back.diagnostics_size(), 0);
}

}  // namespace
}  // namespace plugin::h2services
