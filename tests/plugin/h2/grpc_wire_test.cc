// gRPC's layer without HTTP/2: message framing cut at every byte, the
// "grpc-timeout" forms, percent-encoding and the content type.
#include "plugin/h2/grpc_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plugin::h2 {
namespace {

using namespace std::chrono_literals;

// The span points into `s` and copies nothing, so the string must outlive it. A temporary passed
// straight into Feed() lives until that full expression ends, which is long enough.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(MessageReaderTest, ReassemblesMessagesCutAtEveryPoint) {
  // Covers an empty body, a one-byte body and a length that needs two bytes of the prefix (300 is
  // 0x012C). With four 5-byte prefixes the wire is 325 bytes, so chunks run from single bytes to
  // everything at once.
  const std::vector<std::string> messages = {"", "a", std::string(300, 'x'), "last"};
  std::string wire;
  for (const auto& m : messages) wire += FrameMessage(m);
  for (size_t chunk = 1; chunk <= wire.size(); ++chunk) {
    MessageReader reader;
    std::vector<std::string> out;
    for (size_t at = 0; at < wire.size(); at += chunk) {
      ASSERT_FALSE(reader.Feed(Bytes(wire.substr(at, chunk)), out));
    }
    EXPECT_EQ(out, messages) << "chunks of " << chunk;
    // Finish() reports no fault here because the input ended on a message boundary.
    EXPECT_FALSE(reader.Finish());
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(MessageReaderTest, FaultsAreKeptFromTheFirstOne) {
  struct Case {
    const char* name;
    std::string wire;
    StatusCode feed;    // kOk: no fault while feeding
    StatusCode finish;  // at the end of the stream
  };
  std::string compressed = FrameMessage("abc");
  // The first prefix byte is the compressed flag; the length and body stay valid, so only the flag
  // can cause the fault.
  compressed[0] = 1;
  // Lengths are judged against the 256-byte limit given to the reader below. Prefix 00 00 00 01 01
  // announces 257 and is refused before any body byte arrives. FrameMessage("abc") is 8 bytes: 4
  // leave the prefix incomplete, 6 leave one body byte. The explicit size 5 keeps the literals'
  // NUL bytes.
  const std::vector<Case> cases = {
      {"compressed", compressed, StatusCode::kUnimplemented, StatusCode::kUnimplemented},
      {"flags 2", std::string("\x02\0\0\0\0", 5), StatusCode::kInternal, StatusCode::kInternal},
      {"over the limit", std::string("\0\0\0\x01\x01", 5), StatusCode::kResourceExhausted,
       StatusCode::kResourceExhausted},
      {"exactly the limit", FrameMessage(std::string(256, 'l')), StatusCode::kOk, StatusCode::kOk},
      {"cut in the prefix", FrameMessage("abc").substr(0, 4), StatusCode::kOk, StatusCode::kInternal},
      {"cut in the body", FrameMessage("abc").substr(0, 6), StatusCode::kOk, StatusCode::kInternal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageReader reader(256);
    std::vector<std::string> out;
    const auto fault = reader.Feed(Bytes(c.wire), out);
    EXPECT_EQ(fault ? fault->code : StatusCode::kOk, c.feed);
    const auto end = reader.Finish();
    EXPECT_EQ(end ? end->code : StatusCode::kOk, c.finish);
    // Nothing of a refused message is kept, and later input is not read.
    if (fault) {
      EXPECT_TRUE(out.empty());
      // Even a well-formed message gets the fault again once the reader has failed.
      EXPECT_TRUE(reader.Feed(Bytes(FrameMessage("more")), out));
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST(MessageReaderTest, TheLengthLimitNamesBothSizes) {
  MessageReader reader;
  std::vector<std::string> out;
  // The length bytes 00 50 00 05 are 0x500005, or 5242885, above the default limit of 4194304.
  const auto fault = reader.Feed(Bytes(std::string("\0\x00\x50\x00\x05", 5)), out);
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->code, StatusCode::kResourceExhausted);
  EXPECT_EQ(fault->message, "Received message larger than max (5242885 vs. 4194304)");
  EXPECT_LE(reader.buffered(), kMessagePrefixBytes);
}

TEST(TimeoutTest, EveryUnitAndTheMalformed) {
  struct Case {
    const char* text;
    std::optional<std::chrono::nanoseconds> want;
  };
  // Eight digits are the most accepted. 99999999 hours would overflow a 64-bit nanosecond count,
  // so the result is capped at 100 years of 365 days, which still fits.
  const std::vector<Case> cases = {
      {"1H", 1h},
      {"2M", 2min},
      {"3S", 3s},
      {"4m", 4ms},
      {"5u", 5us},
      {"6n", 6ns},
      {"0n", 0ns},
      {"00000012S", 12s},
      {"99999999m", 99999999ms},
      {"99999999H", std::chrono::seconds(int64_t{100} * 365 * 24 * 3600)},  // capped
      {"", std::nullopt},
      {"S", std::nullopt},
      {"10", std::nullopt},
      {"123456789S", std::nullopt},  // nine digits
      {"-1S", std::nullopt},
      {"1s", std::nullopt},
      {"1 S", std::nullopt},
      {"1.5S", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseTimeout(c.text), c.want) << c.text;
}

TEST(PercentEncodingTest, EncodesWhatIsNotPrintableAsciiAndRoundTrips) {
  EXPECT_EQ(PercentEncode("plain text ~!"), "plain text ~!");
  // The percent sign is printable but must be escaped, or decoding would take it for the start of
  // an escape.
  EXPECT_EQ(PercentEncode("100%"), "100%25");
  EXPECT_EQ(PercentEncode("a\nb\x7F\xC3\xA9"), "a%0Ab%7F%C3%A9");
  EXPECT_EQ(PercentEncode(std::string("\0", 1)), "%00");
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(PercentDecode(PercentEncode(all)), all);
  // What a client does with stray percent signs.
  EXPECT_EQ(PercentDecode("%"), "%");
  EXPECT_EQ(PercentDecode("%4"), "%4");
  // A malformed escape passes through unchanged and decoding goes on after it, so %41 still
  // becomes "A".
  EXPECT_EQ(PercentDecode("%zz%41"), "%zzA");
}

TEST(ContentTypeTest, GrpcAloneOrWithAFormatOrParameters) {
  EXPECT_TRUE(IsGrpcContentType("application/grpc"));
  EXPECT_TRUE(IsGrpcContentType("application/grpc+proto"));
  EXPECT_TRUE(IsGrpcContentType("application/grpc;charset=utf-8"));
  // Matching the prefix alone is not enough: what follows "application/grpc" must start a format
  // or parameters.
  EXPECT_FALSE(IsGrpcContentType("application/grpcx"));
  EXPECT_FALSE(IsGrpcContentType("application/json"));
  EXPECT_FALSE(IsGrpcContentType(""));
}

}  // namespace
}  // namespace plugin::h2
