// Starts the plug-in binary many times, as the host does, and reports the
// median and 90th percentile of the time from exec to the handshake line and
// to the first successful health check, with and without mutual TLS, and the
// resident memory (VmRSS) of an idle plug-in.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "health.grpc.pb.h"
#include "plugin/negotiation/handshake.h"
#include "plugin/tls/certificate.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A running plug-in and its two time stamps: exec is taken just before the spawn and line once the
// handshake has been read. Whoever receives one must pass pid to Stop, or the process lives on.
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
    // Inherited plug-in variables are dropped before new ones are added, so none appears twice. A
    // PLUGIN_CLIENT_CERT left in the calling shell, for example, cannot reach the run without TLS.
    if (s.rfind("PLUGIN_", 0) == 0 || s.rfind(std::string(plugin::kCookieKey) + "=", 0) == 0) continue;
    env.push_back(s);
  }
  env.push_back(std::string(plugin::kCookieKey) + "=" + std::string(plugin::kCookieValue));
  env.push_back("PLUGIN_PROTOCOL_VERSIONS=5");
  env.push_back("PLUGIN_MIN_PORT=0");
  env.push_back("PLUGIN_MAX_PORT=0");
  if (!client_cert.empty()) env.push_back("PLUGIN_CLIENT_CERT=" + client_cert);
  std::vector<char*> envp;
  // These pointers lead into the strings of env, so env must not change from here until the spawn.
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps the child from inheriting either pipe end by its original number. The copy
  // that adddup2 makes as descriptor 1 does not carry the flag and stays open.
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string path = binary;
  char* argv[] = {path.data(), nullptr};
  Started s;
  // Read before the spawn, so the cost of creating the process is part of both measured times.
  s.exec = Clock::now();
  int rc = posix_spawn(&s.pid, path.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must give up its write end; otherwise a plug-in that exits without a word would
  // never produce end of file on the pipe.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return std::nullopt;
  }
  char buf[4096];
  while (s.handshake.find('\n') == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    // The line may arrive in pieces. The five seconds apply to each wait, not to the whole loop,
    // and a timeout, an error or end of file leaves it without a newline.
    if (poll(&p, 1, 5000) <= 0) break;
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    s.handshake.append(buf, static_cast<size_t>(n));
  }
  s.line = Clock::now();
  close(out[0]);
  if (s.handshake.find('\n') == std::string::npos) {
    // Without a complete line the child is killed and reaped here, since the caller gets no pid to
    // do it with.
    kill(s.pid, SIGKILL);
    waitpid(s.pid, nullptr, 0);
    return std::nullopt;
  }
  return s;
}

void Stop(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Splits the first line at each bar and keeps empty fields: "a|b||c\n" gives a, b, an empty string
// and c. For the last field bar is npos, so the length is huge and substr stops at the end of the
// line.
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

// Restores the padding that PEM needs: 1002 characters get two '=' and 1003 get one. The text is
// then cut into lines of 64, so 132 characters make lines of 64, 64 and 4.
std::string DerBase64ToPem(std::string b64) {
  while (b64.size() % 4) b64 += '=';
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  return pem + "-----END CERTIFICATE-----\n";
}

// Skips the six characters of the label; atol then passes over the blanks and stops before the
// unit. The result is -1 if the file cannot be opened or has no such line.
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

bool HealthCheck(const std::string& address, const std::shared_ptr<grpc::ChannelCredentials>& creds) {
  grpc::ChannelArguments args;
  // The server's certificate is checked against this name and not against the address dialled.
  args.SetSslTargetNameOverride("localhost");
  // Gives the channel its own connection pool, so a connection from an earlier run cannot be
  // reused and shorten the time.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel(address, creds, args);
  auto stub = grpc::health::v1::Health::NewStub(channel);
  for (int attempt = 0; attempt < 100; ++attempt) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
    // The call waits for the connection to come up instead of failing at once while the server is
    // still starting. Each attempt has its own two-second deadline.
    ctx.set_wait_for_ready(true);
    grpc::health::v1::HealthCheckRequest req;
    req.set_service("plugin");
    grpc::health::v1::HealthCheckResponse reply;
    if (stub->Check(&ctx, req, &reply).ok() && reply.status() == grpc::health::v1::HealthCheckResponse::SERVING) {
      return true;
    }
  }
  return false;
}

struct Stats {
  double median, p90;
};
// Sorts its own copy and takes the nearest rank. With 30 values the median is index 15 (14.5 +
// 0.5) and the 90th percentile index 26 (26.1 + 0.5, cut down). The input must not be empty,
// because size() - 1 would wrap around.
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
    std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
    if (mtls) {
      grpc::SslCredentialsOptions o;
      // The certificate in the handshake line becomes the only trusted root, while the client
      // presents the one whose PEM text was put in the plug-in's environment. A line with too few
      // fields makes at() throw.
      o.pem_root_certs = DerBase64ToPem(f.at(5));
      o.pem_private_key = client.private_key_pem;
      o.pem_cert_chain = client.certificate_pem;
      creds = grpc::SslCredentials(o);
    }
    if (!HealthCheck(f.at(3), creds)) {
      std::fprintf(stderr, "health check failed\n");
      std::exit(1);
    }
    // Taken before the pause below, which lets memory settle and must not count as startup time.
    auto healthy = Clock::now();
    to_line.push_back(Ms(s->line - s->exec));
    to_health.push_back(Ms(healthy - s->exec));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rss_served.push_back(static_cast<double>(VmRssKb(s->pid)));
    Stop(s->pid);

    // Idle: started, never connected to.
    auto idle = Start(binary, mtls ? client.certificate_pem : std::string());
    if (!idle) std::exit(1);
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
  for (int i = 1; i + 1 < argc; i += 2) {
    // Text that is not a number reads as 0 and is raised to 1, so Summarise gets at least one
    // value. Options are read in pairs, and a last one without a value is ignored.
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--binary") == 0) binary = argv[i + 1];
  }
  // Made once before any timing and shared by all runs; the plain runs receive it but do not use
  // it.
  auto client = plugin::GenerateServerCertificate();
  if (!client.ok()) return 1;
  std::printf("%s, %d runs each\n", binary.c_str(), runs);
  Run(binary, runs, false, *client);
  Run(binary, runs, true, *client);
  return 0;
}
