/*
 * Checks a configuration in two directions over one map of its non-null entries: each declared
 * attribute is looked up among the entries, then each entry among the declarations. Findings are
 * collected first and passed on at the end, which lets warnings precede errors whatever order the
 * attributes come in. The 32-bit range check is shared between this path and
 * AppendInt32RangeFindings, which applies it alone to an object.
 */
#include "plugin/provider/validate.h"

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/quote.h"
#include "plugin/codec/convert.h"
#include "plugin/provider/dynamic.h"
#include "plugin/provider/env.h"
#include "plugin/provider/framework.h"

namespace plugin {
namespace {

using statuscake::AttributeSpec;
using statuscake::Mode;
using statuscake::ValueType;

// One configured attribute: its value (known, or unknown).
using Entries = std::map<std::string, HostValue, std::less<>>;

// Null attributes get no entry and so count as not set, while unknown ones are kept and count as
// configured. For example, name = "a", tags = null and an unknown url give entries for name and
// url. Types and values are paired by position.
Entries EntriesOf(const HostValue& config) {
  Entries entries;
  if (!config.IsKnown() || config.type().kind() != TypeKind::kObject) return entries;
  const std::vector<HostType::Attribute>& attrs = config.type().attributes();
  const std::vector<HostValue>& values = config.Elements();
  for (size_t i = 0; i < attrs.size(); ++i) {
    if (!values[i].IsNull()) entries.emplace(attrs[i].name, values[i]);
  }
  return entries;
}

struct Findings {
  std::vector<std::string> warnings;
  std::vector<base::Error> errors;
};

// The type check of one known value. `from_env` marks a default from the
// environment, which arrives as text and must convert to the attribute's
// type.
void CheckType(const std::string& name, const AttributeSpec& decl, const HostValue& value,
               bool from_env, bool whole_numbers, Findings& out) {
  HostValue v = value;
  // Only text from the environment is converted: "30" for an int attribute has to become a number
  // before the range check, which ignores other kinds.
  if (from_env && decl.type != ValueType::String) {
    base::Result<HostValue> converted = ConvertTo(value, AttributeHostType(decl.type));
    if (!converted.ok()) {
      out.errors.emplace_back(name + ": " + converted.error().message());
      return;
    }
    v = std::move(converted).value();
  }
  if (decl.type != ValueType::Int) return;
  // The range check goes first and ends the function, so 3000000000.5 gives one error, not two. A
  // value such as 2.5 passes it and is reported below only when whole_numbers is set.
  if (std::optional<base::Error> range = Int32RangeError(name, decl, v)) {
    out.errors.push_back(std::move(*range));
    return;
  }
  if (!whole_numbers || !v.IsKnown() || v.type().kind() != TypeKind::kNumber) return;
  if (!v.AsNumber().IsWhole()) {
    out.errors.emplace_back(name + ": must be a whole number, got " + v.AsNumber().Text());
  }
}

// The order of the steps decides which finding is reported: a missing value, then a computed
// attribute, then conflicts, then the type. The first of these that applies ends the check, except
// that a type error still lets the deprecation warning through.
void CheckAttribute(const std::string& name, const AttributeSpec& decl, const Entries& entries,
                    bool whole_numbers, Findings& out) {
  const std::string quoted = base::QuoteText(name);
  std::optional<HostValue> value;
  bool from_env = false;
  // A configured entry wins over the environment even when it is unknown. A default from the
  // environment counts as a value from here on, so it satisfies a required attribute.
  if (auto it = entries.find(name); it != entries.end()) {
    value = it->second;
  } else if (std::optional<std::string> env = EnvDefault(decl)) {
    base::Result<HostValue> text = HostValue::String(*env);
    // A variable that is not UTF-8 still counts as set; its text is replaced
    // by the empty string for the checks below.
    value = text.ok() ? std::move(text).value() : HostValue::NormalizedString("");
    from_env = true;
  }
  if (!value) {
    if (decl.mode == Mode::Required) {
      out.errors.emplace_back(quoted + ": required field is not set");
    }
    return;
  }
  if (decl.mode == Mode::Computed) {
    out.errors.emplace_back(quoted + ": this field cannot be set");
    return;
  }
  // An unknown value has met the required check but has no content to test, so it gets neither
  // errors nor a deprecation warning.
  if (value->IsUnknown()) return;
  bool conflict = false;
  // Looks only at configured entries, so another attribute that is set just through the
  // environment causes no conflict. The loop continues after a match to report each conflicting
  // name.
  for (const std::string& other : decl.conflicts_with) {
    auto it = entries.find(other);
    if (it != entries.end() && !it->second.IsUnknown()) {
      out.errors.emplace_back(quoted + ": conflicts with " + other);
      conflict = true;
    }
  }
  if (conflict) return;
  CheckType(name, decl, *value, from_env, whole_numbers, out);
  if (!decl.deprecated.empty()) out.warnings.push_back(quoted + ": [DEPRECATED] " + decl.deprecated);
}

}  // namespace

// Both bounds are inclusive: 2147483647 passes and 2147483648 does not. A fraction inside the
// range, such as 1.5, also passes here, since whole numbers are a separate check in CheckType.
std::optional<base::Error> Int32RangeError(const std::string& name, const AttributeSpec& decl,
                                           const HostValue& value) {
  if (decl.type != ValueType::Int || !value.IsKnown()) return std::nullopt;
  if (value.type().kind() != TypeKind::kNumber) return std::nullopt;
  static const Number kMin = Number::FromInt64(std::numeric_limits<int32_t>::min());
  static const Number kMax = Number::FromInt64(std::numeric_limits<int32_t>::max());
  const Number& n = value.AsNumber();
  if (n >= kMin && n <= kMax) return std::nullopt;
  return PathErrorAt({PathStep::Attribute(name)},
                     name + ": must be a whole number between " + kMin.Text() + " and " +
                         kMax.Text() + ", got " + n.Text());
}

bool AppendInt32RangeFindings(const AttributeTable& table, const HostValue& object,
                              Diagnostics& diags) {
  if (!object.IsKnown() || object.type().kind() != TypeKind::kObject) return false;
  bool found = false;
  const std::vector<HostType::Attribute>& attrs = object.type().attributes();
  for (size_t i = 0; i < attrs.size(); ++i) {
    // Attributes without a declaration are skipped, because without one there is no declared type
    // to test against.
    auto decl = table.find(attrs[i].name);
    if (decl == table.end()) continue;
    if (std::optional<base::Error> e = Int32RangeError(attrs[i].name, decl->second,
                                                       object.Elements()[i])) {
      AppendError(diags, *e);
      found = true;
    }
  }
  return found;
}

void ValidateConfig(const AttributeTable& table, const HostValue& config, bool whole_numbers,
                    Diagnostics& diags) {
  // Without this return an unknown configuration would yield no entries, and required attributes
  // lacking a default would be reported as missing.
  if (config.IsUnknown()) return;
  const Entries entries = EntriesOf(config);
  Findings findings;
  for (const auto& [name, decl] : table) {
    CheckAttribute(name, decl, entries, whole_numbers, findings);
  }
  // An undeclared attribute is reported only when it is not null, since null ones never became
  // entries.
  for (const auto& [name, value] : entries) {
    if (table.find(name) == table.end()) {
      findings.errors.emplace_back(": invalid or unknown key: " + name);
    }
  }
  for (const std::string& w : findings.warnings) AppendWarning(diags, w);
  for (const base::Error& e : findings.errors) AppendError(diags, e);
}

void ValidateResourceTypeConfig(ProviderState& p,
                                const gnplugin5::ValidateResourceTypeConfig::Request& req,
                                gnplugin5::ValidateResourceTypeConfig::Response* resp) {
  const HostType* type = p.ResourceType(req.type_name());
  Diagnostics diags;
  if (type == nullptr) {
    AppendError(diags, base::Error("Provider doesn't support resource: " + req.type_name()));
    return CopyTo(diags, resp->mutable_diagnostics());
  }
  base::Result<HostValue> config = DecodeDynamicValue(req.config(), *type);
  if (!config.ok()) {
    AppendError(diags, config.error());
  } else {
    // The at call throws for a name that resources lacks, so this relies on ResourceType having
    // returned nullptr for such names.
    ValidateConfig(p.definition().resources.at(req.type_name()).schema, *config,
                   p.whole_numbers(), diags);
  }
  CopyTo(diags, resp->mutable_diagnostics());
}

}  // namespace plugin
