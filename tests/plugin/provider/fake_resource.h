// A small resource type, "fake_thing", whose operations the tests script, and
// a ProviderState that offers it.
//
//   name   string      required
//   size   int         optional, default 10
//   note   string      optional
//   tags   set         optional
//   state  string      computed
//   score  float       computed
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/definition/definition.h"
#include "plugin/provider/framework.h"

namespace plugin::testing {

inline constexpr char kFakeType[] = "fake_thing";

// What each operation does, and what the framework handed it.
struct Script {
  using Body = std::function<base::Status(statuscake::ResourceView&)>;
  Body create, read, update, del, import;
  // The operations called, in order, and the identifier each saw at entry.
  std::vector<std::string> calls;
  std::vector<std::string> ids_at_entry;
  // The meta value the last operation received.
  const statuscake::Meta* meta = nullptr;
};

inline statuscake::AttributeSpec Spec(statuscake::ValueType type, statuscake::Mode mode) {
  statuscake::AttributeSpec s;
  s.type = type;
  s.mode = mode;
  return s;
}

inline statuscake::ProviderDefinition FakeProvider(const std::shared_ptr<Script>& script) {
  using statuscake::Mode;
  using statuscake::ValueType;
  statuscake::ResourceDefinition r;
  r.schema["name"] = Spec(ValueType::String, Mode::Required);
  r.schema["size"] = Spec(ValueType::Int, Mode::Optional);
  r.schema["size"].default_value = int32_t{10};
  r.schema["note"] = Spec(ValueType::String, Mode::Optional);
  r.schema["tags"] = Spec(ValueType::StringSet, Mode::Optional);
  r.schema["state"] = Spec(ValueType::String, Mode::Computed);
  r.schema["score"] = Spec(ValueType::Float, Mode::Computed);
  auto op = [script](const char* name, Script::Body Script::*body) {
    return [script, name, body](statuscake::ResourceView& d, const statuscake::Meta& meta) {
      script->calls.push_back(name);
      script->ids_at_entry.push_back(d.identifier());
      script->meta = &meta;
      const Script::Body& f = (*script).*body;
      return f ? f(d) : base::Status::Ok();
    };
  };
  r.create = op("create", &Script::create);
  r.read = op("read", &Script::read);
  r.update = op("update", &Script::update);
  r.del = op("delete", &Script::del);
  r.import = op("import", &Script::import);
  statuscake::ProviderDefinition p;
  p.resources[kFakeType] = std::move(r);
  return p;
}

// A ProviderState offering fake_thing; configured (with a string as its
// meta value) unless `configured` is false.
inline std::unique_ptr<ProviderState> FakeState(const std::shared_ptr<Script>& script,
                                                bool configured = true) {
  auto state = std::make_unique<ProviderState>(
      std::make_shared<statuscake::ProviderDefinition>(FakeProvider(script)));
  if (configured) {
    state->SetMeta(std::make_shared<const statuscake::Meta>(std::string("fake client")));
  }
  return state;
}

// A fixture with a configured ProviderState offering fake_thing.
class FakeResourceTest : public ::testing::Test {
 protected:
  FakeResourceTest()
      : script_(std::make_shared<Script>()),
        state_(FakeState(script_)),
        type_(*state_->ResourceType(kFakeType)) {}

  std::shared_ptr<Script> script_;
  std::unique_ptr<ProviderState> state_;
  HostType type_;
};

}  // namespace plugin::testing
