/*
 * Checks the text that fuzz::WireText makes from raw Protocol Buffers wire bytes, which it reads
 * without a schema. Helpers build the larger inputs, two from generated messages and one by hand,
 * and the tests compare the output with the exact text expected. One test goes through fields,
 * escapes and malformed input; the other checks where nesting stops and the remaining bytes print
 * as a string.
 */
#include "wire_text.h"

#include <gtest/gtest.h>

#include <string>

#include "gnplugin5.pb.h"

namespace {

std::string Serialized(const google::protobuf::MessageLite& m) { return m.SerializeAsString(); }

std::string ADiagnostic() {
  gnplugin5::Diagnostic d;
  d.set_severity(gnplugin5::Diagnostic::ERROR);
  d.set_summary("bad \"x\"\n\t\r\\");
  d.mutable_attribute()->add_steps()->set_attribute_name("a");
  // An int64 of -1 is sent as a 64-bit varint of all ones, so without a schema it prints as
  // 18446744073709551615.
  d.mutable_attribute()->add_steps()->set_element_key_int(-1);
  return Serialized(d);
}

std::string RawBytes() {
  gnplugin5::DynamicValue v;
  // The explicit length keeps the zero byte; a plain literal would end there.
  v.set_msgpack(std::string("\xa2\xc3\x28\x00\xff", 5));
  return Serialized(v);
}

// `levels` messages each holding the next as field 1, the innermost a
// varint field 1 = 1.
std::string Nested(int levels) {
  std::string bytes = "\x08\x01";
  // Each round adds a tag and a one-byte length, so the result has 2 * levels + 2 bytes: 82 for 40
  // levels, with an outermost length of 80. A length above 127 would need a second varint byte, so
  // levels must stay at 63 or below.
  for (int i = 0; i < levels; ++i) bytes = "\x0a" + std::string(1, static_cast<char>(bytes.size())) + bytes;
  return bytes;
}

TEST(WireTextTest, ListsFieldsByNumber) {
  const struct {
    const char* name;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"no fields", "", ""},
      {"a message with nested messages, an enum, a negative int64 and escapes", ADiagnostic(),
       "1: 1\n"
       "2: \"bad \\\"x\\\"\\n\\t\\r\\\\\"\n"
       "4 {\n"
       "  1 {\n"
       "    1: \"a\"\n"
       "  }\n"
       "  1 {\n"
       "    3: 18446744073709551615\n"
       "  }\n"
       "}\n"},
      {"bytes that are not wire format print as an escaped string", RawBytes(), "1: \"\\242\\303(\\000\\377\"\n"},
      {"an empty length-delimited field is an empty string", std::string("\x0a\x00", 2), "1: \"\"\n"},
      {"fixed-width fields in hex", std::string("\x09\x00\x00\x00\x00\x00\x00\xf0\x3f\x15\x01\x00\x00\x00", 14),
       "1: 0x3ff0000000000000\n2: 0x00000001\n"},
      {"a ten-byte varint", "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", "1: 18446744073709551615\n"},
      {"a large field number", "\xf8\xff\xff\xff\x0f\x07", "536870911: 7\n"},
      {"a nested body that does not read to its end is a string", "\x0a\x01\x08", "1: \"\\010\"\n"},
      {"a truncated varint", "\x08\x80", "<not wire format from byte 0 of 2>\n"},
      {"a varint longer than ten bytes", "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01",
       "<not wire format from byte 0 of 12>\n"},
      {"a length beyond the end, after a field that reads", "\x08\x01\x12\x05" "ab",
       "1: 1\n<not wire format from byte 2 of 6>\n"},
      {"a truncated fixed64", "\x09\x01\x02", "<not wire format from byte 0 of 3>\n"},
      {"a group", "\x0b\x0c", "<not wire format from byte 0 of 2>\n"},
      {"field number 0", std::string("\x00\x01", 2), "<not wire format from byte 0 of 2>\n"},
      {"a field number beyond the largest", "\x80\x80\x80\x80\x20\x01", "<not wire format from byte 0 of 6>\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fuzz::WireText(c.bytes), c.text) << c.name;
  }
}

TEST(WireTextTest, NestsUpToTheDepthLimitThenPrintsStrings) {
  // Two levels: fully nested.
  EXPECT_EQ(fuzz::WireText(Nested(2)), "1 {\n  1 {\n    1: 1\n  }\n}\n");

  // The 40 levels must exceed kMaxDepth - 1, or the limit would not be reached.
  const std::string text = fuzz::WireText(Nested(40));
  size_t opened = 0;
  for (size_t at = text.find(" {\n"); at != std::string::npos; at = text.find(" {\n", at + 1)) ++opened;
  EXPECT_EQ(opened, static_cast<size_t>(fuzz::wire_text_detail::kMaxDepth - 1));
  // The innermost levels beyond the limit are one escaped string.
  const std::string deepest(static_cast<size_t>(fuzz::wire_text_detail::kMaxDepth - 1) * 2, ' ');
  // The string begins with an escaped newline because its first byte is the tag 0x0a of the next
  // nested message. The real newline before the indent fixes the depth at exactly two spaces per
  // opened level.
  EXPECT_NE(text.find("\n" + deepest + "1: \"\\n"), std::string::npos) << text;
}

}  // namespace
