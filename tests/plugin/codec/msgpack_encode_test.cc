/*
 * Pins down the exact bytes that EncodeMsgpack produces for host values and checks them by
 * independent routes. Fixed hex vectors cover scalars, header lengths, key order, type conversion
 * and conversion errors. A shared set of nested samples is then read by the generic msgpack-cxx
 * unpacker, walked beside the source value, packed again, and also decoded and encoded a second
 * time with this codec. Encodings that should succeed go through one helper that reports failure
 * and lets the test continue, while the error cases call EncodeMsgpack directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <msgpack.hpp>

#include "codec_test_util.h"
#include "plugin/codec/msgpack.h"
#include "plugin/codec/type_json.h"

namespace plugin {
namespace {

using testing::Hex;
using testing::Str;
using testing::ToHex;

// On failure this records a test error and returns an empty string, so the caller's byte
// comparison fails as well and the remaining cases still run. ASSERT_TRUE cannot be used here
// because it needs a function returning void.
std::string Enc(const HostValue& v, const HostType& t) {
  auto r = EncodeMsgpack(v, t);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? r.value() : std::string();
}

// The text must parse, since the result is unwrapped without a check. Parsing keeps the decimal
// value rather than the nearest double, which is why Num("99.98") and HostValue::Double(99.98)
// have different expected bytes below.
HostValue Num(std::string_view text) { return HostValue::Number(Number::Parse(text).value()); }

// The integer cases sit on both sides of each width limit: 127 fits in one byte, while 128 needs
// CC 80, and -32 is E0, while -33 is D0 DF. Beyond the int64 maximum, a number that a double holds
// exactly is written as float64, as with 2^63. One that it cannot hold becomes decimal text:
// 2^64+1 has 20 digits, so its header is A0 + 20 = B4. Null is C0 and unknown is D4 00 00 whatever
// the wanted type, unless that type is dynamic and the value's own type is not.
TEST(MsgpackEncodeTest, ScalarVectors) {
  const HostType n = HostType::Number();
  struct Case {
    HostValue value;
    HostType type;
    const char* hex;
  } cases[] = {
      {HostValue::Unknown(HostType::String()), HostType::String(), "D4 00 00"},
      {HostValue::Unknown(HostType::Set(HostType::String())), HostType::Set(HostType::String()),
       "D4 00 00"},
      {HostValue::Unknown(testing::StatuscakeTestType()), testing::StatuscakeTestType(), "D4 00 00"},
      {HostValue::Null(testing::StatuscakeTestType()), testing::StatuscakeTestType(), "C0"},
      {HostValue::Null(HostType::String()), HostType::String(), "C0"},
      {HostValue::Bool(true), HostType::Bool(), "C3"},
      {HostValue::Bool(false), HostType::Bool(), "C2"},
      {HostValue::Int(300), n, "CD 01 2C"},
      {HostValue::Int(40), n, "28"},
      {HostValue::Int(-1), n, "FF"},
      {HostValue::Int(0), n, "00"},
      {HostValue::Int(127), n, "7F"},
      {HostValue::Int(128), n, "CC 80"},
      {HostValue::Int(255), n, "CC FF"},
      {HostValue::Int(256), n, "CD 01 00"},
      {HostValue::Int(65535), n, "CD FF FF"},
      {HostValue::Int(65536), n, "CE 00 01 00 00"},
      {HostValue::Int(4294967295), n, "CE FF FF FF FF"},
      {HostValue::Int(4294967296), n, "CF 00 00 00 01 00 00 00 00"},
      {HostValue::Int(-32), n, "E0"},
      {HostValue::Int(-33), n, "D0 DF"},
      {HostValue::Int(-128), n, "D0 80"},
      {HostValue::Int(-129), n, "D1 FF 7F"},
      {HostValue::Int(-32768), n, "D1 80 00"},
      {HostValue::Int(-32769), n, "D2 FF FF 7F FF"},
      {HostValue::Int(-2147483648), n, "D2 80 00 00 00"},
      {HostValue::Int(-2147483649), n, "D3 FF FF FF FF 7F FF FF FF"},
      {HostValue::Int(std::numeric_limits<int64_t>::max()), n, "CF 7F FF FF FF FF FF FF FF"},
      {HostValue::Double(0.5), n, "CB 3F E0 00 00 00 00 00 00"},
      {HostValue::Double(300.0), n, "CD 01 2C"},
      {Num("0.1"), n, "A3 30 2E 31"},
      {Num("9223372036854775808"), n, "CB 43 E0 00 00 00 00 00 00"},
      {HostValue::Number(Number::FromUint64(uint64_t{1} << 63)), n, "CB 43 E0 00 00 00 00 00 00"},
      {Num("18446744073709551617"), n,
       "B4 31 38 34 34 36 37 34 34 30 37 33 37 30 39 35 35 31 36 31 37"},
      {Num("99.98"), n, "A5 39 39 2E 39 38"},
      {HostValue::Double(99.98), n, "CB 40 58 FE B8 51 EB 85 1F"},
      {Num("99.5"), n, "CB 40 58 E0 00 00 00 00 00"},
      {Num("inf"), n, "CB 7F F0 00 00 00 00 00 00"},
      {Num("-inf"), n, "CB FF F0 00 00 00 00 00 00"},
      {Str(""), HostType::String(), "A0"},
      {Str("abc"), HostType::String(), "A3 61 62 63"},
      // A value wanted as dynamic carries its type JSON as bin.
      {Str("a"), HostType::Dynamic(), "92 C4 08 22 73 74 72 69 6E 67 22 A1 61"},
      {HostValue::Unknown(HostType::String()), HostType::Dynamic(),
       "92 C4 08 22 73 74 72 69 6E 67 22 D4 00 00"},
      {HostValue::Unknown(HostType::Dynamic()), HostType::Dynamic(), "D4 00 00"},
      {HostValue::Null(HostType::Dynamic()), HostType::Dynamic(), "C0"},
  };
  // The expected hex is printed with the type name because several cases share one type.
  for (const auto& c : cases) {
    EXPECT_EQ(ToHex(Enc(c.value, c.type)), c.hex) << c.type.FriendlyName() << " " << c.hex;
  }
}

// Each length lies at the edge of a header form, so an off-by-one in choosing the form changes the
// prefix. For strings, 31 gives A0 + 31 = BF and 32 moves on to D9 20.
TEST(MsgpackEncodeTest, ShortestLengthForms) {
  struct Case {
    size_t length;
    const char* prefix;
  } strings[] = {{31, "BF"}, {32, "D9 20"}, {255, "D9 FF"}, {256, "DA 01 00"},
                 {65535, "DA FF FF"}, {65536, "DB 00 01 00 00"}};
  for (const auto& c : strings) {
    std::string bytes = Enc(Str(std::string(c.length, 'x')), HostType::String());
    std::string prefix = Hex(c.prefix);
    EXPECT_EQ(ToHex(bytes.substr(0, prefix.size())), c.prefix) << c.length;
    // The total size shows that the header is followed by the payload and nothing more, which the
    // prefix comparison alone would miss.
    EXPECT_EQ(bytes.size(), prefix.size() + c.length);
  }
  // Arrays have no form with an 8-bit length, so 16 elements go straight from the one-byte header
  // to DC 00 10.
  Case arrays[] = {{0, "90"}, {15, "9F"}, {16, "DC 00 10"}, {65535, "DC FF FF"}, {65536, "DD 00 01 00 00"}};
  for (const auto& c : arrays) {
    // A bool takes one byte, so the element count is also the payload size in the check below.
    std::vector<HostValue> elems(c.length, HostValue::Bool(true));
    std::string bytes = Enc(HostValue::List(HostType::Bool(), elems), HostType::List(HostType::Bool()));
    std::string prefix = Hex(c.prefix);
    EXPECT_EQ(ToHex(bytes.substr(0, prefix.size())), c.prefix) << c.length;
    EXPECT_EQ(bytes.size(), prefix.size() + c.length);
  }
  Case maps[] = {{0, "80"}, {15, "8F"}, {16, "DE 00 10"}, {65536, "DF 00 01 00 00"}};
  for (const auto& c : maps) {
    std::vector<HostValue::MapEntry> entries;
    std::vector<HostType::Attribute> attrs;
    for (size_t i = 0; i < c.length; ++i) {
      char key[32];
      // Zero padding keeps each key six characters long up to index 65535, and makes byte order
      // the same as numeric order. Each entry therefore has a fixed size and the entries are
      // already sorted.
      std::snprintf(key, sizeof key, "k%05zu", i);
      entries.emplace_back(key, HostValue::Bool(false));
      attrs.push_back({key, HostType::Bool()});
    }
    std::string prefix = Hex(c.prefix);
    std::string as_map = Enc(HostValue::Map(HostType::Bool(), entries), HostType::Map(HostType::Bool()));
    EXPECT_EQ(ToHex(as_map.substr(0, prefix.size())), c.prefix) << c.length;
    // An entry takes 8 bytes: one for the string header, six for the key and one for the bool.
    EXPECT_EQ(as_map.size(), prefix.size() + c.length * 8);
    // The object comparison runs for lengths 0, 15 and 16, which reaches both the one-byte header
    // and the DE form. With equal keys and values, an object and a map must give identical bytes.
    if (c.length <= 16) {
      HostType ot = HostType::Object(attrs);
      std::string as_object = Enc(HostValue::ObjectFrom(entries), ot);
      EXPECT_EQ(as_object, as_map) << c.length;
    }
  }
}

// The known strings of a list or set are written in place, each exactly as
// it is written on its own, at every header length.
TEST(MsgpackEncodeTest, StringSequenceItemsAreWrittenAsAlone) {
  const HostType s = HostType::String();
  std::vector<HostValue> elems;
  std::string want_items;
  for (size_t length : {0, 1, 30, 31, 32, 255, 256, 65535, 65536}) {
    // The size is read before the push, so each element gets its own letter: empty, "b", then 30
    // times "c", and so on. The strings are thus in ascending byte order, and the set keeps the
    // same order as the list.
    elems.push_back(Str(std::string(length, static_cast<char>('a' + elems.size()))));
    want_items += Enc(elems.back(), s);
  }
  // Nine elements give the one-byte array header 90 + 9 = 99.
  const std::string header = Hex("99");
  EXPECT_EQ(Enc(HostValue::List(s, elems), HostType::List(s)), header + want_items);
  EXPECT_EQ(Enc(HostValue::Set(s, elems), HostType::Set(s)), header + want_items);
}

// Sorting must compare bytes as unsigned: "B" (42) comes before "a" (61), and C3 A9 comes last.
// Compared as signed chars, C3 would be negative and move to the front.
TEST(MsgpackEncodeTest, KeysInAscendingByteOrder) {
  // Keys given out of order, including one above 0x7F, come out sorted.
  HostValue m = HostValue::Map(HostType::Number(), {{"b", HostValue::Int(2)},
                                                    {"\xC3\xA9", HostValue::Int(3)},
                                                    {"a", HostValue::Int(1)},
                                                    {"B", HostValue::Int(0)}});
  EXPECT_EQ(ToHex(Enc(m, HostType::Map(HostType::Number()))), "84 A1 42 00 A1 61 01 A1 62 02 A2 C3 A9 03");
  HostValue o = HostValue::ObjectFrom({{"zeta", HostValue::Null(HostType::String())},
                                       {"alpha", HostValue::Bool(true)}});
  // The wanted type is the object's own, so no conversion takes part and only the attribute order
  // is tested.
  EXPECT_EQ(ToHex(Enc(o, o.type())), "82 A5 61 6C 70 68 61 C3 A4 7A 65 74 61 C0");
}

TEST(MsgpackEncodeTest, StatuscakeStateStartsWithMap16) {
  HostValue state = testing::StatuscakeTestState();
  std::string bytes = Enc(state, testing::StatuscakeTestType());
  // The count 0x0024 is 36 entries, too many for the one-byte map header, which stops at 15.
  EXPECT_EQ(ToHex(bytes.substr(0, 3)), "DE 00 24");
  EXPECT_EQ(ToHex(bytes.substr(3, 11)), "AA 62 61 73 69 63 5F 70 61 73 73");  // "basic_pass"
  // The first key takes bytes 3 to 13, one header byte and ten characters, so its value starts at
  // 14. Without the cast, a signed char holding C0 would compare as -64 and not as 192.
  EXPECT_EQ(static_cast<unsigned char>(bytes[14]), 0xC0);                   // null
}

// Conversion happens before writing, so the bytes follow the wanted type and not the value's own.
// The list 2, 1, 2 wanted as a set of strings loses its duplicate and comes out sorted as "1",
// "2". Null and unknown need no conversion of content and keep their usual encodings.
TEST(MsgpackEncodeTest, ConvertsToTheWantedType) {
  struct Case {
    HostValue value;
    HostType type;
    const char* hex;
  } cases[] = {
      {HostValue::Int(300), HostType::String(), "A3 33 30 30"},
      {Num("0.1"), HostType::String(), "A3 30 2E 31"},
      {HostValue::Bool(true), HostType::String(), "A4 74 72 75 65"},
      {Str("300"), HostType::Number(), "CD 01 2C"},
      {Str("true"), HostType::Bool(), "C3"},
      {HostValue::List(HostType::Number(), {HostValue::Int(2), HostValue::Int(1), HostValue::Int(2)}),
       HostType::Set(HostType::String()), "92 A1 31 A1 32"},
      {HostValue::Tuple({HostValue::Int(1), Str("x")}), HostType::List(HostType::String()),
       "92 A1 31 A1 78"},
      {HostValue::ObjectFrom({{"a", HostValue::Int(1)}}), HostType::Map(HostType::String()),
       "81 A1 61 A1 31"},
      {HostValue::Null(HostType::Number()), HostType::String(), "C0"},
      {HostValue::Unknown(HostType::Number()), HostType::String(), "D4 00 00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToHex(Enc(c.value, c.type)), c.hex) << c.hex;
  }
}

// The string "80" converts to a number but "http" does not, so the error must name index 1 within
// the attribute. Message and path are held apart in PathError, which lets each be checked alone.
TEST(MsgpackEncodeTest, ConversionErrorsHaveAPath) {
  HostType ot = HostType::Object({{"ports", HostType::List(HostType::Number())}});
  HostValue v = HostValue::ObjectFrom(
      {{"ports", HostValue::List(HostType::String(), {Str("80"), Str("http")})}});
  auto r = EncodeMsgpack(v, ot);
  ASSERT_FALSE(r.ok());
  const auto* pe = r.error().As<PathError>();
  // This has to stop the test, because the pointer is dereferenced just below.
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->message, "number is required");
  EXPECT_EQ(PathText(pe->path), ".ports[1]");

  auto missing = EncodeMsgpack(HostValue::ObjectFrom({}), ot);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "attribute \"ports\" is required");

  auto wrong = EncodeMsgpack(HostValue::Bool(true), HostType::Number());
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "number is required");
}

TEST(MsgpackEncodeTest, DecomposedTextComesBackComposed) {
  // "e" + U+0301 from the host is held and sent back as U+00E9.
  auto v = DecodeMsgpack(Hex("A3 65 CC 81"), HostType::String());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->AsString(), "\xC3\xA9");
  // The composed form is two bytes long, so the header drops from A3 to A2 and the re-encoded text
  // differs from the input bytes.
  EXPECT_EQ(ToHex(Enc(*v, HostType::String())), "A2 C3 A9");
  EXPECT_EQ(Str("Cafe\xCC\x81").AsString(), "Caf\xC3\xA9");
}

// Lists and sets of strings write known texts in place and every other
// element (null, unknown) as it is written anywhere else.
TEST(MsgpackEncodeTest, StringSequencesWithNullsAndUnknowns) {
  const HostType s = HostType::String();
  const std::string long_text(40, 'q');
  const std::vector<HostValue> elems = {Str("a"), HostValue::Null(s), HostValue::Unknown(s), Str(long_text)};
  // Four elements give 94, and the 40-character text needs the D9 form with length 0x28, since the
  // one-byte header ends at 31.
  const std::string want = "94 A1 61 C0 D4 00 00 D9 28 " + ToHex(long_text);
  EXPECT_EQ(ToHex(Enc(HostValue::List(s, elems), HostType::List(s))), want);
  // The set's order: null first, then known texts, then the unknown.
  EXPECT_EQ(ToHex(Enc(HostValue::Set(s, elems), HostType::Set(s))),
            "94 C0 A1 61 D9 28 " + ToHex(long_text) + " D4 00 00");
}

// Checks that msgpack-cxx's generic unpacker reads `bytes` as a faithful
// rendering of `v` wanted as `t`.
void ExpectGenericMatch(const msgpack::object& o, const HostValue& v, const HostType& t,
                        const std::string& where) {
  // This test comes before those for unknown and null because a typed null or unknown wanted as
  // dynamic is still wrapped in the pair of type and value. One whose own type is dynamic has no
  // type to carry and falls through to the plain forms. The recursion uses the value's own type,
  // so the same level is not unwrapped twice.
  if (t.IsDynamic() && !v.type().IsDynamic()) {
    // A failed ASSERT leaves only the current call, so after a mismatch inside one element the
    // caller goes on to its siblings. Checks that guard a union member or an index must be fatal
    // for the same reason that they protect the reads after them.
    ASSERT_EQ(o.type, msgpack::type::ARRAY) << where;
    ASSERT_EQ(o.via.array.size, 2u) << where;
    ASSERT_EQ(o.via.array.ptr[0].type, msgpack::type::BIN) << where;
    // The unpacker's bin and str data are not null-terminated, so the size has to be passed along.
    EXPECT_EQ(std::string(o.via.array.ptr[0].via.bin.ptr, o.via.array.ptr[0].via.bin.size),
              EncodeTypeJSON(v.type()));
    ExpectGenericMatch(o.via.array.ptr[1], v, v.type(), where + "<dyn>");
    return;
  }
  if (v.IsUnknown()) {
    ASSERT_EQ(o.type, msgpack::type::EXT) << where;
    EXPECT_EQ(o.via.ext.type(), 0) << where;
    // The size counts the data without the type byte, so D4 00 00 reads as type 0 with one byte of
    // data.
    EXPECT_EQ(o.via.ext.size, 1u) << where;
    return;
  }
  if (v.IsNull()) {
    EXPECT_EQ(o.type, msgpack::type::NIL) << where;
    return;
  }
  switch (t.kind()) {
    case TypeKind::kBool:
      ASSERT_EQ(o.type, msgpack::type::BOOLEAN) << where;
      EXPECT_EQ(o.via.boolean, v.AsBool()) << where;
      return;
    case TypeKind::kNumber: {
      const Number& n = v.AsNumber();
      // The encoder may pick any of four forms for a number, so the check follows the form found
      // and compares the number rebuilt from it. The unpacker reports integers of zero and above
      // as positive whatever their width, and a float32 would fail at the string assertion.
      if (o.type == msgpack::type::POSITIVE_INTEGER) {
        EXPECT_EQ(n, Number::FromUint64(o.via.u64)) << where;
      } else if (o.type == msgpack::type::NEGATIVE_INTEGER) {
        EXPECT_EQ(n, Number::FromInt64(o.via.i64)) << where;
      } else if (o.type == msgpack::type::FLOAT64) {
        EXPECT_EQ(n, Number::FromDouble(o.via.f64)) << where;
      } else {
        ASSERT_EQ(o.type, msgpack::type::STR) << where;
        EXPECT_EQ(std::string(o.via.str.ptr, o.via.str.size), n.Text()) << where;
      }
      return;
    }
    case TypeKind::kString:
      ASSERT_EQ(o.type, msgpack::type::STR) << where;
      EXPECT_EQ(std::string(o.via.str.ptr, o.via.str.size), v.AsString()) << where;
      return;
    case TypeKind::kList:
    case TypeKind::kSet:
    case TypeKind::kTuple: {
      ASSERT_EQ(o.type, msgpack::type::ARRAY) << where;
      const auto& elems = v.Elements();
      // Equal sizes must be certain before the loop, which indexes both arrays with the same
      // counter.
      ASSERT_EQ(o.via.array.size, elems.size()) << where;
      for (size_t i = 0; i < elems.size(); ++i) {
        // A tuple has one type per position, while a list or set shares a single element type.
        const HostType& et = t.kind() == TypeKind::kTuple ? t.elements()[i] : t.element();
        ExpectGenericMatch(o.via.array.ptr[i], elems[i], et, where + "[" + std::to_string(i) + "]");
      }
      return;
    }
    case TypeKind::kMap:
    case TypeKind::kObject: {
      ASSERT_EQ(o.type, msgpack::type::MAP) << where;
      // Maps and objects are brought to one list of key, value and wanted type so that a single
      // loop can check both. The values are pointed to and not copied, so they must stay alive
      // until that loop ends.
      std::vector<std::pair<std::string, std::pair<const HostValue*, HostType>>> want;
      if (t.kind() == TypeKind::kMap) {
        for (const auto& [k, e] : v.MapEntries()) want.push_back({k, {&e, t.element()}});
      } else {
        for (size_t i = 0; i < t.attributes().size(); ++i) {
          // Attribute types and element values are matched by index, so both must be in the same
          // order.
          want.push_back({t.attributes()[i].name, {&v.Elements()[i], t.attributes()[i].type}});
        }
      }
      ASSERT_EQ(o.via.map.size, want.size()) << where;
      for (size_t i = 0; i < want.size(); ++i) {
        const auto& kv = o.via.map.ptr[i];
        ASSERT_EQ(kv.key.type, msgpack::type::STR) << where;
        std::string key(kv.key.via.str.ptr, kv.key.via.str.size);
        // Keys are compared position by position, so this also verifies the order in which they
        // were written.
        EXPECT_EQ(key, want[i].first) << where;
        ExpectGenericMatch(kv.val, *want[i].second.first, want[i].second.second, where + "." + key);
      }
      return;
    }
    case TypeKind::kDynamic:
      // Null and unknown have returned by now and values of a concrete type were unwrapped at the
      // top, so reaching this case means that a known value claims to be dynamic itself.
      FAIL() << "known value of dynamic type at " << where;
  }
}

// Both whole-document tests at the end use these pairs of value and wanted type, so a sample added
// here must hold for the generic unpacker and for the round trip alike.
std::vector<std::pair<HostValue, HostType>> Samples() {
  const HostType ls = HostType::List(HostType::String());
  // The last position is dynamic, so the sample using this type has a wrapped value next to plain
  // ones.
  const HostType tup = HostType::Tuple({HostType::Number(), HostType::Bool(), HostType::Dynamic()});
  const HostType mo = HostType::Map(HostType::Object({{"n", HostType::Number()}, {"s", ls}}));
  // This number has too many digits for a double to hold exactly, so it exercises the text form
  // inside a nested object.
  HostValue inner = HostValue::ObjectFrom(
      {{"n", Num("123456789012345678901234567890.5")}, {"s", HostValue::List(HostType::String(), {Str("x")})}});
  // Places an unknown and a typed null inside a map's element object, beneath attributes whose
  // types are fully known.
  HostValue inner2 = HostValue::ObjectFrom({{"n", HostValue::Unknown(HostType::Number())},
                                            {"s", HostValue::Null(ls)}});
  return {
      {testing::StatuscakeTestState(), testing::StatuscakeTestType()},
      {HostValue::Tuple(tup, {HostValue::Double(-2.25), HostValue::Bool(true), Str("dyn")}), tup},
      {HostValue::Map(mo.element(), {{"one", inner}, {"two", inner2}}), mo},
      {HostValue::List(HostType::Dynamic(), {HostValue::Int(-70000), Str("s"), HostValue::Null(HostType::Dynamic())}),
       HostType::List(HostType::Dynamic())},
      {HostValue::Set(HostType::Number(), {Num("0.1"), HostValue::Int(-5), HostValue::Double(1e300),
                                           HostValue::Number(Number::FromUint64(~uint64_t{0}))}),
       HostType::Set(HostType::Number())},
  };
}

TEST(MsgpackEncodeTest, GenericUnpackerAgrees) {
  for (const auto& [v, t] : Samples()) {
    std::string bytes = Enc(v, t);
    // The handle owns the memory behind the unpacked objects, so it has to outlive both the
    // comparison and the repacking.
    msgpack::object_handle oh = msgpack::unpack(bytes.data(), bytes.size());
    ExpectGenericMatch(oh.get(), v, t, t.FriendlyName());
    // The generic packer writes the same bytes back.
    msgpack::sbuffer again;
    // The library's packer picks the shortest integer and length forms, so a header wider than
    // necessary, which the unpacker would accept, shows up here as a difference in bytes.
    msgpack::pack(again, oh.get());
    EXPECT_EQ(ToHex(std::string(again.data(), again.size())), ToHex(bytes)) << t.FriendlyName();
  }
}

TEST(MsgpackEncodeTest, RoundTripsByteForByte) {
  for (const auto& [v, t] : Samples()) {
    std::string first = Enc(v, t);
    auto decoded = DecodeMsgpack(first, t);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(*decoded, v) << t.FriendlyName();
    // Equal values alone would not prove that decoding kept everything that decides the written
    // form, so the decoded value is encoded again and compared byte for byte.
    EXPECT_EQ(ToHex(Enc(*decoded, t)), ToHex(first)) << t.FriendlyName();
  }
}

}  // namespace
}  // namespace plugin
