// Typed values as exchanged with the host: `HostType` and `HostValue`.
//
// Intended use. Decode what the host sends with DecodeMsgpack (msgpack.h)
// against the wanted type (for a state or configuration, the object type of
// the schema); read it through the accessors below; build new values with the
// factories (strings always through HostValue::String, which normalises to
// NFC); encode results with EncodeMsgpack, which converts to the wanted type
// first (convert.h). Failures are `base::Error`s, those about one value of
// kind `PathError` (path.h); diagnostics.h turns them into `Diagnostic`s.
//
// A `HostType` is an immutable shared description; copies share it, and
// equality is a pointer comparison when both sides share one description,
// structural otherwise. A `HostValue` is null, unknown or known; known bools,
// numbers held in 64 bits and strings of up to 30 bytes live inline (no heap
// storage of their own), collections share immutable element storage, so
// copying any value is cheap.
//
// Known content by type:
// - list, tuple: elements in order. set: distinct elements in ascending order
//   of an internal total order (strings: ascending byte order); elements that
//   contain unknown values are never merged, since they may yet differ.
// - map: entries in ascending byte order of key, keys distinct.
// - object: one value per attribute of its type, in ascending byte order of
//   attribute name (the order of HostType::attributes()).
// - Known values always have a concrete type at the top; a value of type
//   dynamic is null or unknown. Elements of a collection of dynamic carry
//   their own concrete types.
//
// Thread safety: HostType and HostValue are immutable values; copies may be
// used from any thread at the same time.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "plugin/codec/number.h"
#include "plugin/codec/small_copy.h"

namespace plugin {

// -------------------------------------------------------------------------
// Types

enum class TypeKind : uint8_t {
  kBool,
  kNumber,
  kString,
  kDynamic,
  kList,
  kSet,
  kMap,
  kObject,
  kTuple,
};

class HostType {
 public:
  struct Attribute;  // {name, type}

  // The dynamic type.
  HostType() noexcept;

  static HostType Bool();
  static HostType Number();
  static HostType String();
  static HostType Dynamic();
  static HostType List(HostType element);
  static HostType Set(HostType element);
  static HostType Map(HostType element);
  // Attributes are sorted by name (ascending byte order); for a name given
  // twice the last type wins.
  static HostType Object(std::vector<Attribute> attributes);
  static HostType Tuple(std::vector<HostType> elements);

  TypeKind kind() const { return kind_; }
  bool IsPrimitive() const;   // bool, number, string
  bool IsCollection() const;  // list, set, map
  bool IsDynamic() const { return kind() == TypeKind::kDynamic; }

  // REQUIRES: IsCollection().
  const HostType& element() const;
  // REQUIRES: kind() == kObject. Sorted by name.
  const std::vector<Attribute>& attributes() const;
  // The position of attribute `name` in attributes(), or -1.
  // REQUIRES: kind() == kObject.
  ptrdiff_t AttributeIndex(std::string_view name) const;
  // REQUIRES: kind() == kTuple.
  const std::vector<HostType>& elements() const;

  // True when values of this type may stand where `wanted` is expected
  // without conversion: equal types, with dynamic in `wanted` accepting any
  // type at its place.
  bool ConformsTo(const HostType& wanted) const;

  // A readable name: "bool", "number", "string", "dynamic", "list of
  // string", "set of number", "map of bool", "object", "tuple".
  std::string FriendlyName() const;

  // A hash consistent with ==.
  size_t Hash() const;

  friend bool operator==(const HostType& a, const HostType& b);

  struct Rep;  // defined in value.cc

 private:
  explicit HostType(std::shared_ptr<const Rep> rep) noexcept;
  std::shared_ptr<const Rep> rep_;
  TypeKind kind_;  // a copy of the description's kind, for speed
};

struct HostType::Attribute {
  std::string name;
  HostType type;
  friend bool operator==(const Attribute&, const Attribute&) = default;
};

// -------------------------------------------------------------------------
// Strings

// The one entry point for text: checks that `text` is valid UTF-8 and
// returns it in Unicode normalisation form C. Fails with "string is required"
// (a plain error; decoders add the path).
base::Result<std::string> NormalizeString(std::string_view text);

// Sorts (text, tag) pairs into ascending byte order of the text (the order
// of a set of strings); pairs with equal texts end up side by side, in no
// particular order among themselves. Cost grows linearly with the count
// when the texts differ within 8 bytes after the prefix they all share.
void SortTexts(std::vector<std::pair<std::string_view, uint32_t>>& texts);

// True when every byte of `text` is below 0x80 (such text is valid UTF-8 in
// NFC as it is).
bool IsASCII(std::string_view text);

// -------------------------------------------------------------------------
// Values

class HostValue {
 public:
  using MapEntry = std::pair<std::string, HostValue>;

  // A null value of the dynamic type.
  HostValue() noexcept;

  static HostValue Null(HostType type);
  static HostValue Unknown(HostType type);

  static HostValue Bool(bool v);
  static HostValue Number(plugin::Number v);
  static HostValue Int(int64_t v) { return Number(plugin::Number::FromInt64(v)); }
  static HostValue Double(double v) { return Number(plugin::Number::FromDouble(v)); }
  // Normalises `text` to NFC; fails with "string is required" when it is not
  // valid UTF-8.
  static base::Result<HostValue> String(std::string_view text);
  // REQUIRES: `nfc_text` is valid UTF-8 already in NFC (for instance the
  // result of NormalizeString, or a literal in plain ASCII).
  static HostValue NormalizedString(std::string_view nfc_text);

  // REQUIRES (all collection factories): every element's type conforms to
  // `element`.
  static HostValue List(HostType element, std::vector<HostValue> elements);
  // Sorts and removes duplicates (see the ordering above).
  static HostValue Set(HostType element, std::vector<HostValue> elements);
  // A list or set of exactly `type` whose elements are the known strings
  // `nfc_texts`, in that order, built in place in one pass.
  // REQUIRES: type.kind() is kList or kSet and its element is string; every
  // text is valid UTF-8 in NFC; for a set, the texts are in strictly
  // ascending byte order.
  static HostValue KnownStrings(HostType type, const std::vector<std::string_view>& nfc_texts);
  // Sorts by key; for a key given twice the last value wins.
  static HostValue Map(HostType element, std::vector<MapEntry> entries);
  // REQUIRES: type.kind() == kObject and `values` has one value per
  // attribute, in the order of type.attributes(), each conforming to its
  // attribute's type.
  static HostValue Object(HostType type, std::vector<HostValue> values);
  // An object whose type is made from the values' own types.
  static HostValue ObjectFrom(std::vector<MapEntry> attributes);
  // A tuple whose type is made from the values' own types.
  static HostValue Tuple(std::vector<HostValue> elements);
  // A list, set or tuple of exactly `type` (sets sorted and deduplicated as
  // above), sharing `type` rather than making a new one.
  // REQUIRES: elements conform to `type`'s element (or position) types.
  static HostValue Collection(HostType type, std::vector<HostValue> elements);
  // A map of exactly `type`. REQUIRES: type.kind() == kMap.
  static HostValue MapOfType(HostType type, std::vector<MapEntry> entries);
  // REQUIRES: type.kind() == kTuple, values conform position by position.
  static HostValue Tuple(HostType type, std::vector<HostValue> elements);

  const HostType& type() const { return type_; }
  bool IsNull() const { return state_ == State::kNull; }
  bool IsUnknown() const { return state_ == State::kUnknown; }
  bool IsKnown() const { return state_ == State::kKnown; }
  // Known, and every element or attribute at any depth known too (nulls
  // count as known).
  bool IsWhollyKnown() const;

  // REQUIRES: IsKnown() and the matching type kind.
  bool AsBool() const;
  const plugin::Number& AsNumber() const;
  // The text, valid as long as this value (or a copy sharing its
  // collection) lives.
  std::string_view AsString() const {
    const Text* t = std::get_if<Text>(&data_);
    assert(t != nullptr);
    return t->view();
  }
  // list, set, tuple: the elements; object: the attribute values in the
  // order of type().attributes().
  const std::vector<HostValue>& Elements() const;
  // map: the entries in ascending byte order of key.
  const std::vector<MapEntry>& MapEntries() const;
  // Number of elements, entries or attributes. REQUIRES: IsKnown() and not
  // a primitive.
  size_t Length() const;

  // object: the attribute's value, or nullptr when the type has no such
  // attribute. REQUIRES: IsKnown(), object.
  const HostValue* Attribute(std::string_view name) const;
  // A copy of this object with attribute `name` replaced by `value`.
  // REQUIRES: IsKnown(), object, the attribute exists and `value` conforms.
  HostValue WithAttribute(std::string_view name, HostValue value) const;

  // Same type, same state and same content (numbers by value). Two unknowns
  // of one type are equal here, as are two nulls of one type.
  friend bool operator==(const HostValue& a, const HostValue& b);

  // A total order over values (type first, then state, then content); sets
  // keep their elements in this order.
  static int Compare(const HostValue& a, const HostValue& b);

 private:
  enum class State : uint8_t { kNull, kUnknown, kKnown };
  using Elems = std::shared_ptr<const std::vector<HostValue>>;
  using Entries = std::shared_ptr<const std::vector<MapEntry>>;

  // The text of a known string: up to kInline bytes in place, longer texts
  // in a heap buffer of their own (copied with the value, as a std::string
  // would be). 32 bytes either way.
  class Text {
   public:
    static constexpr size_t kInline = 30;
    explicit Text(std::string_view s) { Assign(s); }
    Text(const Text& o) { Assign(o.view()); }
    Text(Text&& o) noexcept { Take(o); }
    Text& operator=(const Text& o) {
      if (this != &o) {
        Text copy(o);
        *this = std::move(copy);
      }
      return *this;
    }
    Text& operator=(Text&& o) noexcept {
      if (this != &o) {
        Release();
        Take(o);
      }
      return *this;
    }
    ~Text() { Release(); }

    std::string_view view() const {
      if (size_ != kOnHeap) return std::string_view(bytes_, size_);
      Heap h;
      std::memcpy(&h, bytes_, sizeof h);
      return std::string_view(h.data, h.size);
    }

   private:
    static constexpr uint8_t kOnHeap = 0xff;
    struct Heap {
      char* data;
      size_t size;
    };
    void Assign(std::string_view s) {
      if (s.size() <= kInline) {
        CopySmall(bytes_, s.data(), s.size());
        size_ = static_cast<uint8_t>(s.size());
        return;
      }
      AssignOnHeap(s);
    }
    void AssignOnHeap(std::string_view s);
    void Release() noexcept;
    // Takes over `o`'s bytes (and heap buffer); `o` is left empty.
    void Take(Text& o) noexcept {
      std::memcpy(bytes_, o.bytes_, sizeof bytes_);
      size_ = o.size_;
      o.size_ = 0;
    }

    char bytes_[kInline + 1];  // the text, or a Heap when size_ == kOnHeap
    uint8_t size_;
  };

  using Data = std::variant<std::monostate, bool, plugin::Number, Text, Elems, Entries>;

  HostValue(HostType type, State state, Data data) noexcept
      : type_(std::move(type)), state_(state), data_(std::move(data)) {}

 public:
  // Lets the factories above construct elements in place in a vector
  // (std::vector needs a public constructor); only HostValue can make one.
  class InPlace {
    friend class HostValue;
    InPlace() = default;
  };
  // A known string of type `string_type` (the string type) holding
  // `nfc_text`, which is valid UTF-8 in NFC.
  HostValue(InPlace, const HostType& string_type, std::string_view nfc_text)
      : type_(string_type), state_(State::kKnown), data_(std::in_place_type<Text>, nfc_text) {}

 private:

  HostType type_;
  State state_;
  Data data_;
};

}  // namespace plugin
