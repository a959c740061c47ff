/*
 * Tests the JSON text form of host types: EncodeTypeJSON writes it, and DecodeTypeJSON reads it
 * back or gives an error. The table tests compare whole types and exact messages, so a change of
 * wording in the decoder shows up here. Generated text then checks that whatever decodes also
 * survives being written and read again. The last test passes the same kind of type JSON through
 * DecodeMsgpack, where it describes a dynamic value. The tests share only constant types and can
 * run in any order.
 */
#include "plugin/codec/type_json.h"

#include <gtest/gtest.h>

#include "codec_test_util.h"
#include "plugin/codec/msgpack.h"

namespace plugin {
namespace {

const HostType kS = HostType::String();
const HostType kN = HostType::Number();

// Takes each row both ways: the type must give exactly this text, and the text must give the type
// back. One object row lists b before a while its JSON has a first, so attributes are written in
// name order, not in the order given.
TEST(TypeJSONTest, Encodes) {
  struct Case {
    HostType type;
    const char* json;
  } cases[] = {
      {HostType::Bool(), "\"bool\""},
      {kN, "\"number\""},
      {kS, "\"string\""},
      {HostType::Dynamic(), "\"dynamic\""},
      {HostType::Set(kS), "[\"set\",\"string\"]"},
      {HostType::List(HostType::Map(kN)), "[\"list\",[\"map\",\"number\"]]"},
      {HostType::Object({{"b", kS}, {"a", HostType::Set(kN)}}),
       "[\"object\",{\"a\":[\"set\",\"number\"],\"b\":\"string\"}]"},
      {HostType::Object({}), "[\"object\",{}]"},
      {HostType::Tuple({kS, HostType::Bool()}), "[\"tuple\",[\"string\",\"bool\"]]"},
      {HostType::Tuple({}), "[\"tuple\",[]]"},
      {HostType::Object({{"q\"\\\n", kS}}), "[\"object\",{\"q\\\"\\\\\\n\":\"string\"}]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeTypeJSON(c.type), c.json);
    auto back = DecodeTypeJSON(c.json);
    ASSERT_TRUE(back.ok()) << c.json << ": " << back.error().message();
    EXPECT_EQ(*back, c.type) << c.json;
  }
  // One byte for each bracket and for the comma, 5 for "set" and 8 for "string" with their quotes
  // make 16, so there are no spaces and no line end.
  EXPECT_EQ(EncodeTypeJSON(HostType::Set(kS)).size(), 16u);
}

TEST(TypeJSONTest, DecodesWithWhitespace) {
  struct Case {
    const char* json;
    HostType type;
  } cases[] = {
      {"[ \"set\" , \"string\" ]", HostType::Set(kS)},
      {" \n\t\"number\"\r\n ", kN},
      {"[\"object\" ,{ \"x\" : \"bool\" , \"y\":[\"list\",\"dynamic\"] } ]",
       HostType::Object({{"x", HostType::Bool()}, {"y", HostType::List(HostType::Dynamic())}})},
      {"[\"tuple\",[ ]]", HostType::Tuple({})},
      // A name given twice: the last type wins.
      {"[\"object\",{\"a\":\"bool\",\"a\":\"string\"}]", HostType::Object({{"a", kS}})},
  };
  for (const auto& c : cases) {
    auto t = DecodeTypeJSON(c.json);
    ASSERT_TRUE(t.ok()) << c.json << ": " << t.error().message();
    EXPECT_EQ(*t, c.type) << c.json;
  }
}

// The message depends on where decoding gives up. The row ["set","string","x" lacks its closing
// bracket but is reported for the third element, which is met first. Data after the type has two
// wordings: one after a bracketed type, another after a plain name.
TEST(TypeJSONTest, Errors) {
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {"{}", "invalid complex type description"},
      {"{\"a\":", "invalid complex type description"},
      {"[\"list\",{}]", "invalid complex type description"},
      {"[\"list\"]", "invalid complex type description"},
      {"[\"lst\",\"string\"]", "invalid complex type kind name"},
      {"[1,\"string\"]", "invalid complex type kind name"},
      {"[[\"list\"],\"string\"]", "invalid complex type kind name"},
      {"[]", "invalid complex type kind name"},
      {"[\"set\",\"string\",\"x\"]", "unexpected extra data in type description"},
      {"[\"set\",\"string\",\"x\"", "unexpected extra data in type description"},
      {"[\"set\",\"string\"] 1", "unexpected extra data in type description"},
      {"[\"set\",\"string\"]]", "unexpected extra data in type description"},
      {"[\"set\",[\"list\",\"bool\",1]]", "unexpected extra data in type description"},
      {"\"strin\"", "invalid primitive type name \"strin\""},
      {"[\"map\",\"Number\"]", "invalid primitive type name \"Number\""},
      {"\"a\\\"b\\u0001\"", "invalid primitive type name \"a\\\"b\\x01\""},
      {"\"string\" \"x\"", "extraneous data after type description"},
      {"\"string\"]", "extraneous data after type description"},
      {"1", "invalid type description"},
      {"true", "invalid type description"},
      {"null", "invalid type description"},
      {"[\"list\",7]", "invalid type description"},
      {"[\"object\",[]]", "invalid object type description"},
      {"[\"tuple\",{}]", "invalid tuple type description"},
      {"[\"tuple\",\"string\"]", "invalid tuple type description"},
  };
  for (const auto& c : cases) {
    auto t = DecodeTypeJSON(c.json);
    ASSERT_FALSE(t.ok()) << c.json;
    EXPECT_EQ(t.error().message(), c.message) << c.json;
  }
}

TEST(TypeJSONTest, MalformedJSONGivesTheReadersText) {
  // Texts that break off, lack a comma or hold a byte that is not UTF-8. Here ["set","string"
  // without its end is a parse error, whereas a further comma and element in the Errors table make
  // it an extra-data error.
  for (const char* json : {"", "[", "[\"set\" \"string\"]", "\"unterminated", "[\"set\",\"string\"",
                           "\"\xff\""}) {
    auto t = DecodeTypeJSON(json);
    ASSERT_FALSE(t.ok()) << json;
    EXPECT_NE(t.error().message().find("parse error"), std::string::npos)
        << json << ": " << t.error().message();
  }
}

TEST(TypeJSONTest, DeepNestingIsRefused) {
  // Well-formed JSON, 10,000 lists deep: 8 bytes for each opening, 8 for the name and 1 for each
  // closing bracket, 90,008 in all. The brackets balance, so depth alone is the reason for the
  // error. Recursion without a limit could run out of stack here.
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "[\"list\",";
  deep += "\"number\"";
  for (int i = 0; i < 10000; ++i) deep += "]";
  auto t = DecodeTypeJSON(deep);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), "type description nested too deeply");
}

TEST(TypeJSONTest, ArbitraryTextGivesATypeOrAnError) {
  testing::Rng rng(7);
  // Whole tokens rather than single bytes, so that some random texts form a valid type. The lone
  // quote and backslash also open strings that swallow the tokens after them.
  const std::vector<std::string> pieces = {"[", "]", "{", "}", ",", ":", " ", "\"list\"", "\"set\"",
                                           "\"map\"", "\"object\"", "\"tuple\"", "\"string\"",
                                           "\"number\"", "\"a\"", "1", "null", "\"", "\\"};
  size_t ok = 0;
  for (int i = 0; i < 50000; ++i) {
    std::string text = rng.Text(pieces, 24);
    auto t = DecodeTypeJSON(text);
    if (t.ok()) {
      ++ok;
      // What reads as a type writes back as type JSON that reads the same.
      auto again = DecodeTypeJSON(EncodeTypeJSON(*t));
      ASSERT_TRUE(again.ok()) << text;
      // Types are compared, not texts: a text with spaces, or with an attribute named twice, is a
      // valid type but is written back differently.
      EXPECT_EQ(*again, *t) << text;
    } else {
      EXPECT_FALSE(t.error().message().empty());
    }
  }
  // Without this the loop would also pass if every text were refused and the round trip never ran.
  EXPECT_GT(ok, 0u);
}

}  // namespace
}  // namespace plugin

namespace plugin {
namespace {

TEST(TypeJSONTest, AttributeNamesAreHeldInNFC) {
  const std::string composed = "caf\xc3\xa9";     // café, é as one code point
  const std::string decomposed = "cafe\xcc\x81";  // e and a combining acute accent
  auto t = DecodeTypeJSON("[\"object\",{\"" + decomposed + "\":\"string\"}]");
  ASSERT_TRUE(t.ok()) << t.error().message();
  ASSERT_EQ(t->attributes().size(), 1u);
  EXPECT_EQ(t->attributes()[0].name, composed);
  EXPECT_EQ(*t, HostType::Object({{composed, HostType::String()}}));

  // A dynamic value whose type and key both come decomposed decodes: the
  // key is normalised like the attribute name.
  const std::string type_json = "[\"object\",{\"" + decomposed + "\":\"string\"}]";
  // MessagePack built by hand: 0x92 is an array of two, the type and then the value. 0xc4 opens
  // binary data with a one-byte length, which is enough for the 30 bytes of type JSON.
  std::string bytes = "\x92";
  bytes += '\xc4';
  bytes += static_cast<char>(type_json.size());
  bytes += type_json;
  // A map of one entry. Its key has 6 bytes, so the header is 0xa0 | 6 = 0xa6, a short form that
  // holds at most 31 bytes. 0xa1 then heads the one-byte value.
  bytes += '\x81';
  bytes += static_cast<char>(0xa0 | decomposed.size());
  bytes += decomposed;
  bytes += "\xa1x";
  auto v = DecodeMsgpack(bytes, HostType::Dynamic());
  ASSERT_TRUE(v.ok()) << v.error().message();
  // Attribute gives a null pointer for a name it does not find, so the test must stop here before
  // the next line dereferences it.
  ASSERT_NE(v->Attribute(composed), nullptr);
  EXPECT_EQ(v->Attribute(composed)->AsString(), "x");
}

}  // namespace
}  // namespace plugin
