#include "plugin/mux/frame.h"

#include <cassert>

namespace mux {
namespace {

void PutU16(uint16_t v, char* p) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v);
}

void PutU32(uint32_t v, char* p) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

uint16_t GetU16(const char* p) {
  // The cast to uint8_t matters where char is signed: a byte 0xFF would widen to -1, and its set
  // upper bits would overwrite the other byte.
  return static_cast<uint16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]));
}

uint32_t GetU32(const char* p) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(p[0])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(p[1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(p[2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(p[3]));
}

Header Make(FrameType type, uint16_t flags, uint32_t stream_id, uint32_t length) {
  Header h;
  h.type = static_cast<uint8_t>(type);
  h.flags = flags;
  h.stream_id = stream_id;
  h.length = length;
  return h;
}

}  // namespace

Header DataHeader(uint32_t stream_id, uint16_t flags, uint32_t length) {
  return Make(FrameType::kData, flags, stream_id, length);
}

Header WindowUpdateHeader(uint32_t stream_id, uint16_t flags, uint32_t increment) {
  return Make(FrameType::kWindowUpdate, flags, stream_id, increment);
}

Header PingHeader(uint16_t flags, uint32_t value) {
  return Make(FrameType::kPing, flags, 0, value);
}

Header GoAwayHeader(GoAwayCode code) {
  return Make(FrameType::kGoAway, 0, 0, static_cast<uint32_t>(code));
}

EncodedHeader EncodeHeader(const Header& h) {
  EncodedHeader out;
  out[0] = static_cast<char>(h.version);
  out[1] = static_cast<char>(h.type);
  PutU16(h.flags, &out[2]);
  PutU32(h.stream_id, &out[4]);
  PutU32(h.length, &out[8]);
  return out;
}

void AppendHeader(const Header& h, std::string& out) {
  EncodedHeader e = EncodeHeader(h);
  out.append(e.data(), e.size());
}

Header DecodeHeader(std::string_view bytes) {
  // Builds with NDEBUG drop this check, so the caller has to guarantee the size.
  assert(bytes.size() >= kHeaderSize);
  const char* p = bytes.data();
  Header h;
  h.version = static_cast<uint8_t>(p[0]);
  h.type = static_cast<uint8_t>(p[1]);
  h.flags = GetU16(p + 2);
  h.stream_id = GetU32(p + 4);
  h.length = GetU32(p + 8);
  return h;
}

}  // namespace mux
