// Error kinds of the StatusCake API client. Each is a small value that carries
// its fields and renders one line of text with `Text()`; operations return them
// wrapped in a `base::Error` (`base::Error::Of(kind)`), so callers can read the
// fields back with `error.As<httpError>()`.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace apiclient {

// A reply whose status code lies outside 200 to 299.
// Text: "HTTP error: %d - %s" (statusCode, then status, e.g. "404 Not Found").
struct httpError {
  std::string status;
  int statusCode = 0;
  std::string Text() const;
};

// A successful reply that is a JSON object with ErrNo 0 (or absent) and a
// non-empty Error. Text: "%d, %s" (errNo, message).
struct AuthenticationError {
  int errNo = 0;
  std::string message;
  // The reply as received: an update reply that names an error may still
  // report a test the service created.
  std::string body;
  std::string Text() const;
};

// Failed local checks: field name to message. Text: each entry as "%s %s",
// joined by ", " (entries in insertion order).
struct ValidationError {
  std::vector<std::pair<std::string, std::string>> entries;
  std::string Text() const;
};

// The service refused an update. Text: Message first, then one part per
// member of an object Issues ("%s %s"), per element of an array Issues, or the
// single value; all parts joined by ", ".
struct updateError {
  nlohmann::json Issues;  // as read; null when absent
  std::string Message;
  std::string Text() const;
};

// The service reported an update done (Success true and an InsertID) but the
// rest of its reply could not be read, or it also reported an error. The test
// exists under `InsertID` all the same.
// Text: "the service created or changed test %d, but its reply %s" (problem).
struct acceptedUpdateError {
  int32_t InsertID = 0;
  std::string problem;
  std::string Text() const;
};

// The service refused a delete. Text: the message itself.
struct deleteError {
  std::string Message;
  std::string Text() const { return Message; }
};

}  // namespace apiclient
