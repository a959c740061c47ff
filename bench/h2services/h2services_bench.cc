// What a PlanResourceChange costs on an HTTP/2 connection: the framework
// function alone; the call through an in-memory connection (nghttp2's
// client session in the same process, so the client's framing is counted
// too) answered inline on the connection's thread; and the same call
// handed to OnDemandThreads (a thread of its own, kept idle between calls),
// as the blocking methods are. The difference of the last two is the price
// of running a computing method off the loop.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "plugin/h2services/provider_methods.h"
#include "plugin/h2services/served.h"
#include "plugin/provider/fixtures.h"

namespace plugin::h2services {
namespace {

using plugin::testing::Dynamic;
using plugin::testing::NullOf;
using plugin::testing::Obj;
using plugin::testing::Str;
using plugin::testing::StrSet;

gnplugin5::PlanResourceChange::Request PlanRequest(const ProviderState& state) {
  const HostType& type = *state.ResourceType(plugin::testing::kTestType);
  const HostValue config = Obj(type)
                               .Set("website_name", Str("service name"))
                               .Set("website_url", Str("https://service.example/health"))
                               .Set("test_type", Str("HTTP"))
                               .Set("contact_group", StrSet({"7"}));
  gnplugin5::PlanResourceChange::Request req;
  req.set_type_name(plugin::testing::kTestType);
  *req.mutable_prior_state() = Dynamic(NullOf(type), type);
  *req.mutable_proposed_new_state() = Dynamic(config, type);
  *req.mutable_config() = Dynamic(config, type);
  return req;
}

void FrameworkAlone(benchmark::State& bench) {
  const auto state = plugin::testing::StatusCakeState();
  const auto req = PlanRequest(*state);
  for (auto _ : bench) {
    gnplugin5::PlanResourceChange::Response resp;
    PlanResourceChange(*state, req, &resp);
    benchmark::DoNotOptimize(resp);
  }
}
BENCHMARK(FrameworkAlone);

// `threaded`: the plan is registered as a blocking method is, handed to
// OnDemandThreads.
void ThroughTheConnection(benchmark::State& bench, bool threaded) {
  const std::shared_ptr<ProviderState> state = plugin::testing::StatusCakeState();
  h2::OnDemandThreads threads;
  testing::Served s;
  if (threaded) {
    s.methods->AddUnary("/gnplugin5.Provider/PlanResourceChange",
                        [state, &threads](const std::string& bytes, const h2::Call& call) {
                          auto req = std::make_shared<gnplugin5::PlanResourceChange::Request>();
                          if (!req->ParseFromString(bytes)) return call.Finish({h2::StatusCode::kInternal, ""});
                          const bool taken = threads.Run([state, req, call] {
                            gnplugin5::PlanResourceChange::Response resp;
                            PlanResourceChange(*state, *req, &resp);
                            call.Reply(resp.SerializeAsString());
                          });
                          if (!taken) call.Finish({h2::StatusCode::kResourceExhausted, ""});
                        });
  } else {
    AddProviderMethods(*s.methods, state, threads);
  }
  s.Open();
  const std::string request = PlanRequest(*state).SerializeAsString();
  for (auto _ : bench) {
    const auto& r = s.Await(s.Call("/gnplugin5.Provider/PlanResourceChange", request));
    if (!r.status().ok()) {
      bench.SkipWithError(r.status().message.c_str());
      return;
    }
  }
}
BENCHMARK_CAPTURE(ThroughTheConnection, inline, false)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK_CAPTURE(ThroughTheConnection, on_a_thread, true)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
}  // namespace plugin::h2services

BENCHMARK_MAIN();
