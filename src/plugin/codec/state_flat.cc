// Stored states in the legacy flat form: one string per leaf, keyed by a
// dotted path.

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "base/quote.h"
#include "plugin/codec/convert.h"
#include "plugin/codec/msgpack.h"
#include "plugin/codec/required_text.h"
#include "plugin/codec/state.h"

namespace plugin {
namespace {

using FlatMap = std::map<std::string, std::string>;

// The entries of a flat state in one of the two holders the reader takes:
// a map, or entry views in ascending key order. The reader asks for keys in
// ascending order as a rule (attributes by name, then each one's count and
// elements), so in the views the entry after the last one found is tried
// before a search: when it is the first entry at or after the key asked
// for, that is the answer.
template <typename Flat>
class Entries;

template <>
class Entries<FlatMap> {
 public:
  using Iterator = FlatMap::const_iterator;
  explicit Entries(const FlatMap& flat) : flat_(flat) {}
  Iterator end() const { return flat_.end(); }
  size_t size() const { return flat_.size(); }
  Iterator Find(const std::string& key) const { return flat_.find(key); }
  // The first entry at or after `key`.
  Iterator FirstFrom(const std::string& key) const { return flat_.lower_bound(key); }

 private:
  const FlatMap& flat_;
};

template <>
class Entries<FlatEntryViews> {
 public:
  using Iterator = FlatEntryViews::const_iterator;
  explicit Entries(const FlatEntryViews& flat) : flat_(flat), next_(flat.begin()) {}
  Iterator end() const { return flat_.end(); }
  size_t size() const { return flat_.size(); }
  Iterator Find(std::string_view key) {
    // The entry after the last one found is the one asked for as a rule
    // (the keys are in ascending order, so it is also the first at or
    // after the key).
    if (next_ != flat_.end() && next_->first == key) return next_++;
    Iterator it = FirstFrom(key);
    if (it == flat_.end() || it->first != key) return flat_.end();
    next_ = it + 1;
    return it;
  }
  Iterator FirstFrom(std::string_view key) const {
    const bool after_previous = next_ == flat_.begin() || (next_ - 1)->first < key;
    if (after_previous && (next_ == flat_.end() || !(next_->first < key))) return next_;
    return std::lower_bound(flat_.begin(), flat_.end(), key,
                            [](const auto& entry, std::string_view k) { return entry.first < k; });
  }

 private:
  const FlatEntryViews& flat_;
  Iterator next_;
};

template <typename Flat>
class FlatReader {
 public:
  explicit FlatReader(const Flat& flat) : flat_(flat) {}

  base::Result<HostValue> ReadObjectAttributes(const std::string& prefix, const HostType& t,
                                               int depth) {
    const auto& attrs = t.attributes();
    std::vector<HostValue> values;
    values.reserve(attrs.size());
    std::string key;  // one buffer for the attributes' keys
    for (const auto& a : attrs) {
      key.assign(prefix).append(a.name);
      ASSIGN_OR_RETURN(HostValue v, Read(key, a.type, depth + 1));
      values.push_back(std::move(v));
    }
    return HostValue::Object(t, std::move(values));
  }

  base::Result<HostValue> Read(const std::string& key, const HostType& t, int depth) {
    if (depth > kMaxNesting) return base::Error(std::string(kTooDeep));
    auto own = flat_.Find(key);
    bool own_unknown = own != flat_.end() && own->second == kUnknownMarker;
    switch (t.kind()) {
      case TypeKind::kBool:
      case TypeKind::kNumber:
      case TypeKind::kString:
        if (own == flat_.end()) return HostValue::Null(t);
        if (own_unknown) return HostValue::Unknown(t);
        return Leaf(key, own->second, t);
      case TypeKind::kDynamic:
        if (own == flat_.end()) return HostValue::Null(t);
        if (own_unknown) return HostValue::Unknown(t);
        return Leaf(key, own->second, HostType::String());
      case TypeKind::kList:
      case TypeKind::kTuple: {
        if (own_unknown) return HostValue::Unknown(t);
        ASSIGN_OR_RETURN(CountEntry count, Count(key + ".#"));
        if (!count.present) return HostValue::Null(t);
        if (count.unknown) return HostValue::Unknown(t);
        if (t.kind() == TypeKind::kTuple && count.n != t.elements().size()) {
          return base::Error("invalid count value for " + base::QuoteText(key + ".#") +
                             " in state: " + TupleLengthText(t.elements().size()));
        }
        std::vector<HostValue> elems;
        elems.reserve(count.n);
        std::string element_key = key + ".";  // one buffer for the elements' keys
        const size_t base = element_key.size();
        for (size_t i = 0; i < count.n; ++i) {
          const HostType& et = t.kind() == TypeKind::kTuple ? t.elements()[i] : t.element();
          element_key.resize(base);
          element_key += std::to_string(i);
          ASSIGN_OR_RETURN(HostValue e, Read(element_key, et, depth + 1));
          elems.push_back(std::move(e));
        }
        return HostValue::Collection(t, std::move(elems));
      }
      case TypeKind::kSet:
      case TypeKind::kMap: {
        if (own_unknown) return HostValue::Unknown(t);
        const bool is_set = t.kind() == TypeKind::kSet;
        ASSIGN_OR_RETURN(CountEntry count, Count(key + (is_set ? ".#" : ".%")));
        if (!count.present) return HostValue::Null(t);
        if (count.unknown) return HostValue::Unknown(t);
        const HostType& et = t.element();
        // Map keys of primitive elements may hold dots; other elements have
        // entries below their token.
        std::string element_key = key + ".";  // one buffer for the elements' keys
        const size_t base = element_key.size();
        const std::vector<std::string_view> tokens = Tokens(element_key, !et.IsPrimitive(), count.n);
        std::vector<HostValue> elems;
        std::vector<HostValue::MapEntry> entries;
        if (is_set) {
          elems.reserve(tokens.size());
        } else {
          entries.reserve(tokens.size());
        }
        for (const std::string_view token : tokens) {
          element_key.resize(base);
          element_key += token;
          ASSIGN_OR_RETURN(HostValue e, Read(element_key, et, depth + 1));
          if (is_set) {
            elems.push_back(std::move(e));
          } else {
            auto nfc = NormalizeString(token);
            if (!nfc.ok()) {
              return base::Error("invalid value for " + base::QuoteText(element_key) +
                                 " in state: string is required");
            }
            entries.emplace_back(std::move(nfc).value(), std::move(e));
          }
        }
        if (is_set) return HostValue::Collection(t, std::move(elems));
        return HostValue::MapOfType(t, std::move(entries));
      }
      case TypeKind::kObject: {
        if (own_unknown) return HostValue::Unknown(t);
        std::string prefix = key + ".";
        auto it = flat_.FirstFrom(prefix);
        if (it == flat_.end() || it->first.compare(0, prefix.size(), prefix) != 0) {
          return HostValue::Null(t);
        }
        return ReadObjectAttributes(prefix, t, depth);
      }
    }
    return base::Error("unsupported type " + t.FriendlyName());
  }

 private:
  base::Result<HostValue> Leaf(const std::string& key, std::string_view text, const HostType& t) {
    // ASCII text in the kind's own form reads without the conversion (which
    // would give the same value); anything else, errors included, takes it.
    if (IsASCII(text)) {
      switch (t.kind()) {
        case TypeKind::kString:
          return HostValue::NormalizedString(text);
        case TypeKind::kNumber:
          if (base::Result<Number> n = Number::Parse(text); n.ok()) return HostValue::Number(std::move(n).value());
          break;
        case TypeKind::kBool:
          if (std::optional<bool> b = BoolFromText(text)) return HostValue::Bool(*b);
          break;
        default:
          break;
      }
    }
    auto s = HostValue::String(text);
    base::Result<HostValue> v = s.ok() ? ConvertTo(*s, t) : base::Result<HostValue>(s.error());
    if (!v.ok()) {
      return base::Error("invalid value for " + base::QuoteText(key) + " in state: " + v.error().message());
    }
    return v;
  }

  // The count entry at `key`: absent, unknown (the marker), or a number; an
  // error when it is not a decimal integer (or claims more elements than the
  // state has entries).
  struct CountEntry {
    bool present = false;
    bool unknown = false;
    size_t n = 0;
  };
  base::Result<CountEntry> Count(const std::string& key) {
    auto it = flat_.Find(key);
    if (it == flat_.end()) return CountEntry{};
    const std::string_view text = it->second;
    if (text == kUnknownMarker) return CountEntry{true, true, 0};
    auto invalid = [&](const std::string& why) {
      return base::Error("invalid count value for " + base::QuoteText(key) + " in state: " + why);
    };
    int64_t n = 0;
    const char* b = text.data();
    const char* e = b + text.size();
    if (b != e && *b == '+') ++b;
    auto r = std::from_chars(b, e, n);
    if (text.empty() || r.ec != std::errc() || r.ptr != e) {
      return invalid(base::QuoteText(text) + " is not a decimal integer");
    }
    if (n < 0) return invalid("negative count " + std::to_string(n));
    if (static_cast<uint64_t>(n) > flat_.size()) {
      return invalid("count " + std::to_string(n) + " exceeds the entries of the state");
    }
    return CountEntry{true, false, static_cast<size_t>(n)};
  }

  // The element tokens below `prefix`, in ascending byte order, each once:
  // each key's rest after the prefix, cut at the first dot when `cut`; the
  // count entries "#" and "%" excluded. Views of the keys; room is made
  // for `expected` of them (the count entry's).
  std::vector<std::string_view> Tokens(const std::string& prefix, bool cut, size_t expected) {
    std::vector<std::string_view> out;
    out.reserve(expected);
    for (auto it = flat_.FirstFrom(prefix);
         it != flat_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
      std::string_view rest = std::string_view(it->first).substr(prefix.size());
      if (cut) rest = rest.substr(0, rest.find('.'));
      if (rest == "#" || rest == "%") continue;
      out.push_back(rest);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  Entries<Flat> flat_;
};

}  // namespace

base::Result<HostValue> DecodeFlatState(const std::map<std::string, std::string>& flat,
                                        const HostType& type) {
  FlatReader<FlatMap> r(flat);
  if (type.kind() != TypeKind::kObject) return r.Read("", type, 0);
  return r.ReadObjectAttributes("", type, 0);
}

base::Result<HostValue> DecodeFlatStateViews(const FlatEntryViews& flat, const HostType& type) {
  FlatReader<FlatEntryViews> r(flat);
  if (type.kind() != TypeKind::kObject) return r.Read("", type, 0);
  return r.ReadObjectAttributes("", type, 0);
}

}  // namespace plugin
