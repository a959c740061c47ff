// Status texts of HTTP replies: "404 Not Found".
//
// Thread safety: stateless functions.
#pragma once

#include <string>
#include <string_view>

namespace apiclient {

// The standard reason phrase of `code` ("Not Found" for 404), or the empty
// text for a code without one.
std::string_view StandardStatusPhrase(int code);

// The reason phrase of a status line such as "HTTP/1.1 404 Not Found\r\n"
// (trailing blanks and line end removed); empty when the line has none, as
// under HTTP/2 ("HTTP/2 404 \r\n"), or is not a status line.
std::string_view ReasonOfStatusLine(std::string_view line);

// The status code of a status line such as "HTTP/1.1 404 Not Found\r\n"
// (three digits after the version), or 0 when the line has none.
int CodeOfStatusLine(std::string_view line);

// "CODE Reason": the reason given, else the standard phrase, else the code
// alone.
std::string StatusText(int code, std::string_view reason);

}  // namespace apiclient
