// Small JSON helpers shared by the type JSON and state code; private to the
// codec.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace plugin {

// Appends `text` as a JSON string literal (quotes, escapes for '"', '\\' and
// control characters; every other byte as it is, valid UTF-8 or not). The
// serve log's form, which also escapes "<", ">" and "&" and repairs bad
// UTF-8, is AppendHtmlSafeJsonString (plugin/log/text_escape.h).
void AppendRawJsonString(std::string& out, std::string_view text);

// The JSON reader's message without its "[json.exception.x.nnn] " prefix.
std::string JSONReaderText(const char* what);

}  // namespace plugin
