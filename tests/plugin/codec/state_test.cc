/*
 * Checks the two readers of stored state, one for JSON and one for flat maps of string keys to
 * string values, along with the writer that turns a typed value back into JSON. Every read is
 * driven by a HostType: the same text becomes a bool, a number or a string according to the
 * attribute it lands in. Most tests share the small object type below, while two use a larger
 * fixture type from the test utilities. Flat reads go through a helper that runs both flat readers
 * and compares them, so each flat test covers the pair. Msgpack encoding serves as a second,
 * stricter comparison, because equal numbers can be held in different forms.
 */
#include "plugin/codec/state.h"

#include <gtest/gtest.h>

#include "codec_test_util.h"
#include "plugin/codec/convert.h"
#include "plugin/codec/msgpack.h"

namespace plugin {
namespace {

using testing::Str;
using testing::StringSet;
using testing::ToHex;

const HostType kB = HostType::Bool();
const HostType kN = HostType::Number();
const HostType kS = HostType::String();
// Has to stay below kS: these constants are initialized in the order they are written, and this
// one copies from kS.
const HostType kSS = HostType::Set(kS);

// Has one attribute for each shape the readers treat differently: three leaf kinds, set, list, map
// and tuple. The error tests below depend on its details, such as the tuple having exactly two
// elements.
HostType SmallType() {
  return HostType::Object({{"flag", kB},
                           {"count", kN},
                           {"name", kS},
                           {"tags", kSS},
                           {"ports", HostType::List(kN)},
                           {"labels", HostType::Map(kS)},
                           {"pair", HostType::Tuple({kS, kN})}});
}

// For text that is known to parse, since the result is unwrapped unchecked. It gives the exact
// decimal, so Num("99.98") is a different number from the double 99.98.
HostValue Num(std::string_view s) { return HostValue::Number(Number::Parse(s).value()); }

TEST(JSONStateTest, ReadsByType) {
  // Most members arrive in a form other than the attribute's own: a quoted bool and number, and a
  // bare 12 for a string. The repeated "b" must collapse in the set, 443.0 must equal the integer
  // 443, and 1e2 must equal 100.
  auto v = DecodeJSONStateText(
      R"({"flag":"true","count":"99.98","name":12,"tags":["b","a","b"],"ports":[80,443.0],
          "labels":{"k":true},"pair":["x",1e2]})",
      SmallType());
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(*v->Attribute("flag"), HostValue::Bool(true));
  EXPECT_EQ(*v->Attribute("count"), Num("99.98"));
  EXPECT_EQ(*v->Attribute("name"), Str("12"));
  EXPECT_EQ(*v->Attribute("tags"), StringSet({"a", "b"}));
  EXPECT_EQ(*v->Attribute("ports"), HostValue::List(kN, {HostValue::Int(80), HostValue::Int(443)}));
  // The bare JSON true turns into the string "true" because the map's element type is string.
  EXPECT_EQ(v->Attribute("labels")->MapEntries().at(0).second, Str("true"));
  EXPECT_EQ(v->Attribute("pair")->Elements().at(1), HostValue::Int(100));
}

TEST(JSONStateTest, MissingAttributesAreNullAndNullIsNull) {
  const HostType t = SmallType();
  auto v = DecodeJSONStateText(R"({"name":null})", t);
  ASSERT_TRUE(v.ok());
  for (const auto& a : t.attributes()) {
    EXPECT_TRUE(v->Attribute(a.name)->IsNull()) << a.name;
    // A null still carries its attribute's type, whether the member was written as null or left
    // out.
    EXPECT_EQ(v->Attribute(a.name)->type(), a.type) << a.name;
  }
}

TEST(JSONStateTest, NumbersKeepTheirText) {
  // A JSON number is its decimal text: read exactly (512 bits for anything
  // but integers and exact doubles), and as that text where a string is
  // wanted.
  struct Case {
    const char* json;
    HostValue count;    // the number attribute
    const char* name;   // the string attribute
    // Null skips the encoding check. In the expected bytes A5 and B4 start strings of 5 and 20
    // characters, CF an unsigned 64-bit integer and CB a double, so the lead byte shows which form
    // the number was kept in.
    const char* msgpack;  // count as encoded for the host
  };
  // The values sit at the edges of the number forms. 9007199254740993 is 2^53 + 1, which a double
  // would round; 18446744073709551617 is 2^64 + 1, too big for an unsigned 64-bit integer, so it
  // is encoded as text; 0.5 is an exact double. The string side must keep the spelling, so 1.50
  // does not become 1.5 and -0 keeps its sign.
  const std::vector<Case> cases = {
      {R"({"count":99.98,"name":99.98})", Num("99.98"), "99.98", "A5 39 39 2E 39 38"},
      {R"({"count":9007199254740993,"name":9007199254740993})", HostValue::Int(9007199254740993),
       "9007199254740993", "CF 00 20 00 00 00 00 00 01"},
      {R"({"count":18446744073709551617,"name":12345678901234567890})",
       Num("18446744073709551617"), "12345678901234567890",
       "B4 31 38 34 34 36 37 34 34 30 37 33 37 30 39 35 35 31 36 31 37"},
      {R"({"count":-1e-7,"name":1.50})", Num("-0.0000001"), "1.50", nullptr},
      {R"({"count":1e21,"name":1e21})", Num("1e21"), "1e21", nullptr},
      {R"({"count":0.5,"name":-0})", Num("0.5"), "-0", "CB 3F E0 00 00 00 00 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = DecodeJSONStateText(c.json, SmallType());
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(*v->Attribute("count"), c.count);
    EXPECT_EQ(*v->Attribute("name"), Str(c.name));
    if (c.msgpack != nullptr) {
      EXPECT_EQ(ToHex(EncodeMsgpack(*v->Attribute("count"), kN).value()), c.msgpack);
    }
  }
  // Beyond the double range a number is still a number.
  auto huge = DecodeJSONStateText(R"({"count":1e400,"ports":[-1E+400,2]})", SmallType());
  // A double ends near 1.8e308, so reading 1e400 through one would give infinity or a parse error.
  ASSERT_TRUE(huge.ok()) << huge.error().message();
  EXPECT_EQ(*huge->Attribute("count"), Num("1e400"));
  EXPECT_EQ(*huge->Attribute("ports"), HostValue::List(kN, {Num("-1e400"), HostValue::Int(2)}));
  // Numbers inside strings, keys and nested values are left alone.
  auto nested = DecodeJSONStateText(
      R"({"labels":{"1.50":"2.50"},"pair":["-0.0",1.0],"tags":["1e400"]})", SmallType());
  ASSERT_TRUE(nested.ok()) << nested.error().message();
  EXPECT_EQ(nested->Attribute("labels")->MapEntries().at(0).first, "1.50");
  EXPECT_EQ(nested->Attribute("labels")->MapEntries().at(0).second, Str("2.50"));
  EXPECT_EQ(nested->Attribute("pair")->Elements().at(0), Str("-0.0"));
  // Unquoted, 1.0 is a number and equals the integer 1, while the quoted "-0.0" beside it stays as
  // written.
  EXPECT_EQ(nested->Attribute("pair")->Elements().at(1), HostValue::Int(1));
  EXPECT_EQ(*nested->Attribute("tags"), StringSet({"1e400"}));
  // Malformed numbers are still JSON errors.
  for (const char* bad : {R"({"count":01})", R"({"count":1.})", R"({"count":-})",
                          R"({"count":1e})", R"({"count":+1})", R"({"count":1-2})"}) {
    // Keeping the number's text must not loosen the JSON grammar: a leading zero, a missing digit
    // after the point or the exponent, a lone minus, a leading plus and 1-2 are each refused.
    auto e = DecodeJSONStateText(bad, SmallType());
    EXPECT_FALSE(e.ok()) << bad;
  }
}

TEST(JSONStateTest, Errors) {
  struct Case {
    const char* json;
    const char* message;
    // Where the failure is, as PathText prints it. It is empty for the unsupported attribute,
    // which is reported against the enclosing object and named in the message instead. In the tags
    // case the path is index 2, not 1, because the number 1 converts to a string and only the
    // object fails.
    const char* path;
  } cases[] = {
      {R"({"flag":"yes"})", "bool is required", ".flag"},
      {R"({"flag":1})", "bool is required", ".flag"},
      {R"({"count":"ten"})", "number is required", ".count"},
      {R"({"count":true})", "number is required", ".count"},
      {R"({"name":[]})", "string is required", ".name"},
      {R"({"name":{}})", "string is required", ".name"},
      {R"({"tags":["a",1,{}]})", "string is required", ".tags[2]"},
      {R"({"tags":"a"})", "a set is required", ".tags"},
      {R"({"ports":[1,"x"]})", "number is required", ".ports[1]"},
      {R"({"labels":{"k":[]}})", "string is required", ".labels[\"k\"]"},
      {R"({"pair":["x"]})", "a tuple of length 2 is required", ".pair"},
      {R"({"extra":1})", "unsupported attribute \"extra\"", ""},
  };
  for (const auto& c : cases) {
    auto v = DecodeJSONStateText(c.json, SmallType());
    ASSERT_FALSE(v.ok()) << c.json;
    // Failures of type carry a PathError, which the host can tie to an attribute. The pointer is
    // checked first because As gives null for other errors.
    const auto* pe = v.error().As<PathError>();
    ASSERT_NE(pe, nullptr) << c.json;
    EXPECT_EQ(pe->message, c.message) << c.json;
    EXPECT_EQ(PathText(pe->path), c.path) << c.json;
  }
  // These fail before any attribute is looked at, so there is no path to report. "[1]" is
  // well-formed JSON but not an object.
  for (const char* bad : {"", "[1]", "{\"a\":", "nul"}) {
    auto v = DecodeJSONStateText(bad, SmallType());
    ASSERT_FALSE(v.ok()) << bad;
    EXPECT_EQ(v.error().As<PathError>(), nullptr);
  }
}

TEST(JSONStateTest, ArbitraryTextGivesAValueOrAnError) {
  testing::Rng rng(11);
  const std::vector<std::string> pieces = {"{", "}", "[", "]", ",", ":", "\"flag\"", "\"count\"",
                                           "\"name\"", "\"tags\"", "\"ports\"", "\"labels\"", "\"pair\"",
                                           "\"k\"", "true", "null", "1", "-2.5e3", "\"1\"", " "};
  const HostType t = SmallType();
  size_t ok = 0;
  for (int i = 0; i < 50000; ++i) {
    // The opening brace is supplied because state must be an object; without it far fewer texts
    // would get past the first character.
    std::string text = "{" + rng.Text(pieces, 20);
    auto v = DecodeJSONStateText(text, t);
    if (v.ok()) {
      ++ok;
      EXPECT_EQ(v->type(), t);
    }
  }
  // Guards against a run in which every text is refused and the type check above is never reached.
  EXPECT_GT(ok, 0u);
}

TEST(JSONStateTest, DropsMembersNotInTheType) {
  HostType t = HostType::Object(
      {{"keep", kS}, {"inner", HostType::Object({{"x", kN}})},
       {"list", HostType::List(HostType::Object({{"y", kB}}))}});
  auto j = ParseJSONObject(
      R"({"keep":"k","gone":1,"inner":{"x":1,"old":2},"list":[{"y":true,"z":0}]})");
  ASSERT_TRUE(j.ok());
  std::vector<std::string> dropped;
  // Edits the parsed JSON in place and descends into nested objects and list elements. The
  // callback gets the bare member name, "old" rather than "inner.old". Without this step the
  // decode below would fail on "gone" as an unsupported attribute.
  DropMembersNotInType(*j, t, [&](const std::string& n) { dropped.push_back(n); });
  EXPECT_EQ(dropped, (std::vector<std::string>{"gone", "old", "z"}));
  auto v = DecodeJSONState(*j, t);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(*v->Attribute("keep"), Str("k"));
}

TEST(JSONStateTest, ValueToJSONAndBack) {
  // Status is given a known value because the fixture leaves it unknown, and unknown values cannot
  // be written. The double 99.98 lies slightly above the decimal 99.98, so the round trip also
  // shows whether the double itself is preserved.
  HostValue state = testing::StatuscakeTestState()
                        .WithAttribute("status", Str("Up"))
                        .WithAttribute("uptime", HostValue::Double(99.98));
  HostType t = testing::StatuscakeTestType();
  auto j = ValueToJSON(state, t);
  ASSERT_TRUE(j.ok()) << j.error().message();
  EXPECT_TRUE((*j)["basic_pass"].is_null());
  EXPECT_EQ((*j)["check_rate"], 300);
  // JSON has no sets, so a set is written as an array; the type passed to the decoder makes it a
  // set again.
  EXPECT_EQ((*j)["contact_group"].size(), 3u);
  auto back = DecodeJSONState(*j, t);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Everything survives exactly, the double too.
  EXPECT_EQ(*back, state);
  // Unknown values cannot be written.
  auto u = ValueToJSON(testing::StatuscakeTestState(), t);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().message(), "value is not known");
  EXPECT_EQ(PathText(u.error().As<PathError>()->path), ".status");
}

TEST(JSONStateTest, DynamicValues) {
  // A dynamic attribute's declared type says nothing about what it holds, so the JSON form wraps
  // the value together with its actual type. The reader needs that wrapper to rebuild a set of
  // strings; a bare ["x"] could as well be a list.
  HostType t = HostType::Object({{"d", HostType::Dynamic()}});
  HostValue v = HostValue::Object(t, {StringSet({"x"})});
  auto j = ValueToJSON(v, t);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->dump(), R"({"d":{"type":["set","string"],"value":["x"]}})");
  auto back = DecodeJSONState(*j, t);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, v);
}

using Flat = std::map<std::string, std::string>;

// Reads `flat` with both readers, the map one and the entry-view one, which
// must give the same value (in the same form) or the same error; the map
// reader's result.
base::Result<HostValue> DecodeFlat(const Flat& flat, const HostType& t) {
  // Taken from an ordered map, the entries arrive in byte order of their keys: "tags.#" comes
  // before "tags.1234", which comes before "tags.99".
  const FlatEntryViews views(flat.begin(), flat.end());
  base::Result<HostValue> want = DecodeFlatState(flat, t);
  base::Result<HostValue> got = DecodeFlatStateViews(views, t);
  // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a function that
  // returns a value. That is why each branch below tests both results before unwrapping them.
  EXPECT_EQ(got.ok(), want.ok()) << (got.ok() ? want.error().message() : got.error().message());
  if (got.ok() && want.ok()) {
    EXPECT_EQ(*got, *want);
    // Equality goes by value and can miss a difference in form, such as a number kept as text by
    // one reader and as a double by the other. The encoded bytes bring it out.
    base::Result<std::string> got_bytes = EncodeMsgpack(*got, t);
    base::Result<std::string> want_bytes = EncodeMsgpack(*want, t);
    EXPECT_EQ(got_bytes.ok(), want_bytes.ok());
    if (got_bytes.ok() && want_bytes.ok()) {
      EXPECT_EQ(*got_bytes, *want_bytes);
    }
  } else if (!got.ok() && !want.ok()) {
    EXPECT_EQ(got.error().message(), want.error().message());
  }
  return want;
}

TEST(FlatStateTest, ReadsByType) {
  // Sets, lists and tuples store their length under ".#", maps under ".%". List and tuple elements
  // are keyed by index, set elements by an arbitrary number that does not survive into the value.
  // Everything after "labels." is one map key, so "labels.a.b" gives the key "a.b".
  Flat flat = {
      {"flag", "true"},          {"count", "99.98"},   {"name", "n\xCC\x83"},
      {"tags.#", "2"},           {"tags.1234", "b"},   {"tags.99", "a"},
      {"ports.#", "2"},          {"ports.0", "80"},    {"ports.1", "443"},
      {"labels.%", "2"},         {"labels.a.b", "dotted key"}, {"labels.c", "x"},
      {"pair.#", "2"},           {"pair.0", "s"},      {"pair.1", "1"},
  };
  auto v = DecodeFlat(flat, SmallType());
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(*v->Attribute("flag"), HostValue::Bool(true));
  EXPECT_EQ(*v->Attribute("count"), Num("99.98"));
  EXPECT_EQ(ToHex(EncodeMsgpack(*v->Attribute("count"), kN).value()), "A5 39 39 2E 39 38");
  // The input is n followed by a combining tilde (CC 83); it is read as the single composed
  // character C3 B1.
  EXPECT_EQ(*v->Attribute("name"), Str("\xC3\xB1"));
  EXPECT_EQ(*v->Attribute("tags"), StringSet({"a", "b"}));
  EXPECT_EQ(*v->Attribute("ports"), HostValue::List(kN, {HostValue::Int(80), HostValue::Int(443)}));
  EXPECT_EQ(*v->Attribute("labels"), HostValue::Map(kS, {{"a.b", Str("dotted key")}, {"c", Str("x")}}));
  EXPECT_EQ(v->Attribute("pair")->Elements().at(0), Str("s"));
}

// A leaf reads as its text converted to the attribute's kind, whether the
// text is in the kind's own form (read directly) or not (converted), and
// fails where the conversion fails, with the key in the message.
TEST(FlatStateTest, LeavesReadAsTheirTextConverted) {
  const HostType t = HostType::Object({{"b", kB}, {"n", kN}, {"s", kS}});
  // Mixes text in a kind's own form with text that needs converting or cannot be converted. Among
  // the odd ones are an empty string, a leading space, a hex number, invalid UTF-8 (\xff) and a
  // digit followed by a combining mark.
  const char* const texts[] = {"true", "false", "1", "0", "TRUE", "", "1.50", "-2", "1e3", "0x10", " 1",
                               "99.98", "abc", "n\xCC\x83", "\xff", "1\xCC\x83"};
  for (const char* text : texts) {
    for (const char* name : {"b", "n", "s"}) {
      SCOPED_TRACE(std::string(name) + " = " + text);
      const HostType& kind = t.attributes()[t.AttributeIndex(name)].type;
      base::Result<HostValue> got = DecodeFlat(Flat{{name, text}}, t);
      base::Result<HostValue> s = HostValue::String(text);
      // The expected result comes from the general conversion rather than a table. Text that
      // cannot even become a string, such as invalid UTF-8, keeps that error as the expected one
      // for every kind.
      base::Result<HostValue> want = s.ok() ? ConvertTo(*s, kind) : base::Result<HostValue>(s.error());
      ASSERT_EQ(got.ok(), want.ok()) << (got.ok() ? want.error().message() : got.error().message());
      if (want.ok()) {
        EXPECT_EQ(*got->Attribute(name), *want);
        // The same form too: a number keeps its text.
        EXPECT_EQ(EncodeMsgpack(*got->Attribute(name), kind).value(), EncodeMsgpack(*want, kind).value());
      } else {
        // The reader only adds the key in front; the reason itself must match the conversion's
        // word for word.
        EXPECT_EQ(got.error().message(), "invalid value for \"" + std::string(name) + "\" in state: " +
                                             want.error().message());
      }
    }
  }
}

TEST(FlatStateTest, CountsNullsAndUnknowns) {
  const std::string u(kUnknownMarker);
  // The marker works in three places: as a count, which makes the whole list unknown; under the
  // bare name of a map, with no ".%" entry; and as a plain leaf. A count of 0 is different again
  // and gives an empty set, not a null one.
  auto v = DecodeFlat({{"tags.#", "0"}, {"ports.#", u}, {"labels", u}, {"name", u}}, SmallType());
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(*v->Attribute("tags"), StringSet({}));
  EXPECT_TRUE(v->Attribute("ports")->IsUnknown());
  EXPECT_TRUE(v->Attribute("labels")->IsUnknown());
  EXPECT_TRUE(v->Attribute("name")->IsUnknown());
  EXPECT_TRUE(v->Attribute("flag")->IsNull());
  EXPECT_TRUE(v->Attribute("pair")->IsNull());
  // With no entry for its count, a collection is null rather than empty.
  auto none = DecodeFlat({}, SmallType());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->Attribute("tags")->IsNull());
  // An unknown set element.
  auto el = DecodeFlat({{"tags.#", "1"}, {"tags.5", u}}, SmallType());
  ASSERT_TRUE(el.ok());
  // Here the count is known, so the set itself is known and only its element is unknown.
  EXPECT_TRUE(el->Attribute("tags")->Elements().at(0).IsUnknown());
}

TEST(FlatStateTest, SetsOfObjects) {
  HostType t = HostType::Object(
      {{"rule", HostType::Set(HostType::Object({{"port", kN}, {"cidrs", HostType::List(kS)}}))}});
  // The numbers 111 and 222 gather the fields of one element each, and nested lists repeat the
  // same layout one level down with a count of their own.
  auto v = DecodeFlat({{"rule.#", "2"},
                            {"rule.111.port", "22"},
                            {"rule.111.cidrs.#", "1"},
                            {"rule.111.cidrs.0", "10.0.0.0/8"},
                            {"rule.222.port", "80"},
                            {"rule.222.cidrs.#", "0"}},
                           t);
  ASSERT_TRUE(v.ok()) << v.error().message();
  const auto& rules = v->Attribute("rule")->Elements();
  ASSERT_EQ(rules.size(), 2u);
  // Set order: the empty cidrs list sorts first.
  EXPECT_EQ(*rules[0].Attribute("port"), HostValue::Int(80));
  // This is the element stored under 222: the value follows the set's own order, not that of the
  // keys.
  EXPECT_EQ(rules[0].Attribute("cidrs")->Length(), 0u);
  EXPECT_EQ(*rules[1].Attribute("port"), HostValue::Int(22));
  EXPECT_EQ(rules[1].Attribute("cidrs")->Elements().at(0), Str("10.0.0.0/8"));
}

TEST(FlatStateTest, Errors) {
  struct Case {
    Flat flat;
    // The whole message, which names the flat key at fault. A count may not exceed the number of
    // entries in the state, so 4000000000 is refused when there is just one entry. The tuple case
    // supplies all three elements, leaving the mismatch with the type as its only fault.
    const char* message;
  } cases[] = {
      {{{"flag", "maybe"}}, "invalid value for \"flag\" in state: bool is required"},
      {{{"count", "12abc"}}, "invalid value for \"count\" in state: number is required"},
      {{{"name", "\xff"}}, "invalid value for \"name\" in state: string is required"},
      {{{"ports.#", "1"}, {"ports.0", "x"}}, "invalid value for \"ports.0\" in state: number is required"},
      {{{"tags.#", "two"}}, "invalid count value for \"tags.#\" in state: \"two\" is not a decimal integer"},
      {{{"tags.#", ""}}, "invalid count value for \"tags.#\" in state: \"\" is not a decimal integer"},
      {{{"labels.%", "1.5"}},
       "invalid count value for \"labels.%\" in state: \"1.5\" is not a decimal integer"},
      {{{"ports.#", "-1"}}, "invalid count value for \"ports.#\" in state: negative count -1"},
      {{{"ports.#", "4000000000"}},
       "invalid count value for \"ports.#\" in state: count 4000000000 exceeds the entries of the state"},
      {{{"pair.#", "3"}, {"pair.0", "a"}, {"pair.1", "1"}, {"pair.2", "x"}},
       "invalid count value for \"pair.#\" in state: a tuple of length 2 is required"},
  };
  for (const auto& c : cases) {
    auto v = DecodeFlat(c.flat, SmallType());
    ASSERT_FALSE(v.ok()) << c.message;
    EXPECT_EQ(v.error().message(), c.message);
  }
}

TEST(FlatStateTest, ArbitraryEntriesGiveAValueOrAnError) {
  testing::Rng rng(13);
  const std::vector<std::string> keys = {"flag", "count", "name", "tags", "ports", "labels", "pair"};
  const std::vector<std::string> suffixes = {"", ".#", ".%", ".0", ".1", ".x", ".x.y", ".#.#"};
  const std::vector<std::string> values = {"", "0", "1", "2", "true", "x", "-1", "1e3",
                                           std::string(kUnknownMarker), "99999999999999999999"};
  const HostType t = SmallType();
  size_t ok = 0;
  for (int i = 0; i < 20000; ++i) {
    Flat flat;
    // Between 0 and 7 draws. A key drawn twice keeps the later value, so the map can end up
    // smaller than n.
    size_t n = rng.Next() % 8;
    for (size_t j = 0; j < n; ++j) {
      flat[keys[rng.Next() % keys.size()] + suffixes[rng.Next() % suffixes.size()]] =
          values[rng.Next() % values.size()];
    }
    auto v = DecodeFlat(flat, t);
    if (v.ok()) {
      ++ok;
      EXPECT_EQ(v->type(), t);
    } else {
      // Whatever goes wrong, the message must still say that the state was being read; both the
      // value and the count errors contain this phrase.
      EXPECT_NE(v.error().message().find("in state: "), std::string::npos) << v.error().message();
    }
  }
  // As in the JSON test, at least one input has to be accepted for the type check to mean
  // anything.
  EXPECT_GT(ok, 0u);
}

TEST(FlatStateTest, StatuscakeStateThroughJSON) {
  // The upgrade path: flat -> value -> JSON object -> value.
  Flat flat = {{"id", "123"},          {"test_id", "123"},         {"website_name", "site"},
               {"website_url", "https://x"}, {"test_type", "HTTP"}, {"check_rate", "300"},
               {"paused", "false"},    {"contact_group.#", "1"},   {"contact_group.4242", "9"},
               {"node_locations.#", "0"}, {"uptime", "99.98"}};
  HostType t = testing::StatuscakeTestType();
  // The map sets ten attributes; the rest of the type is read as null and has to survive the trip
  // through JSON as well.
  auto v = DecodeFlat(flat, t);
  ASSERT_TRUE(v.ok()) << v.error().message();
  auto j = ValueToJSON(*v, t);
  ASSERT_TRUE(j.ok());
  auto back = DecodeJSONState(*j, t);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *v);
  std::string bytes = EncodeMsgpack(*back, t).value();
  // DE starts a msgpack map with a 16-bit count, and 00 24 is 36: null attributes are encoded too,
  // not just the ten that were set.
  EXPECT_EQ(ToHex(bytes.substr(0, 3)), "DE 00 24");
}

}  // namespace
}  // namespace plugin
