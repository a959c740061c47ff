// The session against a hand-driven peer: the frames it sends, and how it
// takes well-formed and malformed frames.
#include "plugin/mux/session.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "log_capture.h"
#include "memory_conn.h"
#include "pattern.h"
#include "plugin/mux/errors.h"
#include "raw_peer.h"

namespace mux {
namespace {

using muxtest::Frame;
using muxtest::Pattern;
using muxtest::LogCapture;
using muxtest::RawPeer;

std::string ReadExactly(Stream& s, size_t n) {
  std::string out(n, '\0');
  base::Status st = s.ReadFull(out.data(), n);
  EXPECT_TRUE(st.ok()) << st.error().message();
  return out;
}

// A Read of the stream on a thread of its own, to be blocked.
std::future<base::Result<size_t>> ReadLater(std::shared_ptr<Stream> s) {
  return std::async(std::launch::async, [s] {
    char buf[8];
    return s->Read(buf, sizeof buf);
  });
}

class SessionTest : public ::testing::Test {
 protected:
  void Start(Role role = Role::kServer, SessionOptions options = {},
             size_t capacity = 1 << 20) {
    auto [ours, theirs] = MemoryConnPair(capacity);
    session_ = Session::Start(std::move(ours), role, options);
    peer_ = std::make_unique<RawPeer>(std::move(theirs));
  }

  // The peer opens stream `id`; the session accepts and acknowledges it.
  std::shared_ptr<Stream> AcceptFromPeer(uint32_t id) {
    peer_->Send(WindowUpdateHeader(id, kSyn, 0));
    base::Result<std::shared_ptr<Stream>> s = session_->Accept();
    EXPECT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(peer_->Expect().header, WindowUpdateHeader(id, kAck, 0));
    return s.ok() ? *s : nullptr;
  }

  // Makes sure the session has handled everything the peer sent before.
  void Sync(uint32_t value) {
    peer_->Send(PingHeader(kSyn, value));
    EXPECT_EQ(peer_->Expect().header, PingHeader(kAck, value));
  }

  LogCapture log_;
  std::unique_ptr<Session> session_;
  std::unique_ptr<RawPeer> peer_;
};

TEST_F(SessionTest, AcceptsAStreamAndAcknowledgesIt) {
  Start();
  std::shared_ptr<Stream> s = AcceptFromPeer(1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id(), 1u);
}

TEST_F(SessionTest, SynOnADataFrameCarriesData) {
  Start();
  peer_->Send(DataHeader(3, kSyn, 4), "ping");
  auto s = session_->Accept();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->id(), 3u);
  EXPECT_EQ(ReadExactly(**s, 4), "ping");
}

TEST_F(SessionTest, OpensIdsOfItsOwnSide) {
  for (auto [role, first] : {std::pair{Role::kServer, 2u}, std::pair{Role::kClient, 1u}}) {
    Start(role);
    for (uint32_t id : {first, first + 2}) {
      auto s = session_->Open();
      ASSERT_TRUE(s.ok());
      EXPECT_EQ((*s)->id(), id);
      EXPECT_EQ(peer_->Expect().header, WindowUpdateHeader(id, kSyn, 0));
    }
    session_->Close();
  }
}

TEST_F(SessionTest, CarriesDataBothWays) {
  Start();
  auto s = AcceptFromPeer(1);
  peer_->Send(DataHeader(1, 0, 5), "hello");
  EXPECT_EQ(ReadExactly(*s, 5), "hello");
  ASSERT_TRUE(s->Write("world!").ok());
  Frame f = peer_->Expect();
  EXPECT_EQ(f.header, DataHeader(1, 0, 6));
  EXPECT_EQ(f.body, "world!");
}

TEST_F(SessionTest, FinHalfClosesEachDirection) {
  Start();
  auto s = AcceptFromPeer(1);
  peer_->Send(DataHeader(1, 0, 3), "abc");
  peer_->Send(WindowUpdateHeader(1, kFin, 0));
  EXPECT_EQ(ReadExactly(*s, 3), "abc");
  char c;
  auto r = s->Read(&c, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0u);  // the end of data, after the data
  // The other direction is still open.
  ASSERT_TRUE(s->Write("x").ok());
  EXPECT_EQ(peer_->Expect().header, DataHeader(1, 0, 1));
  ASSERT_TRUE(s->CloseWrite().ok());
  EXPECT_EQ(peer_->Expect().header, WindowUpdateHeader(1, kFin, 0));
  EXPECT_EQ(s->Write("y").error().As<StreamClosed>() != nullptr, true);
  // Both sides are done: the stream is forgotten and later data is dropped.
  peer_->Send(DataHeader(1, 0, 2), "zz");
  Sync(1);
  EXPECT_NE(log_.text().find("[DEBUG] mux: discarding 2 bytes for stream 1"), std::string::npos);
}

TEST_F(SessionTest, PeerResetFailsBlockedCalls) {
  Start();
  auto s = AcceptFromPeer(1);
  auto reading = ReadLater(s);
  peer_->Send(WindowUpdateHeader(1, kRst, 0));
  auto r = reading.get();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().As<StreamReset>(), nullptr);
  EXPECT_NE(s->Write("x").error().As<StreamReset>(), nullptr);
}

TEST_F(SessionTest, ResetTellsThePeer) {
  Start();
  auto s = AcceptFromPeer(1);
  s->Reset();
  EXPECT_EQ(peer_->Expect().header, WindowUpdateHeader(1, kRst, 0));
  char c;
  EXPECT_NE(s->Read(&c, 1).error().As<StreamReset>(), nullptr);
}

TEST_F(SessionTest, GrantsWindowOnceHalfOfItIsRead) {
  Start();
  auto s = AcceptFromPeer(1);
  constexpr uint32_t kHalf = kInitialWindow / 2;
  std::string data = Pattern(kInitialWindow, 1);
  for (size_t off = 0; off < data.size(); off += 65536) {
    peer_->Send(DataHeader(1, 0, 65536), std::string_view(data).substr(off, 65536));
  }
  EXPECT_EQ(ReadExactly(*s, kHalf - 1), data.substr(0, kHalf - 1));
  Sync(1);  // no window update yet: the ping answer comes first
  EXPECT_EQ(ReadExactly(*s, 1), data.substr(kHalf - 1, 1));
  EXPECT_EQ(peer_->Expect().header, WindowUpdateHeader(1, 0, kHalf));
  // One read of more than half grants all of it at once.
  peer_->Send(DataHeader(1, 0, kHalf / 2), Pattern(kHalf / 2, 8));
  Sync(2);
  EXPECT_EQ(ReadExactly(*s, kHalf + kHalf / 2).size(), kHalf + kHalf / 2);
  EXPECT_EQ(peer_->Expect().header, WindowUpdateHeader(1, 0, kHalf + kHalf / 2));
}

TEST_F(SessionTest, DataBeyondTheWindowEndsTheSession) {
  Start();
  auto s = AcceptFromPeer(1);
  peer_->Send(DataHeader(1, 0, kInitialWindow), Pattern(kInitialWindow, 2));
  peer_->Send(DataHeader(1, 0, 1), "!");
  EXPECT_EQ(peer_->Expect().header, GoAwayHeader(GoAwayCode::kProtocolError));
  EXPECT_TRUE(peer_->AtEnd());
  EXPECT_NE(log_.text().find("[ERR] mux: stream 1 exceeded its receive window"),
            std::string::npos);
  auto accepted = session_->Accept();
  ASSERT_FALSE(accepted.ok());
  EXPECT_NE(accepted.error().As<SessionClosed>(), nullptr);
}

TEST_F(SessionTest, WriterNeverExceedsTheGrantedWindow) {
  Start();
  auto s = AcceptFromPeer(1);
  const std::string data = Pattern(3 * kInitialWindow + 12345, 3);
  auto writing = std::async(std::launch::async, [&] { return s->Write(data); });
  // Grants of assorted sizes, each given only once the last was used up.
  const uint32_t grants[] = {1, 1000, 100000, kInitialWindow, 2 * kInitialWindow};
  uint64_t credit = kInitialWindow;
  size_t next_grant = 0;
  std::string received;
  while (received.size() < data.size()) {
    Frame f = peer_->Expect();
    ASSERT_EQ(f.header.type, static_cast<uint8_t>(FrameType::kData));
    ASSERT_EQ(f.header.stream_id, 1u);
    ASSERT_LE(f.header.length, kInitialWindow);
    received += f.body;
    ASSERT_LE(received.size(), credit) << "sent beyond the window";
    if (received.size() == credit) {
      ASSERT_LT(next_grant, std::size(grants));
      Sync(100 + static_cast<uint32_t>(next_grant));  // nothing more before the grant
      peer_->Send(WindowUpdateHeader(1, 0, grants[next_grant]));
      credit += grants[next_grant++];
    }
  }
  EXPECT_TRUE(writing.get().ok());
  EXPECT_TRUE(received == data);
}

TEST_F(SessionTest, AnswersPingsWithTheSameValue) {
  Start();
  peer_->Send(PingHeader(kSyn, 0xDEADBEEF));
  EXPECT_EQ(peer_->Expect().header, PingHeader(kAck, 0xDEADBEEF));
}

TEST_F(SessionTest, PingWaitsForTheAnswer) {
  Start();
  auto pinging = std::async(std::launch::async, [&] { return session_->Ping(); });
  Frame f = peer_->Expect();
  ASSERT_EQ(f.header.type, static_cast<uint8_t>(FrameType::kPing));
  ASSERT_EQ(f.header.flags, kSyn);
  peer_->Send(PingHeader(kAck, f.header.length + 1));  // not ours: ignored
  peer_->Send(PingHeader(kAck, f.header.length));
  EXPECT_TRUE(pinging.get().ok());
  // Unanswered, the ping runs into its deadline.
  auto late = session_->Ping(After(std::chrono::milliseconds(20)));
  ASSERT_FALSE(late.ok());
  EXPECT_NE(late.error().As<Timeout>(), nullptr);
}

TEST_F(SessionTest, PeerGoAwayStopsOpeningStreams) {
  Start();
  peer_->Send(GoAwayHeader(GoAwayCode::kNormal));
  Sync(1);
  EXPECT_FALSE(session_->Open().ok());
  EXPECT_FALSE(session_->closed());
  EXPECT_TRUE(AcceptFromPeer(1));  // the peer's own streams still come
}

TEST_F(SessionTest, PeerGoAwayWithAnErrorEndsTheSession) {
  const std::pair<uint32_t, const char*> cases[] = {
      {1, "[ERR] mux: the peer went away reporting a protocol error"},
      {2, "[ERR] mux: the peer went away reporting an internal error"},
      {9, "[ERR] mux: the peer went away with the unknown code 9"},
  };
  for (auto [code, line] : cases) {
    Start();
    peer_->Send(Header{kVersion, static_cast<uint8_t>(FrameType::kGoAway), 0, 0, code});
    EXPECT_TRUE(peer_->AtEnd()) << code;
    session_->Wait();
    EXPECT_NE(log_.text().find(line), std::string::npos) << code;
    EXPECT_NE(session_->Accept().error().As<SessionClosed>(), nullptr);
  }
}

TEST_F(SessionTest, GoAwayRefusesLaterStreams) {
  Start();
  auto open = AcceptFromPeer(1);
  peer_->Send(WindowUpdateHeader(3, kSyn, 0));  // waits in the backlog
  Sync(1);
  ASSERT_TRUE(session_->GoAway().ok());
  EXPECT_EQ(peer_->Expect().header, GoAwayHeader(GoAwayCode::kNormal));
  peer_->Send(WindowUpdateHeader(5, kSyn, 0));
  EXPECT_EQ(peer_->Expect().header, WindowUpdateHeader(5, kRst, 0));
  auto waiting = session_->Accept();
  ASSERT_TRUE(waiting.ok());
  EXPECT_EQ((*waiting)->id(), 3u);
  EXPECT_NE(session_->Accept().error().As<SessionClosed>(), nullptr);
  // Streams already open go on working.
  peer_->Send(DataHeader(1, 0, 2), "ok");
  EXPECT_EQ(ReadExactly(*open, 2), "ok");
}

struct Malformed {
  const char* name;
  std::vector<Header> frames;
  const char* log;
};

TEST_F(SessionTest, MalformedFramesEndTheSessionWithAProtocolError) {
  const Malformed cases[] = {
      {"version", {Header{1, 0, 0, 1, 0}}, "invalid protocol version 1"},
      {"type", {Header{0, 4, 0, 0, 0}}, "invalid frame type 4"},
      {"oversized data", {DataHeader(1, kSyn, kInitialWindow + 1)},
       "data frame of 262145 bytes on stream 1 exceeds the receive window of 262144"},
      {"our parity", {WindowUpdateHeader(2, kSyn, 0)}, "the peer opened stream 2, an id of this side"},
      {"duplicate", {WindowUpdateHeader(1, kSyn, 0), WindowUpdateHeader(1, kSyn, 0)},
       "duplicate stream 1"},
      {"data on stream 0", {DataHeader(0, 0, 0)}, "data frame for stream 0"},
      {"window on stream 0", {WindowUpdateHeader(0, 0, 5)}, "window update for stream 0"},
      {"window overflow", {WindowUpdateHeader(1, kSyn, 0xFFFFFFFF)},
       "window update overflows the send window of stream 1"},
  };
  for (const Malformed& c : cases) {
    Start();
    for (const Header& h : c.frames) peer_->Send(h);
    EXPECT_EQ(peer_->Expect().header, GoAwayHeader(GoAwayCode::kProtocolError)) << c.name;
    EXPECT_TRUE(peer_->AtEnd()) << c.name;
    EXPECT_NE(log_.text().find(std::string("[ERR] mux: ") + c.log), std::string::npos) << c.name;
    auto accepted = session_->Accept();
    ASSERT_FALSE(accepted.ok()) << c.name;
    EXPECT_NE(accepted.error().As<SessionClosed>(), nullptr) << c.name;
  }
}

TEST_F(SessionTest, DataAfterFinResetsOnlyThatStream) {
  Start();
  auto s = AcceptFromPeer(1);
  peer_->Send(WindowUpdateHeader(1, kFin, 0));
  peer_->Send(DataHeader(1, 0, 1), "x");
  EXPECT_EQ(peer_->Expect().header, WindowUpdateHeader(1, kRst, 0));
  EXPECT_NE(log_.text().find("[ERR] mux: data after FIN on stream 1; resetting it"),
            std::string::npos);
  EXPECT_TRUE(AcceptFromPeer(3));
}

TEST_F(SessionTest, BacklogBoundsStreamsWaitingForAccept) {
  SessionOptions options;
  options.accept_backlog = 2;
  Start(Role::kServer, options);
  for (uint32_t id : {1u, 3u, 5u}) peer_->Send(WindowUpdateHeader(id, kSyn, 0));
  EXPECT_EQ(peer_->Expect().header, WindowUpdateHeader(5, kRst, 0));
  EXPECT_NE(log_.text().find("[WARN] mux: accept backlog full, resetting stream 5"),
            std::string::npos);
  for (uint32_t id : {1u, 3u}) {
    auto s = session_->Accept();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)->id(), id);
  }
}

TEST_F(SessionTest, BoundsTheStreamsOpenAtOnce) {
  SessionOptions options;
  options.max_streams = 3;
  Start(Role::kServer, options);
  auto ours = session_->Open();
  ASSERT_TRUE(ours.ok());
  EXPECT_EQ(peer_->Expect().header, WindowUpdateHeader(2, kSyn, 0));
  auto a = AcceptFromPeer(1);
  auto b = AcceptFromPeer(3);
  peer_->Send(WindowUpdateHeader(5, kSyn, 0));
  EXPECT_EQ(peer_->Expect().header, WindowUpdateHeader(5, kRst, 0));
  EXPECT_NE(log_.text().find("[WARN] mux: too many open streams, resetting stream 5"),
            std::string::npos);
  EXPECT_FALSE(session_->Open().ok());
  // A stream both sides have closed makes room again.
  a->Close();
  EXPECT_EQ(peer_->Expect().header, WindowUpdateHeader(1, kFin, 0));
  peer_->Send(WindowUpdateHeader(1, kFin, 0));
  EXPECT_TRUE(AcceptFromPeer(7));
}

TEST_F(SessionTest, APeerThatStopsReadingCannotQueueControlFramesWithoutEnd) {
  SessionOptions options;
  options.max_pending_control = 4;
  Start(Role::kServer, options, /*capacity=*/16);
  // Each ping asks for an answer that the peer never reads; the session
  // shuts the connection once too many wait.
  for (uint32_t i = 0; i < 64; ++i) {
    std::string ping;
    AppendHeader(PingHeader(kSyn, i), ping);
    if (!peer_->conn().Write(ping).ok()) break;
  }
  session_->Wait();
  EXPECT_NE(log_.text().find("[ERR] mux: the peer is not reading; ending the session"),
            std::string::npos);
}

TEST_F(SessionTest, WritersWaitWhileTheOutgoingQueueIsFull) {
  SessionOptions options;
  options.max_queued_bytes = 64 * 1024;
  Start(Role::kServer, options, /*capacity=*/1024);
  // The peer takes no bytes. Windows would allow every write below, but once
  // the queue is full (one batch may sit with the blocked sender, and one
  // frame may go beyond the bound) writers wait instead of queueing more.
  int queued = 0;
  base::Status st;
  for (int i = 0; i < 6; ++i) {
    auto s = session_->Open();
    ASSERT_TRUE(s.ok());
    st = (*s)->Write(Pattern(kInitialWindow, i), After(std::chrono::milliseconds(50)));
    if (!st.ok()) break;
    ++queued;
  }
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().As<Timeout>(), nullptr);
  EXPECT_LE(queued, 2);
  EXPECT_FALSE(session_->closed());
}

TEST_F(SessionTest, TakesFramesSplitAtEveryByte) {
  Start();
  std::string bytes;
  AppendHeader(DataHeader(1, kSyn, 3), bytes);
  bytes += "abc";
  AppendHeader(DataHeader(1, 0, 2), bytes);
  bytes += "de";
  for (char c : bytes) peer_->SendBytes(std::string(1, c));
  auto s = session_->Accept();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(ReadExactly(**s, 5), "abcde");
}

// Large bodies are read in place together with the bytes behind them; the
// frames behind must arrive whole, and so must bodies read into buffers
// that earlier bodies used.
TEST_F(SessionTest, TakesLargeBodiesAndTheFramesBehindThemInOneGo) {
  Start();
  auto s = AcceptFromPeer(1);
  // Each body followed by a ping, all in one write; together less than the
  // window. The second round repeats the first three.
  constexpr size_t k64 = size_t{64} * 1024;
  const size_t sizes[] = {k64, 3, k64 - 7, 20000, 1, k64};
  auto round = [&](size_t frames, std::string* expected) {
    std::string bytes;
    for (size_t i = 0; i < frames; ++i) {
      std::string body = Pattern(sizes[i], static_cast<uint32_t>(10 + i));
      AppendHeader(DataHeader(1, 0, static_cast<uint32_t>(sizes[i])), bytes);
      bytes += body;
      *expected += body;
      AppendHeader(PingHeader(kSyn, static_cast<uint32_t>(i)), bytes);
    }
    peer_->SendBytes(bytes);
    for (uint32_t i = 0; i < frames; ++i) EXPECT_EQ(peer_->Expect().header, PingHeader(kAck, i));
  };
  std::string first;
  round(std::size(sizes), &first);
  ASSERT_EQ(first.size(), 216605u);
  // Read in pieces across the frames, giving the buffers back as they go.
  std::string got;
  for (int i = 0; i < 4; ++i) got += ReadExactly(*s, 50000);
  got += ReadExactly(*s, first.size() - got.size());
  EXPECT_TRUE(got == first);
  // The third piece took the read part past half of the window.
  EXPECT_EQ(peer_->Expect().header, WindowUpdateHeader(1, 0, 150000));
  std::string second;
  round(3, &second);
  EXPECT_TRUE(ReadExactly(*s, second.size()) == second);
}

TEST_F(SessionTest, TellsACleanEndFromABrokenOne) {
  Start();
  peer_->conn().Close();
  EXPECT_NE(session_->Accept().error().As<EndOfData>(), nullptr);

  Start();
  peer_->SendBytes(std::string(5, '\0'));  // part of a header
  peer_->conn().Close();
  auto broken = session_->Accept();
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().As<SessionClosed>(), nullptr);
  EXPECT_EQ(broken.error().message(), "session closed: the connection ended inside a frame header");

  // After the peer's normal go away no stream can be lost, however the
  // connection ends: Accept sees the end of data.
  Start();
  peer_->Send(GoAwayHeader(GoAwayCode::kNormal));
  Sync(1);
  peer_->SendBytes(std::string(5, '\0'));
  peer_->conn().Close();
  session_->Wait();
  EXPECT_NE(session_->Accept().error().As<EndOfData>(), nullptr);
}

TEST_F(SessionTest, CloseSendsGoAwayAndFailsBlockedCalls) {
  Start();
  auto s = AcceptFromPeer(1);
  auto reading = ReadLater(s);
  session_->Close();
  auto r = reading.get();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().As<SessionClosed>(), nullptr);
  EXPECT_NE(s->Write("x").error().As<SessionClosed>(), nullptr);
  EXPECT_EQ(peer_->Expect().header, GoAwayHeader(GoAwayCode::kNormal));
  EXPECT_TRUE(peer_->AtEnd());
  EXPECT_TRUE(session_->closed());
}

TEST_F(SessionTest, StreamCloseDiscardsAndCreditsPendingData) {
  Start();
  auto s = AcceptFromPeer(1);
  peer_->Send(DataHeader(1, 0, 100), Pattern(100, 4));
  Sync(1);
  s->Close();
  EXPECT_EQ(peer_->Expect().header, WindowUpdateHeader(1, 0, 100));
  EXPECT_EQ(peer_->Expect().header, WindowUpdateHeader(1, kFin, 0));
  char c;
  EXPECT_NE(s->Read(&c, 1).error().As<StreamClosed>(), nullptr);
  // Data the peer still sends is dropped, and credited once half a window
  // has come.
  peer_->Send(DataHeader(1, 0, kInitialWindow / 2), Pattern(kInitialWindow / 2, 5));
  EXPECT_EQ(peer_->Expect().header, WindowUpdateHeader(1, 0, kInitialWindow / 2));
}

TEST_F(SessionTest, DeadlinesBoundTheWaits) {
  Start();
  auto accepted = session_->Accept(After(std::chrono::milliseconds(10)));
  ASSERT_FALSE(accepted.ok());
  EXPECT_NE(accepted.error().As<Timeout>(), nullptr);
  auto s = AcceptFromPeer(1);
  char c;
  EXPECT_NE(s->Read(&c, 1, After(std::chrono::milliseconds(10))).error().As<Timeout>(), nullptr);
  ASSERT_TRUE(s->Write(Pattern(kInitialWindow, 6)).ok());  // uses up the window
  EXPECT_NE(s->Write("x", After(std::chrono::milliseconds(10))).error().As<Timeout>(), nullptr);
}

// The next frame from the session, failing (instead of hanging) when none
// comes within a generous while.
Frame ExpectSoon(RawPeer& peer) {
  auto next = std::async(std::launch::async, [&peer] { return peer.Expect(); });
  if (next.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "no frame came";
    peer.conn().Close();
  }
  return next.get();
}

TEST_F(SessionTest, StreamsClosedHereThatThePeerNeverClosesAreResetAfterTheCloseTimeout) {
  SessionOptions options;
  options.max_streams = 2;
  options.close_timeout = std::chrono::milliseconds(50);
  Start(Role::kServer, options);
  auto a = AcceptFromPeer(1);
  auto b = AcceptFromPeer(3);
  a->Close();
  b->Close();
  EXPECT_EQ(peer_->Expect().header, WindowUpdateHeader(1, kFin, 0));
  EXPECT_EQ(peer_->Expect().header, WindowUpdateHeader(3, kFin, 0));
  // Both still count until the timeout: the peer has not closed its side.
  peer_->Send(WindowUpdateHeader(5, kSyn, 0));
  EXPECT_EQ(peer_->Expect().header, WindowUpdateHeader(5, kRst, 0));
  // Then they are reset, and make room.
  EXPECT_EQ(ExpectSoon(*peer_).header, WindowUpdateHeader(1, kRst, 0));
  EXPECT_EQ(ExpectSoon(*peer_).header, WindowUpdateHeader(3, kRst, 0));
  EXPECT_TRUE(AcceptFromPeer(7));
  EXPECT_TRUE(session_->Open().ok());
}

TEST_F(SessionTest, TheCloseTimeoutSparesStreamsThePeerClosesAndHalfClosedOnes) {
  SessionOptions options;
  // Long enough for the peer's close to be handled within it on a loaded
  // machine (under a sanitizer too); the test then waits past it.
  options.close_timeout = std::chrono::milliseconds(300);
  Start(Role::kServer, options);
  auto closed_by_both = AcceptFromPeer(1);
  auto half_closed = AcceptFromPeer(3);
  closed_by_both->Close();
  EXPECT_EQ(peer_->Expect().header, WindowUpdateHeader(1, kFin, 0));
  peer_->Send(WindowUpdateHeader(1, kFin, 0));
  Sync(8);
  // Only this side's writing ends: the peer may go on sending.
  ASSERT_TRUE(half_closed->CloseWrite().ok());
  EXPECT_EQ(peer_->Expect().header, WindowUpdateHeader(3, kFin, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  peer_->Send(DataHeader(3, 0, 4), "late");
  EXPECT_EQ(ReadExactly(*half_closed, 4), "late");
  // Nothing was reset: the next frame answers this ping.
  Sync(9);
}

}  // namespace
}  // namespace mux
