// The non-blocking TLS stream over loopback, driven as a readiness loop
// drives it (a poller, waits bounded by a deadline), against a blocking
// OpenSSL client on threads of its own: data both ways, a large write that
// waits for the client, bytes held after a short read, and the ways a
// connection ends.
#include "plugin/tls/tls_stream.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "plugin/tls/tls_internal.h"
#include "tls_client.h"

namespace plugin {
namespace {

using platform::Poller;
using testing::ConnectTo;
using testing::OpenSslClient;
using Clock = std::chrono::steady_clock;

// How long a step may take before the test fails; it only bounds a failing
// test.
constexpr std::chrono::seconds kBound{20};

// Bytes that differ from one position to the next, so that a lost, doubled
// or reordered piece shows.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

std::span<uint8_t> Bytes(std::string& s) { return {reinterpret_cast<uint8_t*>(s.data()), s.size()}; }
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class TlsStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(setup_.Make());
    poller_ = testing::NewPoller();
    ASSERT_TRUE(poller_);
    Connect();
  }

  void TearDown() override { Disconnect(); }

  // Ends the connection of Connect(), from both sides.
  void Disconnect() {
    // A client thread blocked on a server that failed the test wakes up.
    client_.ShutdownBoth();
    for (std::thread& t : peers_) {
      if (t.joinable()) t.join();
    }
    peers_.clear();
    if (stream_) poller_->Remove(stream_->socket());
    stream_.reset();
    tls_client_.reset();
    client_ = platform::Socket();
  }

  // The client's handshake on a thread, the server's here (blocking), then
  // the server's side as a stream on the poller.
  void Connect() {
    client_ = ConnectTo(*setup_.listener);
    tls_client_ = std::make_unique<OpenSslClient>(client_, setup_.server, &setup_.client);
    bool client_ok = false;
    std::thread hello([&] { client_ok = tls_client_->Connect(); });
    auto accepted = setup_.listener->Accept();
    ASSERT_TRUE(accepted.ok());
    platform::Socket sock = std::move(accepted).value();
    Ssl ssl(SSL_new(setup_.tls->impl().ctx.get()));
    ASSERT_TRUE(ssl && SSL_set_fd(ssl.get(), static_cast<int>(sock.get())) == 1);
    const bool server_ok = SSL_accept(ssl.get()) == 1;
    hello.join();
    ASSERT_TRUE(server_ok && client_ok);
    ASSERT_TRUE(sock.PrepareForEventLoop().ok());
    stream_ = NewTlsStream(std::move(sock), std::move(ssl));
    ASSERT_TRUE(poller_->Add(stream_->socket(), Poller::kReadable, 1).ok());
  }

  // Runs `work` as the client, on a thread of its own.
  void Client(std::function<void(OpenSslClient&)> work) {
    peers_.emplace_back([this, work = std::move(work)] { work(*tls_client_); });
  }

  // Waits until the stream's socket is ready for `events`; false once
  // `end` has passed.
  bool Await(uint32_t events, Clock::time_point end) {
    if (!poller_->Modify(stream_->socket(), events, 1).ok()) return false;
    std::array<Poller::Event, 4> out;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      auto n = poller_->Wait(out, static_cast<int>(left));
      if (!n.ok()) return false;
      if (*n > 0) return true;
    }
  }

  // Reads until something other than kWouldBlock comes, waiting for what
  // the stream wants in between (kWouldBlock again when kBound ran out).
  StreamIo ReadOnce(std::span<uint8_t> buf) {
    const Clock::time_point end = Clock::now() + kBound;
    for (;;) {
      StreamIo io = stream_->Read(buf);
      if (io.kind != StreamIo::kWouldBlock || !Await(stream_->read_wants(), end)) return io;
    }
  }

  // Reads `n` bytes; fewer when the stream ended, failed or kBound ran out.
  std::string ReadExactly(size_t n) {
    std::string out(n, '\0');
    size_t done = 0;
    while (done < n) {
      StreamIo io = ReadOnce(Bytes(out).subspan(done));
      if (io.kind != StreamIo::kDone) break;
      done += io.bytes;
    }
    out.resize(done);
    return out;
  }

  // Writes all of `bytes`, retrying after kWouldBlock with the rest copied
  // into a new buffer (the library must accept a moved one); false when the
  // stream failed or kBound ran out. Counts the kWouldBlock answers.
  bool WriteAll(const std::string& bytes, size_t* would_block = nullptr) {
    const Clock::time_point end = Clock::now() + kBound;
    size_t done = 0;
    std::string rest = bytes;
    while (done < bytes.size()) {
      StreamIo io = stream_->Write(Bytes(rest));
      if (io.kind == StreamIo::kDone) {
        EXPECT_GT(io.bytes, 0u);
        done += io.bytes;
        rest.erase(0, io.bytes);
        continue;
      }
      if (io.kind != StreamIo::kWouldBlock) return false;
      if (would_block) ++*would_block;
      EXPECT_EQ(stream_->write_wants(), Poller::kWritable);
      rest = bytes.substr(done);  // the same bytes, from another buffer
      if (!Await(stream_->write_wants(), end)) return false;
    }
    return true;
  }

  testing::TrustedSetup setup_;
  std::unique_ptr<Poller> poller_;
  platform::Socket client_;
  std::unique_ptr<OpenSslClient> tls_client_;
  std::unique_ptr<TlsStream> stream_;
  std::vector<std::thread> peers_;
};

TEST_F(TlsStreamTest, SmallAndLargeDataGoBothWays) {
  // One byte, less than a record, several records.
  const size_t sizes[] = {1, 1000, size_t{300} * 1024};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string up = Pattern(size);
    const std::string down = Pattern(size + 1);
    std::string client_got;
    Client([&](OpenSslClient& c) {
      if (c.WriteAll(up)) client_got = c.ReadExactly(down.size());
    });
    EXPECT_EQ(ReadExactly(up.size()), up);
    EXPECT_TRUE(WriteAll(down));
    peers_.back().join();
    EXPECT_EQ(client_got, down);
  }
}

TEST_F(TlsStreamTest, ALargeWriteWaitsForTheClientInPartialWrites) {
  const std::string big = Pattern(size_t{6} << 20);
  // Nobody reads yet: the socket's buffers fill, and the stream says so.
  size_t done = 0;
  StreamIo io;
  for (;;) {
    io = stream_->Write(Bytes(big).subspan(done));
    if (io.kind != StreamIo::kDone) break;
    done += io.bytes;
    ASSERT_LT(done, big.size()) << "the socket took all of it without a reader";
  }
  ASSERT_EQ(io.kind, StreamIo::kWouldBlock) << io.error;
  EXPECT_EQ(stream_->write_wants(), Poller::kWritable);
  // Then the client reads, and the rest goes out as the socket takes it.
  std::string client_got;
  Client([&](OpenSslClient& c) { client_got = c.ReadExactly(big.size()); });
  size_t would_block = 1;
  EXPECT_TRUE(WriteAll(big.substr(done), &would_block));
  peers_.back().join();
  EXPECT_EQ(client_got.size(), big.size());
  EXPECT_TRUE(client_got == big);
  EXPECT_GE(would_block, 1u);
}

TEST_F(TlsStreamTest, BytesLeftByAShortReadAreReadableWithoutTheSocket) {
  const std::string record = Pattern(1000);  // one record
  Client([&](OpenSslClient& c) { c.WriteAll(record); });
  EXPECT_FALSE(stream_->has_buffered_input());
  std::array<uint8_t, 10> small;
  StreamIo io = ReadOnce(small);
  ASSERT_EQ(io.kind, StreamIo::kDone) << io.error;
  std::string got(reinterpret_cast<const char*>(small.data()), io.bytes);
  // The record is off the socket: the poller reports nothing, the stream
  // holds the rest.
  EXPECT_TRUE(stream_->has_buffered_input());
  ASSERT_TRUE(poller_->Modify(stream_->socket(), Poller::kReadable, 1).ok());
  std::array<Poller::Event, 1> events;
  auto ready = poller_->Wait(events, 0);
  ASSERT_TRUE(ready.ok());
  EXPECT_EQ(*ready, 0u);
  while (stream_->has_buffered_input()) {
    io = stream_->Read(small);
    ASSERT_EQ(io.kind, StreamIo::kDone) << io.error;
    got.append(reinterpret_cast<const char*>(small.data()), io.bytes);
  }
  EXPECT_EQ(got, record);
  EXPECT_EQ(stream_->Read(small).kind, StreamIo::kWouldBlock);
  EXPECT_EQ(stream_->read_wants(), Poller::kReadable);
  EXPECT_FALSE(stream_->has_buffered_input());
}

// Whether this system answers a close with bytes left unread with a reset,
// as TCP stacks do (Wine ends such a connection in order).
bool ClosingWithBytesUnreadResets(platform::Listener& listener) {
  platform::Socket client = ConnectTo(listener);
  auto accepted = listener.Accept();
  if (!accepted.ok() || !accepted->WriteAll("x") || !client.PrepareForEventLoop().ok() ||
      !client.WaitReady(false, static_cast<int>(std::chrono::milliseconds(kBound).count()))) {
    ADD_FAILURE() << "no loopback connection to try a reset on";
    return false;
  }
  client = platform::Socket();
  char b;
  return accepted->ReadSome(&b, 1) == -1;
}

// close_notify and the end of the stream without one both read as the
// client's close, after the bytes it sent; a record that does not decrypt
// is a failure. Each says the same on every later Read.
TEST_F(TlsStreamTest, TheClientsCloseAndABrokenRecordAreTold) {
  enum class End { kCloseNotify, kBareEof, kBrokenRecord };
  struct Case {
    const char* name;
    End end;
    StreamIo::Kind kind;
  };
  const Case cases[] = {
      {"close_notify", End::kCloseNotify, StreamIo::kClosed},
      {"end of stream", End::kBareEof, StreamIo::kClosed},
      {"broken record", End::kBrokenRecord, StreamIo::kError},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) {
      Disconnect();
      Connect();
      if (HasFatalFailure()) return;
    }
    first = false;
    switch (c.end) {
      case End::kCloseNotify:
        ASSERT_TRUE(tls_client_->WriteAll("bye"));
        ASSERT_TRUE(tls_client_->Shutdown());
        EXPECT_EQ(ReadExactly(3), "bye");
        break;
      case End::kBareEof:
        ASSERT_TRUE(tls_client_->WriteAll("bye"));
        EXPECT_EQ(ReadExactly(3), "bye");
        client_.ShutdownBoth();
        break;
      case End::kBrokenRecord:
        // An application-data record of five bytes that are no ciphertext.
        ASSERT_TRUE(client_.WriteAll(std::string("\x17\x03\x03\x00\x05hello", 10)));
        break;
    }
    std::array<uint8_t, 16> buf;
    StreamIo io = ReadOnce(buf);
    EXPECT_EQ(io.kind, c.kind) << io.error;
    EXPECT_EQ(stream_->Read(buf).kind, c.kind);
    EXPECT_FALSE(stream_->has_buffered_input());
    if (c.kind == StreamIo::kError) {
      EXPECT_FALSE(io.error.empty());
      EXPECT_EQ(stream_->Write(Bytes(std::string("late"))).kind, StreamIo::kError);
    }
  }
}

// A reset is a failure, told on every later Read.
TEST_F(TlsStreamTest, AResetIsAFailure) {
  if (!ClosingWithBytesUnreadResets(*setup_.listener)) {
    GTEST_SKIP() << "this system ends a connection closed with bytes unread in order, without a reset";
  }
  // The client closes with the server's bytes unread.
  ASSERT_TRUE(WriteAll("unread"));
  ASSERT_TRUE(client_.PrepareForEventLoop().ok());
  ASSERT_TRUE(client_.WaitReady(false, static_cast<int>(std::chrono::milliseconds(kBound).count())));
  tls_client_.reset();
  client_ = platform::Socket();
  std::array<uint8_t, 16> buf;
  StreamIo io = ReadOnce(buf);
  EXPECT_EQ(io.kind, StreamIo::kError) << io.error;
  EXPECT_FALSE(io.error.empty());
  EXPECT_EQ(stream_->Read(buf).kind, StreamIo::kError);
  EXPECT_FALSE(stream_->has_buffered_input());
}

TEST_F(TlsStreamTest, ShutdownSendsCloseNotifyAndEndsWriting) {
  bool told = false;
  Client([&](OpenSslClient& c) { told = c.ReadsCloseNotify(); });
  stream_->Shutdown();
  stream_->Shutdown();  // once is enough; a second does nothing
  peers_.back().join();
  EXPECT_TRUE(told);
  EXPECT_EQ(stream_->Write(Bytes(std::string("late"))).kind, StreamIo::kClosed);
  // Reading goes on until the client closes.
  Client([&](OpenSslClient& c) { c.WriteAll("after"); });
  EXPECT_EQ(ReadExactly(5), "after");
}

}  // namespace
}  // namespace plugin
