// Legacy equivalence and the comparison text of the planner.
#include "plugin/provider/legacy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"

namespace plugin {
namespace {

using testing::Bool;
using testing::Dbl;
using testing::NullOf;
using testing::Num;
using testing::Str;
using testing::StrSet;
using testing::UnknownOf;

// Parsing from text keeps digits that a double would lose, as in 9007199254740993. The text must
// be a valid number, since the result is taken without a check.
HostValue Big(std::string_view text) { return HostValue::Number(Number::Parse(text).value()); }
HostValue List(std::vector<HostValue> v) {
  return HostValue::List(v.empty() ? HostType::String() : v[0].type(), std::move(v));
}
// The element type is fixed, so a list can start with a null or a fraction without the first
// element deciding it.
HostValue NumList(std::vector<HostValue> v) { return HostValue::List(HostType::Number(), std::move(v)); }
HostValue Map(std::vector<HostValue::MapEntry> e) { return HostValue::Map(HostType::String(), std::move(e)); }
// The attributes given here make up the whole type. testing::Obj, used further down, instead
// starts from a declared type and fills the rest with nulls.
HostValue Obj(std::vector<HostValue::MapEntry> a) { return HostValue::ObjectFrom(std::move(a)); }

struct Case {
  const char* what;
  HostValue a;
  HostValue b;
  bool equivalent;
};

TEST(LegacyEquivalentTest, Table) {
  const HostType S = HostType::String();
  const HostType N = HostType::Number();
  const HostType SS = HostType::Set(HostType::String());
  // Empty values match across types: false, 0, "", null and empty collections count as the same.
  // Other values must agree in kind, so "1" and 1 differ. An unknown matches only another unknown,
  // not even null. Whole numbers compare exactly: 9007199254740993 is 2^53 + 1 and would round to
  // 2^53 as a double, yet the two differ. Fractions compare after rounding to double, so 0.1 from
  // text matches the double 0.1. Inside lists, maps and objects the same rules apply to each pair,
  // so a list holding 0 matches one holding null.
  const std::vector<Case> cases = {
      // 1. identical
      {"same string", Str("a"), Str("a"), true},
      {"same number", Num(80), Num(80), true},
      {"same whole number, int and double", Num(3), Dbl(3.0), true},
      {"nulls of one type", NullOf(S), NullOf(S), true},
      {"same set", StrSet({"a", "b"}), StrSet({"b", "a"}), true},
      // 2. unknowns
      {"unknowns of different types", UnknownOf(S), UnknownOf(N), true},
      {"unknown and known", UnknownOf(S), Str("a"), false},
      {"unknown and null", UnknownOf(S), NullOf(S), false},
      {"known and unknown", Str(""), UnknownOf(S), false},
      // 3. null, false, 0, "", empty collections
      {"null and empty string", NullOf(S), Str(""), true},
      {"null number and 0", NullOf(N), Num(0), true},
      {"false and 0", Bool(false), Num(0), true},
      {"null set and empty set", NullOf(SS), StrSet({}), true},
      {"empty list and empty string", List({}), Str(""), true},
      {"empty map and null", Map({}), NullOf(N), true},
      {"null and 0.0", NullOf(S), Dbl(0.0), true},
      {"empty and non-empty", Str(""), Str("a"), false},
      {"0 and 1", Num(0), Num(1), false},
      {"false and true", Bool(false), Bool(true), false},
      {"null and non-empty set", NullOf(SS), StrSet({"a"}), false},
      // 4. structures
      {"different strings", Str("a"), Str("b"), false},
      {"different whole numbers", Num(1), Num(2), false},
      {"string and number of the same text", Str("1"), Num(1), false},
      {"fractions rounding to the same double", Big("0.1"), Dbl(0.1), true},
      {"fractions rounding apart", Dbl(0.1), Dbl(0.2), false},
      {"whole and fraction", Num(1), Dbl(1.5), false},
      {"beyond double precision, whole", Big("9007199254740993"), Big("9007199254740992"), false},
      {"lists pairwise", NumList({Num(0), Big("0.1")}), NumList({NullOf(N), Dbl(0.1)}), true},
      {"lists of different length", List({Str("a")}), List({Str("a"), Str("b")}), false},
      {"lists in other order", List({Str("a"), Str("b")}), List({Str("b"), Str("a")}), false},
      {"maps key by key", Map({{"k", Str("")}}), Map({{"k", NullOf(S)}}), true},
      {"maps with other keys", Map({{"k", Str("a")}}), Map({{"j", Str("a")}}), false},
      {"objects attribute by attribute", Obj({{"a", Num(0)}, {"b", Str("x")}}),
       Obj({{"a", Bool(false)}, {"b", Str("x")}}), true},
      {"objects differing in one attribute", Obj({{"a", Num(1)}, {"b", Str("x")}}),
       Obj({{"a", Num(2)}, {"b", Str("x")}}), false},
      {"objects with other attribute names", Obj({{"a", Str("x")}}), Obj({{"b", Str("x")}}), false},
      {"sets of different size", StrSet({"a"}), StrSet({"a", "b"}), false},
      {"sets with different elements", StrSet({"a", "b"}), StrSet({"a", "c"}), false},
      {"list and set", List({Str("a")}), StrSet({"a"}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LegacyEquivalent(c.a, c.b), c.equivalent) << c.what;
    // Equivalence has to be symmetric, so each row is also checked with its sides exchanged.
    EXPECT_EQ(LegacyEquivalent(c.b, c.a), c.equivalent) << c.what << " (swapped)";
  }
}

TEST(LegacyEquivalentTest, SetsMatchElementsByEquivalence) {
  const HostType N = HostType::Number();
  // Elements that are not identical but equivalent: 0.1 read from text and
  // the double 0.1 round to the same double.
  HostValue a = HostValue::Set(N, {Big("0.1"), Num(5)});
  HostValue b = HostValue::Set(N, {Dbl(0.1), Num(5)});
  // This makes the next check meaningful: were the sets equal, they would be equivalent as
  // identical values without any pairing of elements.
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(LegacyEquivalent(a, b));
  // Same size, but one element of `c` has no partner in `a`.
  HostValue c = HostValue::Set(N, {Dbl(0.1), Num(6)});
  // The two forms of 0.1 still pair up, but 5 is left with only 6, so equal size is not enough.
  EXPECT_FALSE(LegacyEquivalent(a, c));
}

TEST(LegacyEquivalentTest, WholeStatesCompareAttributeByAttribute) {
  auto state = testing::StatusCakeState();
  const HostType& type = *state->ResourceType(testing::kTestType);
  // Attributes not set here stay null, so the port of this state is null. That matches a port of 0
  // but not one of 80, which alone makes the whole states differ.
  HostValue prior = testing::Obj(type).Set("id", Str("7")).Set("website_name", Str("n"));
  HostValue with_port_zero = testing::Obj(type).Set("id", Str("7")).Set("website_name", Str("n"))
                                 .Set("port", Num(0));
  HostValue with_port = testing::Obj(type).Set("id", Str("7")).Set("website_name", Str("n"))
                            .Set("port", Num(80));
  EXPECT_TRUE(LegacyEquivalent(prior, with_port_zero));
  EXPECT_FALSE(LegacyEquivalent(prior, with_port));
  // A null object counts as empty and so cannot match a state that holds values.
  EXPECT_FALSE(LegacyEquivalent(NullOf(type), with_port));
}

TEST(ComparisonTextTest, Texts) {
  EXPECT_EQ(ComparisonText(NullOf(HostType::Number())), "");
  EXPECT_EQ(ComparisonText(Str("")), "");
  EXPECT_EQ(ComparisonText(Str("abc")), "abc");
  EXPECT_EQ(ComparisonText(Bool(true)), "true");
  // The text keeps false apart from null, although LegacyEquivalent treats the two as the same;
  // only null and the empty string are shown here to share the empty text.
  EXPECT_EQ(ComparisonText(Bool(false)), "false");
  EXPECT_EQ(ComparisonText(Num(300)), "300");
  // A whole number held as a double has no trailing ".0", so 300 gives the same text whichever way
  // it was made.
  EXPECT_EQ(ComparisonText(Dbl(300.0)), "300");
  EXPECT_EQ(ComparisonText(Dbl(99.5)), "99.5");
  EXPECT_EQ(ComparisonText(Num(-1)), "-1");
  // The exact text for an unknown is left open. It only has to be non-empty, which keeps an
  // unknown distinct from a null or an empty string.
  EXPECT_NE(ComparisonText(UnknownOf(HostType::String())), "");
}

}  // namespace
}  // namespace plugin
