/*
 * Checks the 12-byte big-endian frame header against hand-written wire bytes in both directions,
 * through both encoders, and that decoding ignores a body that follows.
 */
#include "plugin/mux/frame.h"

#include <gtest/gtest.h>

#include <string>

namespace mux {
namespace {

// Takes ints so that 0xFF needs no cast; zero bytes are kept, as nothing here ends at a NUL.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

struct Case {
  Header header;
  std::string wire;
};

TEST(FrameTest, EncodesAndDecodesByteForByte) {
  // Flags fill bytes 2 and 3, so kAck | kFin gives 0, 6. The last case has field values no helper
  // makes: they must pass through unchanged, not be rejected.
  const Case cases[] = {
      {DataHeader(1, kSyn, 5), Bytes({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 5})},
      {WindowUpdateHeader(0x01020304, kAck | kFin, 0x00040000),
       Bytes({0, 1, 0, 6, 1, 2, 3, 4, 0, 4, 0, 0})},
      {WindowUpdateHeader(2, kRst, 0), Bytes({0, 1, 0, 8, 0, 0, 0, 2, 0, 0, 0, 0})},
      {PingHeader(kAck, 0xFFFFFFFE), Bytes({0, 2, 0, 2, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFE})},
      {GoAwayHeader(GoAwayCode::kProtocolError), Bytes({0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
      {Header{7, 9, 0x8010, 0xFFFFFFFF, 3},
       Bytes({7, 9, 0x80, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 3})},
  };
  for (const Case& c : cases) {
    EncodedHeader e = EncodeHeader(c.header);
    std::string encoded(e.begin(), e.end());
    EXPECT_EQ(encoded, c.wire);
    Header decoded = DecodeHeader(c.wire);
    EXPECT_EQ(decoded, c.header);
    std::string again;
    AppendHeader(decoded, again);
    EXPECT_EQ(again, c.wire);
  }
}

TEST(FrameTest, DecodeReadsOnlyTheHeader) {
  std::string wire = Bytes({0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 2}) + "hi";
  EXPECT_EQ(DecodeHeader(wire), DataHeader(3, 0, 2));
}

}  // namespace
}  // namespace mux
