// The StreamBroker over an in-memory session pair: numbers from 1, streams
// matched to their takers in either order with the acknowledgement, the
// waits that end in "timeout waiting for accept" or a closed stream, and
// Dial with its acknowledgement check. The waits are shortened.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "plugin/mux/errors.h"
#include "plugin/netrpc/stream_broker.h"
#include "session_pair.h"

namespace plugin::netrpc {
namespace {

using testing::OpenNumbered;
using testing::ReadNumber;
using testing::SessionPair;

class BrokerTest : public ::testing::Test {
 protected:
  explicit BrokerTest(mux::Clock::duration wait = std::chrono::milliseconds(200))
      : broker_(*pair_.plugin, StreamBroker::Options{wait, 16}) {
    runner_ = std::thread([this] { broker_.Run(); });
  }
  ~BrokerTest() override {
    pair_.plugin->Close();
    pair_.host->Close();
    runner_.join();
  }

  // Reads from a host stream until it ends; returns the bytes, or nothing
  // when the stream had not ended after 10 seconds.
  static std::optional<std::string> ReadToEnd(mux::Stream& s) {
    std::string out;
    char buf[64];
    for (;;) {
      base::Result<size_t> n = s.Read(buf, sizeof buf, mux::After(std::chrono::seconds(10)));
      if (!n.ok() && n.error().As<mux::Timeout>() != nullptr) return std::nullopt;
      if (!n.ok() || *n == 0) return out;
      out.append(buf, *n);
    }
  }

  SessionPair pair_;
  StreamBroker broker_;
  std::thread runner_;
};

TEST_F(BrokerTest, NumbersStartAtOne) {
  EXPECT_EQ(broker_.NextId(), 1u);
  EXPECT_EQ(broker_.NextId(), 2u);
  EXPECT_EQ(broker_.NextId(), 3u);
}

TEST_F(BrokerTest, NumbersAreDistinctAcrossThreads) {
  std::vector<std::future<std::vector<uint32_t>>> takers;
  for (int t = 0; t < 8; ++t) {
    takers.push_back(std::async(std::launch::async, [this] {
      std::vector<uint32_t> got;
      for (int i = 0; i < 500; ++i) got.push_back(broker_.NextId());
      return got;
    }));
  }
  std::set<uint32_t> all;
  for (auto& f : takers) {
    for (uint32_t id : f.get()) all.insert(id);
  }
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), 4000u);
}

TEST_F(BrokerTest, StreamsMeetTheirTakersInEitherOrderWithTheAcknowledgement) {
  // The host's stream first, the taker afterwards.
  auto early = OpenNumbered(*pair_.host, 1);
  ASSERT_TRUE(early->Write("after the number").ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  base::Result<std::shared_ptr<mux::Stream>> taken = broker_.AcceptId(1);
  ASSERT_TRUE(taken.ok()) << taken.error().message();
  EXPECT_EQ(ReadNumber(*early).value(), 1u);
  char buf[16];
  ASSERT_TRUE((*taken)->ReadFull(buf, sizeof buf).ok());
  EXPECT_EQ(std::string(buf, sizeof buf), "after the number");

  // The taker first.
  auto waiting = std::async(std::launch::async, [this] { return broker_.AcceptId(2); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto late = OpenNumbered(*pair_.host, 2);
  base::Result<std::shared_ptr<mux::Stream>> second = waiting.get();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(ReadNumber(*late).value(), 2u);
  ASSERT_TRUE((*second)->Write("ok").ok());
  ASSERT_TRUE(late->ReadFull(buf, 2).ok());
  EXPECT_EQ(std::string(buf, 2), "ok");
}

TEST_F(BrokerTest, ATakerWithoutStreamTimesOut) {
  base::Result<std::shared_ptr<mux::Stream>> got = broker_.AcceptId(9);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "timeout waiting for accept");
}

TEST_F(BrokerTest, AStreamNobodyTakesIsClosedWithoutAcknowledgement) {
  auto stray = OpenNumbered(*pair_.host, 77);
  EXPECT_EQ(ReadToEnd(*stray), "");  // ended, nothing written back
  // The number is gone: a later taker finds nothing.
  base::Result<std::shared_ptr<mux::Stream>> got = broker_.AcceptId(77);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "timeout waiting for accept");
}

TEST_F(BrokerTest, AStreamWithoutItsNumberIsClosed) {
  auto s = pair_.host->Open();
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->Write(std::string(2, '\x01')).ok());
  EXPECT_EQ(ReadToEnd(**s), "");
}


TEST_F(BrokerTest, DialChecksTheAcknowledgement) {
  // The host side: acknowledges the first stream with its number and the
  // second with another.
  std::thread host([this] {
    for (uint32_t answer : {7u, 8u}) {
      auto s = pair_.host->Accept();
      if (!s.ok()) return;
      (void)ReadNumber(**s);
      (void)(*s)->Write(EncodeStreamNumber(answer));
    }
  });
  base::Result<std::shared_ptr<mux::Stream>> good = broker_.Dial(7);
  EXPECT_TRUE(good.ok()) << good.error().message();
  base::Result<std::shared_ptr<mux::Stream>> bad = broker_.Dial(7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "bad ack: 8 (expected 7)");
  host.join();
}

TEST_F(BrokerTest, DialFailsWhenTheHostDoesNotAnswer) {
  base::Result<std::shared_ptr<mux::Stream>> got = broker_.Dial(3);
  EXPECT_FALSE(got.ok());
}

class SlowBrokerTest : public BrokerTest {
 protected:
  SlowBrokerTest() : BrokerTest(std::chrono::seconds(30)) {}
};

// With a wait longer than the test, a filed stream ends only when another
// replaces it: the first stream's end shows that the second is filed.
TEST_F(SlowBrokerTest, ASecondStreamUnderOneNumberReplacesTheFirst) {
  auto first = OpenNumbered(*pair_.host, 5);
  auto second = OpenNumbered(*pair_.host, 5);
  EXPECT_EQ(ReadToEnd(*first), "");  // ended, nothing written back
  base::Result<std::shared_ptr<mux::Stream>> taken = broker_.AcceptId(5);
  ASSERT_TRUE(taken.ok()) << taken.error().message();
  base::Result<uint32_t> ack = ReadNumber(*second);
  ASSERT_TRUE(ack.ok()) << ack.error().message();
  EXPECT_EQ(*ack, 5u);
}

TEST_F(SlowBrokerTest, CloseEndsTheWaitsAndClosesFiledStreams) {
  auto filed = OpenNumbered(*pair_.host, 4);
  auto waiting = std::async(std::launch::async, [this] { return broker_.AcceptId(11); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  broker_.Close();
  base::Result<std::shared_ptr<mux::Stream>> got = waiting.get();
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().As<mux::SessionClosed>(), nullptr);
  EXPECT_EQ(ReadToEnd(*filed), "");
  EXPECT_FALSE(broker_.AcceptId(4).ok());
}

TEST(StreamNumbers, LittleEndianFourBytes) {
  EXPECT_EQ(EncodeStreamNumber(1), std::string("\x01\x00\x00\x00", 4));
  EXPECT_EQ(EncodeStreamNumber(0x01020304), std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ(DecodeStreamNumber("\xff\xff\xff\xff"), 0xffffffffu);
  EXPECT_EQ(DecodeStreamNumber(EncodeStreamNumber(123456789).data()), 123456789u);
}

}  // namespace
}  // namespace plugin::netrpc
