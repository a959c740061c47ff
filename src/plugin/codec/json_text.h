// A small JSON helper shared by the type JSON and state code; private to
// the codec. (The codec's JSON strings are written by base::AppendRawJsonString,
// base/quote.h.)
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace plugin {

// The JSON reader's message without its "[json.exception.x.nnn] " prefix.
std::string JSONReaderText(const char* what);

}  // namespace plugin
