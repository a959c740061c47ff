/*
 * Adapts platform sockets to the connection interface by turning their return values into Result
 * and Status errors. A listener opens on a port the system picks and reads that number back from
 * its address; Connect with that port and Accept then yield the two ends of one connection.
 */
#include "loopback.h"

#include <string>

namespace muxtest {

TcpConn::TcpConn(platform::Socket socket) : socket_(std::move(socket)) { socket_.SetNoDelay(); }

// Only a negative count becomes an error. Zero is passed on as a successful read of no bytes,
// which callers such as ReadAll take as the end of data.
base::Result<size_t> TcpConn::Read(char* buf, size_t n) {
  long r = socket_.ReadSome(buf, n);
  if (r < 0) return base::Error("recv failed");
  return static_cast<size_t>(r);
}

base::Result<size_t> TcpConn::ReadParts(std::span<const std::span<char>> parts) {
  long r = socket_.ReadSomeParts(parts);
  if (r < 0) return base::Error("recv failed");
  return static_cast<size_t>(r);
}

base::Status TcpConn::Write(std::string_view bytes) {
  if (!socket_.WriteAll(bytes)) return base::Error("send failed");
  return base::Status::Ok();
}

base::Status TcpConn::WriteParts(std::span<const std::string_view> parts) {
  if (!socket_.WriteAllParts(parts)) return base::Error("send failed");
  return base::Status::Ok();
}

// Shutting down (rather than closing) wakes blocked calls without letting
// the socket be reused under them; the destructor closes it.
void TcpConn::Close() { socket_.ShutdownBoth(); }

base::Result<std::unique_ptr<TcpListener>> TcpListener::Open() {
  auto listener = platform::Listener::ListenLoopback(0);
  if (!listener.ok()) return base::Error("listen: " + listener.error().message());
  const std::string& address = (*listener)->address();
  // The port follows the last colon, so an address ending in ":54321" gives 54321. It is read
  // before the listener is moved from in the return statement.
  auto port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  // The constructor is private, which rules out std::make_unique here.
  return std::unique_ptr<TcpListener>(new TcpListener(std::move(listener).value(), port));
}

base::Result<std::unique_ptr<TcpConn>> TcpListener::Accept() {
  auto socket = listener_->Accept();
  if (!socket.ok()) return base::Error("accept: " + socket.error().message());
  return std::make_unique<TcpConn>(std::move(socket).value());
}

void TcpListener::Close() { listener_->Close(); }

base::Result<std::unique_ptr<TcpConn>> Connect(uint16_t port) {
  auto socket = platform::ConnectLoopback(port);
  if (!socket.ok()) return socket.error();
  return std::make_unique<TcpConn>(std::move(socket).value());
}

}  // namespace muxtest
