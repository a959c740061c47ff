// What the fuzz targets and the seed generator share: the wanted types the
// codec targets decode against, the real provider's state, a scripted
// StatusCake sender whose replies are valid, and the checks that stop a run.
//
// Thread safety: the shared instances are built once on first use and are
// safe for concurrent use; a ScriptedSender answers from fixed replies.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/client.h"
#include "base/log.h"
#include "google/protobuf/stubs/logging.h"
#include "plugin/codec/value.h"
#include "plugin/provider/framework.h"
#include "statuscake/provider.h"

namespace fuzz {

// Stops the run with a message when an invariant does not hold; libFuzzer
// then records the input as a crash.
inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz invariant failed: %s\n", what);
    std::abort();
  }
}

// Drops log output for the rest of the run (the code under test logs every
// call, protobuf every string that is not UTF-8); returns true so that it can initialise a function-local static.
inline bool SilenceLogs() {
  base::SetLogWriter([](std::string_view) {});
  google::protobuf::SetLogHandler(nullptr);
  return true;
}

// The provider state over the real provider definition, built once.
inline plugin::ProviderState& RealProvider() {
  static plugin::ProviderState* state = new plugin::ProviderState(
      std::make_shared<const statuscake::ProviderDefinition>(statuscake::Provider()));
  return *state;
}

// The types the codec targets decode against, picked by an input's first
// byte: the statuscake_test state, the provider configuration, dynamic, and
// nested collections of every kind.
inline const std::vector<plugin::HostType>& WantedTypes() {
  using plugin::HostType;
  static const std::vector<HostType>* types = [] {
    auto* t = new std::vector<HostType>;
    t->push_back(*RealProvider().ResourceType("statuscake_test"));
    t->push_back(RealProvider().ConfigType());
    t->push_back(HostType::Dynamic());
    HostType inner = HostType::Object({{"a", HostType::Number()},
                                       {"b", HostType::Tuple({HostType::String(), HostType::Bool()})},
                                       {"c", HostType::Dynamic()}});
    t->push_back(HostType::List(HostType::Map(HostType::Set(inner))));
    t->push_back(HostType::Map(HostType::List(HostType::Number())));
    t->push_back(HostType::Set(HostType::Set(HostType::String())));
    t->push_back(HostType::Tuple({HostType::Number(), HostType::String(), HostType::Bool(),
                                  HostType::Dynamic(), HostType::List(HostType::Dynamic())}));
    t->push_back(HostType::Object(
        {{"nested", HostType::Object({{"deep", HostType::Map(HostType::Dynamic())}})},
         {"s", HostType::Set(HostType::Number())}}));
    return t;
  }();
  return *types;
}

// Splits an input into the wanted type (first byte) and the rest.
struct Typed {
  const plugin::HostType* type;
  std::string_view rest;
};
inline Typed SplitType(const uint8_t* data, size_t size) {
  const auto& types = WantedTypes();
  if (size == 0) return {&types[0], {}};
  return {&types[data[0] % types.size()],
          std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)};
}

// A detail reply for test `id` with every member the client reads.
inline std::string DetailReply(int32_t id) {
  return R"({"Method":"HTTP","TestID":)" + std::to_string(id) +
         R"(,"TestType":"HTTP","Paused":false,"WebsiteName":"Example","URI":"https://www.example.com",)"
         R"("ContactID":0,"ContactGroups":[{"ID":7,"Name":"ops","Email":"ops@example.com"}],)"
         R"("Status":"Up","Uptime":99.98,"CustomHeader":"","UserAgent":"","CheckRate":300,)"
         R"("Timeout":40,"LogoImage":"","Confirmation":"2","WebsiteHost":"","NodeLocations":["UK1"],)"
         R"("FindString":"","DoNotFind":false,"LastTested":"","NextLocation":"","Port":0,)"
         R"("Processing":false,"ProcessingState":"","ProcessingOn":"","DownTimes":"0",)"
         R"("Sensitive":false,"TriggerRate":"5","UseJar":0,"PostRaw":"","FinalEndpoint":"",)"
         R"("EnableSSLWarning":false,"FollowRedirect":false,"StatusCodes":["500","503"]})";
}

// How a ScriptedSender answers: all requests succeed, or one stage fails.
enum class Scenario { kAllSucceed, kUpdateRefused, kDetailFails, kTransportFails, kCount };

// Answers like the service would for test 123: updates are accepted,
// details describe the test, deletes succeed; `scenario` picks one stage
// that fails instead.
class ScriptedSender final : public apiclient::httpClient {
 public:
  explicit ScriptedSender(Scenario scenario) : scenario_(scenario) {}

  base::Result<apiclient::HttpResponse> Do(const apiclient::HttpRequest& request) override {
    if (scenario_ == Scenario::kTransportFails) return base::Error("connection reset by peer");
    if (request.method == "PUT") {
      if (scenario_ == Scenario::kUpdateRefused) {
        return Ok(R"({"Success":false,"Message":"refused","Issues":{"WebsiteURL":"bad"}})");
      }
      const bool create = !request.body || request.body->find("TestID=") == std::string::npos;
      if (create) accepted_creates_.fetch_add(1);
      return Ok(R"({"Success":true,"Message":"Test Inserted","InsertID":123,"Issues":null})");
    }
    if (request.method == "DELETE") return Ok(R"({"Success":true,"Error":null})");
    if (scenario_ == Scenario::kDetailFails) {
      return apiclient::HttpResponse{500, "500 Internal Server Error", ""};
    }
    return Ok(DetailReply(123));
  }

  // How many creates (updates without a TestID) this sender accepted.
  int accepted_creates() const { return accepted_creates_.load(); }

 private:
  static apiclient::HttpResponse Ok(std::string body) {
    return apiclient::HttpResponse{200, "200 OK", std::move(body)};
  }
  Scenario scenario_;
  std::atomic<int> accepted_creates_{0};
};

// A client of the test service over `sender`, as the provider's meta value.
inline std::shared_ptr<const statuscake::Meta> MetaOver(std::shared_ptr<apiclient::httpClient> sender) {
  auto client = apiclient::NewWithSender({"user", "key"}, std::move(sender),
                                         "https://api.example.test/API");
  Check(client.ok(), "client over a scripted sender");
  return std::make_shared<const statuscake::Meta>(std::move(client).value());
}

// The gnplugin5.Provider methods, in the order of the service; the provider
// target's first input byte picks one (modulo kCount).
enum class ProviderMethod : uint8_t {
  kGetSchema,
  kPrepareProviderConfig,
  kValidateResourceTypeConfig,
  kValidateDataSourceConfig,
  kConfigure,
  kReadDataSource,
  kStop,
  kUpgradeResourceState,
  kReadResource,
  kPlanResourceChange,
  kApplyResourceChange,
  kImportResourceState,
  kCount,
};

// A 32-bit FNV-1a hash, to derive a fixed choice from an input.
inline uint32_t Hash(const uint8_t* data, size_t size) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
  return h;
}

}  // namespace fuzz
