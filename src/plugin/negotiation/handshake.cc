/*
 * Joins six fields with '|' and a closing newline; version 5 over gRPC without a certificate gives
 * "1|5|tcp|ADDRESS|grpc|", the empty last field keeping its separator.
 */
#include "plugin/negotiation/handshake.h"

namespace plugin {

std::string_view ProtocolKindName(ProtocolKind kind) { return kind == ProtocolKind::Grpc ? "grpc" : "netrpc"; }

std::string HandshakeLine(int version, std::string_view address, ProtocolKind kind, std::string_view certificate) {
  std::string line = std::to_string(kCoreProtocolVersion);
  line += '|';
  line += std::to_string(version);
  line += "|tcp|";
  line += address;
  line += '|';
  line += ProtocolKindName(kind);
  line += '|';
  line += certificate;
  line += '\n';
  return line;
}

}  // namespace plugin
