// Reading a `Value` in the type an attribute declares. A value of another
// alternative reads as that type's zero value, so a view that hands back the
// wrong alternative degrades to "not set" instead of failing the operation.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plugin/definition/definition.h"

namespace statuscake {

inline std::string StringOf(const Value& v) {
  const auto* s = std::get_if<std::string>(&v);
  return s ? *s : std::string();
}

inline int32_t IntOf(const Value& v) {
  const auto* i = std::get_if<int32_t>(&v);
  return i ? *i : 0;
}

inline bool BoolOf(const Value& v) {
  const auto* b = std::get_if<bool>(&v);
  return b ? *b : false;
}

inline double FloatOf(const Value& v) {
  const auto* d = std::get_if<double>(&v);
  return d ? *d : 0.0;
}

// The elements of a set value in its listing order. A list of strings is
// read as the set of its elements.
inline StringSet SetOf(const Value& v) {
  if (const auto* s = std::get_if<StringSet>(&v)) return *s;
  if (const auto* l = std::get_if<std::vector<std::string>>(&v)) return StringSet(*l);
  return StringSet();
}

}  // namespace statuscake
