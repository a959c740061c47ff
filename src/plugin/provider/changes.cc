#include "plugin/provider/changes.h"

#include <cstdint>
#include <optional>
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

// Whether two primitive values have the same comparison text, without
// building the texts for the common cases: equal known values of one type
// have the same text, and null has the text of the empty string.
bool SameText(const HostValue& a, const HostValue& b) {
  if (a.IsKnown() && b.IsKnown() && a.type().kind() == b.type().kind()) {
    switch (a.type().kind()) {
      case TypeKind::kBool:
        return a.AsBool() == b.AsBool();
      case TypeKind::kNumber: {
        // Integers have one text per value; any other number compares by its
        // text, so a double 0.1 and 0.1 read from text ("0.1" both) are the
        // same although their values differ.
        const std::optional<int64_t> x = a.AsNumber().ToInt64();
        const std::optional<int64_t> y = b.AsNumber().ToInt64();
        if (x && y) return *x == *y;
        return a.AsNumber().Text() == b.AsNumber().Text();
      }
      case TypeKind::kString:
        return a.AsString() == b.AsString();
      default:
        break;
    }
  }
  if (a.IsNull() && b.IsNull()) return true;
  return ComparisonText(a) == ComparisonText(b);
}

}  // namespace

ChangeRules::ChangeRules(const statuscake::ResourceDefinition& resource,
                         const HostType& object_type)
    : type_(object_type) {
  const auto& attrs = type_.attributes();
  rules_.reserve(attrs.size());
  // The table and the type's attributes are both sorted by name: walk them
  // side by side.
  auto spec = resource.schema.begin();
  for (const HostType::Attribute& attr : attrs) {
    while (spec != resource.schema.end() && spec->first < attr.name) ++spec;
    const bool declared = spec != resource.schema.end() && spec->first == attr.name;
    AttributeRule rule;
    rule.type = attr.type;
    rule.null = HostValue::Null(attr.type);
    const bool is_set = rule.type.kind() == TypeKind::kSet;
    if (attr.name == kIdAttribute) {
      rule.kind = ChangeKind::kId;
      rule.computed = true;
    } else if (!declared) {
      rule.kind = is_set ? ChangeKind::kSet : ChangeKind::kPrimitive;
    } else {
      const AttributeSpec& s = spec->second;
      rule.computed = s.mode == Mode::Computed;
      rule.kind = rule.computed ? ChangeKind::kComputed
                  : is_set      ? ChangeKind::kSet
                                : ChangeKind::kPrimitive;
      rule.required_string = s.mode == Mode::Required && s.type == ValueType::String;
      if (s.default_value) {
        // The default takes the form an operation's write of it would.
        base::Result<HostValue> def = AttributeValue(s, *s.default_value);
        if (def.ok() && def->type() == rule.type) rule.default_value = std::move(def).value();
      }
    }
    rules_.push_back(std::move(rule));
  }
}

std::optional<HostValue> PlannedChange(const AttributeRule& rule, const HostValue& prior,
                                       const HostValue& proposed, bool create) {
  const HostValue& n = proposed.IsNull() && rule.default_value ? *rule.default_value : proposed;
  switch (rule.kind) {
    case ChangeKind::kId:
      if (create) return HostValue::Unknown(rule.type);
      return std::nullopt;
    case ChangeKind::kPrimitive:
      if (n.IsUnknown()) return HostValue::Unknown(rule.type);
      if (n.IsNull()) {
        if (!prior.IsNull() && !IsZeroPrimitive(prior)) return HostValue::Null(rule.type);
        return std::nullopt;
      }
      if (!SameText(n, prior)) return n;
      return std::nullopt;
    case ChangeKind::kComputed:
      if (n.IsUnknown() || create) return HostValue::Unknown(rule.type);
      if (n.IsNull() || (n.type().kind() == TypeKind::kString && n.AsString().empty())) {
        return std::nullopt;
      }
      if (!SameText(n, prior)) return n;
      return std::nullopt;
    case ChangeKind::kSet:
      if (n.IsUnknown()) return HostValue::Unknown(rule.type);
      if (!HasElements(n)) {
        if (HasElements(prior)) return HostValue::Set(rule.type.element(), {});
        return std::nullopt;
      }
      if (!SameElements(n, prior)) return n;
      return std::nullopt;
  }
  return std::nullopt;
}

const HostValue& AttributeAt(const ChangeRules& rules, const HostValue& object, size_t index) {
  if (!object.IsKnown()) return rules.rules()[index].null;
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
    const HostValue& p = AttributeAt(rules, prior, i);
    std::optional<HostValue> planned =
        PlannedChange(rule, p, AttributeAt(rules, proposed, i), create);
    if (planned) {
      out.changed[i] = true;
      out.any_change = true;
      values.push_back(std::move(*planned));
    } else if (rule.required_string && p.IsNull()) {
      values.push_back(HostValue::NormalizedString(std::string()));
    } else {
      values.push_back(p);
    }
  }
  out.object = HostValue::Object(rules.type(), std::move(values));
  return out;
}

}  // namespace plugin
