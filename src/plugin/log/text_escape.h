// Escaping of text for the plug-in's log entries: JSON string literals as
// the serve log writes them. (The quoted form used by %q in messages is
// base::QuoteText, base/quote.h.)
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace plugin {

// Appends `text` to `out` as a JSON string literal: quotes, backslash and
// control characters escaped, "<", ">" and "&" written as \u003c, \u003e and
// \u0026, U+2028 and U+2029 escaped, and every byte that is not valid UTF-8
// replaced by \ufffd. (The codec's AppendRawJsonString keeps bytes as they
// are.)
void AppendHtmlSafeJsonString(std::string& out, std::string_view text);

}  // namespace plugin
