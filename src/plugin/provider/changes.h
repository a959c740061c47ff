// The per-attribute change rules of the resource planner, derived from a
// resource type's declarations: which kind of change rule each attribute of
// the object type follows, its declared default, and the planned value an
// attribute takes when it changes from a prior value P to a proposed value N.
//
// The rules compare values by their text (ComparisonText in legacy.h), in
// which null equals the empty string and nothing else:
//   kind        N                     changes when                 planned
//   primitive   unknown               always                       unknown
//   primitive   null                  P not null and not zero      null
//   primitive   known                 text differs from P's        N
//   computed    unknown               always                       unknown
//   computed    anything, on create   always                       unknown
//   computed    known, not null or "" text differs from P's        N
//   computed    null or "", update    never
//   set         unknown               always                       unknown
//   set         null or empty         P has elements               empty set
//   set         with elements         elements differ from P's     N
//   id          any                   on create only               unknown
// A null N of an attribute with a default is replaced by the default first.
//
// Thread safety: ChangeRules is immutable after construction; the functions
// are pure.
#pragma once

#include <optional>
#include <vector>

#include "plugin/codec/value.h"
#include "plugin/definition/definition.h"

namespace plugin {

enum class ChangeKind {
  kPrimitive,  // bool, number or string; required or optional
  kComputed,   // computed only: set by operations, never configured
  kSet,        // set of strings
  kId,         // the instance identifier
};

struct AttributeRule {
  ChangeKind kind = ChangeKind::kPrimitive;
  HostType type;                  // the attribute's host type
  HostValue null;                 // a null of `type` (ChangeRules sets it)
  bool computed = false;          // declared computed (the identifier too)
  bool required_string = false;   // a required string attribute
  std::optional<HostValue> default_value;  // of `type`
};

// One rule per attribute of a resource's object type, in the order of the
// type's attributes.
class ChangeRules {
 public:
  // REQUIRES: `object_type` is the object type of `resource` (its table plus
  // "id"); both list attributes in ascending byte order of name.
  ChangeRules(const statuscake::ResourceDefinition& resource, const HostType& object_type);

  const HostType& type() const { return type_; }
  const std::vector<AttributeRule>& rules() const { return rules_; }

 private:
  HostType type_;
  std::vector<AttributeRule> rules_;
};

// The planned value of an attribute that changes from `prior` to `proposed`,
// or nullopt when it does not change. `create` is true when the whole prior
// object is null.
std::optional<HostValue> PlannedChange(const AttributeRule& rule, const HostValue& prior,
                                       const HostValue& proposed, bool create);

// The object that the changes from `prior` to `proposed` make: each changed
// attribute takes its planned value, each unchanged one its prior value,
// except that a required string attribute whose prior value is null becomes
// the empty string. `prior` may be null (a create); otherwise both are known
// objects of rules.type().
struct ChangedObject {
  HostValue object;
  std::vector<bool> changed;  // per attribute, in type order
  bool any_change = false;
};
ChangedObject ApplyChangeRules(const ChangeRules& rules, const HostValue& prior,
                               const HostValue& proposed);

// The value of attribute `index` of `object`, or a null of the attribute's
// type when the whole object is null.
const HostValue& AttributeAt(const ChangeRules& rules, const HostValue& object, size_t index);

}  // namespace plugin
