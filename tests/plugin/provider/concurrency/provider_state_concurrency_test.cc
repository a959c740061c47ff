// Configure racing the readers of the configured client, and the other
// methods of the framework running at the same time on one ProviderState.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../fixtures.h"

namespace plugin {
namespace {

using testing::ObjectOf;
using testing::Str;

// What the configure operation below makes: its generation, and a marker
// that the destructor clears so that a reader of a freed client would see it.
struct FakeClient {
  explicit FakeClient(int g) : generation(g) {}
  ~FakeClient() { alive = 0; }
  int generation;
  volatile int alive = 0x5ca1ab1e;
};

std::shared_ptr<statuscake::ProviderDefinition> Definition() {
  auto d = std::make_shared<statuscake::ProviderDefinition>(statuscake::Provider());
  d->configure = [](statuscake::ResourceView& v) -> base::Result<statuscake::Meta> {
    const std::string name = std::get<std::string>(v.value("username"));
    if (name == "fail") return base::Error("configure refused");
    return statuscake::Meta(std::make_shared<const FakeClient>(std::stoi(name)));
  };
  return d;
}

gnplugin5::Configure::Request ConfigureRequest(const ProviderState& p, const std::string& user) {
  gnplugin5::Configure::Request req;
  *req.mutable_config() = testing::Dynamic(
      ObjectOf(p.ConfigType(), {{"username", Str(user)}, {"apikey", Str("k")}}), p.ConfigType());
  return req;
}

TEST(ProviderStateConcurrency, ConfigureRacesReadersOfTheClient) {
  testing::NoCredentialEnv env;
  ProviderState p(Definition());
  constexpr int kGenerations = 400;
  constexpr int kReaders = 4;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};

  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int g = 1; g <= kGenerations; ++g) {
      gnplugin5::Configure::Response ok;
      plugin::Configure(p, ConfigureRequest(p, std::to_string(g)), &ok);
      if (ok.diagnostics_size() != 0) bad++;
      gnplugin5::Configure::Response failed;
      plugin::Configure(p, ConfigureRequest(p, "fail"), &failed);
      if (failed.diagnostics_size() != 1) bad++;
    }
    done = true;
  });
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      int last = 0;
      while (!done) {
        std::shared_ptr<const statuscake::Meta> meta = p.meta();
        if (!meta) continue;
        auto client = std::any_cast<std::shared_ptr<const FakeClient>>(*meta);
        // One configurer: generations only go up, and a held client stays.
        if (client->generation < last || client->alive != 0x5ca1ab1e) bad++;
        last = client->generation;
        std::this_thread::yield();
        if (client->alive != 0x5ca1ab1e) bad++;
      }
    });
  }
  // The other methods, on their own threads, at the same time.
  threads.emplace_back([&] {
    while (!done) {
      gnplugin5::GetProviderSchema::Response schema;
      GetSchema(p, {}, &schema);
      if (schema.resource_schemas_size() != 1) bad++;
      gnplugin5::Stop::Response stop;
      Stop(p, {}, &stop);
      if (!p.whole_numbers() || !p.stopped()) bad++;
    }
  });
  threads.emplace_back([&] {
    const HostType& type = *p.ResourceType("statuscake_test");
    gnplugin5::ValidateResourceTypeConfig::Request req;
    req.set_type_name("statuscake_test");
    *req.mutable_config() = testing::Dynamic(ObjectOf(type, {{"check_rate", testing::Num("1.5")}}), type);
    while (!done) {
      gnplugin5::ValidateResourceTypeConfig::Response resp;
      ValidateResourceTypeConfig(p, req, &resp);
      // Three required attributes are missing; the fraction is reported
      // once the schema has been asked for.
      if (resp.diagnostics_size() != 3 && resp.diagnostics_size() != 4) bad++;
      gnplugin5::PrepareProviderConfig::Request preq;
      *preq.mutable_config() = ConfigureRequest(p, "x").config();
      gnplugin5::PrepareProviderConfig::Response presp;
      PrepareProviderConfig(p, preq, &presp);
      if (!presp.has_prepared_config() || presp.diagnostics_size() != 0) bad++;
    }
  });
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(bad.load(), 0);
  ASSERT_NE(p.meta(), nullptr);
  EXPECT_EQ(std::any_cast<std::shared_ptr<const FakeClient>>(*p.meta())->generation, kGenerations);
}

}  // namespace
}  // namespace plugin
