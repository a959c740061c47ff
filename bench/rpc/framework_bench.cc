// In-process cost of the schema and configuration methods, without RPC: what
// the plug-in adds to each call beyond the gRPC work that the health check
// also pays.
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

// Each benchmark builds its own state, so a setting made in one, such as SetWholeNumbers, does not
// carry over to another.
std::unique_ptr<ProviderState> State() {
  return std::make_unique<ProviderState>(
      std::make_shared<const statuscake::ProviderDefinition>(statuscake::Provider()));
}

HostValue Str(const char* s) { return HostValue::String(s).value(); }

// Every configurable attribute of statuscake_test set.
gnplugin5::ValidateResourceTypeConfig::Request FullValidateRequest(const ProviderState& p) {
  // The resource type supplies both the attribute order and the types used for encoding, so the
  // request follows the provider's schema.
  const HostType& type = *p.ResourceType("statuscake_test");
  const HostValue set = HostValue::Set(HostType::String(), {Str("EU1"), Str("US1")});
  // The computed attributes id, test_id, status and uptime are left out, as a configuration does
  // not set them; the loop below turns them into nulls.
  std::map<std::string, HostValue> v = {
      {"basic_pass", Str("secret")}, {"basic_user", Str("user")}, {"branding", HostValue::Int(1)},
      {"check_rate", HostValue::Int(300)}, {"confirmations", HostValue::Int(2)}, {"contact_group", set},
      {"custom_header", Str("{}")}, {"do_not_find", HostValue::Bool(false)},
      {"enable_ssl_alert", HostValue::Bool(true)}, {"final_endpoint", Str("https://e.com/f")},
      {"find_string", Str("Welcome")}, {"follow_redirect", HostValue::Bool(true)},
      {"logo_image", Str("https://e.com/l.png")}, {"node_locations", set},
      {"paused", HostValue::Bool(false)}, {"ping_url", Str("https://e.com/p")}, {"port", HostValue::Int(443)},
      {"post_raw", Str("a=b")}, {"public", HostValue::Int(0)}, {"real_browser", HostValue::Int(0)},
      {"status_codes", Str("500,502")}, {"test_tags", set}, {"test_type", Str("HTTP")},
      {"timeout", HostValue::Int(40)}, {"trigger_rate", HostValue::Int(5)}, {"use_jar", HostValue::Int(0)},
      {"user_agent", Str("probe/1.0")}, {"virus", HostValue::Int(0)}, {"website_host", Str("h")},
      {"website_name", Str("Example")}, {"website_url", Str("https://example.com")},
  };
  std::vector<HostValue> values;
  // An object takes its values by position, so they are gathered in the order of the type's
  // attributes, not in the map's order. An attribute missing from the map becomes a null of its
  // own type, and a map key that the type lacks is never looked up, so a misspelt name shows only
  // as a null.
  for (const HostType::Attribute& a : type.attributes()) {
    auto it = v.find(a.name);
    values.push_back(it == v.end() ? HostValue::Null(a.type) : it->second);
  }
  gnplugin5::ValidateResourceTypeConfig::Request req;
  req.set_type_name("statuscake_test");
  req.mutable_config()->set_msgpack(EncodeMsgpack(HostValue::Object(type, values), type).value());
  return req;
}

void BM_GetSchema(benchmark::State& st) {
  auto p = State();
  // Kept outside the loop so that its buffer can be reused from one iteration to the next.
  std::string bytes;
  for (auto _ : st) {
    gnplugin5::GetProviderSchema::Response resp;
    GetSchema(*p, {}, &resp);
    resp.SerializeToString(&bytes);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_GetSchema);

void BM_ValidateFullConfiguration(benchmark::State& st) {
  auto p = State();
  p->SetWholeNumbers();
  // Serialised once, untimed. The loop parses these bytes again in each iteration, so the measured
  // time includes decoding the protobuf message.
  const std::string wire = FullValidateRequest(*p).SerializeAsString();
  for (auto _ : st) {
    gnplugin5::ValidateResourceTypeConfig::Request req;
    req.ParseFromString(wire);
    gnplugin5::ValidateResourceTypeConfig::Response resp;
    ValidateResourceTypeConfig(*p, req, &resp);
    // A rejected configuration could return early and look fast, so any diagnostic marks the run
    // as failed.
    if (resp.diagnostics_size() != 0) st.SkipWithError("the configuration did not validate");
    benchmark::DoNotOptimize(resp);
  }
}
BENCHMARK(BM_ValidateFullConfiguration);

}  // namespace
}  // namespace plugin

BENCHMARK_MAIN();
