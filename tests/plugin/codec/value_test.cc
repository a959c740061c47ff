/*
 * Checks host types, host values, the text sorter and type conversion by building small values and
 * comparing them with hand-written expectations. Types are compared by structure first, since the
 * value tests lean on that equality: a value's type takes part in whether two values are equal.
 * The value tests then fix one canonical form and one total order, which sets and maps depend on
 * to sort their contents and drop repeats. The conversion tables come last and use that same
 * equality to judge results, so a break in comparison can surface there too.
 */
#include "plugin/codec/value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "codec_test_util.h"
#include "plugin/codec/convert.h"

namespace plugin {
namespace {

using testing::Str;
using testing::StringSet;

// Shorthands for the number and string types, shared by the tests below and never modified.
const HostType kN = HostType::Number();
const HostType kS = HostType::String();

// Type equality is structural: the order in which attributes are listed does not count, and equal
// types must hash alike. The collection kind and the tuple length do count.
TEST(HostTypeTest, EqualityAndConformance) {
  HostType a = HostType::Object({{"x", HostType::Set(kS)}, {"y", kN}});
  HostType b = HostType::Object({{"y", kN}, {"x", HostType::Set(kS)}});
  EXPECT_EQ(a, a);
  EXPECT_EQ(a, b);  // built apart, same structure
  EXPECT_EQ(a.Hash(), b.Hash());
  EXPECT_NE(a, HostType::Object({{"x", HostType::List(kS)}, {"y", kN}}));
  EXPECT_NE(HostType::List(kS), HostType::Set(kS));
  EXPECT_NE(HostType::Tuple({kS}), HostType::Tuple({kS, kS}));
  EXPECT_EQ(HostType(), HostType::Dynamic());

  // Conformance runs one way. A dynamic type in the wanted type accepts whatever stands in its
  // place, here a set of strings, but a dynamic type does not itself conform to a concrete one.
  HostType wanted = HostType::Object({{"x", HostType::Dynamic()}, {"y", kN}});
  EXPECT_TRUE(a.ConformsTo(wanted));
  EXPECT_FALSE(wanted.ConformsTo(a));
  EXPECT_TRUE(a.ConformsTo(HostType::Dynamic()));
  EXPECT_FALSE(HostType::List(kS).ConformsTo(HostType::List(kN)));

  // Attributes are addressed by position, and an absent name gives -1, so a caller has to test the
  // index before using it.
  EXPECT_EQ(a.attributes()[0].name, "x");
  EXPECT_EQ(a.AttributeIndex("y"), 1);
  EXPECT_EQ(a.AttributeIndex("z"), -1);
  EXPECT_EQ(HostType::Map(HostType::List(kN)).FriendlyName(), "map of list of number");
}

TEST(HostValueTest, StringsAreNormalisedOrRefused) {
  struct Case {
    const char* in;
    const char* nfc;
  } good[] = {
      {"plain", "plain"},
      {"e\xCC\x81", "\xC3\xA9"},                    // e + combining acute -> é
      {"\xE1\x84\x80\xE1\x85\xA1", "\xEA\xB0\x80"},  // Hangul jamo -> syllable
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x84\xAB", "\xC3\x85"},  // ANGSTROM SIGN -> Å (canonical singleton)
  };
  for (const auto& c : good) {
    auto v = HostValue::String(c.in);
    ASSERT_TRUE(v.ok()) << c.in;
    EXPECT_EQ(v->AsString(), c.nfc);
  }
  // Each of these is malformed UTF-8 in its own way: a byte that can never occur, a sequence cut
  // short, an encoded surrogate, an overlong form of a slash, and a code point above U+10FFFF.
  for (const char* bad : {"\xFF", "a\xC3", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80"}) {
    auto v = HostValue::String(bad);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), "string is required");
  }
  // Embedded NUL bytes are text like any other.
  EXPECT_EQ(HostValue::String(std::string("a\0b", 3))->AsString(), std::string("a\0b", 3));
}

// Texts up to 30 bytes are kept in the value, longer ones on the heap; both
// keep their bytes through copies and moves, and compare by bytes across
// the two forms.
TEST(HostValueTest, TextsOfEveryLengthKeepTheirBytesAndOrder) {
  // Lengths sit on both sides of the 30-byte limit. Each non-zero length also gets a twin
  // differing only in its last byte, so a comparison that stops early would fail. The zero length
  // is skipped there because n - 1 would wrap around.
  std::vector<std::string> texts;
  for (size_t n : {0, 1, 29, 30, 31, 32, 200}) {
    texts.push_back(std::string(n, 'm'));
    if (n > 0) texts.push_back(std::string(n - 1, 'm') + "n");
  }
  texts.push_back(std::string("a\0b", 3));
  for (const std::string& a : texts) {
    HostValue v = Str(a);
    EXPECT_EQ(v.AsString(), a);
    HostValue copy = v;
    // The source is not read again after the move. Checking the copy afterwards shows that it does
    // not depend on the value it was copied from.
    HostValue moved = std::move(v);
    EXPECT_EQ(copy.AsString(), a);
    EXPECT_EQ(moved.AsString(), a);
    // Assignment runs over a short text and then over a 50-byte one, so the target has to change
    // form in both directions as the lengths of the new texts vary.
    HostValue assigned = Str("before");
    assigned = copy;
    EXPECT_EQ(assigned.AsString(), a);
    assigned = Str(std::string(50, 'z'));
    assigned = std::move(moved);
    EXPECT_EQ(assigned.AsString(), a);
    for (const std::string& b : texts) {
      // std::string compares bytes as unsigned and counts embedded NULs, which makes it a fair
      // reference for the order of values.
      const int want = a < b ? -1 : (a == b ? 0 : 1);
      EXPECT_EQ(HostValue::Compare(Str(a), Str(b)), want) << a.size() << " " << b.size();
    }
  }
  // A set of texts of both forms, in byte order.
  std::vector<HostValue> elems;
  for (auto it = texts.rbegin(); it != texts.rend(); ++it) elems.push_back(Str(*it));
  HostValue set = HostValue::Set(kS, elems);
  std::vector<std::string> want = texts;
  std::sort(want.begin(), want.end());
  // The texts are all different, so none may be lost as a repeat.
  ASSERT_EQ(set.Length(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(set.Elements()[i].AsString(), want[i]);
}

TEST(HostValueTest, SetsAreSortedAndDistinct) {
  HostValue s = StringSet({"b", "a", "c", "a", "b"});
  ASSERT_EQ(s.Length(), 3u);
  EXPECT_EQ(s.Elements()[0], Str("a"));
  EXPECT_EQ(s.Elements()[2], Str("c"));
  EXPECT_EQ(s, StringSet({"c", "b", "a"}));
  // Numbers equal in value are one element whatever their representation.
  HostValue n = HostValue::Set(kN, {HostValue::Int(300), HostValue::Double(300.0),
                                    HostValue::Number(Number::Parse("3e2").value()),
                                    HostValue::Double(0.5), HostValue::Number(Number::Parse("0.5").value())});
  // Three spellings of 300 and two of one half leave two elements.
  EXPECT_EQ(n.Length(), 2u);
  // Nulls collapse; unknowns stay apart.
  HostValue u = HostValue::Set(kS, {HostValue::Null(kS), HostValue::Null(kS), HostValue::Unknown(kS),
                                    HostValue::Unknown(kS)});
  // One null and two unknowns remain. Two unknowns of one type compare equal elsewhere, yet a set
  // must not merge them, since they may turn out to be different values.
  EXPECT_EQ(u.Length(), 3u);
  EXPECT_FALSE(u.IsWhollyKnown());
}

TEST(HostValueTest, SetOfManyIsFast) {
  // Sorting, not pairwise comparison: 200,000 elements in reverse order.
  std::vector<HostValue> elems;
  // The remainder makes every value from 0 to 99999 occur exactly twice, so half of the elements
  // must go. Comparing all pairs would take billions of steps.
  for (int i = 200000; i > 0; --i) elems.push_back(HostValue::Int(i % 100000));
  HostValue s = HostValue::Set(kN, std::move(elems));
  EXPECT_EQ(s.Length(), 100000u);
  EXPECT_EQ(s.Elements().front(), HostValue::Int(0));
}

// SortTexts against a comparison sort: the same texts in the same order,
// each with its own tag, whatever the shape of the keys it sorts by (the 8
// bytes after the prefix all texts share): few or all of their bits
// differing, texts ending inside them, whole runs of texts whose keys agree
// (the last run included), and counts on both sides of the small-count
// threshold and of the digit widths.
TEST(SortTextsTest, AgreesWithAComparisonSort) {
  // A fixed seed keeps the shuffles and random texts the same from run to run with a given
  // standard library.
  std::mt19937 rng(7);
  // Numbers are not padded, so text order differs from numeric order: "10" comes before "2".
  auto numbered = [](const std::string& prefix, int n, const std::string& suffix) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back(prefix + std::to_string(i) + suffix);
    return v;
  };
  // Both bounds are inclusive, and a length of zero is allowed, so empty texts can occur.
  auto random_texts = [&rng](int n, int max_length, char lo, char hi) {
    std::uniform_int_distribution<int> length(0, max_length), byte(lo, hi);
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) {
      std::string t(static_cast<size_t>(length(rng)), ' ');
      for (char& c : t) c = static_cast<char>(byte(rng));
      v.push_back(t);
    }
    return v;
  };
  auto two_keys = [](int n) {
    // Keys of two values only; texts told apart after them.
    std::vector<std::string> v;
    // After the shared "pre", a letter and seven digits fill the 8 key bytes exactly. The number
    // that tells texts apart begins just past them, as in "a1234567" followed by "42".
    for (int i = 0; i < n; ++i) v.push_back(std::string("pre") + (i % 2 ? 'b' : 'a') + "1234567" + std::to_string(i));
    return v;
  };
  auto pairs = [](int n) {
    // Pairs of texts whose keys agree, told apart by their last byte.
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) {
      // Two letters and six z's make an 8-byte key. The letters count in base 26, so 300 rounds
      // give 300 distinct keys; round 27 gives "bb".
      std::string key = {static_cast<char>('a' + i % 26), static_cast<char>('a' + i / 26 % 26)};
      key += "zzzzzz";
      v.push_back("q" + key + "x");
      v.push_back("q" + key + "y");
    }
    return v;
  };
  struct Case {
    const char* name;
    std::vector<std::string> texts;
  } cases[] = {
      {"pairs of equal keys", pairs(300)},
      {"numbered names, 33", numbered("node-location-", 33, "")},
      {"numbered names, 3000", numbered("node-location-", 3000, "")},
      {"numbered names with a shared end", numbered("n-", 2500, "-end")},
      {"short texts, every byte value", random_texts(500, 3, '\x01', '\x7f')},
      {"texts differing in all 8 key bytes", random_texts(5000, 12, '!', '~')},
      {"two keys, runs of equal keys", two_keys(1000)},
      {"all texts equal", std::vector<std::string>(100, "same")},
      {"one text and its repeats", [] {
         std::vector<std::string> v(200, "x");
         v.push_back("");
         return v;
       }()},
  };
  for (auto& c : cases) {
    // Shuffling has to come before the views are taken, because they point into these strings and
    // the tags are positions in this order.
    std::shuffle(c.texts.begin(), c.texts.end(), rng);
    std::vector<std::pair<std::string_view, uint32_t>> got, want;
    for (size_t i = 0; i < c.texts.size(); ++i) got.emplace_back(c.texts[i], static_cast<uint32_t>(i));
    want = got;
    SortTexts(got);
    std::sort(want.begin(), want.end());
    ASSERT_EQ(got.size(), want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      // Only texts are compared with the reference. The pair sort breaks ties by tag, an order
      // that equal texts are not required to follow here.
      ASSERT_EQ(got[i].first, want[i].first) << c.name << " at " << i;
      // The tag still names the text it came with.
      ASSERT_EQ(c.texts[got[i].second], got[i].first) << c.name << " at " << i;
    }
  }
}

// Maps and objects keep their entries ordered by name, and an object's type is worked out from the
// values it is given.
TEST(HostValueTest, MapsAndObjects) {
  HostValue m = HostValue::Map(kN, {{"b", HostValue::Int(1)}, {"a", HostValue::Int(2)},
                                    {"b", HostValue::Int(3)}});
  ASSERT_EQ(m.Length(), 2u);
  EXPECT_EQ(m.MapEntries()[0].first, "a");
  EXPECT_EQ(m.MapEntries()[1].first, "b");
  EXPECT_EQ(m.MapEntries()[1].second, HostValue::Int(3));  // the last of a repeated key wins

  HostValue o = HostValue::ObjectFrom({{"z", Str("last")}, {"a", HostValue::Bool(true)}});
  EXPECT_EQ(o.type(), HostType::Object({{"a", HostType::Bool()}, {"z", kS}}));
  EXPECT_EQ(*o.Attribute("z"), Str("last"));
  // An absent attribute gives a null pointer, so the result must be tested before it is
  // dereferenced.
  EXPECT_EQ(o.Attribute("q"), nullptr);
  HostValue o2 = o.WithAttribute("z", HostValue::Null(kS));
  EXPECT_TRUE(o2.Attribute("z")->IsNull());
  EXPECT_EQ(*o.Attribute("z"), Str("last"));  // the original is unchanged
  EXPECT_NE(o, o2);
}

TEST(HostValueTest, EqualityAndOrder) {
  // Nulls carry their type: a null string differs from a null number, and also from an empty
  // string.
  EXPECT_EQ(HostValue::Null(kS), HostValue::Null(kS));
  EXPECT_NE(HostValue::Null(kS), HostValue::Null(kN));
  EXPECT_NE(HostValue::Null(kS), Str(""));
  EXPECT_EQ(HostValue::Unknown(kS), HostValue::Unknown(kS));
  EXPECT_NE(HostValue::Unknown(kS), HostValue::Null(kS));
  EXPECT_EQ(HostValue::Int(1), HostValue::Double(1.0));
  EXPECT_NE(HostValue::Int(1), Str("1"));
  EXPECT_LT(HostValue::Compare(Str("a"), Str("b")), 0);
  // Uppercase B is byte 0x42 and lowercase a is 0x61, so no alphabetical or case-blind order
  // applies.
  EXPECT_LT(HostValue::Compare(Str("B"), Str("a")), 0);
  // The first byte 0xC3 must be read as unsigned; as a signed char it would be negative and sort
  // before z.
  EXPECT_LT(HostValue::Compare(Str("z"), Str("\xC3\xA9")), 0);  // byte order
  // Null sorts ahead of even the empty string, and unknown sorts after known text.
  EXPECT_LT(HostValue::Compare(HostValue::Null(kS), Str("")), 0);
  EXPECT_LT(HostValue::Compare(Str("zzz"), HostValue::Unknown(kS)), 0);
}

TEST(HostValueTest, WhollyKnown) {
  EXPECT_TRUE(HostValue::Null(kS).IsWhollyKnown());
  // The two questions differ in depth: a collection can itself be known while something inside it
  // is not. A null counts as known.
  EXPECT_TRUE(testing::StatuscakeTestState().IsKnown());
  EXPECT_FALSE(testing::StatuscakeTestState().IsWhollyKnown());
  EXPECT_TRUE(HostValue::Map(kS, {{"k", Str("v")}}).IsWhollyKnown());
  EXPECT_FALSE(HostValue::Map(kS, {{"k", HostValue::Unknown(kS)}}).IsWhollyKnown());
}

// Containers convert element by element. Going to a set, repeats are dropped, so the list 1, 1
// becomes the single text "1"; coming from a set, the list follows the set's sorted order. Null
// and unknown inputs keep their state and only take on the wanted type.
TEST(ConvertTest, Table) {
  struct Case {
    HostValue in;
    HostType to;
    HostValue want;
  } cases[] = {
      {HostValue::Int(5), kS, Str("5")},
      {HostValue::Number(Number::Parse("99.98").value()), kS, Str("99.98")},
      {HostValue::Bool(false), kS, Str("false")},
      {Str("1.5"), kN, HostValue::Double(1.5)},
      {Str("1"), HostType::Bool(), HostValue::Bool(true)},
      {Str("false"), HostType::Bool(), HostValue::Bool(false)},
      {HostValue::Null(kN), kS, HostValue::Null(kS)},
      {HostValue::Unknown(kN), HostType::Set(kS), HostValue::Unknown(HostType::Set(kS))},
      {HostValue::List(kN, {HostValue::Int(1), HostValue::Int(1)}), HostType::Set(kS), StringSet({"1"})},
      {StringSet({"2", "1"}), HostType::List(kN), HostValue::List(kN, {HostValue::Int(1), HostValue::Int(2)})},
      {HostValue::List(kS, {Str("a"), Str("2")}), HostType::Tuple({kS, kN}),
       HostValue::Tuple({Str("a"), HostValue::Int(2)})},
      {HostValue::Map(kN, {{"a", HostValue::Int(1)}}), HostType::Object({{"a", kS}}),
       HostValue::ObjectFrom({{"a", Str("1")}})},
      {HostValue::ObjectFrom({{"a", HostValue::Int(1)}, {"b", HostValue::Bool(true)}}),
       HostType::Map(kS), HostValue::Map(kS, {{"a", Str("1")}, {"b", Str("true")}})},
  };
  for (const auto& c : cases) {
    auto r = ConvertTo(c.in, c.to);
    ASSERT_TRUE(r.ok()) << c.to.FriendlyName() << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.to.FriendlyName();
    EXPECT_TRUE(r->type().ConformsTo(c.to));
  }
}

TEST(ConvertTest, Errors) {
  // Both attributes are required, and an extra one is refused. Those failures concern the object
  // as a whole, so their path is empty, while a bad entry deep inside is located step by step, as
  // in .b["k"]. List positions count from zero.
  HostType ot = HostType::Object({{"a", kN}, {"b", HostType::Map(HostType::Bool())}});
  struct Case {
    HostValue in;
    HostType to;
    const char* message;
    const char* path;
  } cases[] = {
      {Str("x"), kN, "number is required", ""},
      {Str("yes"), HostType::Bool(), "bool is required", ""},
      {HostValue::Bool(true), kN, "number is required", ""},
      {Str("x"), HostType::List(kS), "a list is required", ""},
      {HostValue::List(kS, {Str("1"), Str("x")}), HostType::Set(kN), "number is required", "[1]"},
      {HostValue::List(kS, {Str("1")}), HostType::Tuple({kN, kN}), "a tuple of length 2 is required", ""},
      {HostValue::ObjectFrom({{"a", HostValue::Int(1)}}), ot, "attribute \"b\" is required", ""},
      {HostValue::ObjectFrom({{"a", HostValue::Int(1)}, {"b", HostValue::Map(kS, {})}, {"c", Str("")}}), ot,
       "unsupported attribute \"c\"", ""},
      {HostValue::ObjectFrom({{"a", HostValue::Int(1)}, {"b", HostValue::Map(kS, {{"k", Str("maybe")}})}}), ot,
       "bool is required", ".b[\"k\"]"},
  };
  for (const auto& c : cases) {
    auto r = ConvertTo(c.in, c.to);
    ASSERT_FALSE(r.ok()) << c.message;
    const auto* pe = r.error().As<PathError>();
    // Stops here if the error is of another kind, since the checks below read through this
    // pointer.
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->message, c.message);
    EXPECT_EQ(PathText(pe->path), c.path) << c.message;
  }
}

}  // namespace
}  // namespace plugin
