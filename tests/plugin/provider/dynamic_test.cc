/*
 * Checks the conversion between the wire's dynamic values and host values, the object type derived
 * from an attribute table, and the diagnostics made for null elements and failed operations.
 * Decoding and encoding take the wanted type from the caller, so each test names the type next to
 * the bytes. The diagnostics tests append to a fresh list and compare it through ShortAll, which
 * folds severity, summary, detail and path into one string, so an extra or absent path fails the
 * comparison too.
 */
#include "plugin/provider/dynamic.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace plugin {
namespace {

using testing::ShortAll;
using testing::Str;
using Diags = std::vector<std::string>;

TEST(DynamicValue, MissingOrJsonOnlyContentIsAnError) {
  gnplugin5::DynamicValue none;
  base::Result<HostValue> r = DecodeDynamicValue(none, HostType::String());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kNoValue);

  gnplugin5::DynamicValue json_only;
  json_only.set_json("\"x\"");
  r = DecodeDynamicValue(json_only, HostType::String());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kJsonOnlyValue);

  // With both forms present, the MessagePack one is read.
  gnplugin5::DynamicValue both;
  both.set_json("\"json\"");
  // 0xa2 is a MessagePack short string of length 2 (0xa0 + 2), followed by its two bytes. The
  // escape ends at "m", which is no hex digit.
  both.set_msgpack("\xa2mp");
  EXPECT_EQ(DecodeDynamicValue(both, HostType::String()).value(), Str("mp"));
}

TEST(DynamicValue, EncodesIntoTheMessagePackField) {
  gnplugin5::DynamicValue dv;
  // The JSON field is filled first so that the check below proves encoding clears it, rather than
  // finding it empty from the start.
  dv.set_json("stale");
  ASSERT_TRUE(EncodeDynamicValue(HostValue::Int(300), HostType::Number(), &dv).ok());
  // 300 does not fit in one byte, so it takes the uint16 form: marker 0xcd, then 0x012c with the
  // high byte first (1 * 256 + 44).
  EXPECT_EQ(dv.msgpack(), "\xcd\x01\x2c");
  EXPECT_TRUE(dv.json().empty());
  EXPECT_EQ(DecodeDynamicValue(dv, HostType::Number()).value(), HostValue::Int(300));
}

TEST(DynamicValue, EmptyMapReadsAsTheWantedObjectWithNullAttributes) {
  const HostType type = HostType::Object({{"a", HostType::String()}, {"b", HostType::Number()}});
  gnplugin5::DynamicValue dv;
  // The length is passed because the bytes include zeros; built from the bare literal, the string
  // would stop after 0xde.
  dv.set_msgpack(std::string("\xde\x00\x00", 3));  // map 16 with no entries
  base::Result<HostValue> r = DecodeDynamicValue(dv, type);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->type(), type);
  ASSERT_EQ(r->Length(), 2u);
  EXPECT_TRUE(r->Attribute("a")->IsNull());
  EXPECT_TRUE(r->Attribute("b")->IsNull());
}

TEST(ObjectTypeOf, MapsAttributeTypesAndAddsTheIdentifier) {
  using statuscake::ValueType;
  AttributeTable table;
  // The first entry spells out std::pair because the element type of the list is deduced from it;
  // the bare braces after it could not supply one.
  for (auto [name, type] : {std::pair{"b", ValueType::Bool}, {"f", ValueType::Float},
                            {"i", ValueType::Int}, {"s", ValueType::String},
                            {"set", ValueType::StringSet}}) {
    statuscake::AttributeSpec spec;
    spec.type = type;
    table.emplace(name, spec);
  }
  const HostType want_attrs = HostType::Object({{"b", HostType::Bool()},
                                                {"f", HostType::Number()},
                                                {"i", HostType::Number()},
                                                {"s", HostType::String()},
                                                {"set", HostType::Set(HostType::String())}});
  EXPECT_EQ(ObjectTypeOf(table, false), want_attrs);
  std::vector<HostType::Attribute> with_id = want_attrs.attributes();
  with_id.push_back({"id", HostType::String()});
  EXPECT_EQ(ObjectTypeOf(table, true), HostType::Object(with_id));

  // Once the table declares its own "id", asking for the identifier must not add a second: five
  // attributes plus the declared one make 6.
  statuscake::AttributeSpec declared_id;
  declared_id.type = ValueType::Int;
  table.emplace("id", declared_id);
  EXPECT_EQ(ObjectTypeOf(table, true).attributes().size(), 6u);
  EXPECT_EQ(ObjectTypeOf(table, true).attributes()[1].type, HostType::Number());
}

TEST(NullElementCheck, FindsEveryNullElementWithItsPath) {
  const HostType s = HostType::String();
  const HostValue null_s = HostValue::Null(s);
  const HostValue list = HostValue::List(s, {Str("a"), null_s, Str("b"), null_s});
  const HostValue set = HostValue::Set(s, {Str("a"), null_s});
  const HostValue tuple = HostValue::Tuple({null_s, HostValue::Bool(true)});
  // The "n" entry is a null list, and "map" below holds a null string. Neither is expected among
  // the findings: a null map entry is passed over, while the nulls inside the list at "k" are
  // still reached.
  const HostValue nested = HostValue::Map(list.type(), {{"k", list}, {"n", HostValue::Null(list.type())}});
  const HostValue object = HostValue::ObjectFrom({{"list", list},
                                                  {"set", set},
                                                  {"tuple", tuple},
                                                  {"nested", nested},
                                                  {"null_attr", null_s},
                                                  {"map", HostValue::Map(s, {{"x", null_s}})},
                                                  {"unknown", HostValue::Unknown(list.type())}});
  Diagnostics diags;
  EXPECT_TRUE(AppendNullElementFindings(diags, object));
  const std::string f = "E Null value found in list / Null values are not allowed for this attribute value. @";
  // The findings come in attribute name order, not in the order the object was written. A list or
  // tuple element is named by its index, but a null in a set has none, so its path ends at the set
  // itself.
  EXPECT_EQ(ShortAll(diags), (Diags{f + "list[1]", f + "list[3]", f + "nested['k'][1]",
                                    f + "nested['k'][3]", f + "set", f + "tuple[0]"}));
}

TEST(NullElementCheck, NothingToFind) {
  const HostType s = HostType::String();
  // Unknown values, empty strings and empty lists do not count as null, and a null attribute is
  // not an element of a collection.
  for (const HostValue& v :
       {HostValue::Null(s), HostValue::Unknown(HostType::List(s)), HostValue::List(s, {}),
        HostValue::List(s, {HostValue::Unknown(s), Str("")}),
        HostValue::ObjectFrom({{"a", HostValue::Null(HostType::List(s))}})}) {
    Diagnostics diags;
    EXPECT_FALSE(AppendNullElementFindings(diags, v));
    EXPECT_TRUE(diags.empty());
  }
}

TEST(OperationErrors, HaveTheWholeTextAndNoPath) {
  Diagnostics diags;
  // The error carries a path to "x", yet the expected text has no " @x": the path is dropped and
  // the whole message becomes the summary, with no detail.
  AppendOperationError(diags, PathErrorAt({PathStep::Attribute("x")}, "bad value"));
  AppendOperationError(diags, base::Error("Error creating StatusCake Test: boom"));
  EXPECT_EQ(ShortAll(diags), (Diags{"E bad value", "E Error creating StatusCake Test: boom"}));
}

}  // namespace
}  // namespace plugin
