// MessagePack decoding of values by the wanted type.
//
// Design note: this is a small hand-written pull reader rather than
// msgpack-cxx's unpacker. The unpacker builds a generic object tree of the
// whole input first and reports failures as exceptions of its own, so it
// cannot give what the protocol needs: an error at the exact path of the item
// at fault, with the wanted type's own text; "end of input" where an item
// should start told apart from an item cut short; every extension read as an
// unknown value whatever its type; and a nesting limit tied to the types
// being read. The reader looks at each item only once, never reserves more
// elements than the remaining bytes could hold, and deduplicates sets by
// sorting, so large arrays and maps cost O(n log n) at worst.

#include <cmath>
#include <cstring>
#include <optional>

#include "plugin/codec/msgpack.h"
#include "plugin/codec/path_stack.h"
#include "plugin/codec/required_text.h"
#include "plugin/codec/type_json.h"

namespace plugin {
namespace {

// The wanted type's error text for an item of the wrong kind or cut short.
std::string TypeErrorText(const HostType& t) {
  if (t.IsDynamic()) return "dynamic value array must have exactly two elements";
  return RequiredText(t);
}

// Whether two texts are equal. Neighbours in a sorted set mostly differ in
// their last byte, which is compared first.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || (a.back() == b.back() && a == b));
}

class Decoder {
 public:
  explicit Decoder(std::string_view bytes)
      : p_(reinterpret_cast<const uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

  base::Status Decode(const HostType& wanted, int depth, HostValue* out) {
    if (depth > kMaxNesting) return Fail(std::string(kTooDeep));
    if (p_ == end_) return Fail(std::string(kEndOfInput));
    const uint8_t b = *p_;
    if (IsExt(b)) {
      if (!SkipExt()) return Fail(TypeErrorText(wanted));
      return Done(out, HostValue::Unknown(wanted));
    }
    if (wanted.IsDynamic()) return DecodeDynamic(depth, out);
    if (b == 0xc0) {
      ++p_;
      return Done(out, HostValue::Null(wanted));
    }
    switch (wanted.kind()) {
      case TypeKind::kBool:
        if (b == 0xc2 || b == 0xc3) {
          ++p_;
          return Done(out, HostValue::Bool(b == 0xc3));
        }
        return Fail(TypeErrorText(wanted));
      case TypeKind::kNumber: {
        auto n = ReadNumber();
        if (!n) return Fail(TypeErrorText(wanted));
        return Done(out, HostValue::Number(std::move(*n)));
      }
      case TypeKind::kString: {
        auto s = ReadStrOrBin();
        if (!s) return Fail(TypeErrorText(wanted));
        if (IsASCII(*s)) return Done(out, HostValue::NormalizedString(*s));
        auto nfc = NormalizeString(*s);
        if (!nfc.ok()) return Fail(TypeErrorText(wanted));
        return Done(out, HostValue::NormalizedString(std::move(nfc).value()));
      }
      case TypeKind::kList:
      case TypeKind::kSet:
        return DecodeSequence(wanted, depth, out);
      case TypeKind::kTuple:
        return DecodeTuple(wanted, depth, out);
      case TypeKind::kMap:
        return DecodeMap(wanted, depth, out);
      case TypeKind::kObject:
        return DecodeObject(wanted, depth, out);
      case TypeKind::kDynamic:
        break;
    }
    return Fail("unsupported type " + wanted.FriendlyName());
  }

 private:
  base::Error Fail(std::string message) { return path_.Error(std::move(message)); }

  static base::Status Done(HostValue* out, HostValue v) {
    *out = std::move(v);
    return base::Status();
  }

  size_t Left() const { return static_cast<size_t>(end_ - p_); }

  // Reads a big-endian unsigned integer of `n` bytes.
  bool ReadBE(size_t n, uint64_t* out) {
    if (Left() < n) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p_[i];
    p_ += n;
    *out = v;
    return true;
  }

  static bool IsExt(uint8_t b) { return (b >= 0xd4 && b <= 0xd8) || (b >= 0xc7 && b <= 0xc9); }

  bool SkipExt() {
    const uint8_t b = *p_++;
    uint64_t len = 0;
    if (b >= 0xd4 && b <= 0xd8) {
      len = uint64_t{1} << (b - 0xd4);
    } else if (!ReadBE(size_t{1} << (b - 0xc7), &len)) {
      return false;
    }
    if (Left() < len + 1) return false;  // the type byte, then the data
    p_ += len + 1;
    return true;
  }

  // A string or bin item; nullopt when the item is of another kind or cut
  // short.
  std::optional<std::string_view> ReadStrOrBin() {
    const uint8_t b = *p_;
    uint64_t len = 0;
    const uint8_t* start = p_;
    ++p_;
    bool ok = true;
    if (b >= 0xa0 && b <= 0xbf) {
      len = b & 0x1f;
    } else if (b == 0xd9 || b == 0xc4) {
      ok = ReadBE(1, &len);
    } else if (b == 0xda || b == 0xc5) {
      ok = ReadBE(2, &len);
    } else if (b == 0xdb || b == 0xc6) {
      ok = ReadBE(4, &len);
    } else {
      ok = false;
    }
    if (!ok || Left() < len) {
      p_ = start;
      return std::nullopt;
    }
    std::string_view s(reinterpret_cast<const char*>(p_), static_cast<size_t>(len));
    p_ += len;
    return s;
  }

  std::optional<Number> ReadNumber() {
    const uint8_t b = *p_;
    if (b <= 0x7f) {
      ++p_;
      return Number::FromInt64(b);
    }
    if (b >= 0xe0) {
      ++p_;
      return Number::FromInt64(static_cast<int8_t>(b));
    }
    uint64_t v = 0;
    switch (b) {
      case 0xcc:
      case 0xcd:
      case 0xce:
      case 0xcf:
        ++p_;
        if (!ReadBE(size_t{1} << (b - 0xcc), &v)) return std::nullopt;
        return Number::FromUint64(v);
      case 0xd0:
        ++p_;
        if (!ReadBE(1, &v)) return std::nullopt;
        return Number::FromInt64(static_cast<int8_t>(v));
      case 0xd1:
        ++p_;
        if (!ReadBE(2, &v)) return std::nullopt;
        return Number::FromInt64(static_cast<int16_t>(v));
      case 0xd2:
        ++p_;
        if (!ReadBE(4, &v)) return std::nullopt;
        return Number::FromInt64(static_cast<int32_t>(v));
      case 0xd3:
        ++p_;
        if (!ReadBE(8, &v)) return std::nullopt;
        return Number::FromInt64(static_cast<int64_t>(v));
      case 0xca: {
        ++p_;
        if (!ReadBE(4, &v)) return std::nullopt;
        uint32_t bits = static_cast<uint32_t>(v);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        if (std::isnan(f)) return std::nullopt;
        return Number::FromDouble(f);
      }
      case 0xcb: {
        ++p_;
        if (!ReadBE(8, &v)) return std::nullopt;
        double d;
        std::memcpy(&d, &v, sizeof d);
        if (std::isnan(d)) return std::nullopt;
        return Number::FromDouble(d);
      }
      default: {
        auto s = ReadStrOrBin();
        if (!s) return std::nullopt;
        auto n = Number::Parse(*s);
        if (!n.ok()) return std::nullopt;
        return std::move(n).value();
      }
    }
  }

  // An array header; nullopt when the item is no array or is cut short.
  std::optional<uint64_t> ReadArrayHeader() {
    const uint8_t b = *p_;
    if (b >= 0x90 && b <= 0x9f) {
      ++p_;
      return b & 0x0f;
    }
    uint64_t n = 0;
    if (b == 0xdc || b == 0xdd) {
      ++p_;
      if (!ReadBE(b == 0xdc ? 2 : 4, &n)) return std::nullopt;
      return n;
    }
    return std::nullopt;
  }

  std::optional<uint64_t> ReadMapHeader() {
    const uint8_t b = *p_;
    if (b >= 0x80 && b <= 0x8f) {
      ++p_;
      return b & 0x0f;
    }
    uint64_t n = 0;
    if (b == 0xde || b == 0xdf) {
      ++p_;
      if (!ReadBE(b == 0xde ? 2 : 4, &n)) return std::nullopt;
      return n;
    }
    return std::nullopt;
  }

  base::Status DecodeDynamic(int depth, HostValue* out) {
    if (*p_ == 0xc0) {
      ++p_;
      return Done(out, HostValue::Null(HostType::Dynamic()));
    }
    auto n = ReadArrayHeader();
    if (!n) return Fail("an array is required for a dynamic value");
    if (*n != 2) return Fail("dynamic value array must have exactly two elements");
    if (p_ == end_) return Fail(std::string(kEndOfInput));
    auto type_json = ReadStrOrBin();
    if (!type_json) return Fail("a type description is required for a dynamic value");
    auto type = DecodeTypeJSON(*type_json);
    if (!type.ok()) return Fail(type.error().message());
    typed_slot_ = false;
    return Decode(*type, depth + 1, out);
  }

  // A list or set of strings all in plain ASCII (the common case): the
  // texts are viewed in the input (for a set, sorted and deduplicated
  // there) and copied out once, into elements built in place. False, with
  // nothing read, when an item is anything else; the caller then reads the
  // sequence item by item.
  bool DecodeAsciiStrings(const HostType& wanted, uint64_t n, HostValue* out) {
    const uint8_t* start = p_;
    const bool set = wanted.kind() == TypeKind::kSet;
    std::vector<std::pair<std::string_view, uint32_t>> texts;
    std::vector<std::string_view> views;
    const size_t room = static_cast<size_t>(std::min<uint64_t>(n, Left()));
    if (set) {
      texts.reserve(room);
    } else {
      views.reserve(room);
    }
    bool ascending = true;  // as this program writes sets: nothing to sort
    std::string_view last;
    for (uint64_t i = 0; i < n; ++i) {
      std::optional<std::string_view> s;
      if (p_ != end_) s = ReadStrOrBin();
      if (!s || !IsASCII(*s)) {
        p_ = start;
        return false;
      }
      if (!set) {
        views.push_back(*s);
        continue;
      }
      if (ascending && i > 0) ascending = last < *s;
      last = *s;
      texts.emplace_back(*s, static_cast<uint32_t>(i));
    }
    if (set) {
      if (!ascending) SortTexts(texts);
      views.reserve(texts.size());
      for (size_t i = 0; i < texts.size(); ++i) {
        if (i > 0 && SameText(texts[i].first, texts[i - 1].first)) continue;
        views.push_back(texts[i].first);
      }
    }
    *out = HostValue::KnownStrings(wanted, views);
    return true;
  }

  base::Status DecodeSequence(const HostType& wanted, int depth, HostValue* out) {
    auto n = ReadArrayHeader();
    if (!n) return Fail(TypeErrorText(wanted));
    const HostType& et = wanted.element();
    // Elements that are plain-ASCII strings are read in place; any other
    // item takes the general way below.
    const bool strings = et.kind() == TypeKind::kString && depth + 1 <= kMaxNesting;
    if (strings && DecodeAsciiStrings(wanted, *n, out)) return base::Status();
    std::vector<HostValue> elems;
    elems.reserve(static_cast<size_t>(std::min<uint64_t>(*n, Left())));
    for (uint64_t i = 0; i < *n; ++i) {
      if (strings && p_ != end_) {
        const uint8_t* at = p_;
        std::optional<std::string_view> s = ReadStrOrBin();
        if (s && IsASCII(*s)) {
          elems.push_back(HostValue::NormalizedString(*s));
          continue;
        }
        p_ = at;
      }
      path_.PushIndex(static_cast<int64_t>(i));
      elems.emplace_back();
      typed_slot_ = true;
      RETURN_IF_ERROR(Decode(et, depth + 1, &elems.back()));
      path_.Pop();
    }
    return Done(out, HostValue::Collection(wanted, std::move(elems)));
  }

  base::Status DecodeTuple(const HostType& wanted, int depth, HostValue* out) {
    auto n = ReadArrayHeader();
    if (!n) return Fail(TypeErrorText(wanted));
    const auto& types = wanted.elements();
    if (*n != types.size()) {
      return Fail(TupleLengthText(types.size()));
    }
    std::vector<HostValue> elems;
    elems.reserve(types.size());
    for (size_t i = 0; i < types.size(); ++i) {
      path_.PushIndex(static_cast<int64_t>(i));
      elems.emplace_back();
      typed_slot_ = true;
      RETURN_IF_ERROR(Decode(types[i], depth + 1, &elems.back()));
      path_.Pop();
    }
    return Done(out, HostValue::Collection(wanted, std::move(elems)));
  }

  // A map key or attribute name: a string (or bin) of valid UTF-8, in NFC;
  // plain ASCII is viewed in place, other text normalised into `scratch`.
  // nullopt, at the item's start, when the item is something else or not
  // such a text; the caller has checked that an item starts here.
  std::optional<std::string_view> ReadKey(std::string& scratch) {
    const uint8_t* start = p_;
    auto s = ReadStrOrBin();
    if (!s) return std::nullopt;
    if (IsASCII(*s)) return *s;
    auto nfc = NormalizeString(*s);
    if (!nfc.ok()) {
      p_ = start;  // KeyError reads the item again
      return std::nullopt;
    }
    scratch = std::move(nfc).value();
    return std::string_view(scratch);
  }

  // Why ReadKey found no key: a string (or bin) that is cut short or not
  // valid UTF-8 gets the string's own error, at a step holding the key's
  // bytes as far as they go (the diagnostic makes them readable); any other
  // item is `non_string`, at the holder's path.
  base::Status KeyError(const char* non_string) {
    const uint8_t b = *p_;
    size_t header = 0;
    if (b >= 0xa0 && b <= 0xbf) {
      header = 1;
    } else if (b == 0xd9 || b == 0xc4) {
      header = 2;
    } else if (b == 0xda || b == 0xc5) {
      header = 3;
    } else if (b == 0xdb || b == 0xc6) {
      header = 5;
    } else {
      return Fail(non_string);
    }
    const uint8_t* start = p_;
    std::optional<std::string_view> bytes = ReadStrOrBin();
    if (!bytes) {
      const size_t left = static_cast<size_t>(end_ - start);
      bytes = std::string_view(reinterpret_cast<const char*>(start) + std::min(header, left),
                               left - std::min(header, left));
    }
    path_.PushKey(*bytes);
    return Fail(TypeErrorText(HostType::String()));
  }

  base::Status DecodeMap(const HostType& wanted, int depth, HostValue* out) {
    auto n = ReadMapHeader();
    if (!n) return Fail(TypeErrorText(wanted));
    std::vector<HostValue::MapEntry> entries;
    entries.reserve(static_cast<size_t>(std::min<uint64_t>(*n, Left() / 2)));
    const HostType& et = wanted.element();
    std::string scratch;
    for (uint64_t i = 0; i < *n; ++i) {
      if (p_ == end_) return Fail(std::string(kEndOfInput));
      auto key = ReadKey(scratch);
      if (!key) return KeyError("non-string key in map");
      path_.PushKey(*key);
      entries.emplace_back(std::string(*key), HostValue());
      typed_slot_ = true;
      RETURN_IF_ERROR(Decode(et, depth + 1, &entries.back().second));
      path_.Pop();
    }
    return Done(out, HostValue::MapOfType(wanted, std::move(entries)));
  }

  base::Status DecodeObject(const HostType& wanted, int depth, HostValue* out) {
    auto n = ReadMapHeader();
    if (!n) return Fail(TypeErrorText(wanted));
    const auto& attrs = wanted.attributes();
    auto count_error = [&](uint64_t given) {
      return Fail("an object with " + std::to_string(attrs.size()) + " attributes is required (" +
                  std::to_string(given) + " given)");
    };
    if (*n == 0) {
      // An empty map stands for an object without attributes only where the
      // value carries its own type: as the whole value, or as the value of a
      // dynamic. An element or attribute of a fixed type must be of that
      // type, or the collection or object holding it would not be.
      if (typed_slot_ && !attrs.empty()) return count_error(0);
      return Done(out, HostValue::ObjectFrom({}));
    }
    if (*n != attrs.size()) return count_error(*n);
    std::vector<HostValue> values(attrs.size());
    // Which attributes have a value: one bit each, in place for small types.
    uint64_t seen_small = 0;
    std::vector<bool> seen_large(attrs.size() > 64 ? attrs.size() : 0, false);
    auto mark = [&](size_t slot) {
      if (attrs.size() <= 64) {
        uint64_t bit = uint64_t{1} << slot;
        bool was = (seen_small & bit) != 0;
        seen_small |= bit;
        return !was;
      }
      bool was = seen_large[slot];
      seen_large[slot] = true;
      return !was;
    };
    size_t distinct = 0;
    std::string scratch;
    for (uint64_t i = 0; i < *n; ++i) {
      if (p_ == end_) return Fail(std::string(kEndOfInput));
      auto key = ReadKey(scratch);
      if (!key) return KeyError("all keys must be strings");
      // Attributes usually arrive in the type's order: try the next one first.
      ptrdiff_t at = i < attrs.size() && attrs[i].name == *key ? static_cast<ptrdiff_t>(i)
                                                              : wanted.AttributeIndex(*key);
      path_.PushKey(*key);
      if (at < 0) return Fail("unsupported attribute");
      const size_t slot = static_cast<size_t>(at);
      typed_slot_ = true;
      RETURN_IF_ERROR(Decode(attrs[slot].type, depth + 1, &values[slot]));
      path_.Pop();
      if (mark(slot)) ++distinct;
    }
    // A key given twice leaves another attribute without a value.
    if (distinct != attrs.size()) return count_error(distinct);
    return Done(out, HostValue::Object(wanted, std::move(values)));
  }

  const uint8_t* p_;
  const uint8_t* end_;
  PathStack path_;
  // Whether the item being decoded is an element or attribute of a value of
  // a fixed type (set before each such item; cleared for a dynamic's value).
  bool typed_slot_ = false;
};

}  // namespace

base::Result<HostValue> DecodeMsgpack(std::string_view bytes, const HostType& wanted) {
  Decoder d(bytes);
  HostValue out;
  RETURN_IF_ERROR(d.Decode(wanted, 0, &out));
  return out;
}

}  // namespace plugin
