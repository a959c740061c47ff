#include "plugin/netrpc/flat.h"

#include <set>
#include <string>

#include "plugin/codec/state.h"
#include "plugin/definition/definition.h"

namespace plugin::netrpc {
namespace {

std::string LeafText(const HostValue& v) {
  switch (v.type().kind()) {
    case TypeKind::kBool:
      return v.AsBool() ? "true" : "false";
    case TypeKind::kNumber:
      return v.AsNumber().Text();
    default:
      return std::string(v.AsString());
  }
}

class Flattener {
 public:
  explicit Flattener(FlatState& out) : out_(out) {}

  base::Status Attributes(const std::string& prefix, const HostValue& object) {
    const auto& attrs = object.type().attributes();
    for (size_t i = 0; i < attrs.size(); ++i) {
      RETURN_IF_ERROR(Write(prefix + attrs[i].name, object.Elements()[i]));
    }
    return base::Status::Ok();
  }

  base::Status Write(const std::string& key, const HostValue& v) {
    const TypeKind kind = v.type().kind();
    if (v.IsNull()) return base::Status::Ok();
    if (v.IsUnknown()) {
      if (kind == TypeKind::kList || kind == TypeKind::kSet || kind == TypeKind::kTuple) {
        out_[key + ".#"] = kUnknownMarker;
      } else if (kind == TypeKind::kMap) {
        out_[key + ".%"] = kUnknownMarker;
      } else {
        out_[key] = kUnknownMarker;
      }
      return base::Status::Ok();
    }
    switch (kind) {
      case TypeKind::kBool:
      case TypeKind::kNumber:
      case TypeKind::kString:
        out_[key] = LeafText(v);
        return base::Status::Ok();
      case TypeKind::kList:
      case TypeKind::kTuple: {
        out_[key + ".#"] = std::to_string(v.Length());
        for (size_t i = 0; i < v.Length(); ++i) {
          RETURN_IF_ERROR(Write(key + "." + std::to_string(i), v.Elements()[i]));
        }
        return base::Status::Ok();
      }
      case TypeKind::kSet: {
        out_[key + ".#"] = std::to_string(v.Length());
        std::set<std::string> used;
        for (size_t i = 0; i < v.Length(); ++i) {
          const HostValue& e = v.Elements()[i];
          std::string token = SetToken(e, i);
          // Two elements whose hash codes collide still get entries of
          // their own.
          for (int n = 1; !used.insert(token).second; ++n) token = SetToken(e, i) + "_" + std::to_string(n);
          RETURN_IF_ERROR(Write(key + "." + token, e));
        }
        return base::Status::Ok();
      }
      case TypeKind::kMap:
        out_[key + ".%"] = std::to_string(v.Length());
        for (const auto& [k, e] : v.MapEntries()) RETURN_IF_ERROR(Write(key + "." + k, e));
        return base::Status::Ok();
      case TypeKind::kObject:
        return Attributes(key + ".", v);
      case TypeKind::kDynamic:
        break;
    }
    return base::Error("the value at " + key + " has no flat form");
  }

 private:
  static std::string SetToken(const HostValue& e, size_t position) {
    if (e.IsUnknown()) return "~" + std::to_string(position);
    if (e.IsNull() || !e.type().IsPrimitive()) return std::to_string(position);
    return std::to_string(statuscake::StringSet::HashCode(LeafText(e)));
  }

  FlatState& out_;
};

}  // namespace

base::Result<FlatState> FlattenObject(const HostValue& object) {
  FlatState out;
  if (!object.IsKnown()) return out;
  RETURN_IF_ERROR(Flattener(out).Attributes("", object));
  return out;
}

base::Status AppendFlat(const std::string& key, const HostValue& value, FlatState& out) {
  return Flattener(out).Write(key, value);
}

}  // namespace plugin::netrpc
