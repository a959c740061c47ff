/*
 * Adapts two kinds of connection to the one interface the event loop drives: a plain socket, whose
 * integer results are sorted into outcomes here, and a TLS stream, whose outcomes are translated
 * one to one. Each adapter owns what it wraps, and callers get them through the two factory
 * functions at the end, since both classes are local to this file.
 */
#include "plugin/h2server/transport.h"

#include <utility>

namespace plugin::h2server {
namespace {

class SocketTransport final : public Transport {
 public:
  explicit SocketTransport(platform::Socket socket) : socket_(std::move(socket)) {}

  TransportIo Read(std::span<uint8_t> buf) override {
    const long n = socket_.TryRead(reinterpret_cast<char*>(buf.data()), buf.size());
    if (n > 0) return {TransportIo::kDone, static_cast<size_t>(n), {}};
    // Zero can mean the peer's end only because `buf` is never empty; a read into no space could
    // give zero on a live connection.
    if (n == 0) return {TransportIo::kClosed, 0, {}};
    if (n == platform::Socket::kWouldBlock) return {TransportIo::kWouldBlock, 0, {}};
    return {TransportIo::kError, 0, "the connection failed while reading"};
  }

  TransportIo Write(std::span<const uint8_t> bytes) override {
    const long n = socket_.TryWrite(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (n > 0) return {TransportIo::kDone, static_cast<size_t>(n), {}};
    // Zero is not kDone, which promises at least one byte: a caller advancing by zero would try
    // again at once instead of waiting for the poller.
    if (n == platform::Socket::kWouldBlock || n == 0) return {TransportIo::kWouldBlock, 0, {}};
    return {TransportIo::kError, 0, "the connection failed while writing"};
  }

  uint32_t read_wants() const override { return platform::Poller::kReadable; }
  uint32_t write_wants() const override { return platform::Poller::kWritable; }
  // Read passes bytes straight from the socket to the caller, so none are held back here.
  bool has_buffered_input() const override { return false; }
  const platform::Socket& socket() const override { return socket_; }
  void Shutdown() override {}

 private:
  platform::Socket socket_;
};

TransportIo FromStream(StreamIo io) {
  switch (io.kind) {
    case StreamIo::kDone:
      return {TransportIo::kDone, io.bytes, {}};
    case StreamIo::kWouldBlock:
      return {TransportIo::kWouldBlock, 0, {}};
    case StreamIo::kClosed:
      return {TransportIo::kClosed, 0, {}};
    case StreamIo::kError:
      break;
  }
  return {TransportIo::kError, 0, std::move(io.error)};
}

class TlsTransport final : public Transport {
 public:
  explicit TlsTransport(std::unique_ptr<TlsStream> stream) : stream_(std::move(stream)) {}

  TransportIo Read(std::span<uint8_t> buf) override { return FromStream(stream_->Read(buf)); }
  TransportIo Write(std::span<const uint8_t> bytes) override { return FromStream(stream_->Write(bytes)); }
  // Asked of the stream rather than fixed as for a plain socket, because a TLS read may have to
  // wait until the socket is writable, and a write until it is readable.
  uint32_t read_wants() const override { return stream_->read_wants(); }
  uint32_t write_wants() const override { return stream_->write_wants(); }
  bool has_buffered_input() const override { return stream_->has_buffered_input(); }
  const platform::Socket& socket() const override { return stream_->socket(); }
  void Shutdown() override { stream_->Shutdown(); }

 private:
  std::unique_ptr<TlsStream> stream_;
};

}  // namespace

std::unique_ptr<Transport> NewTlsTransport(std::unique_ptr<TlsStream> stream) {
  return std::make_unique<TlsTransport>(std::move(stream));
}

std::unique_ptr<Transport> NewSocketTransport(platform::Socket socket) {
  return std::make_unique<SocketTransport>(std::move(socket));
}

}  // namespace plugin::h2server
