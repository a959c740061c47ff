// A ResourceView over a map of values, for tests: missing or unknown
// attributes read as their type's zero value, writes are type-checked against
// the attribute table, and every call is recorded in order.
//
// Thread safety: one test only.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "plugin/definition/definition.h"

namespace statuscake::testing {

class MapView final : public ResourceView {
 public:
  explicit MapView(std::map<std::string, AttributeSpec> schema) : schema_(std::move(schema)) {}

  // Test set-up; not recorded.
  void Put(const std::string& name, Value v) { values_[name] = std::move(v); }
  void MarkUnknown(const std::string& name) { unknown_.insert(name); }
  void FailWritesOf(const std::string& name) { failing_.insert(name); }
  void SetId(std::string id) { id_ = std::move(id); }

  bool Has(const std::string& name) const { return values_.count(name) > 0; }
  const Value& Get(const std::string& name) const { return values_.at(name); }
  const std::string& Id() const { return id_; }
  // Calls in order: "value NAME", "ifset NAME", "set NAME", "identifier",
  // "setIdentifier ID".
  const std::vector<std::string>& Trace() const { return trace_; }
  // The names written with setValue, in order (failed writes included).
  std::vector<std::string> Written() const {
    std::vector<std::string> out;
    for (const std::string& call : trace_) {
      if (call.rfind("set ", 0) == 0) out.push_back(call.substr(4));
    }
    return out;
  }

  Value value(std::string_view name) const override {
    trace_.push_back("value " + std::string(name));
    return Current(name);
  }

  std::pair<Value, bool> valueIfSet(std::string_view name) const override {
    trace_.push_back("ifset " + std::string(name));
    Value v = Current(name);
    const bool set = values_.count(std::string(name)) > 0 &&
                     unknown_.count(std::string(name)) == 0 && !(v == ZeroValue(TypeOf(name)));
    return {std::move(v), set};
  }

  base::Status setValue(std::string_view name, Value v) override {
    const std::string key(name);
    trace_.push_back("set " + key);
    auto spec = schema_.find(key);
    if (spec == schema_.end()) return base::Error("no attribute " + key);
    if (failing_.count(key)) return base::Error("cannot write " + key);
    if (spec->second.type == ValueType::StringSet) {
      if (auto* list = std::get_if<std::vector<std::string>>(&v)) v = StringSet(*list);
    }
    if (!(v.index() == ZeroValue(spec->second.type).index())) {
      return base::Error("wrong type for " + key);
    }
    values_[key] = std::move(v);
    unknown_.erase(key);
    return base::Status::Ok();
  }

  std::string identifier() const override {
    trace_.push_back("identifier");
    return id_;
  }

  void setIdentifier(std::string id) override {
    trace_.push_back("setIdentifier " + id);
    id_ = std::move(id);
  }

 private:
  ValueType TypeOf(std::string_view name) const {
    auto spec = schema_.find(std::string(name));
    return spec == schema_.end() ? ValueType::String : spec->second.type;
  }
  Value Current(std::string_view name) const {
    auto it = values_.find(std::string(name));
    if (it == values_.end() || unknown_.count(std::string(name))) return ZeroValue(TypeOf(name));
    return it->second;
  }

  std::map<std::string, AttributeSpec> schema_;
  std::map<std::string, Value> values_;
  std::set<std::string> unknown_;
  std::set<std::string> failing_;
  std::string id_;
  mutable std::vector<std::string> trace_;
};

}  // namespace statuscake::testing
