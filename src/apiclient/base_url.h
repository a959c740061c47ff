// The base address every request goes to: `kDefaultBaseURL`, unless the
// environment variable STATUSCAKE_API_URL names another deployment: an
// absolute https URL, or an http URL whose host is a loopback address
// (127.0.0.1, ::1, localhost). Anything else is refused, so credentials never
// travel in the clear to another host.
//
// Thread safety: pure functions (BaseURLFromEnvironment reads the
// environment).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace apiclient {

inline constexpr std::string_view kDefaultBaseURL = "https://app.statuscake.com/API";
inline constexpr const char* kBaseURLVariable = "STATUSCAKE_API_URL";

// The base address to use: kDefaultBaseURL without STATUSCAKE_API_URL, its
// value (trailing "/" removed) when acceptable, else an error naming it.
base::Result<std::string> BaseURLFromEnvironment();

// The check behind BaseURLFromEnvironment, on a given value: an absolute
// http or https URL without user information, query or fragment; for http
// the host must be 127.0.0.1, [::1] or localhost. Returns the value with
// trailing "/" removed, or an error whose text names STATUSCAKE_API_URL.
base::Result<std::string> ParseBaseURL(std::string_view value);

}  // namespace apiclient
