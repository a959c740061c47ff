#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "codec_test_util.h"
#include "plugin/codec/msgpack.h"

namespace plugin {
namespace {

using testing::Hex;
using testing::ToHex;

const HostType kB = HostType::Bool();
const HostType kN = HostType::Number();
const HostType kS = HostType::String();

HostType TwoAttrs() { return HostType::Object({{"a", kN}, {"b", kS}}); }

TEST(MsgpackDecodeTest, AcceptedItems) {
  struct Case {
    const char* hex;
    HostType type;
    HostValue want;
  } cases[] = {
      {"C3", kB, HostValue::Bool(true)},
      {"C2", kB, HostValue::Bool(false)},
      {"C0", kB, HostValue::Null(kB)},
      {"7F", kN, HostValue::Int(127)},
      {"E0", kN, HostValue::Int(-32)},
      {"CC FF", kN, HostValue::Int(255)},
      {"CD 01 2C", kN, HostValue::Int(300)},
      {"CE FF FF FF FF", kN, HostValue::Int(4294967295)},
      {"CF FF FF FF FF FF FF FF FF", kN, HostValue::Number(Number::FromUint64(~uint64_t{0}))},
      {"D0 80", kN, HostValue::Int(-128)},
      {"D1 80 00", kN, HostValue::Int(-32768)},
      {"D2 80 00 00 00", kN, HostValue::Int(-2147483648)},
      {"D3 80 00 00 00 00 00 00 00", kN, HostValue::Int(INT64_MIN)},
      // uint 64 above the int64 range stays unsigned.
      {"CF 80 00 00 00 00 00 00 00", kN, HostValue::Number(Number::FromUint64(uint64_t{1} << 63))},
      {"CA 3F C0 00 00", kN, HostValue::Double(1.5)},
      {"CB 3F B9 99 99 99 99 99 9A", kN, HostValue::Double(0.1)},
      {"A3 30 2E 31", kN, HostValue::Number(Number::Parse("0.1").value())},
      {"C4 03 31 2E 35", kN, HostValue::Double(1.5)},
      {"A1 78", kS, testing::Str("x")},
      {"C4 01 78", kS, testing::Str("x")},
      {"D9 01 78", kS, testing::Str("x")},
      {"DA 00 01 78", kS, testing::Str("x")},
      {"DB 00 00 00 01 78", kS, testing::Str("x")},
      // Any extension is an unknown of the wanted type.
      {"D4 00 00", kS, HostValue::Unknown(kS)},
      {"D4 05 09", kN, HostValue::Unknown(kN)},
      {"D5 01 AA BB", kB, HostValue::Unknown(kB)},
      {"D6 01 00 00 00 00", TwoAttrs(), HostValue::Unknown(TwoAttrs())},
      {"D7 01 00 00 00 00 00 00 00 00", kS, HostValue::Unknown(kS)},
      {"D8 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", kS, HostValue::Unknown(kS)},
      {"C7 02 07 AA BB", kS, HostValue::Unknown(kS)},
      {"C8 00 01 07 AA", kS, HostValue::Unknown(kS)},
      {"C9 00 00 00 00 07", kS, HostValue::Unknown(kS)},
      {"90", HostType::List(kS), HostValue::List(kS, {})},
      {"90", HostType::Set(kS), HostValue::Set(kS, {})},
      {"80", HostType::Map(kS), HostValue::Map(kS, {})},
      {"90", HostType::Tuple({}), HostValue::Tuple({})},
      // An empty map where an object is wanted is an object without attributes,
      // as the whole value and as a dynamic's value, and where the wanted
      // object type has none.
      {"80", TwoAttrs(), HostValue::ObjectFrom({})},
      {"92 C4 19 5B 22 6F 62 6A 65 63 74 22 2C 7B 22 61 22 3A 22 6E 75 6D 62 65 72 22 7D 5D 80",
       HostType::Dynamic(), HostValue::ObjectFrom({})},
      {"91 80", HostType::List(HostType::Object({})),
       HostValue::List(HostType::Object({}), {HostValue::ObjectFrom({})})},
      {"DC 00 02 01 01", HostType::Set(kN), HostValue::Set(kN, {HostValue::Int(1)})},
      // Attributes in any order.
      {"82 A1 62 A1 79 A1 61 05", TwoAttrs(),
       HostValue::ObjectFrom({{"a", HostValue::Int(5)}, {"b", testing::Str("y")}})},
      {"C0", HostType::Dynamic(), HostValue::Null(HostType::Dynamic())},
      {"92 A8 22 6E 75 6D 62 65 72 22 05", HostType::Dynamic(), HostValue::Int(5)},
      {"92 C4 10 5B 22 73 65 74 22 2C 22 73 74 72 69 6E 67 22 5D 91 A1 61", HostType::Dynamic(),
       testing::StringSet({"a"})},
  };
  for (const auto& c : cases) {
    auto r = DecodeMsgpack(Hex(c.hex), c.type);
    ASSERT_TRUE(r.ok()) << c.hex << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.hex;
    EXPECT_EQ(r->type(), c.want.type()) << c.hex;
  }
}

TEST(MsgpackDecodeTest, TrailingBytesAreIgnored) {
  auto r = DecodeMsgpack(Hex("05 C1 C1 FF"), kN);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, HostValue::Int(5));
}

TEST(MsgpackDecodeTest, SetsCollapseDuplicates) {
  auto r = DecodeMsgpack(Hex("95 A1 62 A1 61 A1 62 A1 61 A1 63"), HostType::Set(kS));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, testing::StringSet({"a", "b", "c"}));
  EXPECT_EQ(r->Length(), 3u);
  // Unknown elements are kept apart: they may be different values.
  auto u = DecodeMsgpack(Hex("93 D4 00 00 D4 00 00 A1 61"), HostType::Set(kS));
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Length(), 3u);
  // Composed and decomposed forms of one text are one element.
  auto nfc = DecodeMsgpack(Hex("92 A2 C3 A9 A3 65 CC 81"), HostType::Set(kS));
  ASSERT_TRUE(nfc.ok());
  EXPECT_EQ(nfc->Length(), 1u);
}

std::string Steps(const Path& p) { return PathText(p); }

// Sets of strings large enough to be sorted by their leading bytes: the
// result is the texts in ascending byte order, each once, whichever way the
// set is made (decoded, with or without non-ASCII text, or built in memory).
TEST(MsgpackDecodeTest, LargeStringSetsAreInByteOrderAndDistinct) {
  auto numbered = [](const std::string& prefix, int n, int step) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back(prefix + std::to_string((i * step) % n));
    return v;
  };
  struct Case {
    const char* name;
    std::vector<std::string> texts;
  };
  std::vector<Case> cases = {
      {"shared prefix, shuffled, repeats", numbered("node-location-", 500, 7)},
      {"texts end inside the key bytes", numbered("x", 300, 11)},
      {"no shared prefix", numbered("", 400, 13)},
      {"long shared prefix, differing past 8 more bytes", numbered(std::string(40, 'p') + "12345678", 200, 3)},
  };
  // Prefixes of one another, the empty text, bytes above 0x7f in the keys,
  // and repeats.
  std::vector<std::string> mixed = {"", "a", "ab", "abc", "abcdefgh", "abcdefghi", "abcdefgh\x01",
                                    "z",  "\xc3\xa9", "\xe2\x82\xac"};
  for (int i = 0; i < 60; ++i) mixed.push_back(std::string("ab") + static_cast<char>('a' + i % 26));
  cases.push_back({"prefixes of one another", mixed});
  std::vector<std::string> accented = numbered("caf\xc3\xa9-", 100, 7);
  accented.push_back("cafe\xcc\x81-3");  // NFC: the same text as "café-3"
  cases.push_back({"non-ASCII texts", accented});

  for (const auto& c : cases) {
    std::vector<std::string> want = c.texts;
    for (auto& t : want) t = NormalizeString(t).value();
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());

    std::vector<HostValue> elems;
    for (const auto& t : c.texts) elems.push_back(HostValue::String(t).value());
    const HostValue built = HostValue::Set(kS, elems);
    const std::string bytes = EncodeMsgpack(HostValue::List(kS, elems), HostType::List(kS)).value();
    auto decoded = DecodeMsgpack(bytes, HostType::Set(kS));
    ASSERT_TRUE(decoded.ok()) << c.name;
    for (const HostValue* v : std::initializer_list<const HostValue*>{&built, &*decoded}) {
      std::vector<std::string> got;
      for (const auto& e : v->Elements()) got.emplace_back(e.AsString());
      EXPECT_EQ(got, want) << c.name;
    }
  }
}

// Sequences of strings are read item by item in place while the items are
// plain-ASCII strings; any other item in between (null, unknown, bin, text
// to normalise, a long text, a wrong kind) gives what the general reading
// gives, at its own position.
TEST(MsgpackDecodeTest, StringSequencesWithOtherItems) {
  const std::string long_text(40, 'q');
  const std::string long_hex = "D9 28 " + ToHex(long_text);
  struct Case {
    const char* name;
    std::string hex;
    std::vector<HostValue> want;  // the list's elements
  } cases[] = {
      {"null and unknown between strings", "94 A1 61 C0 D4 00 00 A1 62",
       {testing::Str("a"), HostValue::Null(kS), HostValue::Unknown(kS), testing::Str("b")}},
      {"bin item", "92 C4 02 68 69 A1 7A", {testing::Str("hi"), testing::Str("z")}},
      {"decomposed text is composed", "93 A1 61 A3 65 CC 81 A1 62",
       {testing::Str("a"), testing::Str("\xC3\xA9"), testing::Str("b")}},
      {"texts on both sides of the in-place length", "93 " + long_hex + " A0 A1 78",
       {testing::Str(long_text), testing::Str(""), testing::Str("x")}},
  };
  for (const auto& c : cases) {
    auto list = DecodeMsgpack(Hex(c.hex), HostType::List(kS));
    ASSERT_TRUE(list.ok()) << c.name << ": " << list.error().message();
    EXPECT_EQ(*list, HostValue::List(kS, c.want)) << c.name;
    auto set = DecodeMsgpack(Hex(c.hex), HostType::Set(kS));
    ASSERT_TRUE(set.ok()) << c.name;
    EXPECT_EQ(*set, HostValue::Set(kS, c.want)) << c.name;
  }
  struct Bad {
    const char* hex;
    HostType type;
    const char* message;
    const char* path;
  } bad[] = {
      {"93 A1 61 05 A1 62", HostType::List(kS), "string is required", "[1]"},
      {"93 A1 61 A1 62 A1 FF", HostType::Set(kS), "string is required", "[2]"},
      {"92 A1 61 A3 61", HostType::List(kS), "string is required", "[1]"},  // cut short
      {"92 A1 61", HostType::Set(kS), "end of MessagePack input", "[1]"},
  };
  for (const auto& b : bad) {
    auto r = DecodeMsgpack(Hex(b.hex), b.type);
    ASSERT_FALSE(r.ok()) << b.hex;
    const PathError* pe = r.error().As<PathError>();
    ASSERT_NE(pe, nullptr) << b.hex;
    EXPECT_NE(r.error().message().find(b.message), std::string::npos) << b.hex << ": " << r.error().message();
    EXPECT_EQ(PathText(pe->path), b.path) << b.hex;
  }
}

// Sequences whose items are all plain-ASCII strings (or bins) are built in
// one pass; the result is what the item-by-item reading gives, which a
// non-ASCII item at the end forces: the same texts, in the same order (a
// set's sorted and distinct), at every length of the in-place text and of
// the string headers.
TEST(MsgpackDecodeTest, AsciiStringSequencesMatchTheItemByItemReading) {
  const std::string bin_hi = "C4 02 68 69";
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::string bins_hex;  // bin items after the strings
  } cases[] = {
      {"empty", {}, ""},
      {"one empty text", {""}, ""},
      {"in-place length and one past it",
       {std::string(29, 'a'), std::string(30, 'b'), std::string(31, 'c'), std::string(32, 'd')}, ""},
      {"str 8, str 16 and str 32 headers",
       {std::string(255, 'e'), std::string(256, 'f'), std::string(65535, 'g'), std::string(70000, 'h')}, ""},
      {"repeats, out of order", {"b", "a", "b", "", "a"}, ""},
      {"with bin items", {"z", "hi"}, bin_hi + " " + bin_hi},
  };
  const std::string accented = "\xC3\xA9";
  for (const auto& c : cases) {
    std::vector<HostValue> elems;
    std::string hex;
    for (const auto& t : c.texts) {
      elems.push_back(testing::Str(t));
      hex += " " + ToHex(EncodeMsgpack(elems.back(), kS).value());
    }
    const size_t nbins = c.bins_hex.empty() ? 0 : 2;
    for (size_t i = 0; i < nbins; ++i) elems.push_back(testing::Str("hi"));
    hex += " " + c.bins_hex;
    const size_t n = elems.size();
    auto header = [](size_t count) { return ToHex(std::string(1, static_cast<char>(0x90 + count))); };
    ASSERT_LT(n + 1, 16u) << c.name;
    const std::string all_ascii = Hex(header(n) + hex);
    const std::string one_more = Hex(header(n + 1) + hex + " A2 C3 A9");

    for (const HostType& type : {HostType::List(kS), HostType::Set(kS)}) {
      const bool set = type.kind() == TypeKind::kSet;
      auto fast = DecodeMsgpack(all_ascii, type);
      auto general = DecodeMsgpack(one_more, type);
      ASSERT_TRUE(fast.ok()) << c.name << ": " << fast.error().message();
      ASSERT_TRUE(general.ok()) << c.name << ": " << general.error().message();
      EXPECT_EQ(*fast, set ? HostValue::Set(kS, elems) : HostValue::List(kS, elems)) << c.name;
      // The general reading holds the same texts and the accented one.
      std::vector<std::string> got, want;
      for (const auto& e : fast->Elements()) got.emplace_back(e.AsString());
      for (const auto& e : general->Elements()) {
        if (e.AsString() != accented) want.emplace_back(e.AsString());
      }
      EXPECT_EQ(general->Length(), fast->Length() + 1) << c.name;
      EXPECT_EQ(got, want) << c.name << (set ? " (set)" : " (list)");
    }
  }
}

// A set that arrives in ascending order keeps it without sorting; equal
// neighbours (in order or not) and texts that end alike still count once
// each and only when equal.
TEST(MsgpackDecodeTest, StringSetsInOrderRepeatedOrEndingAlike) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  } cases[] = {
      {{"a", "b", "c"}, {"a", "b", "c"}},
      {{"a", "b", "b"}, {"a", "b"}},
      {{"a", "a", "b"}, {"a", "b"}},
      {{"ab", "bb", "cb", "ab"}, {"ab", "bb", "cb"}},
      {{"xb", "ab", "xb", "ab"}, {"ab", "xb"}},
      {{"", "", "a"}, {"", "a"}},
  };
  for (const auto& c : cases) {
    std::vector<HostValue> elems;
    for (const auto& t : c.in) elems.push_back(testing::Str(t));
    const std::string bytes = EncodeMsgpack(HostValue::List(kS, elems), HostType::List(kS)).value();
    auto set = DecodeMsgpack(bytes, HostType::Set(kS));
    ASSERT_TRUE(set.ok());
    EXPECT_EQ(*set, testing::StringSet(c.want)) << ToHex(bytes);
    std::vector<std::string> got;
    for (const auto& e : set->Elements()) got.emplace_back(e.AsString());
    EXPECT_EQ(got, c.want) << ToHex(bytes);
  }
}

TEST(MsgpackDecodeTest, ErrorTable) {
  const HostType obj = TwoAttrs();
  const HostType nested = HostType::Object({{"m", HostType::Map(HostType::List(kN))}});
  struct Case {
    const char* hex;
    HostType type;
    const char* message;
    const char* path;
  } cases[] = {
      {"A1 78", kB, "bool is required", ""},
      {"01", kB, "bool is required", ""},
      {"C2", kN, "number is required", ""},
      {"A3 61 62 63", kN, "number is required", ""},
      {"A0", kN, "number is required", ""},
      {"CB 7F F8 00 00 00 00 00 01", kN, "number is required", ""},  // NaN
      {"CA 7F C0 00 00", kN, "number is required", ""},              // NaN
      {"90", kN, "number is required", ""},
      {"C1", kN, "number is required", ""},
      {"05", kS, "string is required", ""},
      {"A1 FF", kS, "string is required", ""},           // not UTF-8
      {"A2 ED A0", kS, "string is required", ""},        // cut short
      {"A3 ED A0 80", kS, "string is required", ""},     // a surrogate
      {"A2 C0 AF", kS, "string is required", ""},        // overlong
      {"80", HostType::List(kS), "a list is required", ""},
      {"80", HostType::Set(kS), "a set is required", ""},
      {"90", HostType::Map(kS), "a map is required", ""},
      {"A1 61", HostType::Tuple({kS}), "a tuple is required", ""},
      {"92 01 02", HostType::Tuple({kN}), "a tuple of length 1 is required", ""},
      {"90", obj, "an object is required", ""},
      {"81 A1 61 01", obj, "an object with 2 attributes is required (1 given)", ""},
      {"83 A1 61 01 A1 62 A0 A1 63 A0", obj, "an object with 2 attributes is required (3 given)", ""},
      {"82 A1 61 01 A1 61 02", obj, "an object with 2 attributes is required (1 given)", ""},
      // An empty map is no object of a fixed type held by a collection or an
      // object of a fixed type: that holder could not be of its type.
      {"91 80", HostType::Set(obj), "an object with 2 attributes is required (0 given)", "[0]"},
      {"91 80", HostType::List(obj), "an object with 2 attributes is required (0 given)", "[0]"},
      {"81 A1 6B 80", HostType::Map(obj), "an object with 2 attributes is required (0 given)", "[\"k\"]"},
      {"92 01 80", HostType::Tuple({kN, obj}), "an object with 2 attributes is required (0 given)", "[1]"},
      {"81 A1 6F 80", HostType::Object({{"o", obj}}), "an object with 2 attributes is required (0 given)",
       "[\"o\"]"},
      // Element errors carry the element's path.
      {"93 A1 61 A1 62 05", HostType::List(kS), "string is required", "[2]"},
      {"92 A1 61 C3", HostType::Set(kS), "string is required", "[1]"},
      {"82 A1 61 A1 78 A1 62 A0", obj, "number is required", "[\"a\"]"},
      {"82 A1 61 01 A1 62 05", obj, "string is required", "[\"b\"]"},
      {"81 A1 6D 81 A1 6B 92 01 C3", nested, "number is required", "[\"m\"][\"k\"][1]"},
      // Exceptions: a non-string key reports the holder's path; an
      // unsupported attribute the object's path and the key.
      {"82 01 02 A1 62 A0", obj, "all keys must be strings", ""},
      {"81 A1 6D 81 05 90", nested, "non-string key in map", "[\"m\"]"},
      {"82 A1 7A 01 A1 62 A0", obj, "unsupported attribute", "[\"z\"]"},
      // A key that is a string, but not valid UTF-8 or cut short, gets the
      // string's own error at a step holding its bytes as far as they go.
      {"82 A1 FF 01 A1 62 A0", obj, "string is required", "[\"\\xff\"]"},
      {"81 A1 6D 81 A2 6B FF 90", nested, "string is required", "[\"m\"][\"k\\xff\"]"},
      {"81 A1 6D 81 A3 6B", nested, "string is required", "[\"m\"][\"k\"]"},
      {"82 D9 05 61 62", obj, "string is required", "[\"ab\"]"},
      {"81 A1 6D 81 D9", nested, "string is required", "[\"m\"][\"\"]"},
      // Dynamic values.
      {"93 A8 22 6E 75 6D 62 65 72 22 05 05", HostType::Dynamic(),
       "dynamic value array must have exactly two elements", ""},
      {"05", HostType::Dynamic(), "an array is required for a dynamic value", ""},
      {"92 05 05", HostType::Dynamic(), "a type description is required for a dynamic value", ""},
      {"92 A3 22 78 22 05", HostType::Dynamic(), "invalid primitive type name \"x\"", ""},
      {"91 92 A8 22 6E 75 6D 62 65 72 22 C2", HostType::List(HostType::Dynamic()),
       "number is required", "[0]"},
      // Items cut short give the wanted type's text.
      {"CD 01", kN, "number is required", ""},
      {"A3 61", kS, "string is required", ""},
      {"DC 00", HostType::List(kS), "a list is required", ""},
      {"DE 00", obj, "an object is required", ""},
      {"D5 01 00", kS, "string is required", ""},
      {"C7 05 01 00", kN, "number is required", ""},
      {"C9 00 00", kB, "bool is required", ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeMsgpack(Hex(c.hex), c.type);
    ASSERT_FALSE(r.ok()) << c.hex;
    const auto* pe = r.error().As<PathError>();
    ASSERT_NE(pe, nullptr) << c.hex;
    EXPECT_EQ(pe->message, c.message) << c.hex;
    EXPECT_EQ(Steps(pe->path), c.path) << c.hex;
  }
}

TEST(MsgpackDecodeTest, EndOfInputWhereAnItemShouldStart) {
  const HostType obj = TwoAttrs();
  struct Case {
    const char* hex;
    HostType type;
    const char* path;
  } cases[] = {
      {"", kS, ""},
      {"", obj, ""},
      {"", HostType::Dynamic(), ""},
      {"92 A1 61", HostType::List(kS), "[1]"},
      {"DC 00 03 01", HostType::List(kN), "[1]"},
      {"82 A1 61 01", obj, ""},
      {"82 A1 61", obj, "[\"a\"]"},
      {"81 A1 6B", HostType::Map(kS), "[\"k\"]"},
      {"92", HostType::Dynamic(), ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeMsgpack(Hex(c.hex), c.type);
    ASSERT_FALSE(r.ok()) << c.hex;
    const auto* pe = r.error().As<PathError>();
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->message, kEndOfInput) << c.hex;
    EXPECT_EQ(PathText(pe->path), c.path) << c.hex;
  }
}

TEST(MsgpackDecodeTest, NestingBeyondTheLimitIsAnError) {
  // list(list(...(number))) kMaxNesting + 10 deep, with input to match.
  HostType t = kN;
  const int levels = kMaxNesting + 10;
  for (int i = 0; i < levels; ++i) t = HostType::List(t);
  std::string bytes(static_cast<size_t>(levels), '\x91');
  bytes += '\x01';
  auto r = DecodeMsgpack(bytes, t);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kTooDeep);
  // 64 levels are fine.
  HostType ok_t = kN;
  for (int i = 0; i < 64; ++i) ok_t = HostType::List(ok_t);
  std::string ok_bytes(64, '\x91');
  ok_bytes += '\x01';
  EXPECT_TRUE(DecodeMsgpack(ok_bytes, ok_t).ok());
  // Dynamic values whose types nest deeper are refused as well.
  std::string deep_type;
  for (int i = 0; i < levels; ++i) deep_type += "[\"list\",";
  deep_type += "\"number\"";
  for (int i = 0; i < levels; ++i) deep_type += "]";
  std::string dyn = "\x92\xC5";
  dyn += static_cast<char>(deep_type.size() >> 8);
  dyn += static_cast<char>(deep_type.size() & 0xFF);
  dyn += deep_type;
  dyn += '\xC0';
  auto d = DecodeMsgpack(dyn, HostType::Dynamic());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "type description nested too deeply");
  // Dynamic inside dynamic, each level a fresh array: bounded too.
  std::string nest;
  for (int i = 0; i < levels; ++i) nest += "\x92\xA9\"dynamic\"";
  nest += '\xC0';
  auto n = DecodeMsgpack(nest, HostType::Dynamic());
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), kTooDeep);
}

TEST(MsgpackDecodeTest, HugeDeclaredLengthsFailWithoutReserving) {
  // An array 32 claiming 2^32-1 elements with none present.
  auto r = DecodeMsgpack(Hex("DD FF FF FF FF"), HostType::List(kN));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kEndOfInput);
  auto m = DecodeMsgpack(Hex("DF FF FF FF FF"), HostType::Map(kN));
  ASSERT_FALSE(m.ok());
  auto s = DecodeMsgpack(Hex("DB FF FF FF FF 61"), kS);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "string is required");
  auto e = DecodeMsgpack(Hex("C9 FF FF FF FF 00"), kS);
  ASSERT_FALSE(e.ok());
}

TEST(MsgpackDecodeTest, ArbitraryBytesGiveAValueOrAnError) {
  const HostType types[] = {
      kB, kN, kS, HostType::Dynamic(), HostType::List(HostType::Dynamic()),
      HostType::Set(kS), HostType::Map(HostType::Number()), testing::StatuscakeTestType(),
      HostType::Tuple({kN, HostType::Map(HostType::Dynamic())}),
      HostType::Object({{"a", HostType::List(HostType::Set(kN))}, {"b", HostType::Dynamic()}}),
  };
  // Bytes biased towards container and string headers so the reader goes deep.
  const uint8_t interesting[] = {0x90, 0x91, 0x92, 0x9F, 0x80, 0x81, 0x82, 0xA1, 0xA3, 0xC0, 0xC2,
                                 0xC3, 0xC4, 0xD4, 0xD9, 0xDC, 0xDE, 0xCB, 0xCF, 0xD3, 0x01, 0x7F,
                                 0xFF, 0x22, 0x5B, 0x61};
  testing::Rng rng(0x9E3779B97F4A7C15ULL);
  size_t ok = 0, failed = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string bytes;
    size_t len = rng.Next() % 48;
    for (size_t i = 0; i < len; ++i) {
      uint64_t r = rng.Next();
      bytes += static_cast<char>((r & 1) ? interesting[(r >> 8) % sizeof interesting] : (r >> 16) & 0xFF);
    }
    for (const auto& t : types) {
      auto v = DecodeMsgpack(bytes, t);
      if (v.ok()) {
        ++ok;
        // An empty map read where an object is wanted is an object without
        // attributes, which is not of the wanted type and so does not encode
        // as it.
        if (!v->type().ConformsTo(t)) continue;
        // Whatever decodes encodes again, and decodes to the same value.
        auto again = EncodeMsgpack(*v, t);
        ASSERT_TRUE(again.ok()) << ToHex(bytes) << ": " << again.error().message();
        auto back = DecodeMsgpack(*again, t);
        ASSERT_TRUE(back.ok()) << ToHex(*again);
        EXPECT_EQ(*back, *v) << ToHex(bytes);
      } else {
        ++failed;
        EXPECT_NE(v.error().As<PathError>(), nullptr);
      }
    }
  }
  EXPECT_GT(ok, 0u);
  EXPECT_GT(failed, 0u);
}

}  // namespace
}  // namespace plugin
