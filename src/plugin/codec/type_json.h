// Types written as JSON ("type JSON"), as carried in schemas and in dynamic
// values: "bool", "number", "string", "dynamic", ["list",T], ["set",T],
// ["map",T], ["object",{"name":T,...}] (names in ascending byte order),
// ["tuple",[T,...]]; compact, without spaces.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/quote.h"
#include "base/result.h"
#include "plugin/codec/value.h"

namespace plugin {

std::string EncodeTypeJSON(const HostType& type);

// Accepts JSON whitespace between tokens. Errors (plain):
// "invalid complex type description", "invalid complex type kind name",
// "unexpected extra data in type description", "invalid primitive type name
// %q", "extraneous data after type description", "invalid type
// description", the JSON reader's own text for malformed JSON, and
// "type description nested too deeply" beyond kMaxNesting levels.
base::Result<HostType> DecodeTypeJSON(std::string_view text);

// The %q quoting is base::QuoteText; the plain name stays usable in this
// namespace.
using base::QuoteText;

}  // namespace plugin
