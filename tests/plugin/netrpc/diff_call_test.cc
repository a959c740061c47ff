// The protocol-4 Plugin.Diff call against the framework's PlanResourceChange
// method: for each change, the result record of the call is the one made of
// the method's own answer (its states sent and received in MessagePack), for
// updates, creates, destroys, changes that plan nothing, and changes the
// method refuses.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "plugin/codec/state.h"
#include "plugin/netrpc/calls.h"
#include "plugin/netrpc/records.h"
#include "plugin/netrpc/values.h"
#include "plugin/provider/dynamic.h"
#include "statuscake/provider.h"

namespace plugin::netrpc {
namespace {

using nlohmann::json;

const char* const kType = "statuscake_test";

// Each call parses a fresh copy, so a test can change one state without touching another. Computed
// attributes are included, which is why a configuration is made from it through ConfigOf.
json Stored() {
  return json::parse(R"({
    "check_rate": 300, "confirmations": 2, "contact_group": ["1234", "5678"], "do_not_find": false,
    "enable_ssl_alert": true, "follow_redirect": true, "id": "1001", "node_locations": ["EU1", "UK1"],
    "paused": false, "port": 443, "status": "Up", "test_id": "1001", "test_tags": ["prod"],
    "test_type": "HTTP", "timeout": 40, "trigger_rate": 5, "uptime": 99.98, "website_name": "Example",
    "website_url": "https://example.com"})");
}

// The configuration of a stored state: without its computed attributes.
json ConfigOf(json state) {
  for (const char* computed : {"id", "test_id", "status", "uptime"}) state.erase(computed);
  return state;
}

// Works out each plan twice over the same provider state p_: calls::Diff on the argument as it
// arrives, and ThroughTheMethod, which feeds PlanResourceChange and turns its answer into the same
// record shape. StateRecord gives both the prior state in the form the call takes.
class DiffCallTest : public ::testing::Test {
 protected:
  DiffCallTest() : p_(std::make_shared<const statuscake::ProviderDefinition>(statuscake::Provider())) {}

  const HostType& Type() { return *p_.ResourceType(kType); }

  json StateRecord(const json& stored) {
    if (stored.is_null()) return nullptr;
    return StateToRecord(ValueFromJSON(stored, Type()).value()).value();
  }

  // The result record made of PlanResourceChange's answer: the states
  // travel in MessagePack, and the planned state is read back from it.
  json ThroughTheMethod(const json& stored, const json& config) {
    const HostType& t = Type();
    // The stored state goes to a record and back so that both routes start from the same value,
    // including whatever the record form does to it.
    const HostValue prior = StateFromRecord(StateRecord(stored), t).value();
    const HostValue cfg = ValueFromJSON(config, t).value();
    // The proposal: the configuration, with the prior values of computed
    // attributes it leaves null (unknown on create).
    HostValue proposed = cfg;
    // A null configuration is a destroy: the proposal stays null and there are no elements to fill
    // in.
    if (cfg.IsKnown()) {
      std::vector<HostValue> values = cfg.Elements();
      const auto& schema = p_.definition().resources.at(kType).schema;
      // The elements follow the order of the type's attributes, so one index serves the values,
      // the names and the prior's elements.
      for (size_t i = 0; i < values.size(); ++i) {
        const std::string& name = t.attributes()[i].name;
        auto spec = schema.find(name);
        // id can be missing from the schema and still counts as computed; another attribute
        // without a schema entry does not. With status null in the configuration and Up stored,
        // the proposal takes Up; on a create it takes an unknown of the attribute's type.
        const bool computed = spec == schema.end() ? name == "id" : spec->second.mode == statuscake::Mode::Computed;
        if (values[i].IsNull() && computed) {
          values[i] = prior.IsKnown() ? prior.Elements()[i] : HostValue::Unknown(t.attributes()[i].type);
        }
      }
      proposed = HostValue::Object(t, std::move(values));
    }
    gnplugin5::PlanResourceChange::Request req;
    gnplugin5::PlanResourceChange::Response resp;
    req.set_type_name(kType);
    EXPECT_TRUE(EncodeDynamicValue(prior, t, req.mutable_prior_state()).ok());
    EXPECT_TRUE(EncodeDynamicValue(proposed, t, req.mutable_proposed_new_state()).ok());
    *req.mutable_config() = req.proposed_new_state();
    PlanResourceChange(p_, req, &resp);
    // A refused plan ends here with a null diff, so planned_state is decoded only when the method
    // reported no error.
    json error = ErrorRecordOf(resp.diagnostics());
    if (!error.is_null()) return {{"diff", nullptr}, {"error", error}};
    const HostValue planned = DecodeDynamicValue(resp.planned_state(), t).value();
    std::vector<std::string> requires_new;
    for (const auto& path : resp.requires_replace()) requires_new.push_back(path.steps(0).attribute_name());
    return {{"diff", DiffRecord(prior, planned, requires_new).value()}, {"error", nullptr}};
  }

  ProviderState p_;
};

TEST_F(DiffCallTest, GivesTheRecordOfTheFrameworksPlan) {
  json update = ConfigOf(Stored());
  update["test_type"] = "TCP";
  update["contact_group"] = {"1234", "5678", "9012"};
  json removal = ConfigOf(Stored());
  removal.erase("test_tags");
  // Starts from the full state, not ConfigOf, so id, test_id and uptime are given with their
  // stored values and status alone has to come from the prior.
  json computed_given = Stored();
  computed_given["status"] = nullptr;
  json out_of_range = ConfigOf(Stored());
  // 4294967296 is 2 to the power 32, one more than 32 bits can hold.
  out_of_range["port"] = 4294967296;
  json null_element = ConfigOf(Stored());
  null_element["node_locations"] = {"EU1", nullptr};
  json unknown_value = ConfigOf(Stored());
  unknown_value["website_url"] = std::string(kUnknownMarker);
  struct Case {
    const char* name;
    json stored;  // null: no object yet
    json config;  // null: destroy
    // False covers two outcomes, a plan without entries and a refusal; the loop tells them apart
    // by the error member.
    bool changes;
  };
  const std::vector<Case> cases = {
      {"an update", Stored(), update, true},
      {"an attribute the configuration drops", Stored(), removal, true},
      {"nothing changes", Stored(), ConfigOf(Stored()), false},
      {"a computed attribute given as null keeps its prior value", Stored(), computed_given, false},
      {"a create", nullptr, ConfigOf(Stored()), true},
      {"a destroy", Stored(), nullptr, true},
      {"a value left to the apply", Stored(), unknown_value, true},
      {"a number beyond 32 bits is refused", Stored(), out_of_range, false},
      {"a null element is refused", Stored(), null_element, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json arg = {{"info", {{"id", "statuscake_test.x"}, {"type", kType}}},
                      {"state", StateRecord(c.stored)},
                      {"config", c.config}};
    base::Result<json> got = calls::Diff(p_, arg);
    // A refusal by the plan is still a successful call: it travels in the record's error member.
    ASSERT_TRUE(got.ok()) << got.error().message();
    const json want = ThroughTheMethod(c.stored, c.config);
    // Equality alone would also hold if both routes planned nothing, so the checks after it tie
    // the result to the case.
    EXPECT_EQ(*got, want) << got->dump();
    // The table means what it says: some entries, or none, or an error.
    if (c.changes) {
      ASSERT_TRUE((*got)["diff"].is_object());
      EXPECT_TRUE((*got)["diff"]["destroy"].get<bool>() || !(*got)["diff"]["attributes"].empty());
    } else if (!(*got)["error"].is_null()) {
      EXPECT_TRUE((*got)["diff"].is_null());
    } else {
      EXPECT_TRUE((*got)["diff"]["attributes"].empty());
    }
  }
}

TEST_F(DiffCallTest, UnknownTypesAndBadArguments) {
  // A type the provider lacks gives a record with an error, as a refused plan does, while the
  // arguments below fail the call itself.
  base::Result<json> unknown = calls::Diff(p_, {{"info", {{"type", "statuscake_nosuch"}}}, {"config", json::object()}});
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(*unknown, (json{{"diff", nullptr}, {"error", {{"message", "unknown resource type: statuscake_nosuch"}}}}));

  struct Case {
    json arg;
    std::string error;
  };
  // The message names the failing member of the argument and then the attribute path: text for
  // port under config gives config: .port: number is required.
  const std::vector<Case> cases = {
      {json::array(), "invalid argument: a JSON object is required"},
      {{{"info", {{"type", kType}}}, {"state", 1}}, "invalid argument: state: state: a JSON object or null is required"},
      {{{"info", {{"type", kType}}}, {"config", {{"port", "many"}}}}, "invalid argument: config: .port: number is required"},
      {{{"info", {{"type", kType}}}, {"config", {{"nosuch", 1}}}}, "invalid argument: config: .nosuch: unsupported attribute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg.dump());
    base::Result<json> got = calls::Diff(p_, c.arg);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

}  // namespace
}  // namespace plugin::netrpc
