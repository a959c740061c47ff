// Stored states in JSON: reading them by type, and writing values back as
// JSON objects.

#include <charconv>
#include <cmath>
#include <exception>

#include "base/quote.h"
#include "plugin/codec/convert.h"
#include "plugin/codec/json_text.h"
#include "plugin/codec/msgpack.h"
#include "plugin/codec/path_stack.h"
#include "plugin/codec/state.h"
#include "plugin/codec/required_text.h"
#include "plugin/codec/type_json.h"

namespace plugin {
namespace {

using json = nlohmann::json;

// The shortest decimal text of a double, in the form JSON writers of the
// JavaScript family use: plain notation from 1e-6 up to below 1e21, else an
// exponent with a sign and no leading zeros ("1e+21", "1e-7").
std::string JSONNumberText(double d) {
  if (std::isinf(d)) return PlainDoubleText(d);
  char buf[64];
  double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    size_t e = s.find('e');
    std::string mant = s.substr(0, e);
    char sign = s[e + 1];
    std::string digits = s.substr(e + 2);
    while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
    return mant + "e" + sign + digits;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  if (s.find('e') == std::string::npos) return s;
  // to_chars chose an exponent for a value inside the plain range.
  return PlainDoubleText(d);
}

class StateReader {
 public:
  base::Result<HostValue> Read(const json& j, const HostType& t, int depth) {
    if (depth > kMaxNesting) return Fail(std::string(kTooDeep));
    if (j.is_null()) return HostValue::Null(t);
    switch (t.kind()) {
      case TypeKind::kBool:
        if (j.is_boolean()) return HostValue::Bool(j.get<bool>());
        if (j.is_string()) {
          if (std::optional<bool> b = BoolFromText(j.get_ref<const std::string&>())) {
            return HostValue::Bool(*b);
          }
        }
        return Fail(RequiredText(t));
      case TypeKind::kNumber: {
        if (j.is_number()) {
          // The number passes through a double, then is read as decimal text.
          auto n = Number::Parse(JSONNumberText(j.get<double>()));
          if (n.ok()) return HostValue::Number(std::move(n).value());
        } else if (j.is_string()) {
          auto n = Number::Parse(j.get_ref<const std::string&>());
          if (n.ok()) return HostValue::Number(std::move(n).value());
        }
        return Fail(RequiredText(t));
      }
      case TypeKind::kString: {
        std::string text;
        if (j.is_string()) {
          text = j.get<std::string>();
        } else if (j.is_number()) {
          text = JSONNumberText(j.get<double>());
        } else if (j.is_boolean()) {
          text = j.get<bool>() ? "true" : "false";
        } else {
          return Fail(RequiredText(t));
        }
        auto nfc = NormalizeString(text);
        if (!nfc.ok()) return Fail(RequiredText(t));
        return HostValue::NormalizedString(std::move(nfc).value());
      }
      case TypeKind::kList:
      case TypeKind::kSet:
      case TypeKind::kTuple: {
        if (!j.is_array()) {
          return Fail(RequiredText(t));
        }
        if (t.kind() == TypeKind::kTuple && j.size() != t.elements().size()) {
          return Fail(TupleLengthText(t.elements().size()));
        }
        std::vector<HostValue> elems;
        elems.reserve(j.size());
        for (size_t i = 0; i < j.size(); ++i) {
          const HostType& et = t.kind() == TypeKind::kTuple ? t.elements()[i] : t.element();
          path_.PushIndex(static_cast<int64_t>(i));
          ASSIGN_OR_RETURN(HostValue e, Read(j[i], et, depth + 1));
          path_.Pop();
          elems.push_back(std::move(e));
        }
        return HostValue::Collection(t, std::move(elems));
      }
      case TypeKind::kMap: {
        if (!j.is_object()) return Fail(RequiredText(t));
        std::vector<HostValue::MapEntry> entries;
        entries.reserve(j.size());
        for (auto it = j.begin(); it != j.end(); ++it) {
          auto key = NormalizeString(it.key());
          if (!key.ok()) return Fail(RequiredText(HostType::String()));
          path_.PushKey(*key);
          ASSIGN_OR_RETURN(HostValue e, Read(it.value(), t.element(), depth + 1));
          path_.Pop();
          entries.emplace_back(std::move(key).value(), std::move(e));
        }
        return HostValue::MapOfType(t, std::move(entries));
      }
      case TypeKind::kObject: {
        if (!j.is_object()) return Fail(RequiredText(t));
        const auto& attrs = t.attributes();
        std::vector<HostValue> values;
        values.reserve(attrs.size());
        for (const auto& a : attrs) values.push_back(HostValue::Null(a.type));
        for (auto it = j.begin(); it != j.end(); ++it) {
          ptrdiff_t at = t.AttributeIndex(it.key());
          if (at < 0) return Fail("unsupported attribute " + base::QuoteText(it.key()));
          path_.PushAttribute(it.key());
          ASSIGN_OR_RETURN(values[static_cast<size_t>(at)],
                           Read(it.value(), attrs[static_cast<size_t>(at)].type, depth + 1));
          path_.Pop();
        }
        return HostValue::Object(t, std::move(values));
      }
      case TypeKind::kDynamic: {
        if (!j.is_object() || !j.contains("type") || !j.contains("value")) {
          return Fail(RequiredText(t));
        }
        auto type = DecodeTypeJSON(j["type"].dump());
        if (!type.ok()) return Fail(type.error().message());
        return Read(j["value"], *type, depth + 1);
      }
    }
    return Fail("unsupported type " + t.FriendlyName());
  }

 private:
  base::Error Fail(std::string message) { return path_.Error(std::move(message)); }
  PathStack path_;
};

class JSONWriter {
 public:
  base::Result<json> Write(const HostValue& v, const HostType& t, int depth) {
    if (depth > kMaxNesting) return Fail(std::string(kTooDeep));
    if (v.IsUnknown()) return Fail("value is not known");
    if (t.IsDynamic() && !v.type().IsDynamic()) {
      ASSIGN_OR_RETURN(json inner, Write(v, v.type(), depth + 1));
      json out = json::object();
      out["value"] = std::move(inner);
      out["type"] = json::parse(EncodeTypeJSON(v.type()));
      return out;
    }
    if (v.IsNull()) return json(nullptr);
    switch (t.kind()) {
      case TypeKind::kBool:
        return json(v.AsBool());
      case TypeKind::kNumber:
        return json(v.AsNumber().ToDouble());
      case TypeKind::kString:
        return json(v.AsString());
      case TypeKind::kList:
      case TypeKind::kSet:
      case TypeKind::kTuple: {
        json out = json::array();
        const auto& elems = v.Elements();
        for (size_t i = 0; i < elems.size(); ++i) {
          const HostType& et = t.kind() == TypeKind::kTuple ? t.elements()[i] : t.element();
          path_.PushIndex(static_cast<int64_t>(i));
          ASSIGN_OR_RETURN(json e, Write(elems[i], et, depth + 1));
          path_.Pop();
          out.push_back(std::move(e));
        }
        return out;
      }
      case TypeKind::kMap: {
        json out = json::object();
        for (const auto& [k, e] : v.MapEntries()) {
          path_.PushKey(k);
          ASSIGN_OR_RETURN(out[k], Write(e, t.element(), depth + 1));
          path_.Pop();
        }
        return out;
      }
      case TypeKind::kObject: {
        json out = json::object();
        const auto& attrs = t.attributes();
        const auto& values = v.Elements();
        for (size_t i = 0; i < attrs.size(); ++i) {
          path_.PushAttribute(attrs[i].name);
          ASSIGN_OR_RETURN(out[attrs[i].name], Write(values[i], attrs[i].type, depth + 1));
          path_.Pop();
        }
        return out;
      }
      case TypeKind::kDynamic:
        break;
    }
    return Fail("unsupported type " + t.FriendlyName());
  }

 private:
  base::Error Fail(std::string message) { return path_.Error(std::move(message)); }
  PathStack path_;
};

void DropIn(json& j, const HostType& t, const std::function<void(const std::string&)>& dropped,
            int depth) {
  if (depth > kMaxNesting) return;
  switch (t.kind()) {
    case TypeKind::kObject: {
      if (!j.is_object()) return;
      for (auto it = j.begin(); it != j.end();) {
        ptrdiff_t at = t.AttributeIndex(it.key());
        if (at < 0) {
          std::string name = it.key();
          it = j.erase(it);
          dropped(name);
        } else {
          DropIn(it.value(), t.attributes()[static_cast<size_t>(at)].type, dropped, depth + 1);
          ++it;
        }
      }
      return;
    }
    case TypeKind::kList:
    case TypeKind::kSet:
      if (j.is_array()) {
        for (auto& e : j) DropIn(e, t.element(), dropped, depth + 1);
      }
      return;
    case TypeKind::kMap:
      if (j.is_object()) {
        for (auto& e : j) DropIn(e, t.element(), dropped, depth + 1);
      }
      return;
    case TypeKind::kTuple:
      if (j.is_array()) {
        for (size_t i = 0; i < j.size() && i < t.elements().size(); ++i) {
          DropIn(j[i], t.elements()[i], dropped, depth + 1);
        }
      }
      return;
    default:
      return;
  }
}

}  // namespace

base::Result<json> ParseJSONObject(std::string_view bytes) {
  json j;
  try {
    j = json::parse(bytes);
  } catch (const std::exception& e) {
    return base::Error(JSONReaderText(e.what()));
  }
  if (!j.is_object()) return base::Error("state is not a JSON object");
  return j;
}

void DropMembersNotInType(json& object, const HostType& type,
                          const std::function<void(const std::string& name)>& dropped) {
  DropIn(object, type, dropped, 0);
}

base::Result<HostValue> DecodeJSONState(const json& j, const HostType& type) {
  StateReader r;
  try {
    return r.Read(j, type, 0);
  } catch (const std::exception& e) {
    return base::Error(JSONReaderText(e.what()));
  }
}

base::Result<HostValue> DecodeJSONStateText(std::string_view bytes, const HostType& type) {
  ASSIGN_OR_RETURN(json j, ParseJSONObject(bytes));
  return DecodeJSONState(j, type);
}

base::Result<json> ValueToJSON(const HostValue& value, const HostType& type) {
  const HostValue* v = &value;
  HostValue converted;
  if (!value.type().ConformsTo(type)) {
    ASSIGN_OR_RETURN(converted, ConvertTo(value, type));
    v = &converted;
  }
  JSONWriter w;
  try {
    return w.Write(*v, type, 0);
  } catch (const std::exception& e) {
    return base::Error(JSONReaderText(e.what()));
  }
}

}  // namespace plugin
