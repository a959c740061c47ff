/*
 * Converts a host value to a wanted type by walking both together, and reads booleans from text.
 * ConvertTo starts a fresh Converter, whose Convert settles scalars itself and hands collections
 * to Sequence, ToMap or ToObject, which call Convert again for their members. The Converter's path
 * and depth are shared by the whole recursion: a step is pushed before a member is converted and
 * popped after success, so a failure carries the place where it arose. The first failure ends the
 * conversion.
 */
#include "plugin/codec/convert.h"
#include "base/quote.h"
#include "plugin/codec/msgpack.h"
#include "plugin/codec/path_stack.h"

#include "plugin/codec/required_text.h"

namespace plugin {
namespace {

class Converter {
 public:
  // A value that already conforms is returned before the depth check and without visiting its
  // members. Otherwise null and unknown are settled before the switch, so the accessors in its
  // scalar cases see only known values.
  base::Result<HostValue> Convert(const HostValue& v, const HostType& wanted) {
    if (v.type().ConformsTo(wanted)) return v;
    if (depth_ >= kMaxNesting) return Fail(std::string(kTooDeep));
    // Its destructor lowers the depth on every return path, so siblings do not add up: only
    // nesting counts towards the limit.
    struct Level {
      int& d;
      explicit Level(int& depth) : d(depth) { ++d; }
      ~Level() { --d; }
    } level(depth_);
    if (v.IsNull()) return HostValue::Null(wanted);
    if (v.IsUnknown()) return HostValue::Unknown(wanted);
    const TypeKind from = v.type().kind();
    switch (wanted.kind()) {
      case TypeKind::kString:
        if (from == TypeKind::kNumber) return HostValue::NormalizedString(v.AsNumber().Text());
        if (from == TypeKind::kBool) return HostValue::NormalizedString(v.AsBool() ? "true" : "false");
        break;
      case TypeKind::kNumber:
        if (from == TypeKind::kString) {
          auto n = Number::Parse(v.AsString());
          // The parser's own message is dropped; the failure below names the required type
          // instead.
          if (!n.ok()) break;
          return HostValue::Number(std::move(n).value());
        }
        break;
      case TypeKind::kBool:
        if (from == TypeKind::kString) {
          if (std::optional<bool> b = BoolFromText(v.AsString())) return HostValue::Bool(*b);
        }
        break;
      case TypeKind::kList:
      case TypeKind::kSet:
        if (from == TypeKind::kList || from == TypeKind::kSet || from == TypeKind::kTuple) {
          // The explicit reference return type matters: without it the lambda would return a copy
          // of the type for each element.
          return Sequence(v, wanted, [&](size_t) -> const HostType& { return wanted.element(); });
        }
        break;
      case TypeKind::kTuple:
        // A set is not accepted here, since tuple types are matched by position. A list of 2
        // elements for a tuple type of 3 fails on length before an element is converted.
        if (from == TypeKind::kList || from == TypeKind::kTuple) {
          size_t n = wanted.elements().size();
          if (v.Length() != n) {
            return Fail(TupleLengthText(n));
          }
          return Sequence(v, wanted, [&](size_t i) -> const HostType& { return wanted.elements()[i]; });
        }
        break;
      case TypeKind::kMap:
        if (from == TypeKind::kMap || from == TypeKind::kObject) return ToMap(v, wanted);
        break;
      case TypeKind::kObject:
        if (from == TypeKind::kMap || from == TypeKind::kObject) return ToObject(v, wanted);
        break;
      case TypeKind::kDynamic:
        return v;
    }
    return Fail(RequiredText(wanted));
  }

 private:
  base::Error Fail(std::string message) { return path_.Error(std::move(message)); }

  void Push(const std::string& name, bool is_attribute) {
    if (is_attribute) {
      path_.PushAttribute(name);
    } else {
      path_.PushKey(name);
    }
  }

  template <typename ElementType>
  base::Result<HostValue> Sequence(const HostValue& v, const HostType& wanted, ElementType element_type) {
    const auto& in = v.Elements();
    std::vector<HostValue> out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
      path_.PushIndex(static_cast<int64_t>(i));
      // A failure returns without the Pop. That is harmless because the error is already built and
      // the Converter is not used again.
      ASSIGN_OR_RETURN(HostValue e, Convert(in[i], element_type(i)));
      path_.Pop();
      out.push_back(std::move(e));
    }
    return HostValue::Collection(wanted, std::move(out));
  }

  // Calls `f(name, value, is_attribute)` for each entry of a map or
  // attribute of an object.
  template <typename F>
  static base::Status ForEachEntry(const HostValue& v, F f) {
    if (v.type().kind() == TypeKind::kMap) {
      for (const auto& [k, e] : v.MapEntries()) RETURN_IF_ERROR(f(k, e, false));
    } else {
      // An object keeps its names in its type and its values in a parallel list, so index i pairs
      // the two.
      const auto& attrs = v.type().attributes();
      const auto& values = v.Elements();
      for (size_t i = 0; i < attrs.size(); ++i) {
        RETURN_IF_ERROR(f(attrs[i].name, values[i], true));
      }
    }
    return base::Status();
  }

  // Source attribute names become keys: an object with a = true and b = "x" becomes, for a map of
  // strings, a = "true" and b = "x".
  base::Result<HostValue> ToMap(const HostValue& v, const HostType& wanted) {
    std::vector<HostValue::MapEntry> out;
    out.reserve(v.Length());
    RETURN_IF_ERROR(ForEachEntry(v, [&](const std::string& k, const HostValue& e, bool is_attribute) -> base::Status {
      Push(k, is_attribute);
      ASSIGN_OR_RETURN(HostValue c, Convert(e, wanted.element()));
      path_.Pop();
      out.emplace_back(k, std::move(c));
      return base::Status();
    }));
    return HostValue::MapOfType(wanted, std::move(out));
  }

  base::Result<HostValue> ToObject(const HostValue& v, const HostType& wanted) {
    const auto& attrs = wanted.attributes();
    std::vector<HostValue> out(attrs.size());
    std::vector<bool> seen(attrs.size(), false);
    RETURN_IF_ERROR(ForEachEntry(v, [&](const std::string& k, const HostValue& e, bool is_attribute) -> base::Status {
      // Results are stored by position in the wanted type, not in source order. An unknown name
      // fails before Push, so the path points at the enclosing object and the message gives the
      // name.
      ptrdiff_t i = wanted.AttributeIndex(k);
      if (i < 0) return Fail("unsupported attribute " + base::QuoteText(k));
      Push(k, is_attribute);
      ASSIGN_OR_RETURN(out[static_cast<size_t>(i)], Convert(e, attrs[static_cast<size_t>(i)].type));
      path_.Pop();
      seen[static_cast<size_t>(i)] = true;
      return base::Status();
    }));
    // With a and b wanted and only b supplied, seen is {false, true} and a is reported. An
    // attribute supplied as null counts as seen.
    for (size_t i = 0; i < attrs.size(); ++i) {
      if (!seen[i]) return Fail("attribute " + base::QuoteText(attrs[i].name) + " is required");
    }
    return HostValue::Object(wanted, std::move(out));
  }

  PathStack path_;
  int depth_ = 0;
};

}  // namespace

base::Result<HostValue> ConvertTo(const HostValue& value, const HostType& wanted) {
  Converter c;
  return c.Convert(value, wanted);
}

// The match is exact and case-sensitive: "True" or " 1" gives nullopt, which Convert reports as a
// failure.
std::optional<bool> BoolFromText(std::string_view text) {
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return std::nullopt;
}

}  // namespace plugin
