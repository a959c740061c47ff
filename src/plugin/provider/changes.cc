#include "plugin/provider/changes.h"

#include <string>
#include <utility>

#include "plugin/provider/legacy.h"
#include "plugin/provider/view.h"

namespace plugin {
namespace {

using statuscake::AttributeSpec;
using statuscake::Mode;
using statuscake::ValueType;

bool HasElements(const HostValue& v) {
  return v.IsKnown() && !v.type().IsPrimitive() && v.Length() > 0;
}

// Known sets with the same elements. Set elements are held sorted and
// distinct, so equal sets have equal element lists.
bool SameElements(const HostValue& a, const HostValue& b) {
  if (!a.IsKnown() || !b.IsKnown()) return false;
  if (a.type().IsPrimitive() || b.type().IsPrimitive()) return false;
  return a.Elements() == b.Elements();
}

// The declared defaults as values of the attributes' host types, written
// through a view so that they take exactly the form an operation's write of
// the same value would.
HostValue DefaultsObject(const statuscake::ResourceDefinition& resource, const HostType& type) {
  HostResourceView view(resource.schema, type, HostValue::Null(type));
  for (const auto& [name, spec] : resource.schema) {
    if (spec.default_value) (void)view.setValue(name, *spec.default_value);
  }
  return view.Content();
}

}  // namespace

ChangeRules::ChangeRules(const statuscake::ResourceDefinition& resource,
                         const HostType& object_type)
    : type_(object_type) {
  const HostValue defaults = DefaultsObject(resource, type_);
  const auto& attrs = type_.attributes();
  rules_.reserve(attrs.size());
  for (size_t i = 0; i < attrs.size(); ++i) {
    AttributeRule rule;
    rule.type = attrs[i].type;
    const bool is_set = rule.type.kind() == TypeKind::kSet;
    auto spec = resource.schema.find(attrs[i].name);
    if (attrs[i].name == kIdAttribute) {
      rule.kind = ChangeKind::kId;
      rule.computed = true;
    } else if (spec == resource.schema.end()) {
      rule.kind = is_set ? ChangeKind::kSet : ChangeKind::kPrimitive;
    } else {
      const AttributeSpec& s = spec->second;
      rule.computed = s.mode == Mode::Computed;
      rule.kind = rule.computed ? ChangeKind::kComputed
                  : is_set      ? ChangeKind::kSet
                                : ChangeKind::kPrimitive;
      rule.required_string = s.mode == Mode::Required && s.type == ValueType::String;
      if (s.default_value && !defaults.Elements()[i].IsNull()) {
        rule.default_value = defaults.Elements()[i];
      }
    }
    rules_.push_back(std::move(rule));
  }
}

std::optional<HostValue> PlannedChange(const AttributeRule& rule, const HostValue& prior,
                                       const HostValue& proposed, bool create) {
  const HostValue& n = proposed.IsNull() && rule.default_value ? *rule.default_value : proposed;
  const HostValue unknown = HostValue::Unknown(rule.type);
  switch (rule.kind) {
    case ChangeKind::kId:
      if (create) return unknown;
      return std::nullopt;
    case ChangeKind::kPrimitive:
      if (n.IsUnknown()) return unknown;
      if (n.IsNull()) {
        if (!prior.IsNull() && !IsZeroPrimitive(prior)) return HostValue::Null(rule.type);
        return std::nullopt;
      }
      if (ComparisonText(n) != ComparisonText(prior)) return n;
      return std::nullopt;
    case ChangeKind::kComputed:
      if (n.IsUnknown() || create) return unknown;
      if (n.IsNull() || ComparisonText(n).empty()) return std::nullopt;
      if (ComparisonText(n) != ComparisonText(prior)) return n;
      return std::nullopt;
    case ChangeKind::kSet:
      if (n.IsUnknown()) return unknown;
      if (!HasElements(n)) {
        if (HasElements(prior)) return HostValue::Set(rule.type.element(), {});
        return std::nullopt;
      }
      if (!SameElements(n, prior)) return n;
      return std::nullopt;
  }
  return std::nullopt;
}

HostValue AttributeAt(const ChangeRules& rules, const HostValue& object, size_t index) {
  if (!object.IsKnown()) return HostValue::Null(rules.rules()[index].type);
  return object.Elements()[index];
}

ChangedObject ApplyChangeRules(const ChangeRules& rules, const HostValue& prior,
                               const HostValue& proposed) {
  const bool create = prior.IsNull();
  const size_t count = rules.rules().size();
  ChangedObject out;
  out.changed.assign(count, false);
  std::vector<HostValue> values;
  values.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const AttributeRule& rule = rules.rules()[i];
    HostValue p = AttributeAt(rules, prior, i);
    std::optional<HostValue> planned =
        PlannedChange(rule, p, AttributeAt(rules, proposed, i), create);
    if (planned) {
      out.changed[i] = true;
      out.any_change = true;
      values.push_back(std::move(*planned));
    } else if (rule.required_string && p.IsNull()) {
      values.push_back(HostValue::NormalizedString(std::string()));
    } else {
      values.push_back(std::move(p));
    }
  }
  out.object = HostValue::Object(rules.type(), std::move(values));
  return out;
}

}  // namespace plugin
