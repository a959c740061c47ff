// Small JSON helpers shared by the type JSON and state code; private to the
// codec.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace plugin {

// Appends `text` as a JSON string literal (quotes, escapes for '"', '\\' and
// control characters; other bytes as they are).
void AppendJSONString(std::string& out, std::string_view text);

// The JSON reader's message without its "[json.exception.x.nnn] " prefix.
std::string JSONReaderText(const char* what);

}  // namespace plugin
