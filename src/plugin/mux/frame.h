// The frame layout of the stream multiplexer: a 12-byte big-endian header,
// optionally followed by a body (data frames only).
//
//   byte 0      version (always 0)
//   byte 1      type: 0 data, 1 window update, 2 ping, 3 go away
//   bytes 2-3   flags: 1 SYN, 2 ACK, 4 FIN, 8 RST
//   bytes 4-7   stream id (0 is the session itself)
//   bytes 8-11  length: the body length of a data frame, the window increment
//               of a window update, the opaque value of a ping, the code of a
//               go away
//
// Thread safety: plain functions and values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mux {

inline constexpr uint8_t kVersion = 0;
inline constexpr size_t kHeaderSize = 12;

// Every stream starts with this receive window in each direction; a receiver
// grants more with window updates as its reader consumes data.
inline constexpr uint32_t kInitialWindow = 256 * 1024;

enum class FrameType : uint8_t {
  kData = 0,
  kWindowUpdate = 1,
  kPing = 2,
  kGoAway = 3,
};

// Frame flags; several may be combined.
enum Flag : uint16_t {
  kSyn = 1,
  kAck = 2,
  kFin = 4,
  kRst = 8,
};

// The code carried by a go-away frame.
enum class GoAwayCode : uint32_t {
  kNormal = 0,
  kProtocolError = 1,
  kInternalError = 2,
};

struct Header {
  uint8_t version = kVersion;
  uint8_t type = 0;  // a FrameType, kept raw so that unknown types can be seen
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;

  bool operator==(const Header&) const = default;
};

// Shorthands for the frames this side sends.
Header DataHeader(uint32_t stream_id, uint16_t flags, uint32_t length);
Header WindowUpdateHeader(uint32_t stream_id, uint16_t flags, uint32_t increment);
Header PingHeader(uint16_t flags, uint32_t value);
Header GoAwayHeader(GoAwayCode code);

using EncodedHeader = std::array<char, kHeaderSize>;

EncodedHeader EncodeHeader(const Header& h);
// Appends the encoded header to `out`.
void AppendHeader(const Header& h, std::string& out);

// Decodes the first kHeaderSize bytes of `bytes` without judging them.
// REQUIRES: bytes.size() >= kHeaderSize.
Header DecodeHeader(std::string_view bytes);

}  // namespace mux
