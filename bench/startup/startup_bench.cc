// Starts the plug-in binary many times, as the host does, and reports the
// median and 90th percentile of the time from exec to the handshake line and
// to the first successful health check, with and without mutual TLS, and the
// resident memory (VmRSS) of an idle plug-in. The health check is a gRPC
// call made by hand on nghttp2's client session (and OpenSSL for mutual
// TLS), over a blocking socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nghttp2/nghttp2.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "health.pb.h"
#include "plugin/negotiation/handshake.h"
#include "plugin/tls/certificate.h"

// Each round of Run spawns the plug-in twice: the first process is timed through its handshake
// line to a successful health check, the second stays unconnected so that its idle memory and
// threads can be read. Start hands back the pid with the raw line, Fields splits it, and its parts
// tell CheckOnce where to connect and, for mutual TLS, which certificate to trust. CheckOnce moves
// bytes between a Conn and an nghttp2 session, whose callbacks record the answer in a CallState. A
// process that Start returns runs until it is given to Stop.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The handshake keeps its newline and whatever arrived in the same read. Both times come from the
// steady clock, so their difference cannot be bent by a change of the wall clock.
struct Started {
  pid_t pid = -1;
  Clock::time_point exec;
  Clock::time_point line;
  std::string handshake;
};

// Spawns the plug-in with the host's environment and reads its handshake
// line. Standard error goes to /dev/null.
std::optional<Started> Start(const std::string& binary, const std::string& client_cert) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    // Inherited settings are dropped so that the child sees one value for each name set below, and
    // so that a PLUGIN_CLIENT_CERT from the caller's shell cannot reach the plain runs. The "="
    // keeps variables whose names merely begin with the cookie key.
    if (s.rfind("PLUGIN_", 0) == 0 || s.rfind(std::string(plugin::kCookieKey) + "=", 0) == 0) continue;
    env.push_back(s);
  }
  env.push_back(std::string(plugin::kCookieKey) + "=" + std::string(plugin::kCookieValue));
  env.push_back("PLUGIN_PROTOCOL_VERSIONS=5");
  env.push_back("PLUGIN_MIN_PORT=0");
  env.push_back("PLUGIN_MAX_PORT=0");
  if (!client_cert.empty()) env.push_back("PLUGIN_CLIENT_CERT=" + client_cert);
  std::vector<char*> envp;
  // Pointers are taken only once env is complete, since a later push_back could move the strings
  // and leave envp dangling.
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  int out[2];
  // Both ends close on exec; the copy that dup2 makes as descriptor 1 does not inherit the flag,
  // so the child keeps the pipe only as its standard output.
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string path = binary;
  char* argv[] = {path.data(), nullptr};
  Started s;
  // Taken before the spawn, so the figures include creating the process.
  s.exec = Clock::now();
  int rc = posix_spawn(&s.pid, path.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // With the parent's write end still open, a child that exits early would never give end of file,
  // and the loop below would wait out its poll.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return std::nullopt;
  }
  char buf[4096];
  // The line may arrive in pieces. The 5 s limit holds for each wait, not for the sum; a timeout,
  // end of file or error leaves the loop without a newline, which is how failure is told below.
  while (s.handshake.find('\n') == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    s.handshake.append(buf, static_cast<size_t>(n));
  }
  s.line = Clock::now();
  close(out[0]);
  if (s.handshake.find('\n') == std::string::npos) {
    kill(s.pid, SIGKILL);
    waitpid(s.pid, nullptr, 0);
    return std::nullopt;
  }
  return s;
}

// SIGKILL leaves the plug-in no shutdown work of its own, and waitpid both reaps it and waits
// until it is gone, so it does not overlap the next start.
void Stop(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Empty fields are kept: "a||b\n" gives "a", "" and "b". For the last field bar is npos, and
// substr cuts the oversized count to what is left.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> f;
  size_t start = 0;
  std::string l = line.substr(0, line.find('\n'));
  for (;;) {
    size_t bar = l.find('|', start);
    f.push_back(l.substr(start, bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return f;
}

// Padding is restored first, then the text is cut into PEM's lines of 64: 130 characters grow to
// 132 and make lines of 64, 64 and 4.
std::string DerBase64ToPem(std::string b64) {
  while (b64.size() % 4) b64 += '=';
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  return pem + "-----END CERTIFICATE-----\n";
}

// For "VmRSS:   5120 kB" atol skips the blanks and stops at the unit, giving 5120. The process
// must still be running: without the file or the line the result is -1.
long VmRssKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

long Threads(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
  }
  return -1;
}

// The client's identity and the server certificate it trusts, for mutual
// TLS; empty for plain.
struct ClientTls {
  std::string certificate_pem, private_key_pem, server_pem;
};

// One connection: TCP to `address` ("127.0.0.1:port"), TLS on it when asked
// (ALPN "h2"), then reads and writes with a 2 s deadline each.
class Conn {
 public:
  // Open can fail at any step, so each member may be unset. SSL_set_fd does not pass ownership of
  // the descriptor, which is why it is closed separately.
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }

  // Meant to be called once per object; after a failure the destructor releases whatever was made.
  // The host must be a numeric IPv4 address, as inet_pton resolves no names.
  bool Open(const std::string& address, const ClientTls* tls) {
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(address.c_str() + colon + 1)));
    if (inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr) != 1) return false;
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
    int one = 1;
    // Keeps small frames from waiting for an earlier one's acknowledgement, which would add to the
    // measured time.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!tls) return true;
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_ || !UsePem(*tls)) return false;
    // No default trust store is loaded, so the handshake succeeds only against the certificate
    // that UsePem added.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // ALPN's wire format puts a length byte before each protocol name.
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx_, kAlpn, sizeof kAlpn);
    ssl_ = SSL_new(ctx_);
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) return false;
    SSL_set_tlsext_host_name(ssl_, "localhost");
    return Wait(POLLOUT) && SSL_connect(ssl_) == 1;
  }

  bool Write(const uint8_t* data, size_t n) {
    while (n > 0) {
      if (!Wait(POLLOUT)) return false;
      const ssize_t w = ssl_ ? SSL_write(ssl_, data, static_cast<int>(n)) : send(fd_, data, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  // Some bytes, or 0 at the end of the stream, an error or the deadline.
  ssize_t Read(uint8_t* buf, size_t n) {
    // Bytes that OpenSSL has already decrypted are invisible to poll; without the SSL_pending test
    // this could wait 2 s for data already in hand.
    if (!(ssl_ && SSL_pending(ssl_) > 0) && !Wait(POLLIN)) return 0;
    const ssize_t r = ssl_ ? SSL_read(ssl_, buf, static_cast<int>(n)) : recv(fd_, buf, n, 0);
    return r < 0 ? 0 : r;
  }

 private:
  bool Wait(short events) const {
    pollfd p{fd_, events, 0};
    return poll(&p, 1, 2000) == 1;
  }

  bool UsePem(const ClientTls& tls) {
    BIO* cert_bio = BIO_new_mem_buf(tls.certificate_pem.data(), static_cast<int>(tls.certificate_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO_free(cert_bio);
    BIO* key_bio = BIO_new_mem_buf(tls.private_key_pem.data(), static_cast<int>(tls.private_key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(key_bio);
    BIO* server_bio = BIO_new_mem_buf(tls.server_pem.data(), static_cast<int>(tls.server_pem.size()));
    X509* server = PEM_read_bio_X509(server_bio, nullptr, nullptr, nullptr);
    BIO_free(server_bio);
    // The null tests come first, so a PEM that failed to parse stops the chain. The context and
    // store take references of their own, so the local ones are released on success and failure
    // alike.
    const bool ok = cert && key && server && SSL_CTX_use_certificate(ctx_, cert) == 1 &&
                    SSL_CTX_use_PrivateKey(ctx_, key) == 1 &&
                    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), server) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    X509_free(server);
    return ok;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// What the client session hears of the one call.
struct CallState {
  // Stays 0, the id of the connection itself, until the request is submitted; the callbacks ignore
  // other streams.
  int32_t stream = 0;
  std::string data;
  std::string grpc_status;
  bool closed = false;
};

// Called for each field of the response headers and of the trailers, so the status is found in
// either place.
int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
             const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* call = static_cast<CallState*>(user);
  if (frame->hd.stream_id == call->stream && std::string_view(reinterpret_cast<const char*>(name), namelen) ==
                                                 "grpc-status") {
    call->grpc_status.assign(reinterpret_cast<const char*>(value), valuelen);
  }
  return 0;
}

int OnData(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t len, void* user) {
  auto* call = static_cast<CallState*>(user);
  if (stream == call->stream) call->data.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

// Also called when the stream is reset; CheckOnce then judges by the status and data gathered so
// far.
int OnClose(nghttp2_session*, int32_t stream, uint32_t, void* user) {
  auto* call = static_cast<CallState*>(user);
  if (stream == call->stream) call->closed = true;
  return 0;
}

// One grpc.health.v1.Health/Check of "plugin" on a new connection: true when
// it answers SERVING.
bool CheckOnce(const std::string& address, const ClientTls* tls) {
  Conn conn;
  if (!conn.Open(address, tls)) return false;
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnClose);
  CallState call;
  nghttp2_session* session = nullptr;
  nghttp2_session_client_new(&session, cb, &call);
  // The session holds its own copy of the callbacks. It keeps only a pointer to call, which must
  // therefore outlive it.
  nghttp2_session_callbacks_del(cb);
  std::unique_ptr<nghttp2_session, decltype(&nghttp2_session_del)> owned(session, nghttp2_session_del);
  // A client's first frame must be SETTINGS; an empty list keeps the defaults.
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);

  grpc::health::v1::HealthCheckRequest req;
  req.set_service("plugin");
  const std::string message = req.SerializeAsString();
  std::string body(5, '\0');
  // The gRPC prefix is a zero byte for "not compressed" and the length in big-endian order. Here
  // the message is 8 bytes, so the prefix is 0 0 0 0 8 and the body 13 bytes.
  for (int i = 0; i < 4; ++i) body[1 + i] = static_cast<char>((message.size() >> (8 * (3 - i))) & 0xff);
  body += message;
  // The request (a few bytes) goes in one DATA frame, which ends the stream.
  nghttp2_data_provider provider;
  // Only the address is stored, and the callback runs later, inside mem_send, so body must live
  // until the loop below is done.
  provider.source.ptr = &body;
  provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                              nghttp2_data_source* source, void*) -> ssize_t {
    const auto* whole = static_cast<const std::string*>(source->ptr);
    const size_t n = std::min(length, whole->size());
    std::memcpy(buf, whole->data(), n);
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  };
  const std::string scheme = tls ? "https" : "http";
  // Holds pointers into its arguments, so each value must be a named string that lasts until
  // nghttp2_submit_request copies it; a temporary would dangle.
  auto nv = [](const char* name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), std::strlen(name), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  const std::string post = "POST", path = "/grpc.health.v1.Health/Check", type = "application/grpc",
                    te = "trailers";
  const nghttp2_nv headers[] = {nv(":method", post),      nv(":scheme", scheme),    nv(":path", path),
                                nv(":authority", address), nv("content-type", type), nv("te", te)};
  // This only queues the request; nothing is sent before mem_send.
  call.stream = nghttp2_submit_request(session, nullptr, headers, std::size(headers), &provider, nullptr);
  if (call.stream < 0) return false;

  uint8_t buf[16384];
  while (!call.closed) {
    const uint8_t* out = nullptr;
    // All pending output goes out before the blocking read, or the server would have nothing to
    // answer. The first pass sends the preface, SETTINGS and the request, later ones replies such
    // as the SETTINGS acknowledgement.
    for (ssize_t n; (n = nghttp2_session_mem_send(session, &out)) > 0;) {
      if (!conn.Write(out, static_cast<size_t>(n))) return false;
    }
    const ssize_t n = conn.Read(buf, sizeof buf);
    if (n <= 0 || nghttp2_session_mem_recv(session, buf, static_cast<size_t>(n)) < 0) return false;
  }
  grpc::health::v1::HealthCheckResponse reply;
  // The size test keeps substr from throwing on a short answer; 5 skips the gRPC prefix.
  return call.grpc_status == "0" && call.data.size() >= 5 && reply.ParseFromString(call.data.substr(5)) &&
         reply.status() == grpc::health::v1::HealthCheckResponse::SERVING;
}

// Tries follow one another without a pause, so no sleep interval blurs the measured time, which
// includes the failed tries.
bool HealthCheck(const std::string& address, const ClientTls* tls) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (CheckOnce(address, tls)) return true;
  }
  return false;
}

struct Stats {
  double median, p90;
};
// Needs at least one value. Picks the nearest rank without interpolating: for 30 values the median
// is v[15] (0.5 * 29 + 0.5 = 15) and p90 is v[26] (26.6 cut down).
Stats Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.9)};
}

void Run(const std::string& binary, int runs, bool mtls, const plugin::ServerCertificate& client) {
  std::vector<double> to_line, to_health, rss_idle, rss_served, threads_idle;
  for (int i = 0; i < runs; ++i) {
    auto s = Start(binary, mtls ? client.certificate_pem : std::string());
    if (!s) {
      std::fprintf(stderr, "start failed\n");
      std::exit(1);
    }
    auto f = Fields(s->handshake);
    // The trusted certificate comes from this process's own handshake line, so it is rebuilt on
    // every round. at() throws if the line has too few fields.
    const ClientTls tls{client.certificate_pem, client.private_key_pem, mtls ? DerBase64ToPem(f.at(5)) : ""};
    if (!HealthCheck(f.at(3), mtls ? &tls : nullptr)) {
      std::fprintf(stderr, "health check failed\n");
      std::exit(1);
    }
    // Read before the pause below, so that the 300 ms do not count.
    auto healthy = Clock::now();
    to_line.push_back(Ms(s->line - s->exec));
    to_health.push_back(Ms(healthy - s->exec));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rss_served.push_back(static_cast<double>(VmRssKb(s->pid)));
    Stop(s->pid);

    // Idle: started, never connected to.
    auto idle = Start(binary, mtls ? client.certificate_pem : std::string());
    if (!idle) std::exit(1);
    // The same pause as for the served process, so that the two memory figures are taken alike.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rss_idle.push_back(static_cast<double>(VmRssKb(idle->pid)));
    threads_idle.push_back(static_cast<double>(Threads(idle->pid)));
    Stop(idle->pid);
  }
  auto a = Summarise(to_line), b = Summarise(to_health), c = Summarise(rss_idle), d = Summarise(rss_served),
       e = Summarise(threads_idle);
  std::printf("%-8s exec->handshake  median %6.2f ms  p90 %6.2f ms\n", mtls ? "mTLS" : "plain", a.median, a.p90);
  std::printf("%-8s exec->health     median %6.2f ms  p90 %6.2f ms\n", mtls ? "mTLS" : "plain", b.median, b.p90);
  std::printf("%-8s VmRSS idle       median %6.0f kB  p90 %6.0f kB  (threads %0.f)\n", mtls ? "mTLS" : "plain",
              c.median, c.p90, e.median);
  std::printf("%-8s VmRSS after call median %6.0f kB  p90 %6.0f kB\n", mtls ? "mTLS" : "plain", d.median, d.p90);
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = SC_PLUGIN_BINARY;
  int runs = 30;
  // Arguments are read in pairs; an unknown flag is skipped with its value, and a last one without
  // a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    // Text that is no number gives 0, raised to 1, so Summarise never gets an empty list.
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--binary") == 0) binary = argv[i + 1];
  }
  auto client = plugin::GenerateServerCertificate();
  if (!client.ok()) return 1;
  std::printf("%s, %d runs each\n", binary.c_str(), runs);
  Run(binary, runs, false, *client);
  Run(binary, runs, true, *client);
  return 0;
}
