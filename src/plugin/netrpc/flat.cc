#include "plugin/netrpc/flat.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Where the flattener puts an entry: in the map (a key written twice keeps
// its last text) or at the end of the entries (ordered afterwards).
void Put(FlatState& out, const std::string& key, std::string text) { out[key] = std::move(text); }
void Put(FlatEntries& out, const std::string& key, std::string text) { out.emplace_back(key, std::move(text)); }

// Appends `suffix` to a key for as long as it lives.
class KeyPart {
 public:
  KeyPart(std::string& key, std::string_view suffix) : key_(key), size_(key.size()) { key.append(suffix); }
  ~KeyPart() { key_.resize(size_); }
  KeyPart(const KeyPart&) = delete;
  KeyPart& operator=(const KeyPart&) = delete;

 private:
  std::string& key_;
  const size_t size_;
};

// Writes the entries of values into `out`; each value's key is built in
// one buffer, which a value's parts extend and give back.
template <typename Out>
class Flattener {
 public:
  explicit Flattener(Out& out) : out_(out) {}

  // The attributes of `object` below `key` (with its dot, or empty).
  base::Status Attributes(std::string& key, const HostValue& object) {
    const auto& attrs = object.type().attributes();
    for (size_t i = 0; i < attrs.size(); ++i) {
      const KeyPart name(key, attrs[i].name);
      RETURN_IF_ERROR(Write(key, object.Elements()[i]));
    }
    return base::Status::Ok();
  }

  base::Status Write(std::string& key, const HostValue& v) {
    const TypeKind kind = v.type().kind();
    if (v.IsNull()) return base::Status::Ok();
    if (v.IsUnknown()) {
      if (kind == TypeKind::kList || kind == TypeKind::kSet || kind == TypeKind::kTuple) {
        Count(key, ".#", std::string(kUnknownMarker));
      } else if (kind == TypeKind::kMap) {
        Count(key, ".%", std::string(kUnknownMarker));
      } else {
        Put(out_, key, std::string(kUnknownMarker));
      }
      return base::Status::Ok();
    }
    switch (kind) {
      case TypeKind::kBool:
      case TypeKind::kNumber:
      case TypeKind::kString:
        Put(out_, key, LeafText(v));
        return base::Status::Ok();
      case TypeKind::kList:
      case TypeKind::kTuple: {
        Count(key, ".#", std::to_string(v.Length()));
        for (size_t i = 0; i < v.Length(); ++i) {
          const KeyPart element(key, "." + std::to_string(i));
          RETURN_IF_ERROR(Write(key, v.Elements()[i]));
        }
        return base::Status::Ok();
      }
      case TypeKind::kSet: {
        Count(key, ".#", std::to_string(v.Length()));
        const std::vector<std::string> tokens = SetTokens(v);
        for (size_t i = 0; i < v.Length(); ++i) {
          const KeyPart element(key, ".");
          key += tokens[i];
          RETURN_IF_ERROR(Write(key, v.Elements()[i]));
        }
        return base::Status::Ok();
      }
      case TypeKind::kMap:
        Count(key, ".%", std::to_string(v.Length()));
        for (const auto& [k, e] : v.MapEntries()) {
          const KeyPart entry(key, ".");
          key += k;
          RETURN_IF_ERROR(Write(key, e));
        }
        return base::Status::Ok();
      case TypeKind::kObject: {
        const KeyPart dot(key, ".");
        return Attributes(key, v);
      }
      case TypeKind::kDynamic:
        break;
    }
    return base::Error("the value at " + key + " has no flat form");
  }

 private:
  void Count(std::string& key, std::string_view suffix, std::string text) {
    const KeyPart count(key, suffix);
    Put(out_, key, std::move(text));
  }

  static std::string SetToken(const HostValue& e, size_t position) {
    if (e.IsUnknown()) return "~" + std::to_string(position);
    if (e.IsNull() || !e.type().IsPrimitive()) return std::to_string(position);
    const int32_t code = statuscake::StringSet::HashCode(e.type().kind() == TypeKind::kString ? e.AsString()
                                                                                              : LeafText(e));
    char digits[16];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, code);
    return std::string(digits, end.ptr);
  }

  // The token of each element of a known set: its own, or when an element
  // before it took that one already (hash codes that collide), the first
  // of its own with "_1", "_2", ... that is free.
  static std::vector<std::string> SetTokens(const HostValue& set) {
    std::vector<std::string> tokens;
    tokens.reserve(set.Length());
    for (size_t i = 0; i < set.Length(); ++i) tokens.push_back(SetToken(set.Elements()[i], i));
    // Distinct tokens as a rule: then each element keeps its own.
    if (tokens.size() < 2) return tokens;
    std::vector<std::string_view> sorted(tokens.begin(), tokens.end());
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) return tokens;
    std::set<std::string> used;
    for (std::string& own : tokens) {
      std::string token = own;
      for (int n = 1; !used.insert(token).second; ++n) token = own + "_" + std::to_string(n);
      own = std::move(token);
    }
    return tokens;
  }

  Out& out_;
};

}  // namespace

base::Result<FlatState> FlattenObject(const HostValue& object) {
  FlatState out;
  if (!object.IsKnown()) return out;
  std::string key;
  RETURN_IF_ERROR(Flattener<FlatState>(out).Attributes(key, object));
  return out;
}

base::Status AppendFlat(const std::string& key, const HostValue& value, FlatState& out) {
  std::string buffer = key;
  return Flattener<FlatState>(out).Write(buffer, value);
}

base::Status FlattenAttribute(const std::string& key, const HostValue& value, FlatEntries& out) {
  out.clear();
  std::string buffer = key;
  RETURN_IF_ERROR(Flattener<FlatEntries>(out).Write(buffer, value));
  // The entries come in key order unless a list has more than ten elements
  // or a set's hash codes are not in the elements' order.
  const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  const auto not_ascending = [](const auto& a, const auto& b) { return !(a.first < b.first); };
  if (std::adjacent_find(out.begin(), out.end(), not_ascending) == out.end()) return base::Status::Ok();
  // Few entries as a rule: each is moved into place after the ones before
  // it with the same key, which keeps their order as stable_sort does.
  if (out.size() <= 32) {
    for (auto it = out.begin() + 1; it != out.end(); ++it) {
      std::rotate(std::upper_bound(out.begin(), it, *it, by_key), it, it + 1);
    }
  } else {
    std::stable_sort(out.begin(), out.end(), by_key);
  }
  // A key written twice (a map key with dots can spell the key of another
  // entry) keeps the text written last, as in the map.
  size_t kept = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (kept > 0 && out[kept - 1].first == out[i].first) {
      out[kept - 1].second = std::move(out[i].second);
      continue;
    }
    if (kept != i) out[kept] = std::move(out[i]);
    ++kept;
  }
  out.resize(kept);
  return base::Status::Ok();
}

}  // namespace plugin::netrpc
