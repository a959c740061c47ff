#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "plugin/definition/definition.h"

namespace statuscake {

StringSet::StringSet(std::initializer_list<std::string> elements) {
  for (const std::string& e : elements) Add(e);
}

StringSet::StringSet(const std::vector<std::string>& elements) {
  for (const std::string& e : elements) Add(e);
}

// Folding the sign adds collisions: a CRC of 0xFFFFFFFF reads as -1 and gives 1, the same code as
// a CRC of 1.
int32_t StringSet::HashCode(std::string_view s) {
  // zlib takes its length as uInt; feed long inputs in pieces.
  uLong crc = crc32(0L, Z_NULL, 0);
  const auto* p = reinterpret_cast<const Bytef*>(s.data());
  size_t left = s.size();
  while (left > 0) {
    uInt n = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
    crc = crc32(crc, p, n);
    p += n;
    left -= n;
  }
  const auto v = static_cast<int32_t>(static_cast<uint32_t>(crc));
  if (v >= 0) return v;
  if (v == INT32_MIN) return 0;  // its absolute value does not fit
  return -v;
}

void StringSet::Add(std::string s) {
  const int32_t code = HashCode(s);
  auto [it, inserted] = by_hash_.try_emplace(code);  // an element already there stays
  if (inserted) it->second = std::move(s);
}


// The map is in numeric order, so codes 9 and 10 must swap here, since "10" sorts before "9" as
// text. The pointers stay valid because the map is not changed meanwhile.
std::vector<std::string> StringSet::List() const {
  std::vector<std::pair<std::string, const std::string*>> keyed;
  keyed.reserve(by_hash_.size());
  for (const auto& [code, element] : by_hash_) keyed.emplace_back(std::to_string(code), &element);
  // Hash codes are distinct, so their decimal texts are too: the order is total.
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (const auto& k : keyed) out.push_back(*k.second);
  return out;
}

Value ZeroValue(ValueType type) {
  switch (type) {
    case ValueType::Bool:
      return false;
    case ValueType::Int:
      return int32_t{0};
    case ValueType::Float:
      return 0.0;
    case ValueType::String:
      return std::string();
    case ValueType::StringSet:
      return StringSet();
  }
  // Reached only when `type` holds no listed enumerator.
  return std::string();
}

}  // namespace statuscake
