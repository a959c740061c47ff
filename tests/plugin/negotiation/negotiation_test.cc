#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "plugin/negotiation/handshake.h"
#include "plugin/negotiation/negotiation.h"

namespace plugin {
namespace {

TEST(ParseInt32Test, AcceptsSignedDecimalsInRange) {
  struct Case {
    const char* text;
    int32_t want;
  } cases[] = {
      {"0", 0}, {"5", 5}, {"+5", 5}, {"-5", -5}, {"007", 7}, {"-0", 0},
      {"2147483647", 2147483647}, {"-2147483648", INT32_MIN}, {"000000000000000000001", 1},
  };
  for (const auto& c : cases) {
    auto r = ParseInt32(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(ParseInt32Test, RejectsEverythingElseWithTheQuotedText) {
  struct Case {
    std::string text;
    // Syntax is judged over the whole text before range: twenty nines followed by "x" is invalid
    // syntax, not out of range. In the quoted part a valid multi-byte character stays as it is,
    // while the stray byte 0xff is written as an escape.
    std::string error;
  } cases[] = {
      {"", "parsing \"\": invalid syntax"},
      {" 5", "parsing \" 5\": invalid syntax"},
      {"5 ", "parsing \"5 \": invalid syntax"},
      {"+", "parsing \"+\": invalid syntax"},
      {"-", "parsing \"-\": invalid syntax"},
      {"+-5", "parsing \"+-5\": invalid syntax"},
      {"0x10", "parsing \"0x10\": invalid syntax"},
      {"1_000", "parsing \"1_000\": invalid syntax"},
      {"5.0", "parsing \"5.0\": invalid syntax"},
      {"\xd9\xa5", "parsing \"\xd9\xa5\": invalid syntax"},  // ARABIC-INDIC DIGIT FIVE
      {"\xff", "parsing \"\\xff\": invalid syntax"},
      {"2147483648", "parsing \"2147483648\": value out of range"},
      {"-2147483649", "parsing \"-2147483649\": value out of range"},
      {"99999999999999999999999999", "parsing \"99999999999999999999999999\": value out of range"},
      {"99999999999999999999x", "parsing \"99999999999999999999x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = ParseInt32(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

PluginSetsByVersion Sets() {
  return BuildPluginSets([] { return statuscake::ProviderDefinition{}; }, [](h2::Methods&, h2::BlockingCalls&) {});
}

TEST(PluginSetsTest, HoldExactlyTheTwoVersions) {
  auto sets = Sets();
  ASSERT_EQ(sets.size(), 2u);
  ASSERT_EQ(sets.at(4).size(), 2u);
  EXPECT_TRUE(std::holds_alternative<LegacyPlugin>(sets.at(4).at("provider")));
  EXPECT_TRUE(std::get<LegacyPlugin>(sets.at(4).at("provider")).provider_factory);
  // std::get throws on the wrong alternative, so this also proves that the provisioner entry is a
  // LegacyPlugin, though one without a factory.
  EXPECT_FALSE(std::get<LegacyPlugin>(sets.at(4).at("provisioner")).provider_factory);
  ASSERT_EQ(sets.at(5).size(), 1u);
  EXPECT_TRUE(std::holds_alternative<GrpcPlugin>(sets.at(5).at("provider")));
}

TEST(NegotiateProtocolTest, ChoosesByTheHostsVersions) {
  struct Case {
    std::string host;
    int32_t version;
    ProtocolKind kind;
    // Messages are joined with no separator. "," splits into two empty entries and gives the
    // message twice, yet an empty host string gives none. "-5" parses, so it is not reported; it
    // just matches no set, and version 4 is the fallback.
    std::string report;
  } cases[] = {
      {"5", 5, ProtocolKind::Grpc, ""},
      {"4,5", 5, ProtocolKind::Grpc, ""},
      {"5,4", 5, ProtocolKind::Grpc, ""},
      {"+5", 5, ProtocolKind::Grpc, ""},
      {"", 4, ProtocolKind::NetRPC, ""},
      {"4", 4, ProtocolKind::NetRPC, ""},
      {"6", 4, ProtocolKind::NetRPC, ""},
      {"3,6", 4, ProtocolKind::NetRPC, ""},
      {"4, 5", 4, ProtocolKind::NetRPC, "server sent invalid plugin version \" 5\""},
      {"4,,5", 5, ProtocolKind::Grpc, "server sent invalid plugin version \"\""},
      {",", 4, ProtocolKind::NetRPC, "server sent invalid plugin version \"\"server sent invalid plugin version \"\""},
      {"x,5\n", 4, ProtocolKind::NetRPC,
       "server sent invalid plugin version \"x\"server sent invalid plugin version \"5\\n\""},
      {"99999999999,5", 5, ProtocolKind::Grpc, "server sent invalid plugin version \"99999999999\""},
      {"-5", 4, ProtocolKind::NetRPC, ""},
  };
  auto sets = Sets();
  for (const auto& c : cases) {
    std::string report;
    NegotiatedProtocol p = NegotiateProtocol(c.host, sets, report);
    EXPECT_EQ(p.version, c.version) << c.host;
    EXPECT_EQ(p.kind, c.kind) << c.host;
    EXPECT_EQ(report, c.report) << c.host;
    // The sizes differ, two plugins for version 4 and one for 5, so this tells which set was
    // returned.
    EXPECT_EQ(p.plugins.size(), sets.at(c.version).size()) << c.host;
  }
}

TEST(HandshakeLineTest, SixFieldsEndedByALineFeed) {
  // An empty last argument keeps its bar, so the line still splits into six fields.
  EXPECT_EQ(HandshakeLine(5, "127.0.0.1:1234", ProtocolKind::Grpc, ""), "1|5|tcp|127.0.0.1:1234|grpc|\n");
  EXPECT_EQ(HandshakeLine(4, "127.0.0.1:80", ProtocolKind::NetRPC, "MIIB"), "1|4|tcp|127.0.0.1:80|netrpc|MIIB\n");
}

}  // namespace
}  // namespace plugin
