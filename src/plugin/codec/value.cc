#include "plugin/codec/value.h"

#include <utf8proc.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "plugin/codec/small_copy.h"

namespace plugin {

// -------------------------------------------------------------------------
// Types

struct HostType::Rep {
  TypeKind kind;
  size_t hash = 0;
  std::vector<HostType> elements;  // one for list/set/map; the positions of a tuple
  std::vector<Attribute> attributes;
};

namespace {

size_t Mix(size_t h, size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }

std::shared_ptr<const HostType::Rep> PrimitiveRep(TypeKind kind) {
  auto rep = std::make_shared<HostType::Rep>();
  rep->kind = kind;
  rep->hash = Mix(0, static_cast<size_t>(kind));
  return rep;
}

// The primitive descriptions live for the whole run. They are handed out as
// shared_ptrs without a control block (aliasing an empty owner), so copying a
// primitive type touches no reference count.
const std::shared_ptr<const HostType::Rep>& Primitive(TypeKind kind) {
  struct Table {
    std::shared_ptr<const HostType::Rep> owners[4] = {
        PrimitiveRep(TypeKind::kBool), PrimitiveRep(TypeKind::kNumber),
        PrimitiveRep(TypeKind::kString), PrimitiveRep(TypeKind::kDynamic)};
    std::shared_ptr<const HostType::Rep> unowned[4];
    Table() {
      for (int i = 0; i < 4; ++i) unowned[i] = std::shared_ptr<const HostType::Rep>(nullptr_owner, owners[i].get());
    }
    std::shared_ptr<const HostType::Rep> nullptr_owner;
  };
  // Never destroyed: values may outlive every other static.
  static const Table* table = new Table();
  return table->unowned[static_cast<int>(kind)];
}

int Sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

}  // namespace

HostType::HostType() noexcept : HostType(Primitive(TypeKind::kDynamic)) {}
HostType::HostType(std::shared_ptr<const Rep> rep) noexcept : rep_(std::move(rep)), kind_(rep_->kind) {}
HostType HostType::Bool() { return HostType(Primitive(TypeKind::kBool)); }
HostType HostType::Number() { return HostType(Primitive(TypeKind::kNumber)); }
HostType HostType::String() { return HostType(Primitive(TypeKind::kString)); }
HostType HostType::Dynamic() { return HostType(Primitive(TypeKind::kDynamic)); }

namespace {

std::shared_ptr<HostType::Rep> CollectionRep(TypeKind kind, HostType element) {
  auto rep = std::make_shared<HostType::Rep>();
  rep->kind = kind;
  rep->hash = Mix(Mix(0, static_cast<size_t>(kind)), element.Hash());
  rep->elements.push_back(std::move(element));
  return rep;
}

}  // namespace

HostType HostType::List(HostType element) {
  return HostType(CollectionRep(TypeKind::kList, std::move(element)));
}
HostType HostType::Set(HostType element) {
  return HostType(CollectionRep(TypeKind::kSet, std::move(element)));
}
HostType HostType::Map(HostType element) {
  return HostType(CollectionRep(TypeKind::kMap, std::move(element)));
}

HostType HostType::Object(std::vector<Attribute> attributes) {
  std::stable_sort(attributes.begin(), attributes.end(),
                   [](const Attribute& a, const Attribute& b) { return a.name < b.name; });
  // Keep the last of equal names.
  std::vector<Attribute> unique;
  unique.reserve(attributes.size());
  for (auto& a : attributes) {
    if (!unique.empty() && unique.back().name == a.name) {
      unique.back() = std::move(a);
    } else {
      unique.push_back(std::move(a));
    }
  }
  auto rep = std::make_shared<Rep>();
  rep->kind = TypeKind::kObject;
  size_t h = Mix(0, static_cast<size_t>(TypeKind::kObject));
  for (const auto& a : unique) h = Mix(Mix(h, std::hash<std::string>()(a.name)), a.type.Hash());
  rep->hash = h;
  rep->attributes = std::move(unique);
  return HostType(std::move(rep));
}

HostType HostType::Tuple(std::vector<HostType> elements) {
  auto rep = std::make_shared<Rep>();
  rep->kind = TypeKind::kTuple;
  size_t h = Mix(0, static_cast<size_t>(TypeKind::kTuple));
  for (const auto& e : elements) h = Mix(h, e.Hash());
  rep->hash = h;
  rep->elements = std::move(elements);
  return HostType(std::move(rep));
}

bool HostType::IsPrimitive() const {
  TypeKind k = kind();
  return k == TypeKind::kBool || k == TypeKind::kNumber || k == TypeKind::kString;
}

bool HostType::IsCollection() const {
  TypeKind k = kind();
  return k == TypeKind::kList || k == TypeKind::kSet || k == TypeKind::kMap;
}

const HostType& HostType::element() const {
  assert(IsCollection());
  return rep_->elements[0];
}

const std::vector<HostType::Attribute>& HostType::attributes() const {
  assert(kind() == TypeKind::kObject);
  return rep_->attributes;
}

ptrdiff_t HostType::AttributeIndex(std::string_view name) const {
  const auto& attrs = attributes();
  auto it = std::lower_bound(attrs.begin(), attrs.end(), name,
                             [](const Attribute& a, std::string_view n) { return a.name < n; });
  if (it == attrs.end() || it->name != name) return -1;
  return it - attrs.begin();
}

const std::vector<HostType>& HostType::elements() const {
  assert(kind() == TypeKind::kTuple);
  return rep_->elements;
}

size_t HostType::Hash() const { return rep_->hash; }

bool operator==(const HostType& a, const HostType& b) {
  if (a.rep_ == b.rep_) return true;
  const HostType::Rep& x = *a.rep_;
  const HostType::Rep& y = *b.rep_;
  return x.kind == y.kind && x.hash == y.hash && x.elements == y.elements &&
         x.attributes == y.attributes;
}

bool HostType::ConformsTo(const HostType& wanted) const {
  if (wanted.kind() == TypeKind::kDynamic) return true;
  if (rep_ == wanted.rep_) return true;
  if (kind() != wanted.kind()) return false;
  const Rep& x = *rep_;
  const Rep& y = *wanted.rep_;
  if (x.elements.size() != y.elements.size() || x.attributes.size() != y.attributes.size()) {
    return false;
  }
  for (size_t i = 0; i < x.elements.size(); ++i) {
    if (!x.elements[i].ConformsTo(y.elements[i])) return false;
  }
  for (size_t i = 0; i < x.attributes.size(); ++i) {
    if (x.attributes[i].name != y.attributes[i].name ||
        !x.attributes[i].type.ConformsTo(y.attributes[i].type)) {
      return false;
    }
  }
  return true;
}

std::string HostType::FriendlyName() const {
  switch (kind()) {
    case TypeKind::kBool:
      return "bool";
    case TypeKind::kNumber:
      return "number";
    case TypeKind::kString:
      return "string";
    case TypeKind::kDynamic:
      return "dynamic";
    case TypeKind::kList:
      return "list of " + element().FriendlyName();
    case TypeKind::kSet:
      return "set of " + element().FriendlyName();
    case TypeKind::kMap:
      return "map of " + element().FriendlyName();
    case TypeKind::kObject:
      return "object";
    case TypeKind::kTuple:
      return "tuple";
  }
  return "type";
}

namespace {

int CompareTypes(const HostType& a, const HostType& b) {
  if (a == b) return 0;
  if (a.kind() != b.kind()) return a.kind() < b.kind() ? -1 : 1;
  switch (a.kind()) {
    case TypeKind::kList:
    case TypeKind::kSet:
    case TypeKind::kMap:
      return CompareTypes(a.element(), b.element());
    case TypeKind::kTuple: {
      const auto& x = a.elements();
      const auto& y = b.elements();
      for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (int c = CompareTypes(x[i], y[i])) return c;
      }
      return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
    }
    case TypeKind::kObject: {
      const auto& x = a.attributes();
      const auto& y = b.attributes();
      for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (int c = Sign(x[i].name.compare(y[i].name))) return c;
        if (int c = CompareTypes(x[i].type, y[i].type)) return c;
      }
      return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
    }
    default:
      return 0;
  }
}

}  // namespace

// -------------------------------------------------------------------------
// Strings

bool IsASCII(std::string_view text) {
  const char* p = text.data();
  const size_t n = text.size();
  // Words of 8 bytes, the last one ending at the text's end (it may overlap
  // the one before); shorter texts as two pieces of 4 bytes or byte by byte.
  auto word = [](const char* at) {
    uint64_t w;
    std::memcpy(&w, at, sizeof w);
    return w;
  };
  if (n >= 8) {
    uint64_t any = word(p + n - 8);
    for (size_t i = 0; i + 8 < n; i += 8) any |= word(p + i);
    return (any & 0x8080808080808080ULL) == 0;
  }
  if (n >= 4) {
    uint32_t x, y;
    std::memcpy(&x, p, sizeof x);
    std::memcpy(&y, p + n - 4, sizeof y);
    return ((x | y) & 0x80808080U) == 0;
  }
  unsigned char any = 0;
  for (size_t i = 0; i < n; ++i) any |= static_cast<unsigned char>(p[i]);
  return any < 0x80;
}

base::Result<std::string> NormalizeString(std::string_view text) {
  // Plain ASCII is valid UTF-8 and already in NFC.
  if (IsASCII(text)) return std::string(text);
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &out,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  if (n < 0) return base::Error("string is required");
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

// -------------------------------------------------------------------------
// Values

HostValue::HostValue() noexcept : state_(State::kNull) {}

HostValue HostValue::Null(HostType type) { return HostValue(std::move(type), State::kNull, {}); }
HostValue HostValue::Unknown(HostType type) {
  return HostValue(std::move(type), State::kUnknown, {});
}
HostValue HostValue::Bool(bool v) { return HostValue(HostType::Bool(), State::kKnown, v); }
HostValue HostValue::Number(plugin::Number v) {
  return HostValue(HostType::Number(), State::kKnown, std::move(v));
}

base::Result<HostValue> HostValue::String(std::string_view text) {
  if (IsASCII(text)) return NormalizedString(text);
  ASSIGN_OR_RETURN(std::string nfc, NormalizeString(text));
  return NormalizedString(std::move(nfc));
}

void HostValue::Text::AssignOnHeap(std::string_view s) {
  Heap h{new char[s.size()], s.size()};
  std::memcpy(h.data, s.data(), s.size());
  std::memcpy(bytes_, &h, sizeof h);
  size_ = kOnHeap;
}

void HostValue::Text::Release() noexcept {
  if (size_ != kOnHeap) return;
  Heap h;
  std::memcpy(&h, bytes_, sizeof h);
  delete[] h.data;
  size_ = 0;
}

HostValue HostValue::NormalizedString(std::string_view nfc_text) {
  return HostValue(HostType::String(), State::kKnown, Data(std::in_place_type<Text>, nfc_text));
}

HostValue HostValue::List(HostType element, std::vector<HostValue> elements) {
  return HostValue(HostType::List(std::move(element)), State::kKnown,
                   std::make_shared<const std::vector<HostValue>>(std::move(elements)));
}

namespace {

// Puts `elements` in the order of `keys` (one key per element, already in
// ascending order), keeping the first of each run of equal keys when `same`
// says so.
template <typename Key, typename Same>
void GatherInKeyOrder(std::vector<HostValue>& elements, const std::vector<std::pair<Key, uint32_t>>& keys,
                      Same same) {
  // Decide before moving anything: the keys view into the elements.
  std::vector<bool> keep(keys.size(), true);
  for (size_t i = 1; i < keys.size(); ++i) keep[i] = !same(keys[i - 1], keys[i]);
  std::vector<HostValue> out;
  out.reserve(elements.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keep[i]) out.push_back(std::move(elements[keys[i].second]));
  }
  elements = std::move(out);
}

// The 8 bytes of `text` from `offset` as a big-endian integer, zeros past
// the end: integers compare as the texts' bytes there do.
uint64_t KeyAt(std::string_view text, size_t offset) {
  auto big_endian_at = [&text](size_t at) {
    uint64_t w;
    std::memcpy(&w, text.data() + at, sizeof w);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    return w;
  };
  if (offset + 8 <= text.size()) return big_endian_at(offset);
  const size_t tail = text.size() - offset;  // 0 to 7 bytes
  if (tail == 0) return 0;
  // The 8 bytes that end where the text ends, moved up past the bytes
  // before `offset`.
  if (text.size() >= 8) return big_endian_at(text.size() - 8) << (8 * (8 - tail));
  uint64_t k = 0;
  for (size_t i = offset; i < text.size(); ++i) {
    k |= uint64_t{static_cast<unsigned char>(text[i])} << (56 - 8 * (i - offset));
  }
  return k;
}

// How many leading bytes `a` and `b` share, at most `limit` (no more than
// either size).
size_t SharedPrefix(std::string_view a, std::string_view b, size_t limit) {
  size_t j = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Whole words as far as both texts go; the lowest differing bit of a
    // word tells the first differing byte.
    const size_t room = std::min(a.size(), b.size());
    for (; j < limit && j + 8 <= room; j += 8) {
      uint64_t x, y;
      std::memcpy(&x, a.data() + j, sizeof x);
      std::memcpy(&y, b.data() + j, sizeof y);
      if (x != y) return std::min(limit, j + static_cast<size_t>(std::countr_zero(x ^ y)) / 8);
    }
    if (j >= limit) return limit;
  }
  while (j < limit && a[j] == b[j]) ++j;
  return j;
}

// Sorts texts into ascending byte order. Texts in a set tend to share a
// prefix ("node-location-1", "node-location-2", ...), which makes every
// comparison of a comparison sort re-read it. Instead: the common prefix of
// all texts is found once, the 8 bytes after it become an integer key, the
// keys are sorted by radix (cost linear in the count), and only texts whose
// 8 bytes agree are compared as a whole.
}  // namespace

void SortTexts(std::vector<std::pair<std::string_view, uint32_t>>& texts) {
  const size_t n = texts.size();
  auto less = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (n <= 32) {
    std::sort(texts.begin(), texts.end(), less);
    return;
  }
  size_t common = texts[0].first.size();
  for (size_t i = 1; i < n && common > 0; ++i) {
    common = SharedPrefix(texts[0].first, texts[i].first, std::min(common, texts[i].first.size()));
  }
  struct Keyed {
    uint64_t key;
    uint32_t slot;  // into `texts`
  };
  // Filled before they are read: no need to clear them first.
  std::unique_ptr<Keyed[]> a(new Keyed[n]);
  std::unique_ptr<Keyed[]> b(new Keyed[n]);
  uint64_t differing = 0;  // the key bits that are not the same in every key
  for (size_t i = 0; i < n; ++i) {
    a[i] = {KeyAt(texts[i].first, common), static_cast<uint32_t>(i)};
    differing |= a[i].key ^ a[0].key;
  }
  // Only the bits that differ somewhere decide the order, so the digits of
  // the radix sort cover those and skip the rest: each digit starts at the
  // lowest differing bit above the digit before and spans up to `widest`
  // bits. Digits of up to 11 bits (fewer for small counts, so that the
  // counting tables stay small beside the texts) take fewer passes than
  // bytes would: numbered names ("...-0" to "...-9999") differ in the low 6
  // bits of 4 bytes, which 3 digits cover.
  const unsigned widest = std::clamp(static_cast<unsigned>(std::bit_width(n)), 8U, 11U);
  struct Digit {
    unsigned shift;
    unsigned width;
  };
  Digit digits[8];  // digits of 8 bits or more cover 64 bits in 8
  size_t ndigits = 0;
  for (uint64_t left = differing; left != 0;) {
    const auto shift = static_cast<unsigned>(std::countr_zero(left));
    const unsigned width = std::min(widest, static_cast<unsigned>(std::bit_width(left)) - shift);
    digits[ndigits++] = {shift, width};
    left = width + shift >= 64 ? 0 : left & ~((uint64_t{1} << (shift + width)) - 1);
  }
  // Least significant digit first: count, place.
  std::vector<uint32_t> counts(size_t{1} << widest);
  for (size_t j = 0; j < ndigits; ++j) {
    const unsigned shift = digits[j].shift;
    const size_t used = size_t{1} << digits[j].width;
    const uint64_t mask = used - 1;
    uint32_t* c = counts.data();
    std::fill(c, c + used, 0);
    for (size_t i = 0; i < n; ++i) ++c[(a[i].key >> shift) & mask];
    uint32_t sum = 0;
    for (size_t v = 0; v < used; ++v) {
      const uint32_t here = c[v];
      c[v] = sum;
      sum += here;
    }
    for (size_t i = 0; i < n; ++i) b[c[(a[i].key >> shift) & mask]++] = a[i];
    a.swap(b);
  }
  // The texts in key order; runs of texts whose keys agree are then
  // ordered by their remaining bytes.
  std::vector<std::pair<std::string_view, uint32_t>> sorted;
  sorted.reserve(n);
  size_t run = 0;  // where the run of equal keys ending at i starts
  for (size_t i = 0; i < n; ++i) {
    sorted.push_back(texts[a[i].slot]);
    if (a[i].key == a[run].key) continue;
    if (i - run > 1) std::sort(sorted.begin() + static_cast<ptrdiff_t>(run), sorted.begin() + static_cast<ptrdiff_t>(i), less);
    run = i;
  }
  if (n - run > 1) std::sort(sorted.begin() + static_cast<ptrdiff_t>(run), sorted.end(), less);
  texts = std::move(sorted);
}

namespace {

void SortSetElements(std::vector<HostValue>& elements) {
  // Sets of known strings, the common case, sort by a view of the text;
  // anything else by the general order.
  const bool known_strings = std::all_of(elements.begin(), elements.end(), [](const HostValue& v) {
    return v.IsKnown() && v.type().kind() == TypeKind::kString;
  });
  if (known_strings) {
    // Usually already in order, as this program writes sets.
    bool ascending = true;
    for (size_t i = 1; i < elements.size() && ascending; ++i) {
      ascending = elements[i - 1].AsString() < elements[i].AsString();
    }
    if (ascending) return;
    std::vector<std::pair<std::string_view, uint32_t>> keys;
    keys.reserve(elements.size());
    for (size_t i = 0; i < elements.size(); ++i) {
      keys.emplace_back(elements[i].AsString(), static_cast<uint32_t>(i));
    }
    SortTexts(keys);
    GatherInKeyOrder(elements, keys, [](const auto& a, const auto& b) { return a.first == b.first; });
    return;
  }
  bool ascending = true;
  for (size_t i = 1; i < elements.size() && ascending; ++i) {
    ascending = HostValue::Compare(elements[i - 1], elements[i]) < 0;
  }
  if (ascending) return;
  std::vector<std::pair<const HostValue*, uint32_t>> keys;
  keys.reserve(elements.size());
  for (size_t i = 0; i < elements.size(); ++i) keys.emplace_back(&elements[i], static_cast<uint32_t>(i));
  std::sort(keys.begin(), keys.end(),
            [](const auto& a, const auto& b) { return HostValue::Compare(*a.first, *b.first) < 0; });
  // Equal neighbours collapse unless they hold unknowns, which may differ.
  GatherInKeyOrder(elements, keys, [](const auto& a, const auto& b) {
    return b.first->IsWhollyKnown() && HostValue::Compare(*a.first, *b.first) == 0;
  });
}

}  // namespace

HostValue HostValue::Set(HostType element, std::vector<HostValue> elements) {
  SortSetElements(elements);
  return HostValue(HostType::Set(std::move(element)), State::kKnown,
                   std::make_shared<const std::vector<HostValue>>(std::move(elements)));
}

HostValue HostValue::KnownStrings(HostType type, const std::vector<std::string_view>& nfc_texts) {
  assert((type.kind() == TypeKind::kList || type.kind() == TypeKind::kSet) &&
         type.element().kind() == TypeKind::kString);
  assert(type.kind() != TypeKind::kSet ||
         std::adjacent_find(nfc_texts.begin(), nfc_texts.end(),
                            [](std::string_view a, std::string_view b) { return !(a < b); }) == nfc_texts.end());
  // One copy of the string type for all: the elements copy it rather than
  // looking it up each.
  const HostType string_type = type.element();
  std::vector<HostValue> elements;
  elements.reserve(nfc_texts.size());
  for (std::string_view t : nfc_texts) elements.emplace_back(InPlace(), string_type, t);
  return HostValue(std::move(type), State::kKnown,
                   std::make_shared<const std::vector<HostValue>>(std::move(elements)));
}

HostValue HostValue::Collection(HostType type, std::vector<HostValue> elements) {
  assert(type.kind() == TypeKind::kList || type.kind() == TypeKind::kSet ||
         type.kind() == TypeKind::kTuple);
  if (type.kind() == TypeKind::kSet) SortSetElements(elements);
  return HostValue(std::move(type), State::kKnown,
                   std::make_shared<const std::vector<HostValue>>(std::move(elements)));
}

namespace {

void SortEntriesLastWins(std::vector<HostValue::MapEntry>& entries) {
  auto less = [](const auto& a, const auto& b) { return a.first < b.first; };
  // Entries usually arrive in ascending order without repeats.
  auto strictly = [](const auto& a, const auto& b) { return !(a.first < b.first); };
  if (std::adjacent_find(entries.begin(), entries.end(), strictly) == entries.end()) return;
  std::stable_sort(entries.begin(), entries.end(), less);
  size_t out = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (out > 0 && entries[out - 1].first == entries[i].first) {
      entries[out - 1] = std::move(entries[i]);
      continue;
    }
    if (out != i) entries[out] = std::move(entries[i]);
    ++out;
  }
  entries.resize(out);
}

}  // namespace

HostValue HostValue::Map(HostType element, std::vector<MapEntry> entries) {
  SortEntriesLastWins(entries);
  return HostValue(HostType::Map(std::move(element)), State::kKnown,
                   std::make_shared<const std::vector<MapEntry>>(std::move(entries)));
}

HostValue HostValue::MapOfType(HostType type, std::vector<MapEntry> entries) {
  assert(type.kind() == TypeKind::kMap);
  SortEntriesLastWins(entries);
  return HostValue(std::move(type), State::kKnown,
                   std::make_shared<const std::vector<MapEntry>>(std::move(entries)));
}

HostValue HostValue::Object(HostType type, std::vector<HostValue> values) {
  assert(type.kind() == TypeKind::kObject && values.size() == type.attributes().size());
  return HostValue(std::move(type), State::kKnown,
                   std::make_shared<const std::vector<HostValue>>(std::move(values)));
}

HostValue HostValue::ObjectFrom(std::vector<MapEntry> attributes) {
  SortEntriesLastWins(attributes);
  std::vector<HostType::Attribute> attrs;
  std::vector<HostValue> values;
  attrs.reserve(attributes.size());
  values.reserve(attributes.size());
  for (auto& [name, value] : attributes) {
    attrs.push_back({name, value.type()});
    values.push_back(std::move(value));
  }
  return Object(HostType::Object(std::move(attrs)), std::move(values));
}

HostValue HostValue::Tuple(std::vector<HostValue> elements) {
  std::vector<HostType> types;
  types.reserve(elements.size());
  for (const auto& e : elements) types.push_back(e.type());
  return Tuple(HostType::Tuple(std::move(types)), std::move(elements));
}

HostValue HostValue::Tuple(HostType type, std::vector<HostValue> elements) {
  assert(type.kind() == TypeKind::kTuple && type.elements().size() == elements.size());
  return HostValue(std::move(type), State::kKnown,
                   std::make_shared<const std::vector<HostValue>>(std::move(elements)));
}

bool HostValue::IsWhollyKnown() const {
  if (state_ == State::kUnknown) return false;
  if (state_ == State::kNull) return true;
  if (const auto* e = std::get_if<Elems>(&data_)) {
    return std::all_of((*e)->begin(), (*e)->end(), [](const HostValue& v) { return v.IsWhollyKnown(); });
  }
  if (const auto* m = std::get_if<Entries>(&data_)) {
    return std::all_of((*m)->begin(), (*m)->end(),
                       [](const MapEntry& v) { return v.second.IsWhollyKnown(); });
  }
  return true;
}

bool HostValue::AsBool() const { return std::get<bool>(data_); }
const plugin::Number& HostValue::AsNumber() const { return std::get<plugin::Number>(data_); }
const std::vector<HostValue>& HostValue::Elements() const { return *std::get<Elems>(data_); }
const std::vector<HostValue::MapEntry>& HostValue::MapEntries() const {
  return *std::get<Entries>(data_);
}

size_t HostValue::Length() const {
  if (const auto* e = std::get_if<Elems>(&data_)) return (*e)->size();
  return std::get<Entries>(data_)->size();
}

const HostValue* HostValue::Attribute(std::string_view name) const {
  ptrdiff_t i = type_.AttributeIndex(name);
  if (i < 0) return nullptr;
  return &Elements()[static_cast<size_t>(i)];
}

HostValue HostValue::WithAttribute(std::string_view name, HostValue value) const {
  ptrdiff_t i = type_.AttributeIndex(name);
  assert(i >= 0);
  std::vector<HostValue> values = Elements();
  values[static_cast<size_t>(i)] = std::move(value);
  return Object(type_, std::move(values));
}

int HostValue::Compare(const HostValue& a, const HostValue& b) {
  if (int c = CompareTypes(a.type_, b.type_)) return c;
  if (a.state_ != b.state_) {
    // null < known < unknown
    auto rank = [](State s) { return s == State::kNull ? 0 : (s == State::kKnown ? 1 : 2); };
    return rank(a.state_) < rank(b.state_) ? -1 : 1;
  }
  if (a.state_ != State::kKnown) return 0;
  if (a.data_.index() != b.data_.index()) return a.data_.index() < b.data_.index() ? -1 : 1;
  switch (a.data_.index()) {
    case 1: {
      bool x = std::get<bool>(a.data_), y = std::get<bool>(b.data_);
      return x == y ? 0 : (x ? 1 : -1);
    }
    case 2:
      return std::get<plugin::Number>(a.data_).Compare(std::get<plugin::Number>(b.data_));
    case 3:
      return Sign(std::get<Text>(a.data_).view().compare(std::get<Text>(b.data_).view()));
    case 4: {
      const auto& x = *std::get<Elems>(a.data_);
      const auto& y = *std::get<Elems>(b.data_);
      if (&x == &y) return 0;
      for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (int c = Compare(x[i], y[i])) return c;
      }
      return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
    }
    case 5: {
      const auto& x = *std::get<Entries>(a.data_);
      const auto& y = *std::get<Entries>(b.data_);
      if (&x == &y) return 0;
      for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (int c = Sign(x[i].first.compare(y[i].first))) return c;
        if (int c = Compare(x[i].second, y[i].second)) return c;
      }
      return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
    }
    default:
      return 0;
  }
}

bool operator==(const HostValue& a, const HostValue& b) { return HostValue::Compare(a, b) == 0; }

}  // namespace plugin
