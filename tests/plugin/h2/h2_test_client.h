// A gRPC client for the connection tests, on nghttp2's own client session.
// ClientSession is the client alone: requests, resets, pings and what came
// back, with the bytes to send taken by Output() and the server's bytes
// given to Input(), so that a test can carry them over a socket. TestClient
// wires it to a plugin::h2::Connection in memory: what the client sends is
// handed to the server's Receive(), what the server makes is read by the
// client. Requests are sent in DATA frames of a chosen size (down to one
// byte), may be left open, reset, or continued later; the client's clock
// (`now`) is the one the server is given.
//
// Thread safety: one thread (the test's).
#pragma once

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include "plugin/h2/connection.h"
#include "plugin/h2/grpc_wire.h"

namespace plugin::h2::test {

class ClientSession {
 public:
  struct Options {
    uint32_t initial_window = 65535;  // the client's stream receive window (SETTINGS)
  };

  struct Response {
    std::map<std::string, std::string> headers;
    std::map<std::string, std::string> trailers;
    std::string data;
    bool closed = false;
    uint32_t close_error = 0;  // the RST_STREAM code, or 0
    bool trailers_only() const { return headers.count("grpc-status") > 0; }
    // The call's status as a client reads it; INTERNAL "none" when there is
    // none (the stream was reset).
    GrpcStatus status() const {
      const auto& h = trailers_only() ? headers : trailers;
      auto it = h.find("grpc-status");
      if (it == h.end()) return {StatusCode::kInternal, "none"};
      auto m = h.find("grpc-message");
      return {static_cast<StatusCode>(std::stoi(it->second)), m == h.end() ? "" : PercentDecode(m->second)};
    }
    // The reply messages, read from the length prefixes.
    std::vector<std::string> messages() const {
      std::vector<std::string> out;
      MessageReader reader(size_t{1} << 31);
      EXPECT_FALSE(reader.Feed({reinterpret_cast<const uint8_t*>(data.data()), data.size()}, out));
      EXPECT_FALSE(reader.Finish());
      return out;
    }
  };

  ClientSession() : ClientSession(Options()) {}
  explicit ClientSession(Options options) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, &ClientSession::OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &ClientSession::OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &ClientSession::OnClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &ClientSession::OnFrame);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // The test decides how many streams it opens, not the client.
    nghttp2_option_set_peer_max_concurrent_streams(opt, 100000);
    nghttp2_session* s = nullptr;
    nghttp2_session_client_new2(&s, cb, this, opt);
    session_.reset(s);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    const nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options.initial_window}};
    nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, iv, 1);
  }

  // Starts a call of `path` whose body is `body`, sent in DATA frames of at
  // most `frame_size` bytes; the request ends with the body unless
  // `end_stream` is false (Send() adds to it later). `headers` replace or
  // add to the usual ones; a header given with an empty value is left out.
  int32_t Start(const std::string& path, std::string body, size_t frame_size = 16384, bool end_stream = true,
                std::map<std::string, std::string> headers = {}) {
    std::map<std::string, std::string> h = {{":method", "POST"},
                                            {":scheme", "http"},
                                            {":authority", "localhost"},
                                            {":path", path},
                                            {"content-type", "application/grpc"},
                                            {"te", "trailers"}};
    for (auto& [k, v] : headers) h[k] = v;
    std::vector<nghttp2_nv> nv;
    // Pseudo-headers first, as HTTP/2 requires (std::map sorts ":" first).
    for (auto& [k, v] : h) {
      if (v.empty()) continue;
      nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    }
    auto out = std::make_unique<Outgoing>();
    out->body = std::move(body);
    out->frame_size = frame_size;
    out->end = end_stream;
    nghttp2_data_provider provider{};
    provider.read_callback = &ClientSession::ReadBody;
    const int32_t id = nghttp2_submit_request(session_.get(), nullptr, nv.data(), nv.size(), &provider, nullptr);
    EXPECT_GT(id, 0) << nghttp2_strerror(id);
    outgoing_[id] = std::move(out);
    return id;
  }

  // Adds `bytes` to an open request body; `end_stream` ends it.
  void Send(int32_t id, const std::string& bytes, bool end_stream) {
    Outgoing& o = *outgoing_.at(id);
    o.body += bytes;
    o.end = end_stream;
    nghttp2_session_resume_data(session_.get(), id);
  }

  void Reset(int32_t id, uint32_t code = NGHTTP2_CANCEL) {
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, code);
  }
  void Ping() { nghttp2_submit_ping(session_.get(), NGHTTP2_FLAG_NONE, nullptr); }
  void Settings(uint32_t initial_window) {
    const nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, initial_window}};
    nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, iv, 1);
  }

  // The next bytes the client has to send (empty when none); valid until
  // the next call.
  std::span<const uint8_t> Output() {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
    if (n <= 0) return {};
    return {data, static_cast<size_t>(n)};
  }
  // Bytes from the server. False (and client_error set) when the client
  // refuses them.
  bool Input(std::span<const uint8_t> bytes) {
    const ssize_t n = nghttp2_session_mem_recv(session_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      client_error = nghttp2_strerror(static_cast<int>(n));
      return false;
    }
    return true;
  }

  const Response& response(int32_t id) { return responses_[id]; }

  std::string client_error;
  bool goaway = false;
  uint32_t goaway_error = 0;
  int32_t goaway_last_stream = 0;
  int ping_acks = 0;

 private:
  struct Outgoing {
    std::string body;
    size_t sent = 0;
    size_t frame_size = 16384;
    bool end = true;
  };
  struct SessionDeleter {
    void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
  };

  static ClientSession& From(void* p) { return *static_cast<ClientSession*>(p); }

  static ssize_t ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    Outgoing& o = *From(user).outgoing_.at(id);
    const size_t n = std::min({length, o.frame_size, o.body.size() - o.sent});
    std::memcpy(buf, o.body.data() + o.sent, n);
    o.sent += n;
    if (o.sent == o.body.size()) {
      if (o.end) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (n == 0) {
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(n);
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    Response& r = From(user).responses_[f->hd.stream_id];
    std::string k(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (f->headers.cat == NGHTTP2_HCAT_HEADERS) {
      r.trailers[k] = v;
    } else {
      r.headers[k] = v;
    }
    return 0;
  }

  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    From(user).responses_[id].data.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnClose(nghttp2_session*, int32_t id, uint32_t error, void* user) {
    Response& r = From(user).responses_[id];
    r.closed = true;
    r.close_error = error;
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* f, void* user) {
    ClientSession& c = From(user);
    if (f->hd.type == NGHTTP2_GOAWAY) {
      c.goaway = true;
      c.goaway_error = f->goaway.error_code;
      c.goaway_last_stream = f->goaway.last_stream_id;
    } else if (f->hd.type == NGHTTP2_PING && (f->hd.flags & NGHTTP2_FLAG_ACK)) {
      ++c.ping_acks;
    }
    return 0;
  }

  std::unique_ptr<nghttp2_session, SessionDeleter> session_;
  std::map<int32_t, std::unique_ptr<Outgoing>> outgoing_;
  std::map<int32_t, Response> responses_;
};

// The client wired to a server connection in memory.
class TestClient : public ClientSession {
 public:
  explicit TestClient(Connection& server) : TestClient(server, Options()) {}
  TestClient(Connection& server, Options options) : ClientSession(options), server_(server) {}

  // Sends what the client has queued to the server; the server's bytes
  // stay unread (so the client acknowledges nothing). False when the server
  // reported an error.
  bool SendOnly() {
    bool ok = true;
    for (std::span<const uint8_t> out = Output(); !out.empty(); out = Output()) {
      const base::Status st = server_.Receive(out, now);
      if (!st.ok()) {
        server_error = st.error().message();
        ok = false;
      }
    }
    return ok;
  }

  // Moves bytes both ways until neither side has any left (at most `rounds`
  // exchanges, so a fault cannot loop for ever).
  void Pump(int rounds = 10000) {
    if (!Exchange(rounds)) ADD_FAILURE() << "the connection kept exchanging bytes";
  }

  // As Pump(), for a connection that may never fall quiet (handlers on
  // other threads writing without end): true when neither side had bytes
  // left within `rounds` exchanges.
  bool Exchange(int rounds) {
    for (int i = 0; i < rounds; ++i) {
      bool moved = false;
      for (std::span<const uint8_t> out = Output(); !out.empty(); out = Output()) {
        moved = true;
        const base::Status st = server_.Receive(out, now);
        if (!st.ok()) server_error = st.error().message();
      }
      server_.DeliverReplies();
      for (;;) {
        auto out = server_.PendingOutput();
        if (out.empty()) break;
        moved = true;
        const bool taken = Input(out);
        server_.ConsumeOutput(out.size());
        if (!taken) break;
      }
      if (!moved) return true;
    }
    return false;
  }

  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::string server_error;  // the last error Receive() returned

 private:
  Connection& server_;
};

}  // namespace plugin::h2::test
