// In-process cost of a protocol-4 Plugin.Diff: the request line as the host
// sends it, read into the call's values, planned by the framework, and the
// reply line encoded, as the server does it (BM_DiffLine), and through the
// general decoding and handler that other lines take (BM_DiffLineGeneral);
// beside them the framework's PlanResourceChange alone with the same values
// already in MessagePack, so that the difference is what the records cost.
// (bench/netrpc/diff.js measures the same call over the wire.)
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

#include "plugin/codec/msgpack.h"
#include "plugin/netrpc/calls.h"
#include "plugin/netrpc/diff_line.h"
#include "plugin/netrpc/records.h"
#include "plugin/netrpc/values.h"
#include "plugin/rpc/jsonrpc.h"
#include "statuscake/provider.h"

namespace plugin::netrpc {
namespace {

// The update of diff.js: a full stored state and a configuration that
// changes test_type and adds a contact group.
const char* kStored = R"({
  "basic_pass": "secret", "basic_user": "user", "branding": 1, "check_rate": 300, "confirmations": 2,
  "contact_group": ["1234", "5678"], "custom_header": "{\"X-Probe\":\"1\"}", "do_not_find": false,
  "enable_ssl_alert": true, "final_endpoint": "https://example.com/final", "find_string": "Welcome",
  "follow_redirect": true, "id": "1001", "logo_image": "https://example.com/logo.png",
  "node_locations": ["EU1", "UK1", "US1"], "paused": false, "ping_url": "https://example.com/ping", "port": 443,
  "post_raw": "a=b", "public": 0, "real_browser": 0, "status": "Up", "status_codes": "500,502,503",
  "test_id": "1001", "test_tags": ["prod", "web"], "test_type": "HTTP", "timeout": 40, "trigger_rate": 5,
  "uptime": 99.98, "use_jar": 0, "user_agent": "probe/1.0", "virus": 0, "website_host": "example-host",
  "website_name": "Example", "website_url": "https://example.com"})";

struct Fixture {
  Fixture()
      : shared(std::make_shared<ProviderState>(
            std::make_shared<const statuscake::ProviderDefinition>(statuscake::Provider()))),
        p(*shared) {
    const HostType& type = *p.ResourceType("statuscake_test");
    prior = ValueFromJSON(json::parse(kStored), type).value();
    json config = json::parse(kStored);
    for (const char* computed : {"id", "test_id", "status", "uptime"}) config.erase(computed);
    config["test_type"] = "TCP";
    config["contact_group"] = {"1234", "5678", "9012"};
    json arg = {{"info", {{"id", "statuscake_test.bench"}, {"type", "statuscake_test"}}},
                {"state", StateToRecord(prior).value()},
                {"config", config}};
    line = mux::EncodeRequest({"Plugin.Diff", arg, 7});
    const HostValue proposed = ValueFromJSON(config, type).value().WithAttribute("id", HostValue::String("1001").value());
    plan.set_type_name("statuscake_test");
    plan.mutable_prior_state()->set_msgpack(EncodeMsgpack(prior, type).value());
    plan.mutable_proposed_new_state()->set_msgpack(EncodeMsgpack(proposed, type).value());
    plan.mutable_config()->set_msgpack(plan.proposed_new_state().msgpack());
  }
  std::shared_ptr<ProviderState> shared;
  ProviderState& p;
  HostValue prior;
  std::string line;
  gnplugin5::PlanResourceChange::Request plan;
};

void BM_DiffLine(benchmark::State& st) {
  Fixture f;
  for (auto _ : st) {
    std::optional<mux::RpcServer::DirectCall> call = ReadDiffLine(f.shared, f.line, mux::kMaxDepth);
    if (!call) {
      st.SkipWithError("the line was not read");
      break;
    }
    std::string reply = call->reply();
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_DiffLine);

void BM_DiffLineGeneral(benchmark::State& st) {
  Fixture f;
  for (auto _ : st) {
    base::Result<mux::Request> req = mux::DecodeRequest(f.line);
    base::Result<json> result = calls::Diff(f.p, req->param);
    if (!result.ok() || !(*result)["error"].is_null()) st.SkipWithError("the diff failed");
    std::string reply = mux::EncodeReply({req->id, std::move(result).value(), std::nullopt});
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_DiffLineGeneral);

void BM_PlanResourceChangeAlone(benchmark::State& st) {
  Fixture f;
  for (auto _ : st) {
    gnplugin5::PlanResourceChange::Response resp;
    PlanResourceChange(f.p, f.plan, &resp);
    if (resp.diagnostics_size() != 0) st.SkipWithError("the plan failed");
    benchmark::DoNotOptimize(resp);
  }
}
BENCHMARK(BM_PlanResourceChangeAlone);

}  // namespace
}  // namespace plugin::netrpc

BENCHMARK_MAIN();
