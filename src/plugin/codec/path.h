// Paths into values, and the error kind that carries one.
//
// A `Path` names one value inside another: a list of steps, outermost first.
// An attribute step selects an attribute of an object; an index step selects
// an element of a collection by a key that is a string (a map key, a set
// element's value, or an object attribute as named by the decoder) or a
// number (a list, tuple or set position). A `kOtherKey` step stands for an
// index whose key is of any other type; a path is sent to the host only up to
// such a step.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace plugin {

struct PathStep {
  enum class Kind : uint8_t { kAttribute, kStringKey, kIntKey, kOtherKey };

  Kind kind = Kind::kAttribute;
  std::string name;   // kAttribute and kStringKey
  int64_t index = 0;  // kIntKey

  static PathStep Attribute(std::string name) { return {Kind::kAttribute, std::move(name), 0}; }
  static PathStep StringKey(std::string key) { return {Kind::kStringKey, std::move(key), 0}; }
  static PathStep IntKey(int64_t index) { return {Kind::kIntKey, {}, index}; }
  static PathStep OtherKey() { return {Kind::kOtherKey, {}, 0}; }

  friend bool operator==(const PathStep&, const PathStep&) = default;
};

using Path = std::vector<PathStep>;

// A readable form for logs and tests: `.name` for attributes, `["key"]` for
// string keys, `[3]` for numbers, `[?]` for other keys. The empty path is "".
std::string PathText(const Path& path);

// The error kind of every failure that concerns one value: decoding,
// conversion and coercion errors. `Text()` is the message alone, so that a
// diagnostic can show the message as its summary and the path as its
// attribute.
struct PathError {
  Path path;
  std::string message;
  std::string Text() const { return message; }
};

// An error of kind PathError.
inline base::Error PathErrorAt(Path path, std::string message) {
  return base::Error::Of(PathError{std::move(path), std::move(message)});
}

}  // namespace plugin
