// Two sessions talking to each other: whole transfers, many streams at once,
// flow control under load, over memory and over loopback TCP.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "memory_conn.h"
#include "pattern.h"
#include "plugin/mux/errors.h"
#include "plugin/mux/session.h"

namespace mux {
namespace {

using muxtest::Pattern;
using muxtest::ReadAll;

struct Pair {
  std::unique_ptr<Session> client;
  std::unique_ptr<Session> server;
};

Pair OverMemory(size_t capacity = 1 << 20) {
  auto [a, b] = MemoryConnPair(capacity);
  return {Session::Start(std::move(a), Role::kClient), Session::Start(std::move(b), Role::kServer)};
}

Pair OverTcp() {
  auto listener = muxtest::TcpListener::Open();
  EXPECT_TRUE(listener.ok());
  auto connecting = std::async(std::launch::async, [&] { return muxtest::Connect((*listener)->port()); });
  auto accepted = (*listener)->Accept();
  auto connected = connecting.get();
  EXPECT_TRUE(accepted.ok() && connected.ok());
  return {Session::Start(std::move(*connected), Role::kClient),
          Session::Start(std::move(*accepted), Role::kServer)};
}

// Serves every stream the session accepts by echoing it back, until the
// session ends.
class EchoServer {
 public:
  explicit EchoServer(Session& session) {
    acceptor_ = std::thread([this, &session] {
      for (;;) {
        auto s = session.Accept();
        if (!s.ok()) return;
        echoes_.emplace_back([stream = *s] {
          std::string data = ReadAll(*stream);
          (void)stream->Write(data);
          stream->Close();
        });
      }
    });
  }
  ~EchoServer() {
    acceptor_.join();
    for (auto& t : echoes_) t.join();
  }

 private:
  std::thread acceptor_;
  std::vector<std::thread> echoes_;  // touched by acceptor_ only, until joined
};

// Sends `data` on a new stream, half-closes and returns what comes back.
std::string RoundTrip(Session& session, const std::string& data) {
  auto s = session.Open();
  EXPECT_TRUE(s.ok());
  if (!s.ok()) return "";
  auto reading = std::async(std::launch::async, [stream = *s] { return ReadAll(*stream); });
  EXPECT_TRUE((*s)->Write(data).ok());
  EXPECT_TRUE((*s)->CloseWrite().ok());
  std::string back = reading.get();
  (*s)->Close();
  return back;
}

// A stream the client opened and the server accepted; its first byte, "x",
// is on its way to the server.
struct Opened {
  std::shared_ptr<Stream> client_end;
  std::shared_ptr<Stream> server_end;
};

Opened OpenOne(Pair& p) {
  auto a = p.client->Open();
  EXPECT_TRUE(a.ok());
  if (!a.ok()) return {};
  EXPECT_TRUE((*a)->Write("x").ok());
  auto b = p.server->Accept();
  EXPECT_TRUE(b.ok());
  if (!b.ok()) return {};
  return {*a, *b};
}

TEST(SessionPairTest, LargeTransfersArriveIntactBothWaysAtOnce) {
  Pair p = OverMemory(64 * 1024);
  auto opened = p.client->Open();
  ASSERT_TRUE(opened.ok());
  std::shared_ptr<Stream> a = *opened;
  ASSERT_TRUE(a->Write("").ok());  // nothing is sent for no data
  const std::string up = Pattern(8 << 20, 1);
  const std::string down = Pattern(6 << 20, 2);
  // The server learns of the stream from its SYN; both sides then write and
  // read at the same time.
  auto serving = std::async(std::launch::async, [&] {
    auto b = p.server->Accept();
    if (!b.ok()) return std::string();
    auto writing = std::async(std::launch::async, [&] {
      EXPECT_TRUE((*b)->Write(down).ok());
      EXPECT_TRUE((*b)->CloseWrite().ok());
    });
    std::string got = ReadAll(**b);
    writing.get();
    return got;
  });
  auto writing = std::async(std::launch::async, [&] {
    EXPECT_TRUE(a->Write(up).ok());
    EXPECT_TRUE(a->CloseWrite().ok());
  });
  std::string got_down = ReadAll(*a);
  writing.get();
  std::string got_up = serving.get();
  EXPECT_EQ(got_up.size(), up.size());
  EXPECT_TRUE(got_up == up);
  EXPECT_EQ(got_down.size(), down.size());
  EXPECT_TRUE(got_down == down);
}

void ManyStreams(Pair p, int streams, size_t size) {
  EchoServer echo(*p.server);
  std::vector<std::future<bool>> results;
  for (int i = 0; i < streams; ++i) {
    results.push_back(std::async(std::launch::async, [&, i] {
      std::string data = Pattern(size + static_cast<size_t>(i), static_cast<uint32_t>(i));
      return RoundTrip(*p.client, data) == data;
    }));
  }
  for (int i = 0; i < streams; ++i) EXPECT_TRUE(results[i].get()) << "stream " << i;
  p.client->Close();
}

TEST(SessionPairTest, ManyConcurrentStreamsOverMemory) { ManyStreams(OverMemory(), 64, 600 * 1024); }

TEST(SessionPairTest, ManyConcurrentStreamsOverTcp) { ManyStreams(OverTcp(), 16, 2 << 20); }

TEST(SessionPairTest, StreamsOpenedByTheServerSideWorkToo) {
  Pair p = OverMemory();
  EchoServer echo(*p.client);
  std::string data = Pattern(kInitialWindow * 3, 9);
  EXPECT_TRUE(RoundTrip(*p.server, data) == data);
  p.server->Close();
}

TEST(SessionPairTest, AWriterToAStalledReaderBlocksAtTheWindow) {
  Pair p = OverMemory();
  auto [a, b] = OpenOne(p);
  ASSERT_TRUE(a && b);
  // Nobody reads: the writer gets one window through and then waits.
  std::string data = Pattern(4 * kInitialWindow, 3);
  auto stuck = a->Write(data, After(std::chrono::milliseconds(50)));
  ASSERT_FALSE(stuck.ok());
  EXPECT_NE(stuck.error().As<Timeout>(), nullptr);
  std::string got(kInitialWindow, '\0');
  ASSERT_TRUE(b->ReadFull(got.data(), got.size()).ok());
  EXPECT_TRUE(got == "x" + data.substr(0, kInitialWindow - 1));
  EXPECT_FALSE(p.server->closed());  // no window was overrun
  EXPECT_FALSE(p.client->closed());
}

TEST(SessionPairTest, ClosingASessionFailsWritersAndReadersOnBothSides) {
  Pair p = OverMemory();
  Opened opened = OpenOne(p);
  std::shared_ptr<Stream> a = opened.client_end, b = opened.server_end;
  ASSERT_TRUE(a && b);
  auto writing = std::async(std::launch::async, [&] { return a->Write(Pattern(4 * kInitialWindow, 4)); });
  auto reading = std::async(std::launch::async, [&] {
    char buf[16];
    base::Result<size_t> r = b->Read(buf, 1);  // the "x"
    while (r.ok() && *r > 0) r = b->Read(buf, sizeof buf, After(std::chrono::seconds(30)));
    return r;
  });
  p.client->Close();
  base::Status w = writing.get();
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().As<SessionClosed>(), nullptr);
  // The server sees the client's go away and the end of the connection.
  base::Result<size_t> r = reading.get();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().As<SessionClosed>(), nullptr);
  p.server->Wait();
  EXPECT_NE(p.server->Accept().error().As<EndOfData>(), nullptr);
}

TEST(SessionPairTest, PingsEachWay) {
  Pair p = OverTcp();
  EXPECT_TRUE(p.client->Ping().ok());
  EXPECT_TRUE(p.server->Ping().ok());
  std::vector<std::future<bool>> pings;
  for (int i = 0; i < 20; ++i) {
    pings.push_back(std::async(std::launch::async, [&] { return p.client->Ping().ok(); }));
  }
  for (auto& f : pings) EXPECT_TRUE(f.get());
}

}  // namespace
}  // namespace mux
