// Helpers for the provider framework's tests: host values written short,
// objects built from a few named values or attribute by attribute, requests
// carrying them as MessagePack and their decoding, running a method,
// environment variables set for one test, short views of diagnostics, and
// the state of the real StatusCake provider.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gnplugin5.pb.h"
#include "plugin/codec/msgpack.h"
#include "plugin/codec/value.h"
#include "plugin/provider/framework.h"
#include "statuscake/provider.h"
#include "support/scoped_env.h"

namespace plugin {

// A readable form of a value in test failure messages.
inline std::string Describe(const HostValue& v) {
  if (v.IsNull()) return "null";
  if (v.IsUnknown()) return "unknown";
  switch (v.type().kind()) {
    case TypeKind::kBool:
      return v.AsBool() ? "true" : "false";
    case TypeKind::kNumber:
      return v.AsNumber().Text();
    case TypeKind::kString:
      return "\"" + std::string(v.AsString()) + "\"";
    case TypeKind::kMap: {
      std::string out = "{";
      for (const auto& [k, e] : v.MapEntries()) out += k + ":" + Describe(e) + " ";
      return out + "}";
    }
    case TypeKind::kObject: {
      std::string out = "{";
      const auto& attrs = v.type().attributes();
      for (size_t i = 0; i < attrs.size(); ++i) {
        if (!v.Elements()[i].IsNull()) out += attrs[i].name + "=" + Describe(v.Elements()[i]) + " ";
      }
      return out + "}";
    }
    default: {
      std::string out = v.type().kind() == TypeKind::kSet ? "set[" : "[";
      for (const HostValue& e : v.Elements()) out += Describe(e) + " ";
      return out + "]";
    }
  }
}
inline void PrintTo(const HostValue& v, std::ostream* os) { *os << Describe(v); }

}  // namespace plugin

namespace plugin::testing {

inline HostValue Str(std::string_view s) { return HostValue::String(s).value(); }
// A number from its decimal text, or from an integer.
inline HostValue Num(std::string_view decimal) {
  return HostValue::Number(Number::Parse(decimal).value());
}
inline HostValue Num(int64_t n) { return HostValue::Int(n); }
inline HostValue Dbl(double d) { return HostValue::Double(d); }
inline HostValue Bool(bool b) { return HostValue::Bool(b); }
inline HostValue StrSet(std::initializer_list<std::string_view> elements) {
  std::vector<HostValue> v;
  for (std::string_view e : elements) v.push_back(Str(e));
  return HostValue::Set(HostType::String(), std::move(v));
}
inline HostValue NullOf(const HostType& t) { return HostValue::Null(t); }
inline HostValue UnknownOf(const HostType& t) { return HostValue::Unknown(t); }

// The name of the resource type the tests use.
inline constexpr char kTestType[] = "statuscake_test";

// An object of `type` whose attributes are the given values, the rest null.
inline HostValue ObjectOf(const HostType& type, const std::map<std::string, HostValue>& values) {
  std::vector<HostValue> out;
  for (const HostType::Attribute& a : type.attributes()) {
    auto it = values.find(a.name);
    out.push_back(it == values.end() ? HostValue::Null(a.type) : it->second);
  }
  return HostValue::Object(type, std::move(out));
}

using ::sctest::ScopedEnv;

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

// A ProviderState over the real StatusCake declarations.
inline std::unique_ptr<ProviderState> StatusCakeState() {
  return std::make_unique<ProviderState>(
      std::make_shared<statuscake::ProviderDefinition>(statuscake::Provider()));
}

// An object of `type` built attribute by attribute: every attribute starts
// null; Set replaces one (an unknown value may be given as Unknown()).
class Obj {
 public:
  explicit Obj(HostType type) : type_(std::move(type)) {
    for (const auto& a : type_.attributes()) values_.push_back(HostValue::Null(a.type));
  }
  Obj& Set(std::string_view name, HostValue v) {
    const ptrdiff_t i = type_.AttributeIndex(name);
    EXPECT_GE(i, 0) << "no attribute " << name;
    if (i >= 0) values_[static_cast<size_t>(i)] = std::move(v);
    return *this;
  }
  Obj& Unknown(std::string_view name) {
    const ptrdiff_t i = type_.AttributeIndex(name);
    EXPECT_GE(i, 0) << "no attribute " << name;
    if (i >= 0) values_[static_cast<size_t>(i)] = HostValue::Unknown(type_.attributes()[i].type);
    return *this;
  }
  Obj& Null(std::string_view name) {
    const ptrdiff_t i = type_.AttributeIndex(name);
    EXPECT_GE(i, 0) << "no attribute " << name;
    if (i >= 0) values_[static_cast<size_t>(i)] = HostValue::Null(type_.attributes()[i].type);
    return *this;
  }
  HostValue Build() const { return HostValue::Object(type_, values_); }
  operator HostValue() const { return Build(); }  // NOLINT: reads naturally in tables

 private:
  HostType type_;
  std::vector<HostValue> values_;
};

inline std::string Encode(const HostValue& v, const HostType& type) {
  base::Result<std::string> bytes = EncodeMsgpack(v, type);
  EXPECT_TRUE(bytes.ok()) << (bytes.ok() ? "" : bytes.error().message());
  return bytes.ok() ? *bytes : std::string();
}

inline gnplugin5::DynamicValue Dynamic(const HostValue& v, const HostType& type) {
  gnplugin5::DynamicValue dv;
  dv.set_msgpack(Encode(v, type));
  return dv;
}

inline HostValue Decode(const gnplugin5::DynamicValue& dv, const HostType& type) {
  base::Result<HostValue> v = DecodeMsgpack(dv.msgpack(), type);
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().message());
  return v.ok() ? *v : HostValue();
}

// The attribute `name` of a decoded object (a null dynamic value when absent).
inline HostValue Attr(const HostValue& object, std::string_view name) {
  if (!object.IsKnown()) return HostValue();
  const HostValue* v = object.Attribute(name);
  return v ? *v : HostValue();
}

// Runs one provider method and returns its response.
template <typename Response, typename Request>
Response Call(void (*method)(ProviderState&, const Request&, Response*), ProviderState& p,
              const Request& req) {
  Response resp;
  method(p, req, &resp);
  return resp;
}

// The summaries of `diags`, in order.
template <typename Repeated>
std::vector<std::string> Summaries(const Repeated& diags) {
  std::vector<std::string> out;
  for (const auto& d : diags) out.push_back(d.summary());
  return out;
}

}  // namespace plugin::testing
