// A message's wire format as text, for reading a fuzz input and its response
// (FUZZ_PRINT=1). The protocol code is generated for protobuf's lite runtime,
// which has no descriptors and so no text format; this prints what the bytes
// hold by field number, in the layout of `protoc --decode_raw`:
//
//   1: 150
//   2 {
//     1: "text"
//   }
//   3: 0x3ff0000000000000
//
// Varints print as unsigned numbers, fixed-width fields in hex, and a
// length-delimited field as a nested message when its bytes read as one to
// the end, otherwise as an escaped string. Groups (unused by proto3) and
// bytes that are not wire format end the listing with a line that says where.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <google/protobuf/io/coded_stream.h>

namespace fuzz {

namespace wire_text_detail {

// Nested messages deeper than this print as strings.
inline constexpr int kMaxDepth = 32;

// The varint or little-endian fixed-width number at `pos`, read by protobuf's
// own stream reader; `pos` moves past it. False when the bytes end first or
// the varint runs past ten bytes.
inline bool ReadVarint(std::string_view in, size_t& pos, uint64_t& out) {
  google::protobuf::io::CodedInputStream s(reinterpret_cast<const uint8_t*>(in.data() + pos),
                                           static_cast<int>(in.size() - pos));
  if (!s.ReadVarint64(&out)) return false;
  pos += static_cast<size_t>(s.CurrentPosition());
  return true;
}

inline bool ReadFixed(std::string_view in, size_t& pos, int bytes, uint64_t& out) {
  google::protobuf::io::CodedInputStream s(reinterpret_cast<const uint8_t*>(in.data() + pos),
                                           static_cast<int>(in.size() - pos));
  uint32_t narrow = 0;
  const bool ok = bytes == 8 ? s.ReadLittleEndian64(&out) : s.ReadLittleEndian32(&narrow);
  if (!ok) return false;
  if (bytes != 8) out = narrow;
  pos += static_cast<size_t>(bytes);
  return true;
}

inline void AppendEscaped(std::string& out, std::string_view s) {
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += ch;
        } else {
          char oct[5];
          std::snprintf(oct, sizeof oct, "\\%03o", c);
          out += oct;
        }
    }
  }
  out += '"';
}

// Appends the fields of `in` at `indent`; false (and nothing appended) when
// `in` is not wire format to its end, unless `partial`, which lists what
// reads and then a line for the rest.
inline bool AppendFields(std::string& out, std::string_view in, int depth, bool partial) {
  std::string text;
  const std::string pad(static_cast<size_t>(depth) * 2, ' ');
  size_t pos = 0;
  while (pos < in.size()) {
    const size_t start = pos;
    uint64_t key = 0;
    uint64_t value = 0;
    bool ok = ReadVarint(in, pos, key) && (key >> 3) != 0 && (key >> 3) <= 0x1FFFFFFF;
    const uint64_t field = key >> 3;
    if (ok) {
      switch (key & 7) {
        case 0:
          ok = ReadVarint(in, pos, value);
          if (ok) text += pad + std::to_string(field) + ": " + std::to_string(value) + "\n";
          break;
        case 1:
        case 5: {
          const int width = (key & 7) == 1 ? 8 : 4;
          ok = ReadFixed(in, pos, width, value);
          if (ok) {
            char hex[24];
            std::snprintf(hex, sizeof hex, "0x%0*llx", width * 2, static_cast<unsigned long long>(value));
            text += pad + std::to_string(field) + ": " + hex + "\n";
          }
          break;
        }
        case 2: {
          ok = ReadVarint(in, pos, value) && value <= in.size() - pos;
          if (!ok) break;
          const std::string_view body = in.substr(pos, static_cast<size_t>(value));
          pos += static_cast<size_t>(value);
          std::string nested;
          if (!body.empty() && depth + 1 < kMaxDepth && AppendFields(nested, body, depth + 1, false)) {
            text += pad + std::to_string(field) + " {\n" + nested + pad + "}\n";
          } else {
            text += pad + std::to_string(field) + ": ";
            AppendEscaped(text, body);
            text += "\n";
          }
          break;
        }
        default: ok = false;
      }
    }
    if (!ok) {
      if (!partial) return false;
      text += pad + "<not wire format from byte " + std::to_string(start) + " of " + std::to_string(in.size()) +
              ">\n";
      break;
    }
  }
  out += text;
  return true;
}

}  // namespace wire_text_detail

// The fields of the serialized message `bytes`, one a line (nothing for no
// fields).
inline std::string WireText(std::string_view bytes) {
  std::string out;
  wire_text_detail::AppendFields(out, bytes, 0, true);
  return out;
}

}  // namespace fuzz
