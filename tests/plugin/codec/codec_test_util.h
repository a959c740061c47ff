// Helpers shared by the codec tests and benchmark: hex byte strings and a
// realistic statuscake_test state.
#pragma once

#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/codec/value.h"

namespace plugin::testing {

// "CD 01 2C" (blanks optional) to bytes.
inline std::string Hex(std::string_view hex) {
  std::string out;
  // -1 means that no high digit is waiting. A last digit without a partner is dropped, so "CD 0"
  // gives one byte.
  int nibble = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      // Any other character is skipped without clearing a waiting digit, so "C D" is still the
      // byte 0xCD.
      continue;
    }
    if (nibble < 0) {
      nibble = v;
    } else {
      // For "CD" this is 12 * 16 + 13 = 205.
      out += static_cast<char>(nibble * 16 + v);
      nibble = -1;
    }
  }
  return out;
}

// Bytes to "CD 01 2C".
inline std::string ToHex(std::string_view bytes) {
  std::string out;
  // Room for two digits and the terminating zero.
  char buf[4];
  // The bytes are taken as unsigned: where char is signed, 0xCD would reach the format
  // sign-extended, as FFFFFFCD, and the buffer would cut it.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    std::snprintf(buf, sizeof buf, "%02X", c);
    out += buf;
  }
  return out;
}

// The result is unwrapped without a check, so the text must be one that HostValue::String accepts.
inline HostValue Str(std::string_view s) { return HostValue::String(s).value(); }

inline HostValue StringSet(std::vector<std::string> items) {
  std::vector<HostValue> elems;
  for (auto& s : items) elems.push_back(Str(s));
  // The element type is passed separately, so an empty list still gives a set of strings. The set
  // sorts its elements and drops repeats, so the order of the items does not matter.
  return HostValue::Set(HostType::String(), std::move(elems));
}

// The object type of a statuscake_test state: 36 attributes.
inline HostType StatuscakeTestType() {
  const HostType b = HostType::Bool(), n = HostType::Number(), s = HostType::String();
  const HostType ss = HostType::Set(HostType::String());
  return HostType::Object({
      {"basic_pass", s},     {"basic_user", s},      {"branding", n},       {"check_rate", n},
      {"confirmations", n},  {"contact_group", ss},  {"contact_id", n},     {"custom_header", s},
      {"do_not_find", b},    {"enable_ssl_alert", b}, {"final_endpoint", s}, {"find_string", s},
      {"follow_redirect", b}, {"id", s},             {"logo_image", s},     {"node_locations", ss},
      {"paused", b},         {"ping_url", s},        {"port", n},           {"post_raw", s},
      {"public", n},         {"real_browser", n},    {"status", s},         {"status_codes", s},
      {"test_id", s},        {"test_tags", ss},      {"test_type", s},      {"timeout", n},
      {"trigger_rate", n},   {"uptime", n},          {"use_jar", n},        {"user_agent", s},
      {"virus", n},          {"website_host", s},    {"website_name", s},   {"website_url", s},
  });
}

// A full state as a plan for update would carry it: three sets of a few
// strings, several numbers, two unknowns, some nulls.
inline HostValue StatuscakeTestState() {
  // Names, order and value types follow StatuscakeTestType; nulls and unknowns carry the
  // attribute's type too. A change to one list needs the same change in the other.
  std::vector<HostValue::MapEntry> a = {
      {"basic_pass", HostValue::Null(HostType::String())},
      {"basic_user", Str("monitor")},
      {"branding", HostValue::Int(0)},
      {"check_rate", HostValue::Int(300)},
      {"confirmations", HostValue::Int(2)},
      {"contact_group", StringSet({"12345", "67890", "24680"})},
      {"contact_id", HostValue::Null(HostType::Number())},
      {"custom_header", Str("{\"X-Probe\":\"yes\"}")},
      {"do_not_find", HostValue::Bool(false)},
      {"enable_ssl_alert", HostValue::Bool(true)},
      {"final_endpoint", Str("https://www.example.com/landing")},
      {"find_string", Str("Welcome")},
      {"follow_redirect", HostValue::Bool(true)},
      {"id", Str("5374638")},
      {"logo_image", Str("")},
      {"node_locations", StringSet({"UK1", "US2", "DE3", "JP1"})},
      {"paused", HostValue::Bool(false)},
      {"ping_url", HostValue::Null(HostType::String())},
      {"port", HostValue::Int(443)},
      {"post_raw", Str("")},
      {"public", HostValue::Int(0)},
      {"real_browser", HostValue::Int(1)},
      {"status", HostValue::Unknown(HostType::String())},
      {"status_codes", Str("204,205,206,303,400,401,403,404,405,406,408,410,413,444,429,494,"
                           "495,496,499,500,501,502,503,504,505,506,507,508,509,510,511,521,"
                           "522,523,524,520,598,599")},
      {"test_id", Str("5374638")},
      {"test_tags", StringSet({"production", "web", "tier-1"})},
      {"test_type", Str("HTTP")},
      {"timeout", HostValue::Int(40)},
      {"trigger_rate", HostValue::Int(5)},
      {"uptime", HostValue::Unknown(HostType::Number())},
      {"use_jar", HostValue::Int(0)},
      {"user_agent", Str("Mozilla/5.0 (compatible; probe)")},
      {"virus", HostValue::Int(0)},
      {"website_host", Str("Hosting Co")},
      {"website_name", Str("Example site")},
      {"website_url", Str("https://www.example.com")},
  };
  // ObjectFrom takes the object type from the entries themselves. The elements are then put under
  // the declared type, and as they carry no names, they are matched to its attributes by position.
  HostValue loose = HostValue::ObjectFrom(std::move(a));
  return HostValue::Object(StatuscakeTestType(), loose.Elements());
}

}  // namespace plugin::testing

namespace plugin {

// Readable values in test failure messages.
inline void PrintTo(const HostValue& v, std::ostream* os) {
  // GoogleTest finds PrintTo by argument-dependent lookup, so it has to be in the namespace of
  // HostValue rather than in plugin::testing. Null and unknown are handled first because they have
  // no content for the switch to read; their type is printed instead.
  if (v.IsNull()) {
    *os << "null(" << v.type().FriendlyName() << ")";
    return;
  }
  if (v.IsUnknown()) {
    *os << "unknown(" << v.type().FriendlyName() << ")";
    return;
  }
  switch (v.type().kind()) {
    case TypeKind::kBool:
      *os << (v.AsBool() ? "true" : "false");
      return;
    case TypeKind::kNumber:
      *os << v.AsNumber().Text();
      return;
    case TypeKind::kString:
      *os << '"' << v.AsString() << '"';
      return;
    case TypeKind::kMap:
      *os << "{";
      // Map entries print with a colon and object attributes with an equals sign, which keeps the
      // two apart in a failure message.
      for (const auto& [k, e] : v.MapEntries()) {
        *os << k << ": ";
        PrintTo(e, os);
        *os << ", ";
      }
      *os << "}";
      return;
    case TypeKind::kObject:
      *os << "{";
      // Element i belongs to attribute i of the type, so names and values are read with one index.
      for (size_t i = 0; i < v.Length(); ++i) {
        *os << v.type().attributes()[i].name << "= ";
        PrintTo(v.Elements()[i], os);
        *os << ", ";
      }
      *os << "}";
      return;
    // Lists, sets and other kinds without a case above share this form; the type name in front
    // tells them apart.
    default:
      *os << v.type().FriendlyName() << "[";
      for (const auto& e : v.Elements()) {
        PrintTo(e, os);
        *os << ", ";
      }
      *os << "]";
  }
}

}  // namespace plugin

namespace plugin::testing {

// A small deterministic pseudo-random source (xorshift) for the bad-input
// loops.
class Rng {
 public:
  // Setting the lowest bit keeps the state from being zero, a state that xorshift never leaves. As
  // a result seeds 2 and 3 give the same sequence.
  explicit Rng(uint64_t seed) : state_(seed | 1) {}
  uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // Text of up to `max_len` pieces drawn from `pieces`, or arbitrary bytes.
  std::string Text(const std::vector<std::string>& pieces, size_t max_len) {
    std::string out;
    // The + 1 makes max_len itself a possible count; zero is possible too and gives an empty text.
    size_t n = Next() % (max_len + 1);
    for (size_t i = 0; i < n; ++i) {
      uint64_t r = Next();
      // The low three bits decide between an arbitrary byte, about one time in eight, and a piece.
      // The content comes from bit 8 upwards, so it does not depend on that choice. The list of
      // pieces must not be empty, since its size is the divisor.
      if (r % 8 == 0) {
        out += static_cast<char>((r >> 8) & 0xFF);
      } else {
        out += pieces[(r >> 8) % pieces.size()];
      }
    }
    return out;
  }

 private:
  uint64_t state_;
};

}  // namespace plugin::testing
