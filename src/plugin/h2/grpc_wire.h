// What gRPC puts on top of HTTP/2, without HTTP/2 itself: status codes, the
// 5-byte length prefix of every message and its reassembly from DATA
// payloads of any size, the percent-encoding of "grpc-message", and the
// "grpc-timeout" header. Pure functions and one small decoder; nothing here
// knows of nghttp2 or of connections, so the fuzz target and the tests reach
// it directly.
//
// Thread safety: the functions are safe to call from any thread; a
// MessageReader belongs to one stream and is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plugin::h2 {

// gRPC's status codes, with their numbers on the wire ("grpc-status").
enum class StatusCode : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kResourceExhausted = 8,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
};

// The outcome of a call as its trailers carry it.
struct GrpcStatus {
  StatusCode code = StatusCode::kOk;
  std::string message;  // plain text; percent-encoded only on the wire

  static GrpcStatus Ok() { return {}; }
  bool ok() const { return code == StatusCode::kOk; }
};

// The default limit on one request message, as gRPC's: 4 MiB.
inline constexpr size_t kDefaultMaxMessageBytes = size_t{4} << 20;
// The length prefix: one flag byte (1 = compressed) and a 32-bit big-endian
// length.
inline constexpr size_t kMessagePrefixBytes = 5;

// `message` with its length prefix (uncompressed). REQUIRES: the message
// is shorter than 2^32 bytes.
std::string FrameMessage(std::string_view message);

// Reassembles the messages of one stream from DATA payloads cut anywhere.
// The first fault (a compressed message, one longer than the limit, a flag
// byte other than 0 or 1, input after a fault) is kept and returned from
// then on; a message longer than the limit is refused from its prefix,
// before any of its bytes are kept.
class MessageReader {
 public:
  explicit MessageReader(size_t max_message_bytes = kDefaultMaxMessageBytes) : max_(max_message_bytes) {}

  // Appends the complete messages in `bytes` to `out`. Returns the fault,
  // if any (then nothing after the faulty prefix is read).
  std::optional<GrpcStatus> Feed(std::span<const uint8_t> bytes, std::vector<std::string>& out);

  // The end of the stream: a message begun and not complete is a fault
  // (INTERNAL).
  std::optional<GrpcStatus> Finish() const;

  // Bytes held for the message being read (its prefix included).
  size_t buffered() const { return prefix_len_ + body_.size(); }

 private:
  const size_t max_;
  uint8_t prefix_[kMessagePrefixBytes] = {};
  size_t prefix_len_ = 0;
  size_t body_len_ = 0;  // the current message's length, once the prefix is whole
  std::string body_;
  std::optional<GrpcStatus> fault_;
};

// "grpc-message" text: every byte outside printable ASCII (0x20..0x7E),
// and "%", as "%XX" with upper-case hexadecimal digits.
std::string PercentEncode(std::string_view text);
// The inverse, as a client reads it: a "%" not followed by two hexadecimal
// digits is kept as it is.
std::string PercentDecode(std::string_view text);

// A "grpc-timeout" value: 1 to 8 ASCII digits and a unit (H hours, M
// minutes, S seconds, m milliseconds, u microseconds, n nanoseconds).
// nullopt when malformed. Values beyond about 100 years are capped there.
std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view value);

// Whether a request's "content-type" names gRPC: "application/grpc", alone
// or followed by "+" (a message format) or ";" (parameters).
bool IsGrpcContentType(std::string_view value);

}  // namespace plugin::h2
