/*
 * Adapts a platform socket to the mux::Conn interface and decides whether accepted sockets are
 * used plain or go through TLS. No handshake runs here: the wrapper only carries the TLS server,
 * or null, to the code that accepts connections.
 */
#include "plugin/tls/connection.h"


namespace plugin {
namespace {

class SocketConn final : public mux::Conn {
 public:
  explicit SocketConn(platform::Socket socket) : socket_(std::move(socket)) {}

  // Only a negative count becomes an error; zero is returned as a success, so callers must handle
  // it themselves.
  base::Result<size_t> Read(char* buf, size_t n) override {
    long got = socket_.ReadSome(buf, n);
    if (got < 0) return base::Error("read: connection failed");
    return static_cast<size_t>(got);
  }
  base::Result<size_t> ReadParts(std::span<const std::span<char>> parts) override {
    long got = socket_.ReadSomeParts(parts);
    if (got < 0) return base::Error("read: connection failed");
    return static_cast<size_t>(got);
  }
  // A failure does not say how many bytes went out, so the caller cannot resume the write.
  base::Status Write(std::string_view bytes) override {
    if (!socket_.WriteAll(bytes)) return base::Error("write: connection failed");
    return base::Status::Ok();
  }
  base::Status WriteParts(std::span<const std::string_view> parts) override {
    if (!socket_.WriteAllParts(parts)) return base::Error("write: connection failed");
    return base::Status::Ok();
  }
  // Shutting down (not closing) keeps the descriptor valid for a reader or
  // writer still blocked on another thread; they return at once.
  void Close() override { socket_.ShutdownBoth(); }

 private:
  // Since Close() only shuts it down, the object must outlive every call still blocked on it.
  platform::Socket socket_;
};

}  // namespace

std::unique_ptr<mux::Conn> NewSocketConn(platform::Socket socket) {
  return std::make_unique<SocketConn>(std::move(socket));
}

// Absent settings are a success and give a wrapper whose tls() is null. Otherwise the TLS server
// is created once, here, so a bad identity is reported before serving starts.
base::Result<ConnectionWrapper> NewConnectionWrapper(const std::optional<TlsSettings>& tls) {
  if (!tls) return ConnectionWrapper();
  ASSIGN_OR_RETURN(std::shared_ptr<const TlsServer> server, TlsServer::Create(*tls));
  return ConnectionWrapper(std::move(server));
}

}  // namespace plugin
