// The call codec: JSON-RPC 1.0 as newline-delimited JSON objects on a stream.
//
//   request  {"method":"Dispenser.Dispense","params":[ARG],"id":N}
//   reply    {"id":N,"result":R,"error":null}
//            {"id":N,"result":null,"error":"text"}
//
// Each message is one line. A reply carries its request's id; replies may
// come in any order.
//
// Lines are valid JSON read leniently where nlohmann's parser is strict: a
// \u escape of a lone surrogate reads as U+FFFD, and a number beyond the
// double range (1e400, a 400-digit integer), which nlohmann::json cannot
// hold, is kept in the tree as a binary value holding the number's text
// (NumberText), a kind JSON text never gives otherwise. Readers that take a
// number read it from that text; everywhere else it is a value of the wrong
// kind. Encoding writes it back as the number it is.
//
// Thread safety: plain functions and values.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace mux {

struct Request {
  std::string method;       // "Object.Method"
  nlohmann::json param;     // the one argument (null when the call has none)
  nlohmann::json id;        // a number or a string, echoed in the reply
};

struct Reply {
  nlohmann::json id;
  nlohmann::json result;             // null on error
  std::optional<std::string> error;  // set on error
};

// How deep a message may nest arrays and objects (its own object is the
// first level) unless the caller says otherwise. A deeper one is refused
// before any tree is built, so that no line can exhaust a thread's stack.
inline constexpr size_t kMaxDepth = 128;

// The text of a number kept as above; nullopt for any other value.
std::optional<std::string_view> NumberText(const nlohmann::json& j);

// `j` as compact JSON text (ill-formed UTF-8 in strings replaced, numbers
// kept as text written as those numbers), as the lines below write values.
std::string JSONText(const nlohmann::json& j);

// Lines, each ending in "\n".
std::string EncodeRequest(const Request& request);
std::string EncodeReply(const Reply& reply);
// The line of a successful reply whose result is already JSON text (as
// EncodeReply would write it).
std::string EncodeReplyText(const nlohmann::json& id, std::string_view result);

// A request line that cannot be served. `id` is set when the line named one,
// so that an error reply can be sent.
struct BadRequest {
  std::optional<nlohmann::json> id;
  std::string text;
  std::string Text() const { return text; }
};

// Decodes one request line (with or without its "\n"). The error is a
// BadRequest: nested deeper than `max_depth` ("JSON nested deeper than N
// levels"), not JSON, not an object, no usable id, or a method or params of
// the wrong shape ("params" must be an array of at most one element). A
// usable id is a string or a number with a whole value (1, 1.0 and 1e0
// alike, and 1e400); the reply carries it as it was written.
base::Result<Request> DecodeRequest(std::string_view line, size_t max_depth = kMaxDepth);

// Decodes one reply line, under the same depth bound and id rule. An
// "error" that is neither null nor a string is taken as its JSON text.
base::Result<Reply> DecodeReply(std::string_view line, size_t max_depth = kMaxDepth);

// The error of a call that the other side answered with an error text.
struct CallError {
  std::string text;
  std::string Text() const { return text; }
};

}  // namespace mux
