// In-process cost of planning and applying a resource change, without RPC:
// what the plug-in adds to a PlanResourceChange or ApplyResourceChange call
// beyond the gRPC work that the health check also pays.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugin/codec/msgpack.h"
#include "plugin/provider/framework.h"
#include "statuscake/provider.h"

namespace plugin {
namespace {

HostValue Str(const char* s) { return HostValue::String(s).value(); }
// The element type is given explicitly, so an empty list makes an empty set of strings and not a
// null.
HostValue Set(std::vector<const char*> elements) {
  std::vector<HostValue> v;
  for (const char* e : elements) v.push_back(Str(e));
  return HostValue::Set(HostType::String(), std::move(v));
}

// A stored statuscake_test state with every configurable attribute set.
HostValue Stored(const HostType& type) {
  // Unlike a configuration, a stored state also holds the computed values id, test_id, status and
  // uptime.
  std::map<std::string, HostValue> v = {
      {"basic_pass", Str("secret")}, {"basic_user", Str("user")}, {"branding", HostValue::Int(1)},
      {"check_rate", HostValue::Int(300)}, {"confirmations", HostValue::Int(2)},
      {"contact_group", Set({"1234", "5678"})}, {"custom_header", Str("{\"X-Probe\":\"1\"}")},
      {"do_not_find", HostValue::Bool(false)}, {"enable_ssl_alert", HostValue::Bool(true)},
      {"final_endpoint", Str("https://example.com/final")}, {"find_string", Str("Welcome")},
      {"follow_redirect", HostValue::Bool(true)}, {"id", Str("1001")},
      {"logo_image", Str("https://example.com/logo.png")}, {"node_locations", Set({"EU1", "UK1", "US1"})},
      {"paused", HostValue::Bool(false)}, {"ping_url", Str("https://example.com/ping")},
      {"port", HostValue::Int(443)}, {"post_raw", Str("a=b")}, {"public", HostValue::Int(0)},
      {"real_browser", HostValue::Int(0)}, {"status", Str("Up")}, {"status_codes", Str("500,502,503")},
      {"test_id", Str("1001")}, {"test_tags", Set({"prod", "web"})}, {"test_type", Str("HTTP")},
      {"timeout", HostValue::Int(40)}, {"trigger_rate", HostValue::Int(5)},
      {"uptime", HostValue::Double(99.98)}, {"use_jar", HostValue::Int(0)},
      {"user_agent", Str("probe/1.0")}, {"virus", HostValue::Int(0)}, {"website_host", Str("example-host")},
      {"website_name", Str("Example")}, {"website_url", Str("https://example.com")},
  };
  std::vector<HostValue> values;
  // Values go in by position, following the type's attribute order. A name absent from the map
  // becomes a typed null, so an attribute added to the schema needs no change here to keep the
  // object well formed.
  for (const HostType::Attribute& a : type.attributes()) {
    auto it = v.find(a.name);
    values.push_back(it == v.end() ? HostValue::Null(a.type) : it->second);
  }
  return HostValue::Object(type, values);
}

// The update plan of the RPC benchmark: test_type HTTP to TCP and one more
// contact group, serialised as the host sends it.
std::string UpdatePlanRequest(const ProviderState& p) {
  const HostType& type = *p.ResourceType("statuscake_test");
  const HostValue prior = Stored(type);
  // Each WithAttribute call yields a changed value and leaves prior as it was, so the two states
  // differ in just these two attributes and the plan has a real update to find.
  const HostValue proposed = prior.WithAttribute("test_type", Str("TCP"))
                                 .WithAttribute("contact_group", Set({"1234", "5678", "9012"}));
  gnplugin5::PlanResourceChange::Request req;
  req.set_type_name("statuscake_test");
  req.mutable_prior_state()->set_msgpack(EncodeMsgpack(prior, type).value());
  req.mutable_proposed_new_state()->set_msgpack(EncodeMsgpack(proposed, type).value());
  req.mutable_config()->set_msgpack(EncodeMsgpack(proposed, type).value());
  // The private data is the four characters null, not an empty field.
  req.set_prior_private("null");
  return req.SerializeAsString();
}

void BM_PlanUpdate(benchmark::State& st) {
  // Building the provider definition and the request stays outside the loop; only parsing,
  // planning and serialising the reply are timed.
  ProviderState p(std::make_shared<const statuscake::ProviderDefinition>(statuscake::Provider()));
  const std::string wire = UpdatePlanRequest(p);
  std::string out;
  for (auto _ : st) {
    gnplugin5::PlanResourceChange::Request req;
    req.ParseFromString(wire);
    gnplugin5::PlanResourceChange::Response resp;
    PlanResourceChange(p, req, &resp);
    // The plan counts as done only if it has no diagnostics and also returns private data, which
    // an apply has to hand back.
    if (resp.diagnostics_size() != 0 || resp.planned_private().empty()) {
      st.SkipWithError("the update did not plan");
    }
    resp.SerializeToString(&out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PlanUpdate);

// An update apply whose operation is a no-op: decoding, the overlay view,
// reconciliation and encoding.
void BM_ApplyUpdateFrameworkOnly(benchmark::State& st) {
  // Held through a pointer to non-const so that the update operation can be replaced before the
  // state is built on the definition.
  auto def = std::make_shared<statuscake::ProviderDefinition>(statuscake::Provider());
  // The replacement ignores its view and meta and reports success at once, so no API request is
  // made and the time left is the framework's own.
  def->resources["statuscake_test"].update = [](statuscake::ResourceView&, const statuscake::Meta&) {
    return base::Status::Ok();
  };
  ProviderState p(def);
  // Stores a Meta directly, in place of a configuration call, before any plan or apply runs on
  // this state.
  p.SetMeta(std::make_shared<const statuscake::Meta>(0));
  gnplugin5::PlanResourceChange::Request plan_req;
  plan_req.ParseFromString(UpdatePlanRequest(p));
  gnplugin5::PlanResourceChange::Response plan;
  // One untimed plan supplies the input of the apply. Its planned state and private data must come
  // from the same plan, which is why neither is written by hand here.
  PlanResourceChange(p, plan_req, &plan);
  gnplugin5::ApplyResourceChange::Request apply;
  apply.set_type_name("statuscake_test");
  *apply.mutable_prior_state() = plan_req.prior_state();
  *apply.mutable_planned_state() = plan.planned_state();
  // Passed on unchanged, as the host does between the two calls.
  apply.set_planned_private(plan.planned_private());
  const std::string wire = apply.SerializeAsString();
  std::string out;
  for (auto _ : st) {
    gnplugin5::ApplyResourceChange::Request req;
    req.ParseFromString(wire);
    gnplugin5::ApplyResourceChange::Response resp;
    ApplyResourceChange(p, req, &resp);
    // Checked in each iteration, so a failing apply cannot pass for a fast one.
    if (resp.diagnostics_size() != 0) st.SkipWithError("the update did not apply");
    resp.SerializeToString(&out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ApplyUpdateFrameworkOnly);

}  // namespace
}  // namespace plugin
BENCHMARK_MAIN();
