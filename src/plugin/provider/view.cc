/*
 * Lets an operation read and change one object value by attribute name, then rebuilds the object
 * with the changes. The constructor lines up the attribute table with the object type by position,
 * and reads and writes resolve a name to that position. Writes go into a separate layer that hides
 * the values read, and Content merges the two. The identifier is kept apart from both, as a text
 * with its own written flag. AttributeValue and ReadAttribute convert between the operations'
 * plain values and host values, one in each direction.
 */
#include "plugin/provider/view.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "plugin/codec/convert.h"
#include "plugin/provider/dynamic.h"
#include "plugin/provider/env.h"

namespace plugin {
namespace {

using statuscake::AttributeSpec;
using statuscake::StringSet;
using statuscake::Value;
using statuscake::ValueType;

int32_t SaturatedInt32(const Number& n) {
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  if (std::optional<int64_t> i = n.ToInt64()) {
    if (*i < kMin) return kMin;
    if (*i > kMax) return kMax;
    return static_cast<int32_t>(*i);
  }
  const double d = std::trunc(n.ToDouble());
  if (d <= static_cast<double>(kMin)) return kMin;
  if (d >= static_cast<double>(kMax)) return kMax;
  return static_cast<int32_t>(d);
}

// A list is accepted as well as a set; a value of another kind gives the empty set.
StringSet ReadStringSet(const HostValue& v) {
  StringSet out;
  const TypeKind kind = v.type().kind();
  if (kind != TypeKind::kSet && kind != TypeKind::kList) return out;
  for (const HostValue& e : v.Elements()) {
    if (e.IsKnown() && e.type().kind() == TypeKind::kString) out.Add(std::string(e.AsString()));
  }
  return out;
}

// Values are matched to attributes by position, so the nulls follow the order of the type's
// attributes, each with its attribute's own type.
HostValue AllNullObject(const HostType& type) {
  std::vector<HostValue> values;
  values.reserve(type.attributes().size());
  for (const HostType::Attribute& a : type.attributes()) values.push_back(HostValue::Null(a.type));
  return HostValue::Object(type, std::move(values));
}

}  // namespace

// The value must hold exactly the alternative that the declared type asks for. Nothing is
// converted: an int32_t given for a Float attribute is an error.
base::Result<HostValue> AttributeValue(const AttributeSpec& spec, Value v) {
  auto wrong = [&]() { return base::Error("value of the wrong type for this attribute"); };
  switch (spec.type) {
    case ValueType::Bool:
      if (const bool* b = std::get_if<bool>(&v)) return HostValue::Bool(*b);
      return wrong();
    case ValueType::Int:
      if (const int32_t* i = std::get_if<int32_t>(&v)) return HostValue::Int(*i);
      return wrong();
    case ValueType::Float:
      if (const double* d = std::get_if<double>(&v)) {
        if (std::isnan(*d)) return base::Error("NaN is not a number value");
        return HostValue::Double(*d);
      }
      return wrong();
    case ValueType::String:
      if (const std::string* s = std::get_if<std::string>(&v)) return HostValue::String(*s);
      return wrong();
    case ValueType::StringSet: {
      std::vector<std::string> elements;
      if (const StringSet* s = std::get_if<StringSet>(&v)) {
        elements = s->List();
      } else if (auto* l = std::get_if<std::vector<std::string>>(&v)) {
        elements = std::move(*l);
      } else {
        return wrong();
      }
      // Normalise first, so that the element hash sees the stored text.
      StringSet set;
      // Two spellings of one text, such as an accented letter in composed and decomposed form, end
      // up as one element. The first element that cannot be normalised ends the conversion with
      // its error.
      for (const std::string& e : elements) {
        ASSIGN_OR_RETURN(std::string nfc, NormalizeString(e));
        set.Add(std::move(nfc));
      }
      std::vector<HostValue> values;
      for (std::string& e : set.List()) values.push_back(HostValue::NormalizedString(std::move(e)));
      return HostValue::Set(HostType::String(), std::move(values));
    }
  }
  return wrong();
}

// A value whose kind does not fit the declared type leaves the switch and reads as zero, just like
// null, so the result alone does not tell these cases apart.
Value ReadAttribute(const AttributeSpec& spec, const HostValue& v) {
  if (!v.IsKnown()) return statuscake::ZeroValue(spec.type);
  const TypeKind kind = v.type().kind();
  switch (spec.type) {
    case ValueType::Bool:
      if (kind == TypeKind::kBool) return v.AsBool();
      break;
    case ValueType::Int:
      if (kind == TypeKind::kNumber) return SaturatedInt32(v.AsNumber());
      break;
    case ValueType::Float:
      if (kind == TypeKind::kNumber) return v.AsNumber().ToDouble();
      break;
    case ValueType::String:
      if (kind == TypeKind::kString) return std::string(v.AsString());
      break;
    case ValueType::StringSet:
      return ReadStringSet(v);
  }
  return statuscake::ZeroValue(spec.type);
}

// Sets are tested apart because the value may hold either a StringSet or a list of strings; both
// count as zero when empty. For other types the comparison includes the alternative held, so a
// value of a different alternative is not zero.
bool IsZeroValue(const AttributeSpec& spec, const Value& v) {
  if (spec.type == ValueType::StringSet) {
    if (const auto* s = std::get_if<StringSet>(&v)) return s->empty();
    if (const auto* l = std::get_if<std::vector<std::string>>(&v)) return l->empty();
    return true;
  }
  return v == statuscake::ZeroValue(spec.type);
}

HostResourceView::HostResourceView(const AttributeTable& table, HostType type, HostValue object)
    : HostResourceView(table, std::move(type), std::move(object), Options{}) {}

HostResourceView::HostResourceView(const AttributeTable& table, HostType type, HostValue object,
                                   Options options)
    : table_(table), type_(std::move(type)), options_(options) {
  // The type check guarantees that positions in type_ are also valid positions in object_, which
  // Current and Content rely on.
  if (object.IsKnown() && object.type() == type_) {
    object_ = std::move(object);
  } else {
    object_ = AllNullObject(type_);
  }
  const std::vector<HostType::Attribute>& attrs = type_.attributes();
  written_.resize(attrs.size());
  // Both are in ascending name order: one walk pairs each attribute with its
  // entry in the table, so that a name is looked up once, in the type.
  specs_.assign(attrs.size(), nullptr);
  // With attributes a, c and table entries a, b, c, the walk skips b and pairs a and c. The stored
  // pointers lead into the table, so its entries must stay in place while the view exists.
  auto entry = table_.begin();
  for (size_t i = 0; i < attrs.size(); ++i) {
    while (entry != table_.end() && entry->first < attrs[i].name) ++entry;
    if (entry != table_.end() && entry->first == attrs[i].name) specs_[i] = &entry->second;
  }
  // A null, unknown or non-string id leaves the identifier empty.
  if (const HostValue* id = object_.Attribute(kIdAttribute)) {
    if (id->IsKnown() && id->type().kind() == TypeKind::kString) id_ = std::string(id->AsString());
  }
}

// Three outcomes matter to callers: a position with or without a spec, a spec with position -1 for
// a name only the table has, and neither for an unknown name.
HostResourceView::Found HostResourceView::Find(std::string_view name) const {
  const ptrdiff_t i = type_.AttributeIndex(name);
  if (i >= 0) return {specs_[static_cast<size_t>(i)], i};
  auto entry = table_.find(std::string(name));  // in the table, not in the type
  return {entry == table_.end() ? nullptr : &entry->second, -1};
}

const HostValue* HostResourceView::Current(ptrdiff_t index) const {
  if (index < 0) return nullptr;
  const std::optional<HostValue>& written = written_[static_cast<size_t>(index)];
  return written ? &*written : &object_.Elements()[static_cast<size_t>(index)];
}

// A name without a table entry reads as the empty string instead of failing, even when the object
// type has such an attribute.
Value HostResourceView::value(std::string_view name) const {
  const Found found = Find(name);
  if (found.spec == nullptr) return std::string();
  const AttributeSpec& spec = *found.spec;
  const HostValue* v = Current(found.index);
  if (v == nullptr) return statuscake::ZeroValue(spec.type);
  // setValue stores no nulls, so a written attribute never falls back to the environment, even
  // when it was written as 0 or false.
  if (options_.env_defaults && v->IsNull()) {
    if (std::optional<std::string> env = EnvDefault(spec)) {
      base::Result<HostValue> text = HostValue::String(*env);
      if (!text.ok()) return statuscake::ZeroValue(spec.type);
      // For an Int attribute, the text "30" reads as 30, while "abc" does not convert and reads as
      // 0.
      base::Result<HostValue> converted = ConvertTo(*text, AttributeHostType(spec.type));
      if (!converted.ok()) return statuscake::ZeroValue(spec.type);
      return ReadAttribute(spec, *converted);
    }
  }
  return ReadAttribute(spec, *v);
}

// "Set" means different from zero: an attribute explicitly given as 0, false or the empty string
// is reported as not set.
std::pair<Value, bool> HostResourceView::valueIfSet(std::string_view name) const {
  Value v = value(name);
  const AttributeSpec* spec = Find(name).spec;
  const bool set = spec != nullptr && !IsZeroValue(*spec, v);
  return {std::move(v), set};
}

base::Status HostResourceView::setValue(std::string_view name, Value v) {
  const Found found = Find(name);
  if (found.spec == nullptr || found.index < 0) {
    return base::Error("no attribute named " + std::string(name));
  }
  const ptrdiff_t i = found.index;
  // Conversion finishes before the slot is assigned, so a refused value leaves the earlier one in
  // place.
  base::Result<HostValue> hv = AttributeValue(*found.spec, std::move(v));
  if (!hv.ok()) return hv.error().WithPrefix(std::string(name) + ": ");
  written_[static_cast<size_t>(i)] = std::move(hv).value();
  return base::Status::Ok();
}

std::string HostResourceView::identifier() const { return id_; }

// There is no way to report an error here, so text that cannot be normalised is kept as given;
// Content then turns it into null. The flag records the call even when the text is empty or
// unchanged.
void HostResourceView::setIdentifier(std::string id) {
  base::Result<std::string> nfc = NormalizeString(id);
  id_ = nfc.ok() ? std::move(nfc).value() : std::move(id);
  id_written_ = true;
}

bool HostResourceView::Written(std::string_view name) const {
  if (name == kIdAttribute && id_written_) return true;
  const ptrdiff_t i = type_.AttributeIndex(name);
  return i >= 0 && written_[static_cast<size_t>(i)].has_value();
}

// For each position the order is: identifier, written value, null for an unknown, value read.
// Reading {1, unknown, "x"} and writing "y" to the third attribute gives {1, null, "y"}. The view
// itself is left unchanged.
HostValue HostResourceView::Content() const {
  const std::vector<HostType::Attribute>& attrs = type_.attributes();
  const std::vector<HostValue>& read = object_.Elements();
  std::vector<HostValue> values;
  values.reserve(attrs.size());
  for (size_t i = 0; i < attrs.size(); ++i) {
    const std::string& name = attrs[i].name;
    // Once setIdentifier has been called, its text wins over a setValue on "id", whichever came
    // last.
    if (name == kIdAttribute && id_written_ && attrs[i].type.kind() == TypeKind::kString) {
      // Identifiers come from the operations as plain text; one that is not
      // valid UTF-8 cannot be sent and is left out.
      base::Result<HostValue> id = HostValue::String(id_);
      values.push_back(id.ok() ? std::move(id).value() : HostValue::Null(attrs[i].type));
      continue;
    }
    if (written_[i]) {
      values.push_back(*written_[i]);
    } else if (read[i].IsUnknown()) {
      values.push_back(HostValue::Null(attrs[i].type));
    } else {
      values.push_back(read[i]);
    }
  }
  return HostValue::Object(type_, std::move(values));
}

}  // namespace plugin
