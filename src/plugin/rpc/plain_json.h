// A fast reader for the plain JSON that call lines are made of: objects,
// arrays, ASCII strings with the short escapes, integers of up to 18 digits,
// true, false and null, on the one plain-JSON scanner (base/plain_json.h).
// It builds the same tree the general parser (nlohmann::json::parse) builds
// from such text, in a fraction of its time,
// and declines any other text (a \u escape, a byte outside printable ASCII
// in a string, a fraction or exponent, a longer integer, anything that is
// not JSON), which the caller then gives to the general parser: that one
// accepts or refuses it with its own error.
//
// Thread safety: a pure function.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "base/plain_json.h"

namespace mux {

// The plain-JSON scanner (base/plain_json.h), with integers read as the
// general parser's tree holds them.
class PlainText : public base::PlainJsonScanner {
 public:
  using base::PlainJsonScanner::PlainJsonScanner;
  using base::PlainJsonScanner::Integer;
  // An integer: unsigned without a sign, signed with one.
  bool Integer(nlohmann::json& out);
};

// The tree of `text` (one JSON value, whitespace around it allowed), or
// nullopt when `text` is not plain JSON as above or nests arrays and
// objects deeper than `max_depth` levels.
std::optional<nlohmann::json> ParsePlainJSON(std::string_view text, size_t max_depth);

}  // namespace mux
