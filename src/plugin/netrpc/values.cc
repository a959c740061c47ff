/*
 * Turns JSON into typed host values and back. Reading starts with a new Reader that walks the JSON
 * and the wanted type side by side: Read settles null, unknown markers and depth, ReadKnown
 * follows the wanted type, and Natural takes over where the JSON itself decides the type, calling
 * Read again for nested members. The walk shares one path, which has to name the current member
 * whenever an error is made. Writing is a plain recursion over the value's own type and needs no
 * such state.
 */
#include "plugin/netrpc/values.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plugin/codec/convert.h"
#include "plugin/codec/msgpack.h"
#include "plugin/codec/path.h"
#include "plugin/codec/required_text.h"
#include "plugin/codec/state.h"
#include "plugin/rpc/jsonrpc.h"

namespace plugin::netrpc {
namespace {

using nlohmann::json;

// The string test has to come first, because get_ref to a string throws on JSON of another type.
bool IsUnknownMarker(const json& j) { return j.is_string() && j.get_ref<const std::string&>() == kUnknownMarker; }

// `j` read as the primitive type `t` when it comes in t's own JSON form (a
// string for a string, true/false for a bool, an integer for a number) or
// as null or the unknown marker, and reads without an error; nullopt for
// anything else, which the general reader takes (with the path for its
// error). The same value as the general reader gives: it reads such JSON
// in its natural type, which already conforms to `t`.
std::optional<HostValue> Exact(const json& j, const HostType& t) {
  if (j.is_null()) return HostValue::Null(t);
  switch (t.kind()) {
    case TypeKind::kString: {
      if (!j.is_string()) return std::nullopt;
      const std::string& text = j.get_ref<const std::string&>();
      // The marker is tested before the text is taken as a string, or an unknown would become
      // ordinary text. For a bool or a number the marker fails the JSON type test below, and Read
      // recognises it instead.
      if (text == kUnknownMarker) return HostValue::Unknown(t);
      base::Result<HostValue> v = HostValue::String(text);
      // The error is dropped here because no path is at hand; the general reader meets it again
      // and reports it with the path.
      if (!v.ok()) return std::nullopt;
      return std::move(v).value();
    }
    case TypeKind::kBool:
      if (!j.is_boolean()) return std::nullopt;
      return HostValue::Bool(j.get<bool>());
    case TypeKind::kNumber:
      // Unsigned comes first since is_number_integer is also true for unsigned JSON. Read as
      // int64_t, 18446744073709551615 would turn into -1.
      if (j.is_number_unsigned()) return HostValue::Number(Number::FromUint64(j.get<uint64_t>()));
      if (j.is_number_integer()) return HostValue::Int(j.get<int64_t>());
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Holds the state of one read. Each step pushed on path_ is popped again before the loop goes on
// or returns, so siblings never see each other's steps.
class Reader {
 public:
  base::Result<HostValue> Read(const json& j, const HostType& t) {
    if (j.is_null()) return HostValue::Null(t);
    if (IsUnknownMarker(j)) return HostValue::Unknown(t);
    // Bounds the recursion on deeply nested input. Null and the marker have already returned, so
    // they are still accepted at the limit.
    if (depth_ >= kMaxNesting) return Fail(std::string(kTooDeep));
    ++depth_;
    // ReadKnown has many early returns; keeping it a separate call lets all of them pass through
    // the decrement below.
    base::Result<HostValue> v = ReadKnown(j, t);
    --depth_;
    return v;
  }

 private:
  // Expects `j` to be neither null nor the unknown marker, which Read has already handled.
  base::Result<HostValue> ReadKnown(const json& j, const HostType& t) {
    switch (t.kind()) {
      case TypeKind::kBool:
      case TypeKind::kNumber:
      case TypeKind::kString: {
        if (j.is_array() || j.is_object()) return Fail(RequiredText(t));
        // Reads the JSON in its own type first and converts afterwards: for a wanted string, 5
        // becomes the number 5 and then the text "5". A failed conversion is reported as the type
        // that was required.
        ASSIGN_OR_RETURN(HostValue natural, Natural(j));
        base::Result<HostValue> v = ConvertTo(natural, t);
        if (!v.ok()) return Fail(RequiredText(t));
        return v;
      }
      case TypeKind::kDynamic:
        return Natural(j);
      case TypeKind::kList:
      case TypeKind::kSet:
      case TypeKind::kTuple: {
        if (!j.is_array()) return Fail(RequiredText(t));
        // The lengths must agree before the loop, which indexes the tuple's element types by array
        // position.
        if (t.kind() == TypeKind::kTuple && j.size() != t.elements().size()) {
          return Fail(TupleLengthText(t.elements().size()));
        }
        std::vector<HostValue> elems;
        elems.reserve(j.size());
        for (size_t i = 0; i < j.size(); ++i) {
          const HostType& et = t.kind() == TypeKind::kTuple ? t.elements()[i] : t.element();
          // Plain primitives skip the path bookkeeping; whatever Exact declines, errors included,
          // is read again below with its index on the path.
          if (std::optional<HostValue> e = Exact(j[i], et)) {
            elems.push_back(std::move(*e));
            continue;
          }
          path_.push_back(PathStep::IntKey(static_cast<int64_t>(i)));
          base::Result<HostValue> e = Read(j[i], et);
          path_.pop_back();
          if (!e.ok()) return e.error();
          elems.push_back(std::move(e).value());
        }
        return HostValue::Collection(t, std::move(elems));
      }
      case TypeKind::kMap: {
        if (!j.is_object()) return Fail(RequiredText(t));
        std::vector<HostValue::MapEntry> entries;
        for (const auto& [key, member] : j.items()) {
          path_.push_back(PathStep::StringKey(key));
          base::Result<HostValue> e = Read(member, t.element());
          base::Result<std::string> nfc = NormalizeString(key);
          // Made while the key is still on the path. An error in the member wins over one in the
          // key, and because a bad key turns `e` into an error, the key's value is taken below
          // only when it exists.
          if (e.ok() && !nfc.ok()) e = Fail(nfc.error().message());
          path_.pop_back();
          if (!e.ok()) return e.error();
          entries.emplace_back(std::move(nfc).value(), std::move(e).value());
        }
        return HostValue::MapOfType(t, std::move(entries));
      }
      case TypeKind::kObject: {
        if (!j.is_object()) return Fail(RequiredText(t));
        // Extra members are looked for before any attribute is read, so they are reported ahead of
        // a bad attribute value.
        for (const auto& [key, member] : j.items()) {
          if (t.AttributeIndex(key) < 0) {
            path_.push_back(PathStep::Attribute(key));
            base::Error e = Fail("unsupported attribute");
            path_.pop_back();
            return e;
          }
        }
        std::vector<HostValue> values;
        values.reserve(t.attributes().size());
        // Follows the type's attribute order, not the JSON's, so that each value lands at its
        // attribute's index.
        for (const HostType::Attribute& a : t.attributes()) {
          auto it = j.find(a.name);
          if (it == j.end()) {
            values.push_back(HostValue::Null(a.type));
            continue;
          }
          if (std::optional<HostValue> v = Exact(*it, a.type)) {
            values.push_back(std::move(*v));
            continue;
          }
          path_.push_back(PathStep::Attribute(a.name));
          base::Result<HostValue> v = Read(*it, a.type);
          path_.pop_back();
          if (!v.ok()) return v.error();
          values.push_back(std::move(v).value());
        }
        return HostValue::Object(t, std::move(values));
      }
    }
    return Fail("unsupported type " + t.FriendlyName());
  }

  // A value of the JSON's own type: bool, number, string, a tuple for an
  // array and an object for an object.
  base::Result<HostValue> Natural(const json& j) {
    if (j.is_null()) return HostValue();
    if (IsUnknownMarker(j)) return HostValue::Unknown(HostType::Dynamic());
    switch (j.type()) {
      case json::value_t::boolean:
        return HostValue::Bool(j.get<bool>());
      case json::value_t::number_integer:
        return HostValue::Int(j.get<int64_t>());
      case json::value_t::number_unsigned:
        return HostValue::Number(Number::FromUint64(j.get<uint64_t>()));
      case json::value_t::number_float:
        return HostValue::Double(j.get<double>());
      case json::value_t::binary: {
        // A number beyond the double range, kept as its text by the line
        // reader (jsonrpc.h): exact, or an error where it is.
        base::Result<Number> n = Number::Parse(*mux::NumberText(j));
        if (!n.ok()) return Fail(n.error().message());
        return HostValue::Number(std::move(n).value());
      }
      case json::value_t::string: {
        base::Result<HostValue> s = HostValue::String(j.get_ref<const std::string&>());
        if (!s.ok()) return Fail(s.error().message());
        return s;
      }
      case json::value_t::array: {
        std::vector<HostValue> elems;
        for (size_t i = 0; i < j.size(); ++i) {
          path_.push_back(PathStep::IntKey(static_cast<int64_t>(i)));
          // Goes through Read rather than straight to Natural so that nesting is counted: for
          // [[1]] depth_ reaches 1 at the outer array, 2 at the inner one and 3 at the number.
          base::Result<HostValue> e = Read(j[i], HostType::Dynamic());
          path_.pop_back();
          if (!e.ok()) return e.error();
          elems.push_back(std::move(e).value());
        }
        return HostValue::Tuple(std::move(elems));
      }
      case json::value_t::object: {
        std::vector<HostValue::MapEntry> attrs;
        for (const auto& [key, member] : j.items()) {
          path_.push_back(PathStep::Attribute(key));
          base::Result<HostValue> e = Read(member, HostType::Dynamic());
          path_.pop_back();
          if (!e.ok()) return e.error();
          attrs.emplace_back(key, std::move(e).value());
        }
        return HostValue::ObjectFrom(std::move(attrs));
      }
      default:
        return Fail("unsupported JSON value");
    }
  }

  // Uses the path as it stands at the call, so call it before the failing member's step is popped.
  base::Error Fail(std::string message) const { return PathErrorAt(path_, std::move(message)); }

  Path path_;
  int depth_ = 0;
};

json NumberToJSON(const Number& n) {
  if (std::optional<int64_t> i = n.ToInt64()) return *i;
  // 0.5 is written as a double, while 18446744073709551615 fits neither int64_t nor a double
  // exactly and goes out as text. Infinity is excluded because JSON has no number for it and the
  // library would print null.
  if (std::optional<double> d = n.ToExactDouble(); d && !n.IsInfinite()) return *d;
  return n.Text();
}

}  // namespace

base::Result<HostValue> ValueFromJSON(const json& j, const HostType& wanted) { return Reader().Read(j, wanted); }

json JSONFromValue(const HostValue& v) {
  // Null and unknown are settled before the switch, whose accessors need an actual value.
  if (v.IsNull()) return nullptr;
  if (v.IsUnknown()) return std::string(kUnknownMarker);
  switch (v.type().kind()) {
    case TypeKind::kBool:
      return v.AsBool();
    case TypeKind::kNumber:
      return NumberToJSON(v.AsNumber());
    case TypeKind::kString:
      return v.AsString();
    case TypeKind::kList:
    case TypeKind::kSet:
    case TypeKind::kTuple: {
      // Starts as an explicit array, since a default json is null and an empty list would then
      // read back as a null one.
      json out = json::array();
      for (const HostValue& e : v.Elements()) out.push_back(JSONFromValue(e));
      return out;
    }
    case TypeKind::kMap: {
      json out = json::object();
      for (const auto& [key, e] : v.MapEntries()) out[key] = JSONFromValue(e);
      return out;
    }
    case TypeKind::kObject: {
      json out = json::object();
      const auto& attrs = v.type().attributes();
      // Elements are stored in the order of the type's attributes, so one index serves both. Null
      // attributes are written out as null, not left out.
      for (size_t i = 0; i < attrs.size(); ++i) out[attrs[i].name] = JSONFromValue(v.Elements()[i]);
      return out;
    }
    case TypeKind::kDynamic:
      break;
  }
  return nullptr;
}

}  // namespace plugin::netrpc
