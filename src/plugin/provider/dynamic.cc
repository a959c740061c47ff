/*
 * Turns protocol messages into typed values and back, and checks decoded values for null elements.
 * The object type built from an attribute table serves as the wanted shape for both decoding and
 * encoding. The null check is a recursive walk that shares one path, extended on the way down and
 * shortened on the way back. Errors are either returned to the caller or appended to its
 * diagnostics list.
 */
#include "plugin/provider/dynamic.h"

#include <string>
#include <utility>
#include <vector>

#include "plugin/codec/msgpack.h"
#include "plugin/codec/path.h"

namespace plugin {
namespace {

void FindNullElements(Diagnostics& diags, const HostValue& value, Path& path) {
  // Null and unknown values end the walk here. This is also why a null attribute or map value
  // gives no finding: only the sequence branch tests for null before it recurses.
  if (!value.IsKnown()) return;
  switch (value.type().kind()) {
    case TypeKind::kList:
    case TypeKind::kTuple:
    case TypeKind::kSet: {
      const bool is_set = value.type().kind() == TypeKind::kSet;
      const std::vector<HostValue>& elements = value.Elements();
      for (size_t i = 0; i < elements.size(); ++i) {
        // The step is pushed before the null test so that the finding's path names the element:
        // the list ["a", null] reports index 1.
        path.push_back(is_set ? PathStep::OtherKey() : PathStep::IntKey(static_cast<int64_t>(i)));
        if (elements[i].IsNull()) {
          AppendDiagnostic(diags, MakeDiagnostic(gnplugin5::Diagnostic::ERROR, kNullElementSummary,
                                                 kNullElementDetail, &path));
        } else {
          FindNullElements(diags, elements[i], path);
        }
        // Pops on both branches, so the next sibling starts from the container's own path.
        path.pop_back();
      }
      return;
    }
    case TypeKind::kMap:
      for (const HostValue::MapEntry& e : value.MapEntries()) {
        path.push_back(PathStep::StringKey(e.first));
        FindNullElements(diags, e.second, path);
        path.pop_back();
      }
      return;
    case TypeKind::kObject: {
      const std::vector<HostType::Attribute>& attrs = value.type().attributes();
      const std::vector<HostValue>& values = value.Elements();
      for (size_t i = 0; i < attrs.size(); ++i) {
        path.push_back(PathStep::Attribute(attrs[i].name));
        // An object's values are held in the order of its type's attributes, so one index serves
        // both.
        FindNullElements(diags, values[i], path);
        path.pop_back();
      }
      return;
    }
    default:
      return;
  }
}

}  // namespace

HostType AttributeHostType(statuscake::ValueType type) {
  using statuscake::ValueType;
  switch (type) {
    case ValueType::Bool:
      return HostType::Bool();
    case ValueType::Int:
    case ValueType::Float:
      return HostType::Number();
    case ValueType::String:
      return HostType::String();
    case ValueType::StringSet:
      return HostType::Set(HostType::String());
  }
  return HostType::String();
}

HostType ObjectTypeOf(const AttributeTable& table, bool with_id) {
  std::vector<HostType::Attribute> attrs;
  attrs.reserve(table.size() + 1);
  for (const auto& [name, spec] : table) attrs.push_back({name, AttributeHostType(spec.type)});
  // A table that declares its own identifier keeps the declared type and gets no second entry.
  if (with_id && table.find(std::string(kIdAttribute)) == table.end()) {
    attrs.push_back({std::string(kIdAttribute), HostType::String()});
  }
  return HostType::Object(std::move(attrs));
}

base::Result<HostValue> DecodeDynamicValue(const gnplugin5::DynamicValue& dv,
                                           const HostType& wanted) {
  if (dv.msgpack().empty()) {
    return base::Error(std::string(dv.json().empty() ? kNoValue : kJsonOnlyValue));
  }
  ASSIGN_OR_RETURN(HostValue value, DecodeMsgpack(dv.msgpack(), wanted));
  // An empty MessagePack map reads as an object with no attributes. Where the
  // wanted object type has attributes, it stands for that object with every
  // attribute null, so that callers always see the schema's own type.
  if (wanted.kind() == TypeKind::kObject && value.IsKnown() &&
      value.type().kind() == TypeKind::kObject && value.Length() == 0 && !(value.type() == wanted)) {
    // With a wanted type of {id, name}, an empty map becomes {id: null, name: null}, each null
    // carrying its attribute's type.
    std::vector<HostValue> nulls;
    nulls.reserve(wanted.attributes().size());
    for (const HostType::Attribute& a : wanted.attributes()) nulls.push_back(HostValue::Null(a.type));
    return HostValue::Object(wanted, std::move(nulls));
  }
  return value;
}

base::Status EncodeDynamicValue(const HostValue& value, const HostType& wanted,
                                gnplugin5::DynamicValue* out) {
  // Encoding comes first, so a failure returns with `out` untouched.
  ASSIGN_OR_RETURN(std::string bytes, EncodeMsgpack(value, wanted));
  out->set_msgpack(std::move(bytes));
  out->clear_json();
  return base::Status::Ok();
}

void AppendOperationError(Diagnostics& diags, const base::Error& error) {
  AppendDiagnostic(diags,
                   MakeDiagnostic(gnplugin5::Diagnostic::ERROR, error.message(), "", nullptr));
}

bool AppendNullElementFindings(Diagnostics& diags, const HostValue& value) {
  const size_t before = diags.size();
  Path path;
  FindNullElements(diags, value, path);
  // Compares counts because the caller's list may already hold entries: 2 before and 3 after means
  // a finding.
  return diags.size() > before;
}

}  // namespace plugin
