// The text escapes of this system, in one place: each form in which text is
// written between quotes, or into a line that must stay one line, is a named
// variant here. The forms differ where their readers differ; each variant
// says why it is the form it is.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace base {

// --- Messages ---

// `text` as %q quotes it in the messages this system writes ("invalid value
// for \"a.b\"", "parsing test identifier \"x\": invalid syntax"): in double
// quotes with backslash escapes: \" and \\; \a \b \f \n \r \t \v for those
// control characters; \xNN for every other ASCII control byte (DEL
// included) and for each byte that is not part of valid UTF-8 (truncated,
// overlong and surrogate sequences byte by byte); \uNNNN or \UNNNNNNNN for
// code points that do not print (spaces other than " ", separators, format
// and other control characters, non-characters). Letters, marks, digits,
// punctuation and symbols stay as they are. The result is always valid
// UTF-8. Users read these messages: nothing in them may be invisible or
// break the line.
std::string QuoteText(std::string_view text);

// --- Plain log lines ---

// `text` with \n, \r and \t for those characters and \xNN for every other
// byte below 0x20 and for 0x7f; every other byte (backslashes and UTF-8
// sequences included) as it is. Not quoted, and not reversible: it only
// keeps one logged call on one line, so that a value a line embeds (a name
// from a configuration, a reply from a service) cannot end the line and
// forge another entry, while the line stays as readable as the text was.
std::string EscapeLogText(std::string_view text);

// --- JSON string literals ---
// All three write '"' and '\\' as \" and \\, \n \r \t as such, every other
// byte below 0x20 as \u00NN (lowercase hex), and DEL as it is.

// The codec's form (type JSON, states): every byte at or above 0x20 as it
// is, valid UTF-8 or not. Its text is read back by this system's own
// readers, which take the bytes as they were given.
void AppendRawJsonString(std::string& out, std::string_view text);

// The form of the general JSON writer (nlohmann's dump) on valid UTF-8,
// which protocol 4's records are written in: as the raw form, but \b and
// \f as such. REQUIRES: `text` is valid UTF-8 (the records' writer hands
// any other text to the general writer, which also replaces the bytes that
// are not).
void AppendDumpJsonString(std::string& out, std::string_view text);

// The serve log's form: as the raw form, and also "<", ">" and "&" as
// \u003c, \u003e and \u0026 (the serve log's entries are written so),
// U+2028 and U+2029 escaped, and every byte that is not valid UTF-8
// replaced by \ufffd: the host reads the entries as JSON text, which must be
// UTF-8, and an entry must never fail to read.
void AppendHtmlSafeJsonString(std::string& out, std::string_view text);

}  // namespace base
