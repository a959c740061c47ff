/*
 * Checks how HostResourceView lets provider code read and write a host object through typed
 * values. Most tests go through ViewOf, which pairs one shared attribute table and object type
 * with an object made from a few named values. They then read with value, valueIfSet or
 * identifier, write with setValue or setIdentifier, and examine what Content and Written report
 * afterwards. The last two tests set environment variables before building their views, using the
 * names that the shared table declares as defaults.
 */
#include "plugin/provider/view.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "plugin/provider/dynamic.h"

namespace plugin {
namespace {

using statuscake::AttributeSpec;
using statuscake::Mode;
using statuscake::StringSet;
using statuscake::Value;
using statuscake::ValueType;
using testing::Num;
using testing::ObjectOf;
using testing::Str;
using testing::StrSet;

// The mode defaults to Optional, so the table below spells it out only where it differs.
AttributeSpec Spec(ValueType type, Mode mode = Mode::Optional) {
  AttributeSpec s;
  s.type = type;
  s.mode = mode;
  return s;
}

// One attribute for each value type the tests exercise, plus two that name an environment
// variable. The static is filled on first use and later calls return the same table, so the type
// derived from it and the views built over it agree on the attributes.
const AttributeTable& Table() {
  static const AttributeTable table = [] {
    AttributeTable t;
    t.emplace("b", Spec(ValueType::Bool));
    t.emplace("i", Spec(ValueType::Int));
    t.emplace("f", Spec(ValueType::Float, Mode::Computed));
    t.emplace("s", Spec(ValueType::String));
    t.emplace("set", Spec(ValueType::StringSet));
    AttributeSpec env = Spec(ValueType::String, Mode::Required);
    // The two variable names must match the ScopedEnv names in the environment tests at the end.
    // The other tests leave env_defaults off.
    env.default_env = "FWVIEW_TEST_DEFAULT";
    t.emplace("env", env);
    AttributeSpec env_int = Spec(ValueType::Int);
    env_int.default_env = "FWVIEW_TEST_INT";
    t.emplace("env_int", env_int);
    return t;
  }();
  return table;
}

// The type has an "id" attribute that Table() lacks. That difference is why "id" goes through
// identifier() and setIdentifier(), while setValue("id", ...) is refused.
const HostType& Type() {
  static const HostType type = ObjectTypeOf(Table(), /*with_id=*/true);
  return type;
}

// Attributes not named in `values` are null. ObjectOf looks up only the names the type has, so a
// misspelt key here is dropped without an error and the attribute just stays null.
HostResourceView ViewOf(const std::map<std::string, HostValue>& values,
                        HostResourceView::Options options = {}) {
  return HostResourceView(Table(), Type(), ObjectOf(Type(), values), options);
}

TEST(HostResourceView, NullAndUnknownReadAsZeroValues) {
  // The first pass makes every attribute null and the second makes every one unknown; a reader
  // gets the same results from both.
  for (bool unknown : {false, true}) {
    std::map<std::string, HostValue> values;
    for (const HostType::Attribute& a : Type().attributes()) {
      values.emplace(a.name, unknown ? HostValue::Unknown(a.type) : HostValue::Null(a.type));
    }
    HostResourceView view = ViewOf(values);
    EXPECT_EQ(view.value("b"), Value(false));
    EXPECT_EQ(view.value("i"), Value(int32_t{0}));
    EXPECT_EQ(view.value("f"), Value(0.0));
    EXPECT_EQ(view.value("s"), Value(std::string()));
    EXPECT_EQ(view.value("set"), Value(StringSet()));
    EXPECT_EQ(view.identifier(), "");
    for (const char* name : {"b", "i", "f", "s", "set"}) {
      EXPECT_FALSE(view.valueIfSet(name).second) << name << " unknown=" << unknown;
    }
  }
}

TEST(HostResourceView, KnownValuesReadInTheDeclaredType) {
  HostResourceView view = ViewOf({{"b", HostValue::Bool(true)},
                                  {"i", HostValue::Int(300)},
                                  {"f", Num("99.98")},
                                  {"s", Str("text")},
                                  {"set", StrSet({"a", "b", "abc"})},
                                  {"id", Str("1234")}});
  EXPECT_EQ(view.value("b"), Value(true));
  EXPECT_EQ(view.value("i"), Value(int32_t{300}));
  EXPECT_EQ(view.value("f"), Value(99.98));
  EXPECT_EQ(view.value("s"), Value(std::string("text")));
  // The elements went in as a, b, abc. The expected order is neither that nor alphabetical, so
  // this pins the order that List() itself gives.
  EXPECT_EQ(std::get<StringSet>(view.value("set")).List(),
            (std::vector<std::string>{"b", "a", "abc"}));
  EXPECT_EQ(view.identifier(), "1234");
}

// Fractions are cut toward zero, so -1.5 gives -1 and not -2. Numbers outside the 32-bit range
// stop at the nearest limit: 2147483648, one past the maximum, reads as 2147483647. The last case
// is 2 to the power 64, whose low 32 bits are all zero, so a conversion that wrapped would give 0.
TEST(HostResourceView, IntReadsCutFractionsAndSaturate) {
  struct Case {
    const char* number;
    int32_t want;
  } cases[] = {
      {"1.5", 1},
      {"-1.5", -1},
      {"2147483647", 2147483647},
      {"2147483648", 2147483647},
      {"1e300", 2147483647},
      {"-2147483648", -2147483648},
      {"-2147483649", -2147483648},
      {"-1e30", -2147483648},
      {"+Inf", 2147483647},
      {"18446744073709551616", 2147483647},
  };
  for (const Case& c : cases) {
    HostResourceView view = ViewOf({{"i", Num(c.number)}});
    EXPECT_EQ(view.value("i"), Value(c.want)) << c.number;
  }
}

// Being set depends on the value, not on whether the attribute was given: a known false, 0 or
// empty text counts as unset, just like null. A set is judged by its element count, so one holding
// only the empty string is set.
TEST(HostResourceView, ValueIfSetIsFalseForZeroValues) {
  struct Case {
    const char* name;
    HostValue value;
    bool set;
  } cases[] = {
      {"b", HostValue::Bool(false), false}, {"b", HostValue::Bool(true), true},
      {"i", HostValue::Int(0), false},      {"i", HostValue::Int(-1), true},
      {"f", Num("0"), false},               {"f", Num("0.25"), true},
      {"s", Str(""), false},                {"s", Str("x"), true},
      {"set", StrSet({}), false},           {"set", StrSet({""}), true},
  };
  for (const Case& c : cases) {
    HostResourceView view = ViewOf({{c.name, c.value}});
    EXPECT_EQ(view.valueIfSet(c.name).second, c.set) << c.name;
  }
}

// "f" starts null and "i" starts at 7. After writing "s" and "f", the content has to combine the
// new values with the untouched 7 and the null "b".
TEST(HostResourceView, WrittenValuesAreReadBackAndFormTheContent) {
  HostResourceView view = ViewOf({{"s", Str("old")}, {"i", HostValue::Int(7)}});
  ASSERT_TRUE(view.setValue("s", std::string("new")).ok());
  ASSERT_TRUE(view.setValue("f", 12.5).ok());
  EXPECT_EQ(view.value("s"), Value(std::string("new")));
  EXPECT_TRUE(view.Written("s"));
  EXPECT_FALSE(view.Written("i"));
  for (const auto& a : view.Content().type().attributes()) {
    EXPECT_EQ(view.Written(a.name), a.name == "f" || a.name == "s") << a.name;
  }

  HostValue content = view.Content();
  EXPECT_EQ(*content.Attribute("s"), Str("new"));
  EXPECT_EQ(*content.Attribute("f"), HostValue::Double(12.5));
  EXPECT_EQ(*content.Attribute("i"), HostValue::Int(7));
  EXPECT_TRUE(content.Attribute("b")->IsNull());
}

// The content must hold no unknown value, even where nothing was written. Null counts as known
// here, which is why the object is wholly known although "s" and "id" end up null.
TEST(HostResourceView, UnknownAttributesBecomeNullUnlessWritten) {
  HostResourceView view = ViewOf({{"s", HostValue::Unknown(HostType::String())},
                                  {"f", HostValue::Unknown(HostType::Number())},
                                  {"id", HostValue::Unknown(HostType::String())},
                                  {"b", HostValue::Bool(true)}});
  ASSERT_TRUE(view.setValue("f", 99.5).ok());
  HostValue content = view.Content();
  EXPECT_TRUE(content.Attribute("s")->IsNull());
  EXPECT_TRUE(content.Attribute("id")->IsNull());
  EXPECT_EQ(*content.Attribute("f"), HostValue::Double(99.5));
  EXPECT_EQ(*content.Attribute("b"), HostValue::Bool(true));
  EXPECT_TRUE(content.IsWhollyKnown());
}

// No conversion is made between kinds: an int32_t is refused for a float, and 5.0 for an int. Some
// values of the right type are refused too, namely NaN and text that is not valid UTF-8, whether
// alone or inside a set ("\xc3" is a lead byte with nothing after it). A list with duplicates is
// accepted.
TEST(HostResourceView, SetValueChecksTheDeclaredType) {
  struct Case {
    const char* name;
    Value v;
    bool ok;
  } cases[] = {
      {"b", true, true},
      {"b", int32_t{1}, false},
      {"i", int32_t{5}, true},
      {"i", 5.0, false},
      {"i", std::string("5"), false},
      {"f", 1.25, true},
      {"f", int32_t{1}, false},
      {"f", std::numeric_limits<double>::quiet_NaN(), false},
      {"s", std::string("x"), true},
      {"s", std::string("\xff"), false},
      {"s", false, false},
      {"set", StringSet{"a"}, true},
      {"set", std::vector<std::string>{"a", "a"}, true},
      {"set", std::string("a"), false},
      {"set", std::vector<std::string>{"\xc3"}, false},
      {"missing", std::string("x"), false},
      {"id", std::string("x"), false},
  };
  for (Case& c : cases) {
    // A new view for each case keeps earlier writes out. The starting "before" makes it visible if
    // a refused write disturbs other attributes.
    HostResourceView view = ViewOf({{"s", Str("before")}});
    base::Status st = view.setValue(c.name, c.v);
    EXPECT_EQ(st.ok(), c.ok) << c.name << " index " << c.v.index();
    // A refused write must leave no trace, neither a written mark nor a change in the content.
    if (!c.ok) {
      EXPECT_FALSE(view.Written(c.name)) << c.name;
      EXPECT_EQ(view.Content(), ObjectOf(Type(), {{"s", Str("before")}}));
    }
  }
}

// The table and the object type need not name the same attributes: a name
// only in the table reads as its zero value, one only in the type (or in
// neither) as the empty text, and neither can be written.
TEST(HostResourceView, TableAndTypeWithDifferentAttributes) {
  // The type has c, d and e while the table has a, c, e and f, so only c and e are in both. "d"
  // shows the effect best: the object holds "x" for it, yet it reads as empty text.
  AttributeTable typed;
  typed.emplace("c", Spec(ValueType::Int));
  typed.emplace("d", Spec(ValueType::String));
  typed.emplace("e", Spec(ValueType::Bool));
  const HostType type = ObjectTypeOf(typed, /*with_id=*/false);
  AttributeTable table;
  table.emplace("a", Spec(ValueType::String));
  table.emplace("c", Spec(ValueType::Int));
  table.emplace("e", Spec(ValueType::Bool));
  table.emplace("f", Spec(ValueType::Float));
  const HostValue object =
      ObjectOf(type, {{"c", HostValue::Int(5)}, {"d", Str("x")}, {"e", HostValue::Bool(true)}});
  struct Case {
    const char* name;
    Value read;
    bool set;
    Value write;
    bool writable;
  };
  const Case cases[] = {
      {"a", std::string(), false, std::string("w"), false},
      {"c", int32_t{5}, true, int32_t{6}, true},
      {"d", std::string(), false, std::string("w"), false},
      {"e", true, true, false, true},
      {"f", 0.0, false, 1.5, false},
      {"zz", std::string(), false, std::string("w"), false},
  };
  for (const Case& c : cases) {
    // The reads come before setValue because they check the object's original values; the write
    // then changes the same view.
    HostResourceView view(table, type, object);
    EXPECT_EQ(view.value(c.name), c.read) << c.name;
    EXPECT_EQ(view.valueIfSet(c.name).second, c.set) << c.name;
    EXPECT_EQ(view.setValue(c.name, c.write).ok(), c.writable) << c.name;
    EXPECT_EQ(view.Written(c.name), c.writable) << c.name;
    if (c.writable) {
      EXPECT_EQ(view.value(c.name), c.write) << c.name;
    }
  }
}

// The repeated "b" collapses, leaving two elements, both in the content and when read back.
TEST(HostResourceView, AListOfStringsBecomesASet) {
  HostResourceView view = ViewOf({});
  ASSERT_TRUE(view.setValue("set", std::vector<std::string>{"b", "a", "b"}).ok());
  EXPECT_EQ(*view.Content().Attribute("set"), StrSet({"a", "b"}));
  EXPECT_EQ(std::get<StringSet>(view.value("set")), (StringSet{"a", "b"}));
}

// "e\xcc\x81" is the letter e followed by a combining acute accent, and "\xc3\xa9" is the same
// character as a single code point. Text is stored in the single form, so the two spellings given
// for "set" become one element.
TEST(HostResourceView, WrittenStringsAreNormalised) {
  HostResourceView view = ViewOf({});
  ASSERT_TRUE(view.setValue("s", std::string("e\xcc\x81")).ok());
  ASSERT_TRUE(view.setValue("set", std::vector<std::string>{"e\xcc\x81", "\xc3\xa9"}).ok());
  EXPECT_EQ(view.value("s"), Value(std::string("\xc3\xa9")));
  EXPECT_EQ(*view.Content().Attribute("set"), StrSet({"\xc3\xa9"}));
}

TEST(HostResourceView, IdentifierRoundTrip) {
  HostResourceView view = ViewOf({{"id", Str("old")}});
  EXPECT_EQ(view.identifier(), "old");
  EXPECT_FALSE(view.Written("id"));
  EXPECT_EQ(*view.Content().Attribute("id"), Str("old"));

  view.setIdentifier("42");
  EXPECT_EQ(view.identifier(), "42");
  EXPECT_TRUE(view.Written("id"));
  EXPECT_EQ(*view.Content().Attribute("id"), Str("42"));

  // An empty identifier is written as a known empty string, not as null. identifier() returns ""
  // for both, so only the content shows the difference.
  view.setIdentifier("");
  EXPECT_EQ(view.identifier(), "");
  EXPECT_EQ(*view.Content().Attribute("id"), Str(""));
}

// A null, an unknown and a plain string all act as an object with every attribute null. Writing
// still works, and the content comes out as a complete object of the view's type.
TEST(HostResourceView, NotAnObjectReadsAsAllNull) {
  for (const HostValue& v : {HostValue::Null(Type()), HostValue::Unknown(Type()), Str("x")}) {
    HostResourceView view(Table(), Type(), v);
    EXPECT_EQ(view.value("s"), Value(std::string()));
    ASSERT_TRUE(view.setValue("i", int32_t{3}).ok());
    EXPECT_EQ(view.Content(), ObjectOf(Type(), {{"i", HostValue::Int(3)}}));
  }
}

TEST(HostResourceView, EnvironmentDefaultsForNullAttributesWhenAsked) {
  testing::ScopedEnv env("FWVIEW_TEST_DEFAULT", "from-env");
  testing::ScopedEnv env_int("FWVIEW_TEST_INT", "12");
  // The variable is set at this point, but without env_defaults the null attribute still reads as
  // empty.
  HostResourceView plain = ViewOf({});
  EXPECT_EQ(plain.value("env"), Value(std::string()));

  HostResourceView with_env = ViewOf({}, {.env_defaults = true});
  EXPECT_EQ(with_env.value("env"), Value(std::string("from-env")));
  EXPECT_EQ(with_env.valueIfSet("env"), std::make_pair(Value(std::string("from-env")), true));
  EXPECT_EQ(with_env.value("env_int"), Value(int32_t{12}));
  // The default only reads; the content keeps the null.
  EXPECT_TRUE(with_env.Content().Attribute("env")->IsNull());

  // A value in the object wins over the variable, which still holds "from-env".
  HostResourceView configured = ViewOf({{"env", Str("given")}}, {.env_defaults = true});
  EXPECT_EQ(configured.value("env"), Value(std::string("given")));
}

// An empty variable gives the zero value, as if there were no default. Text that is not a number
// gives 0 for an int attribute, since value() has no way to report a failure.
TEST(HostResourceView, EmptyOrUnconvertibleEnvironmentReadsAsZero) {
  testing::ScopedEnv env("FWVIEW_TEST_DEFAULT", "");
  testing::ScopedEnv env_int("FWVIEW_TEST_INT", "twelve");
  HostResourceView view = ViewOf({}, {.env_defaults = true});
  EXPECT_EQ(view.value("env"), Value(std::string()));
  EXPECT_EQ(view.value("env_int"), Value(int32_t{0}));
}

}  // namespace
}  // namespace plugin
