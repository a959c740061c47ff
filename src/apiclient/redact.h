// Addresses in messages without their secrets: every text the client puts
// into an error (and so into a diagnostic or a log line) that may hold a URL
// (the request's address, libcurl's error text, which quotes proxy settings
// as they are) passes through RedactURLs first, so that a user name and
// password written into an address never reach the host or the log.
//
// Thread safety: stateless functions.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace apiclient {

// What replaces the user information of an address.
inline constexpr std::string_view kRedacted = "***";

// One address as written (a URL, or an address without a scheme, also one
// with spaces or quotes in it) with everything from after its "scheme://"
// (or its start) to its last "@" replaced by "***"; without an "@" there,
// the address as it is.
std::string RedactURL(std::string_view address);

// `text` with the user information of every URL in it replaced by "***":
// a URL begins with a scheme (a letter, then letters, digits, "+", "-" or
// ".") followed by "://" and runs to the next space, control character,
// quote ("\"", "'") or angle bracket; its user information is what lies
// between the "://" and the last "@" of it (so a password holding a "/" is
// covered too, and a URL without "@" is left as it is).
//
// `addresses` are settings that may appear in `text` exactly as written,
// also without a scheme or with spaces or quotes in them (the proxy
// variables, which libcurl quotes verbatim when it cannot read one): each
// occurrence of one becomes RedactURL of it, before the URLs of the text
// are looked for.
std::string RedactURLs(std::string_view text, std::span<const std::string> addresses = {});

}  // namespace apiclient
