// The records of the protocol-4 provider object: configuration values as
// JSON, the flat form that states travel in (read back by the same decoder
// as stored states), state records, differences and their application,
// schemas and diagnostics.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../provider/fixtures.h"
#include "plugin/codec/path.h"
#include "plugin/codec/state.h"
#include "plugin/definition/definition.h"
#include "plugin/netrpc/flat.h"
#include "plugin/netrpc/records.h"
#include "plugin/netrpc/values.h"
#include "plugin/provider/dynamic.h"
#include "plugin/rpc/jsonrpc.h"

namespace plugin::netrpc {
namespace {

using nlohmann::json;
using testing::Num;
using testing::ObjectOf;
using testing::Str;
using testing::StrSet;

// Checks the conversions between typed host values and the JSON or flat text used on the wire,
// mostly by running tables of cases and comparing whole results. A value is read from JSON or
// built by hand, flattened to dotted keys, wrapped in a state record, compared with another value
// to give a difference, and that difference is applied again to give the planned value back. The
// steps share one flat key format, so a change to how keys are spelled shows up in the state and
// difference tests as well as in the flat ones. Schema and diagnostic records are built from
// protobuf messages and stand apart from that path.
const std::string kMarker(kUnknownMarker);

// Holds one attribute for each shape the tests need: the three primitives, a set, a list, a map, a
// tuple and a list of objects. The attribute names are part of the expected results, as in the
// error path ".ports[1]" or the flat key "labels.x", so renaming one breaks expectations far from
// here. Positions are looked up through AttributeIndex, so the order can change more freely.
HostType ThingType() {
  return HostType::Object({{"id", HostType::String()},
                           {"name", HostType::String()},
                           {"size", HostType::Number()},
                           {"on", HostType::Bool()},
                           {"tags", HostType::Set(HostType::String())},
                           {"ports", HostType::List(HostType::Number())},
                           {"labels", HostType::Map(HostType::String())},
                           {"pair", HostType::Tuple({HostType::String(), HostType::Bool()})},
                           {"inner", HostType::List(HostType::Object({{"k", HostType::String()}}))}});
}

// Gives the decimal text that stands for a set element in a flat key, so "tags." + Hash("a") is
// the key of element "a". It calls the production hash function, which means the expectations
// follow that function and do not pin its numeric results.
std::string Hash(std::string_view s) { return std::to_string(statuscake::StringSet::HashCode(s)); }

// --- Configuration values ---

TEST(ConfigValues, ReadAndWriteBack) {
  // Each case goes from JSON to a value and back to JSON, so a conversion that is wrong in just
  // one direction still fails. Attributes that a case leaves out are expected to be null.
  const HostType t = ThingType();
  struct Case {
    const char* name;
    json in;
    HostValue want;
    json back;  // what writing `want` gives; `in` when null
  };
  const HostType inner = HostType::Object({{"k", HostType::String()}});
  // A trailing {} leaves `back` null, which means the input is expected back as it was. Cases with
  // their own `back` are those where reading normalizes: the number 12 for a string attribute
  // returns as "12", the text "1.5" for a number returns as 1.5, and the set ["b","a","b"] returns
  // as ["a","b"], without the duplicate and in the set's order. Nested braces follow the JSON
  // library's rule: a list made up of pairs that start with a string becomes an object, other
  // lists become arrays.
  const std::vector<Case> cases = {
      {"missing attributes are null", json::object(), ObjectOf(t, {}), {}},
      {"primitives", {{"name", "x"}, {"size", 3}, {"on", true}},
       ObjectOf(t, {{"name", Str("x")}, {"size", HostValue::Int(3)}, {"on", HostValue::Bool(true)}}), {}},
      {"text converts to the wanted primitive", {{"name", 12}, {"size", "1.5"}, {"on", "false"}},
       ObjectOf(t, {{"name", Str("12")}, {"size", Num("1.5")}, {"on", HostValue::Bool(false)}}),
       {{"name", "12"}, {"size", 1.5}, {"on", false}}},
      {"unknown at the top of an attribute and inside collections",
       {{"name", kMarker}, {"tags", {"a", kMarker}}, {"ports", kMarker}},
       ObjectOf(t, {{"name", HostValue::Unknown(HostType::String())},
                    {"tags", HostValue::Set(HostType::String(), {Str("a"), HostValue::Unknown(HostType::String())})},
                    {"ports", HostValue::Unknown(HostType::List(HostType::Number()))}}),
       {}},
      {"collections and objects",
       {{"tags", {"b", "a", "b"}}, {"ports", {80, 443}}, {"labels", {{"x", "1"}}}, {"pair", {"p", true}},
        {"inner", {{{"k", "v"}}}}},
       ObjectOf(t, {{"tags", StrSet({"a", "b"})},
                    {"ports", HostValue::List(HostType::Number(), {HostValue::Int(80), HostValue::Int(443)})},
                    {"labels", HostValue::Map(HostType::String(), {{"x", Str("1")}})},
                    {"pair", HostValue::Tuple(t.attributes()[t.AttributeIndex("pair")].type,
                                              {Str("p"), HostValue::Bool(true)})},
                    {"inner", HostValue::List(inner, {HostValue::Object(inner, {Str("v")})})}}),
       {{"tags", {"a", "b"}}, {"ports", {80, 443}}, {"labels", {{"x", "1"}}}, {"pair", {"p", true}},
        {"inner", {{{"k", "v"}}}}}},
      {"nulls, negative and unsigned integers", {{"name", nullptr}, {"size", -7}, {"ports", {0, 18}}},
       ObjectOf(t, {{"size", HostValue::Int(-7)},
                    {"ports", HostValue::List(HostType::Number(), {HostValue::Int(0), HostValue::Int(18)})}}),
       {{"size", -7}, {"ports", {0, 18}}}},
      {"text and numbers in the other's place", {{"name", 1.5}, {"ports", {"2", 3.0}}, {"on", "true"}},
       ObjectOf(t, {{"name", Str("1.5")},
                    {"ports", HostValue::List(HostType::Number(), {HostValue::Int(2), HostValue::Int(3)})},
                    {"on", HostValue::Bool(true)}}),
       {{"name", "1.5"}, {"ports", {2, 3}}, {"on", true}}},
      {"a big number keeps its digits as text", {{"size", "123456789012345678901234567890"}},
       ObjectOf(t, {{"size", Num("123456789012345678901234567890")}}),
       {{"size", "123456789012345678901234567890"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<HostValue> got = ValueFromJSON(c.in, t);
    // Must stop the test here, since the lines below dereference the result.
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
    json back = JSONFromValue(*got);
    json want_back = c.back.is_null() ? c.in : c.back;
    // Writing gives an explicit null for attributes the input never mentioned, so the expectation
    // is completed before comparing. For the empty input object it grows to nine null members.
    for (const auto& a : t.attributes()) {
      if (!want_back.contains(a.name)) want_back[a.name] = nullptr;
    }
    EXPECT_EQ(back, want_back);
  }
  // A whole object that is null or unknown is written as a bare null or marker, not as an object
  // whose attributes are null or unknown.
  EXPECT_EQ(JSONFromValue(HostValue::Null(t)), json(nullptr));
  EXPECT_EQ(JSONFromValue(HostValue::Unknown(t)), json(kMarker));
}

// Checks the error's path and message separately, because callers get them as separate fields of
// PathError. An empty path means the value itself is wrong, and a list or set index is the
// zero-based position in the input, so the bad second port gives ".ports[1]".
TEST(ConfigValues, RefusesWhatTheTypeDoesNotHold) {
  const HostType t = ThingType();
  struct Case {
    json in;
    std::string path;
    std::string message;
  };
  // Conversion between primitives has limits: text that spells no number is refused for a number,
  // and the number 1 is not taken for a bool although the text "true" is. A string that is not
  // valid UTF-8 is refused with the same message as a value of the wrong type.
  const std::vector<Case> cases = {
      {json::array(), "", "an object is required"},
      {{{"nosuch", 1}}, ".nosuch", "unsupported attribute"},
      {{{"size", "many"}}, ".size", "number is required"},
      {{{"on", {1}}}, ".on", "bool is required"},
      {{{"tags", "a"}}, ".tags", "a set is required"},
      {{{"ports", {1, "x"}}}, ".ports[1]", "number is required"},
      {{{"pair", {"only one"}}}, ".pair", "a tuple of length 2 is required"},
      {{{"labels", {{"x", {{"deep", 1}}}}}}, ".labels[\"x\"]", "string is required"},
      {{{"on", 1}}, ".on", "bool is required"},
      {{{"name", "\xff"}}, ".name", "string is required"},
      {{{"tags", {"a", "\xff"}}}, ".tags[1]", "string is required"},
  };
  for (const Case& c : cases) {
    // The default dump throws on invalid UTF-8, which two of the cases contain. The replacing
    // handler keeps the trace from ending the test.
    SCOPED_TRACE(c.in.dump(-1, ' ', false, json::error_handler_t::replace));
    base::Result<HostValue> got = ValueFromJSON(c.in, t);
    ASSERT_FALSE(got.ok());
    const PathError* pe = got.error().As<PathError>();
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(PathText(pe->path), c.path);
    EXPECT_EQ(pe->message, c.message);
  }
}

// A configuration as a call line brings it (the line reader keeps a number
// beyond the double range as its text).
json ParamOf(const std::string& text) {
  // Puts the text in as the sole parameter of a complete call line, so the number handling of the
  // line reader is part of what is tested. Building the JSON value directly would skip it. A
  // failed decode is reported with EXPECT because ASSERT cannot be used in a function that returns
  // a value; the caller then gets a null.
  base::Result<mux::Request> r = mux::DecodeRequest(R"({"method":"A.B","params":[)" + text + R"(],"id":1})");
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? r->param : json();
}

TEST(ConfigValues, NumbersBeyondTheDoubleRangeAreExact) {
  const HostType t = ThingType();
  // One followed by 399 zeros is 10^399, so appending one more zero gives the plain digits of
  // 1e400. Both lie above the largest double, about 1.8e308, so a detour through a double would
  // lose them.
  const std::string big = "1" + std::string(399, '0');
  base::Result<HostValue> got = ValueFromJSON(
      ParamOf(R"({"size":1e400,"ports":[-)" + big + R"(,1],"name":1e400,"labels":{"x":-1e400}})"), t);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // An object's elements stand in the order of its type's attributes, so the name has to be turned
  // into an index first. The reference points into `got`, which must outlive its use.
  auto at = [&](const char* name) -> const HostValue& {
    return got->Elements()[static_cast<size_t>(t.AttributeIndex(name))];
  };
  EXPECT_EQ(at("size").AsNumber(), Number::Parse("1e400").value());
  EXPECT_EQ(at("ports").Elements()[0].AsNumber(), Number::Parse("-" + big).value());
  EXPECT_EQ(at("ports").Elements()[1].AsNumber(), Number::FromInt64(1));
  // As a string: the number's own plain text, as for any number.
  EXPECT_EQ(at("name").AsString(), big + "0");  // 1e400
  EXPECT_EQ(at("labels").MapEntries().at(0).second.AsString(), "-" + big + "0");
  // A dynamic value takes the number itself.
  base::Result<HostValue> dynamic = ValueFromJSON(ParamOf("[1e400]"), HostType::Dynamic());
  ASSERT_TRUE(dynamic.ok()) << dynamic.error().message();
  EXPECT_EQ(dynamic->Elements()[0].AsNumber(), Number::Parse("1e400").value());
  // Where no number goes, and for a number too large to hold at all: an
  // error at its path, as for any value the type does not take.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"on":1e400})", ".on"},
      {R"({"pair":["a",1e400]})", ".pair[1]"},
      {R"({"size":1e999999})", ".size"},
  };
  // The position matters as much as the failure: in the tuple the first member is fine and the
  // second wants a bool, so the path must name index 1.
  for (const auto& [text, path] : refused) {
    SCOPED_TRACE(text);
    base::Result<HostValue> r = ValueFromJSON(ParamOf(text), t);
    ASSERT_FALSE(r.ok());
    const PathError* pe = r.error().As<PathError>();
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(PathText(pe->path), path);
  }
}

// Wraps the number 1 in 200 arrays, well past the depth the reader accepts. A dynamic type sets no
// depth of its own, so the reader needs a limit to keep its recursion bounded. json::array is
// spelled out because a braced list with a single JSON value may be taken as a copy of it, which
// would add no level.
TEST(ConfigValues, DeepDynamicValuesAreRefused) {
  json deep = 1;
  for (int i = 0; i < 200; ++i) deep = json::array({deep});
  base::Result<HostValue> got = ValueFromJSON(deep, HostType::Dynamic());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "value nested too deeply");
}

// --- The flat form ---

TEST(FlatForm, WritesWhatTheStateDecoderReads) {
  // Writer and decoder have to agree on distinctions that flat text can easily lose: an empty
  // string against null, an empty list or set against null, an unknown collection against a known
  // one with an unknown element, and a map key that itself contains a dot. Comparing the decoded
  // value with the original catches a loss on either side.
  const HostType t = ThingType();
  const HostType inner = HostType::Object({{"k", HostType::String()}});
  const std::vector<HostValue> values = {
      ObjectOf(t, {}),
      ObjectOf(t, {{"id", Str("7")}, {"name", Str("")}, {"size", Num("2.5")}, {"on", HostValue::Bool(false)}}),
      ObjectOf(t, {{"tags", StrSet({"a", "b"})}, {"ports", HostValue::List(HostType::Number(), {})}}),
      ObjectOf(t, {{"tags", StrSet({})}, {"labels", HostValue::Map(HostType::String(), {{"a.b", Str("dotted")}})}}),
      ObjectOf(t, {{"name", HostValue::Unknown(HostType::String())},
                   {"tags", HostValue::Unknown(HostType::Set(HostType::String()))},
                   {"labels", HostValue::Unknown(HostType::Map(HostType::String()))},
                   {"ports", HostValue::List(HostType::Number(), {HostValue::Unknown(HostType::Number())})}}),
      ObjectOf(t, {{"pair", HostValue::Tuple(t.attributes()[t.AttributeIndex("pair")].type,
                                             {Str("p"), HostValue::Bool(true)})},
                   {"inner", HostValue::List(inner, {HostValue::Object(inner, {Str("v")}),
                                                     HostValue::Object(inner, {Str("w")})})}}),
  };
  for (const HostValue& v : values) {
    base::Result<FlatState> flat = FlattenObject(v);
    ASSERT_TRUE(flat.ok()) << flat.error().message();
    base::Result<HostValue> back = DecodeFlatState(*flat, t);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, v);
  }
}

TEST(FlatForm, Keys) {
  // Shows the spelling of the keys. Lists and sets keep their count under ".#" and maps under
  // ".%"; set elements are keyed by hash, not by position. An unknown list is just the marker in
  // its count entry. The attributes left null here, "name", "pair" and "inner", write no entry at
  // all.
  const HostType t = ThingType();
  HostValue v = ObjectOf(t, {{"id", Str("7")},
                             {"size", HostValue::Int(300)},
                             {"on", HostValue::Bool(true)},
                             {"tags", StrSet({"10", "20"})},
                             {"ports", HostValue::Unknown(HostType::List(HostType::Number()))},
                             {"labels", HostValue::Map(HostType::String(), {{"x", Str("y")}})}});
  FlatState want = {{"id", "7"},          {"size", "300"},       {"on", "true"},
                    {"tags.#", "2"},      {"tags." + Hash("10"), "10"},
                    {"tags." + Hash("20"), "20"},
                    {"ports.#", kMarker}, {"labels.%", "1"},     {"labels.x", "y"}};
  EXPECT_EQ(FlattenObject(v).value(), want);
}

// Set elements whose hash codes collide: the first in the set's order has
// the code, the next the code with "_1".
TEST(FlatForm, CollidingHashCodes) {
  const HostType t = ThingType();
  // The test rests on these two texts having the same hash code. If the hash function changes,
  // this stops the test before it compares keys that no longer collide, and a new pair has to be
  // found.
  ASSERT_EQ(Hash("iyvqoeu"), Hash("yovbq"));
  FlatState want = {{"tags.#", "3"},
                    {"tags." + Hash("a"), "a"},
                    {"tags." + Hash("iyvqoeu"), "iyvqoeu"},
                    {"tags." + Hash("iyvqoeu") + "_1", "yovbq"}};
  // The elements are given in a different order from the expected one. "iyvqoeu" sorts before
  // "yovbq", so it takes the plain code whatever order the set was built in.
  EXPECT_EQ(FlattenObject(ObjectOf(t, {{"tags", StrSet({"yovbq", "a", "iyvqoeu"})}})).value(), want);
}

// The entries of one attribute are the map's, in its order, for values
// whose entries are written out of key order (more than ten elements, hash
// codes out of the elements' order), set elements whose hash codes collide
// and map keys with dots that spell the key of another entry (the one
// written last stays).
TEST(FlatForm, AttributeEntriesAreTheMapsInItsOrder) {
  // Two writers must agree: AppendFlat, which fills a map, and FlattenAttribute, which fills a
  // sequence. The map sorts and removes duplicates by itself, while the sequence has to reach the
  // same result by its own means.
  const HostType num = HostType::Number();
  const HostType str = HostType::String();
  const HostType nested = HostType::Map(HostType::Map(str));
  // The map "k" with key "x" and the attribute "k.x" both spell "attr.0.k.x". The attribute comes
  // later in the type, so its text "last" is the one that stays.
  const HostType inner = HostType::Object({{"k", HostType::Map(str)}, {"k.x", str}});
  std::vector<HostValue> twelve;
  // With twelve elements the key order differs from the element order: "attr.10" and "attr.11"
  // sort before "attr.2". Ten or fewer would never show a missing sort.
  for (int i = 0; i < 12; ++i) twelve.push_back(HostValue::Int(100 - i));
  std::vector<HostValue> many;
  for (int i = 0; i < 40; ++i) many.push_back(Str("e" + std::to_string(i)));
  // Forty ordinary keys surround the one that clashes, so the two equal keys are written as part
  // of a long run of entries and not side by side in a tiny one.
  std::vector<HostValue::MapEntry> spelled;
  for (int i = 0; i < 40; ++i) spelled.emplace_back("k" + std::to_string(i), Str("v"));
  spelled.emplace_back("b.c", Str("first"));
  // In the clashing maps, key "b.c" under "a" and key "c" under "a.b" both give "attr.a.b.c". The
  // key "%" is a clash of another kind: under "a.b" it spells "attr.a.b.%", the key that also
  // holds that map's own count.
  const std::vector<std::pair<const char*, HostValue>> cases = {
      {"null", HostValue::Null(str)},
      {"a leaf", Str("x")},
      {"unknown", HostValue::Unknown(HostType::List(num))},
      {"an empty list", HostValue::List(num, {})},
      {"twelve elements", HostValue::List(num, twelve)},
      {"a set of forty", HostValue::Set(str, many)},
      {"unknown elements", HostValue::Set(str, {Str("a"), HostValue::Unknown(str), HostValue::Unknown(str)})},
      // Two pairs of texts whose hash codes are the same.
      {"hash codes that collide", HostValue::Set(str, {Str("yovbq"), Str("iyvqoeu"), Str("ntcuxj"), Str("oxlifhrb")})},
      {"map keys that spell one key",
       HostValue::Map(HostType::Map(str), {{"a", HostValue::Map(str, {{"b.c", Str("first")}})},
                                           {"a.b", HostValue::Map(str, {{"c", Str("last")}, {"%", Str("count")}})}})},
      {"many entries, two keys spelled alike",
       HostValue::Map(HostType::Map(str), {{"a", HostValue::Map(str, spelled)},
                                           {"a.b", HostValue::Map(str, {{"c", Str("last")}})}})},
      {"attribute names that spell one key",
       HostValue::List(inner, {HostValue::Object(inner, {HostValue::Map(str, {{"x", Str("first")}}), Str("last")})})},
      {"the nested map type", HostValue::Unknown(nested)},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    FlatState map;
    ASSERT_TRUE(AppendFlat("attr", value, map).ok());
    // Starts with an old entry to show that FlattenAttribute replaces what the sequence held.
    // AppendFlat adds to its map, which is why the map above starts empty.
    FlatEntries entries = {{"left over", "from before"}};
    ASSERT_TRUE(FlattenAttribute("attr", value, entries).ok());
    EXPECT_EQ(entries, FlatEntries(map.begin(), map.end()));
  }
}

// --- State records ---

TEST(StateRecords, RoundTripAndTheIdMember) {
  // The id is written twice, as a member of the record and among the flat attributes, so the two
  // copies can disagree when a record is read.
  const HostType t = ThingType();
  HostValue v = ObjectOf(t, {{"id", Str("1001")}, {"name", Str("n")}, {"tags", StrSet({"a"})}});
  json record = StateToRecord(v).value();
  EXPECT_EQ(record, (json{{"id", "1001"},
                          {"attributes", {{"id", "1001"}, {"name", "n"}, {"tags.#", "1"}, {"tags." + Hash("a"), "a"}}}}));
  EXPECT_EQ(StateFromRecord(record, t).value(), v);

  // A null state, meaning no object exists, is a JSON null in both directions and not a record
  // with empty attributes.
  EXPECT_EQ(StateToRecord(HostValue::Null(t)).value(), json(nullptr));
  EXPECT_EQ(StateFromRecord(nullptr, t).value(), HostValue::Null(t));
  // The "id" member wins over the attributes; a missing id is none.
  EXPECT_EQ(StateFromRecord({{"id", "2"}, {"attributes", {{"id", "1"}}}}, t).value(),
            ObjectOf(t, {{"id", Str("2")}}));
  // With a null id the record still has its "id" member, as an empty string, while the attributes
  // have no "id" entry.
  EXPECT_EQ(StateToRecord(ObjectOf(t, {{"name", Str("x")}})).value(),
            (json{{"id", ""}, {"attributes", {{"name", "x"}}}}));
}

TEST(StateRecords, BadRecords) {
  // Flat attributes are text whatever their type, so the number 3 is refused even for "size". The
  // first four cases fail on the shape of the record; the last two have the right shape and fail
  // when the flat text is decoded, so their messages name the flat key, such as "tags.#", and not
  // a path.
  const HostType t = ThingType();
  const std::vector<std::pair<json, std::string>> cases = {
      {json::array(), "state: a JSON object or null is required"},
      {{{"attributes", json::array()}}, "state: \"attributes\" must be a JSON object"},
      {{{"attributes", {{"size", 3}}}}, "state: attribute \"size\" must be a string"},
      {{{"id", 5}}, "state: \"id\" must be a string"},
      {{{"attributes", {{"size", "three"}}}}, "invalid value for \"size\" in state: number is required"},
      {{{"attributes", {{"tags.#", "x"}}}}, "invalid count value for \"tags.#\" in state: \"x\" is not a decimal integer"},
  };
  for (const auto& [record, text] : cases) {
    base::Result<HostValue> got = StateFromRecord(record, t);
    ASSERT_FALSE(got.ok()) << record.dump();
    EXPECT_EQ(got.error().message(), text);
  }
}

// --- Differences ---

TEST(Differences, EntriesPerFlatKey) {
  // The expected record holds just the keys that changed. "id" and the element "a" are equal on
  // both sides, and "tags.#" is "2" before and after, so none of them appear even though the set
  // itself changed.
  const HostType t = ThingType();
  HostValue prior = ObjectOf(t, {{"id", Str("1")}, {"name", Str("old")}, {"size", HostValue::Int(5)},
                                 {"tags", StrSet({"a", "b"})}});
  HostValue planned = ObjectOf(t, {{"id", Str("1")}, {"name", Str("new")}, {"on", HostValue::Unknown(HostType::Bool())},
                                   {"tags", StrSet({"a", "c"})}});
  json diff = DiffRecord(prior, planned, {"name"}).value();
  auto entry = [](std::string o, std::string n, bool computed, bool removed, bool requires_new) {
    return json{{"old", o}, {"new", n}, {"computed", computed}, {"removed", removed}, {"requires_new", requires_new}};
  };
  // Replacing set element "b" by "c" is one removal and one addition, because the elements have
  // different hash keys. An unknown planned value has an empty "new" with "computed" set; a value
  // that becomes null has an empty "new" with "removed" set, so the flags are needed to tell the
  // two apart from an empty string.
  EXPECT_EQ(diff, (json{{"destroy", false},
                        {"attributes",
                         {{"name", entry("old", "new", false, false, true)},
                          {"on", entry("", "", true, false, false)},
                          {"size", entry("5", "", false, true, false)},
                          {"tags." + Hash("b"), entry("b", "", false, true, false)},
                          {"tags." + Hash("c"), entry("", "c", false, false, false)}}}}));
  EXPECT_EQ(DiffRecord(prior, prior, {}).value(), (json{{"destroy", false}, {"attributes", json::object()}}));
  // A destroy does not list the removed attributes; the flag alone carries it.
  EXPECT_EQ(DiffRecord(prior, HostValue::Null(t), {}).value(), (json{{"destroy", true}, {"attributes", json::object()}}));
}

// The difference written as text is the record as the line writer writes
// it, for keys and texts that need escapes or are not ASCII (valid or not),
// keys of attributes whose names sort around the dotted keys of others,
// lists (one of more than ten elements), maps (one whose keys spell one flat
// key twice), objects and unknowns.
TEST(Differences, TextIsTheRecordAsTheWriterWritesIt) {
  // The names are chosen around the dot that joins flat keys: "-" sorts before it and "_" after
  // it. The attribute "l" comes before "l-x", yet the key "l-x" comes before "l.#" and "l.0".
  // Writing attribute after attribute would therefore give a different member order from the JSON
  // object, which is sorted by key.
  const HostType t = HostType::Object({{"a", HostType::String()},
                                       {"a-b", HostType::String()},
                                       {"a_b", HostType::Map(HostType::String())},
                                       {"l", HostType::List(HostType::Number())},
                                       {"l-x", HostType::String()},
                                       {"m", HostType::Map(HostType::Map(HostType::String()))},
                                       {"o", HostType::Object({{"k", HostType::String()}})},
                                       {"s", HostType::Set(HostType::String())}});
  auto obj = [&](const std::map<std::string, HostValue>& v) { return ObjectOf(t, v); };
  const HostType o = t.attributes()[t.AttributeIndex("o")].type;
  const HostValue prior = obj({{"a", Str("x\"y\\z\n\t\x01\x1f\x7f")},
                               {"a_b", HostValue::Map(HostType::String(), {{"k.1", Str("v")}, {"\xc3\xa9", Str("w")}})},
                               {"l", HostValue::List(HostType::Number(), {HostValue::Int(1), HostValue::Int(2)})},
                               {"s", StrSet({"p", "q"})}});
  std::vector<HostValue> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back(HostValue::Int(i));
  // Both inner maps spell "m.a.b.c". The text must contain that member once, with the value
  // "last", since a JSON object cannot hold both.
  const HostValue spelled_twice = HostValue::Map(
      HostType::Map(HostType::String()), {{"a", HostValue::Map(HostType::String(), {{"b.c", Str("first")}})},
                                          {"a.b", HostValue::Map(HostType::String(), {{"c", Str("last")}})}});
  const HostValue planned = obj({{"a", Str("caf\xc3\xa9")},
                                 {"a-b", Str("/ \b\f\r")},
                                 {"a_b", HostValue::Unknown(t.attributes()[t.AttributeIndex("a_b")].type)},
                                 {"l", HostValue::List(HostType::Number(), twelve)},
                                 {"l-x", Str("sorts before the list's keys")},
                                 {"m", spelled_twice},
                                 {"o", HostValue::Object(o, {Str("v")})},
                                 {"s", HostValue::Set(HostType::String(), {Str("p"), HostValue::Unknown(HostType::String())})}});
  std::string bad_utf8 = "\xff\xfe";
  // These bytes are not valid UTF-8, so the direct text writer has to put in the same replacement
  // character, U+FFFD, as the dump it is compared with.
  const HostValue raw = obj({{"a", HostValue::NormalizedString(bad_utf8)}});
  struct Case {
    const char* name;
    HostValue prior;
    HostValue planned;
    std::vector<std::string> requires_new;
  };
  const std::vector<Case> cases = {
      {"changes of every kind", prior, planned, {"a", "s"}},
      {"the other way", planned, prior, {}},
      {"a create", HostValue::Null(t), planned, {"o"}},
      {"no change", prior, prior, {}},
      {"a destroy", prior, HostValue::Null(t), {}},
      {"text that is not UTF-8", prior, raw, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bracket already in the text shows that the function appends and leaves earlier content
    // alone.
    std::string text = "[";
    ASSERT_TRUE(AppendDiffRecordText(c.prior, c.planned, c.requires_new, text).ok());
    const json record = DiffRecord(c.prior, c.planned, c.requires_new).value();
    EXPECT_EQ(text, "[" + record.dump(-1, ' ', false, json::error_handler_t::replace));
  }
}

// DiffRecord and PlannedFromDiff must be inverses for a given prior value. The set cases are the
// delicate ones: from {"a","b"} the plan may be unknown, empty or null, and in each the old
// element keys have to go while the result stays distinct from the other two.
TEST(Differences, ApplyingTheDifferenceGivesThePlannedState) {
  const HostType t = ThingType();
  const HostType set = HostType::Set(HostType::String());
  const std::vector<std::pair<HostValue, HostValue>> cases = {
      {HostValue::Null(t), ObjectOf(t, {{"id", HostValue::Unknown(HostType::String())}, {"name", Str("n")}})},
      {ObjectOf(t, {{"tags", StrSet({"a", "b"})}}), ObjectOf(t, {{"tags", HostValue::Unknown(set)}})},
      {ObjectOf(t, {{"tags", StrSet({"a", "b"})}}), ObjectOf(t, {{"tags", StrSet({})}})},
      {ObjectOf(t, {{"tags", StrSet({"a"})}, {"size", HostValue::Int(1)}}), ObjectOf(t, {})},
      {ObjectOf(t, {{"name", Str("same")}}), ObjectOf(t, {{"name", Str("same")}})},
  };
  for (const auto& [prior, planned] : cases) {
    json diff = DiffRecord(prior, planned, {}).value();
    SCOPED_TRACE(diff.dump());
    base::Result<HostValue> got = PlannedFromDiff(prior, diff, t);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, planned);
  }
  HostValue prior = ObjectOf(t, {{"name", Str("x")}});
  // The destroy flag is enough to give a null state, without any attributes. A null difference
  // means no change and gives the prior value back.
  EXPECT_EQ(PlannedFromDiff(prior, {{"destroy", true}}, t).value(), HostValue::Null(t));
  EXPECT_EQ(PlannedFromDiff(prior, nullptr, t).value(), prior);
}

// Shape errors name the difference or the attribute at fault. The last case is well formed, so it
// fails later, when the resulting flat state is decoded, and its message speaks of the state.
TEST(Differences, BadDifferences) {
  const HostType t = ThingType();
  const std::vector<std::pair<json, std::string>> cases = {
      {json::array(), "difference: a JSON object or null is required"},
      {{{"destroy", "yes"}}, "difference: \"destroy\" must be true or false"},
      {{{"attributes", 1}}, "difference: \"attributes\" must be a JSON object"},
      {{{"attributes", {{"name", 1}}}}, "difference of \"name\": a JSON object is required"},
      {{{"attributes", {{"name", {{"new", 1}}}}}}, "difference of \"name\": \"new\" must be a string"},
      {{{"attributes", {{"size", {{"new", "big"}}}}}}, "invalid value for \"size\" in state: number is required"},
  };
  for (const auto& [diff, text] : cases) {
    base::Result<HostValue> got = PlannedFromDiff(HostValue::Null(t), diff, t);
    ASSERT_FALSE(got.ok()) << diff.dump();
    EXPECT_EQ(got.error().message(), text);
  }
}

// --- Schemas and diagnostics ---

TEST(SchemaRecords, TypeAsJSONAndFlags) {
  // The message carries the type as JSON text, and the record must hold it parsed, as the array
  // ["set","string"] and not as a quoted string. Flags that were never set are still written as
  // false, and an absence of nested blocks is an empty array. The schema's version 3 is separate
  // from the block's own, which stays 0.
  gnplugin5::Schema s;
  s.set_version(3);
  auto* a = s.mutable_block()->add_attributes();
  a->set_name("tags");
  a->set_type(R"(["set","string"])");
  a->set_optional(true);
  a->set_sensitive(true);
  a->set_description("d");
  EXPECT_EQ(SchemaRecord(s), (json{{"version", 3},
                                   {"block",
                                    {{"version", 0},
                                     {"attributes",
                                      {{{"name", "tags"},
                                        {"type", {"set", "string"}},
                                        {"description", "d"},
                                        {"required", false},
                                        {"optional", true},
                                        {"computed", false},
                                        {"sensitive", true}}}},
                                     {"block_types", json::array()}}}}));
}

TEST(DiagnosticRecords, ErrorsAndWarnings) {
  // The warning comes first so that the tests also show it being sorted out from the errors that
  // follow. The third entry has both a summary and a detail, the others a single text.
  DiagnosticList diags;
  *diags.Add() = WarningDiagnostic("careful");
  *diags.Add() = ErrorDiagnostic(base::Error("first"));
  *diags.Add() = MakeDiagnostic(gnplugin5::Diagnostic::ERROR, "Null value found in list", "Null values are not allowed.",
                                nullptr);
  // Mixes an attribute, an integer key and a string key. The path record must keep the integer as
  // the JSON number 2, so that it differs from a map key "2".
  Path path = {PathStep::Attribute("tags"), PathStep::IntKey(2), PathStep::StringKey("k")};
  *diags.Add() = ErrorDiagnostic(PathErrorAt(path, "bad"));
  // The single error record joins the error texts with line breaks in the order they were added
  // and drops the warning and the path. A summary and its detail are joined by ": ", which is left
  // out where there is no detail.
  EXPECT_EQ(ErrorRecordOf(diags),
            (json{{"message", "first\nNull value found in list: Null values are not allowed.\nbad"}}));
  // The validation record keeps the entries apart, and "path" appears just on the error that has
  // one.
  EXPECT_EQ(ValidationRecordOf(diags),
            (json{{"warnings", {"careful"}},
                  {"errors",
                   {{{"message", "first"}},
                    {{"message", "Null value found in list: Null values are not allowed."}},
                    {{"message", "bad"}, {"path", {"tags", 2, "k"}}}}}}));
  DiagnosticList none;
  *none.Add() = WarningDiagnostic("only a warning");
  // Warnings alone give null, so a call that merely warned is not reported as failed.
  EXPECT_EQ(ErrorRecordOf(none), json(nullptr));
}

}  // namespace
}  // namespace plugin::netrpc
