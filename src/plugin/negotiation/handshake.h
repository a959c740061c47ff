// The constants that the plug-in shares with its host, and the handshake
// line by which it announces itself on standard output.
//
// Thread safety: constants and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plugin {

// The first field of the handshake line.
inline constexpr int kCoreProtocolVersion = 1;
// The protocol version the host assumes when it names none.
inline constexpr uint32_t kDefaultProtocolVersion = 4;

// The host proves that it started the plug-in by setting this variable to
// exactly this value.
inline constexpr std::string_view kCookieKey = "GN_PLUGIN_MAGIC_COOKIE";
inline constexpr std::string_view kCookieValue = "b81c22a6bdc6105377fd6c3880be06c2337f8d352fb9b718a6d81af9a99b6935";

// Written to standard error when the cookie is missing or wrong.
inline constexpr std::string_view kCookieMessage =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

// The wire protocol of a plug-in set, as named in the handshake line.
enum class ProtocolKind { Grpc, NetRPC };
std::string_view ProtocolKindName(ProtocolKind kind);  // "grpc" or "netrpc"

// "CORE|VERSION|tcp|ADDRESS|KIND|CERT\n". `certificate` is the server
// certificate field (base64 DER without padding), empty without mutual TLS.
std::string HandshakeLine(int version, std::string_view address, ProtocolKind kind, std::string_view certificate);

}  // namespace plugin
