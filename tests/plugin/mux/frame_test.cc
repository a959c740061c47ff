/*
 * Checks the 12-byte frame header against hand-written bytes in both directions, together with its
 * readable description. Each table row is encoded, decoded and appended again, so a mistake shared
 * by encoder and decoder still shows up against the literal bytes.
 */
#include "plugin/mux/frame.h"

#include <gtest/gtest.h>

#include <string>

namespace mux {
namespace {

// Takes ints so that values above 127, such as 0xFF, can be listed without a narrowing error; each
// is then cast to char.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

struct Case {
  Header header;
  std::string wire;
  std::string described;
};

TEST(FrameTest, EncodesAndDecodesByteForByte) {
  // Distinct byte values expose a wrong byte order: 0x01020304 must travel as 1, 2, 3, 4 and print
  // as 16909060. The last row has an unnamed type and flags, which must survive the round trip and
  // print as numbers, 0x8010 as 32784.
  const Case cases[] = {
      {DataHeader(1, kSyn, 5), Bytes({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 5}),
       "data stream=1 flags=SYN len=5"},
      {WindowUpdateHeader(0x01020304, kAck | kFin, 0x00040000),
       Bytes({0, 1, 0, 6, 1, 2, 3, 4, 0, 4, 0, 0}),
       "window-update stream=16909060 flags=ACK|FIN len=262144"},
      {WindowUpdateHeader(2, kRst, 0), Bytes({0, 1, 0, 8, 0, 0, 0, 2, 0, 0, 0, 0}),
       "window-update stream=2 flags=RST len=0"},
      {PingHeader(kAck, 0xFFFFFFFE), Bytes({0, 2, 0, 2, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFE}),
       "ping stream=0 flags=ACK len=4294967294"},
      {GoAwayHeader(GoAwayCode::kProtocolError), Bytes({0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       "go-away stream=0 flags=0 len=1"},
      {Header{7, 9, 0x8010, 0xFFFFFFFF, 3},
       Bytes({7, 9, 0x80, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 3}),
       "type-9 stream=4294967295 flags=32784 len=3"},
  };
  for (const Case& c : cases) {
    EncodedHeader e = EncodeHeader(c.header);
    std::string encoded(e.begin(), e.end());
    EXPECT_EQ(encoded, c.wire) << c.described;
    Header decoded = DecodeHeader(c.wire);
    EXPECT_EQ(decoded, c.header) << c.described;
    std::string again;
    AppendHeader(decoded, again);
    EXPECT_EQ(again, c.wire) << c.described;
    EXPECT_EQ(Describe(decoded), c.described);
  }
}

TEST(FrameTest, DecodeReadsOnlyTheHeader) {
  std::string wire = Bytes({0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 2}) + "hi";
  EXPECT_EQ(DecodeHeader(wire), DataHeader(3, 0, 2));
}

}  // namespace
}  // namespace mux
