// Helpers for the provider framework's tests: objects built from a few named
// values, requests carrying them as MessagePack, environment variables set
// for one test, and short views of diagnostics.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gnplugin5.pb.h"
#include "plugin/codec/msgpack.h"
#include "plugin/codec/value.h"
#include "plugin/provider/framework.h"
#include "statuscake/provider.h"

namespace plugin::testing {

inline HostValue Str(std::string_view s) { return HostValue::String(s).value(); }
inline HostValue StrSet(std::vector<std::string> elements) {
  std::vector<HostValue> values;
  for (const std::string& e : elements) values.push_back(Str(e));
  return HostValue::Set(HostType::String(), std::move(values));
}
inline HostValue Num(std::string_view decimal) {
  return HostValue::Number(Number::Parse(decimal).value());
}

// An object of `type` whose attributes are the given values, the rest null.
inline HostValue ObjectOf(const HostType& type, const std::map<std::string, HostValue>& values) {
  std::vector<HostValue> out;
  for (const HostType::Attribute& a : type.attributes()) {
    auto it = values.find(a.name);
    out.push_back(it == values.end() ? HostValue::Null(a.type) : it->second);
  }
  return HostValue::Object(type, std::move(out));
}

inline gnplugin5::DynamicValue Dynamic(const HostValue& v, const HostType& type) {
  gnplugin5::DynamicValue dv;
  dv.set_msgpack(EncodeMsgpack(v, type).value());
  return dv;
}

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

// Both credential variables unset for one scope.
struct NoCredentialEnv {
  ScopedEnv user{"STATUSCAKE_USERNAME", std::nullopt};
  ScopedEnv key{"STATUSCAKE_APIKEY", std::nullopt};
};

// A diagnostic in short: "E summary", "W summary", with " @path" when it has
// an attribute path ("a.b[3]['k']") and " / detail" when it has a detail.
inline std::string Short(const gnplugin5::Diagnostic& d) {
  std::string s = d.severity() == gnplugin5::Diagnostic::ERROR     ? "E "
                  : d.severity() == gnplugin5::Diagnostic::WARNING ? "W "
                                                                   : "? ";
  s += d.summary();
  if (!d.detail().empty()) s += " / " + d.detail();
  if (d.has_attribute()) {
    s += " @";
    bool first = true;
    for (const auto& step : d.attribute().steps()) {
      if (step.has_attribute_name()) {
        s += (first ? "" : ".") + step.attribute_name();
      } else if (step.has_element_key_string()) {
        s += "['" + step.element_key_string() + "']";
      } else {
        s += "[" + std::to_string(step.element_key_int()) + "]";
      }
      first = false;
    }
  }
  return s;
}

template <typename Repeated>
std::vector<std::string> ShortAll(const Repeated& diags) {
  std::vector<std::string> out;
  for (const auto& d : diags) out.push_back(Short(d));
  return out;
}

// The state of the real provider.
inline std::unique_ptr<ProviderState> NewState() {
  return std::make_unique<ProviderState>(
      std::make_shared<const statuscake::ProviderDefinition>(statuscake::Provider()));
}

}  // namespace plugin::testing
