// Starts the StatusCake stand-in (tests/host/statuscake-standin/server.js)
// as a child process on a loopback port, for tests over real sockets, and
// talks to its control endpoints. The child exits when this object goes
// away, when the test process dies (its standard input closes), or after ten
// minutes at the latest.
//
// Thread safety: start and stop from one thread; the control calls may run
// from any thread.
//
// A cross-compiled test runs under an emulator (Wine), which cannot start the
// build machine's node: the build leaves SC_STANDIN_SERVER undefined there,
// and the tests that need the stand-in skip (the host suites run the
// cross-compiled plug-in against it instead).
#pragma once

#if defined(SC_STANDIN_SERVER)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apiclient/client.h"
#include "apiclient/curl_sender.h"

#if defined(SC_STANDIN_SERVER)
extern char** environ;
#endif

namespace apiclient::testing {

// The path of `node` on PATH, if any.
inline std::optional<std::string> findNode() {
#if !defined(SC_STANDIN_SERVER)
  return std::nullopt;
#else
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string all = path;
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    std::string dir = all.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/node";
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
#endif
}

class StandIn {
 public:
  static constexpr const char* kUsername = "standin-user";
  static constexpr const char* kApikey = "standin-key";

  StandIn() = default;
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;
  ~StandIn() { stop(); }

  // Starts the stand-in; false with `*error` set when that fails.
  bool start(const std::string& node, std::string* error) {
#if !defined(SC_STANDIN_SERVER)
    (void)node;
    *error = "the stand-in cannot be started from this build";
    return false;
#else
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      *error = "pipe failed";
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {node,        SC_STANDIN_SERVER, "--username", kUsername,
                                     "--apikey",  kApikey,           "--port",     "0",
                                     "--exit-with-stdin", "--lifetime", "600"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, node.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      *error = std::string("cannot start node: ") + std::strerror(rc);
      return false;
    }
    std::string line;
    if (!readLine(&line, 30000)) {
      *error = "the stand-in printed no port line: " + line;
      return false;
    }
    try {
      port_ = nlohmann::json::parse(line).at("port").get<int>();
    } catch (const std::exception& e) {
      *error = "bad port line " + line + ": " + e.what();
      return false;
    }
    control_ = NewDefaultHTTPClient();
    return true;
#endif
  }

  void stop() {
#if defined(SC_STANDIN_SERVER)
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
    stdin_ = stdout_ = -1;
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
#endif
  }

  // A client with the stand-in's credentials over a new production sender
  // (nullptr if it cannot be made).
  std::shared_ptr<Client> client() const {
    auto c = NewWithSender(Auth{kUsername, kApikey}, NewDefaultHTTPClient(), baseURL());
    return c.ok() ? c.value() : nullptr;
  }

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string baseURL() const { return origin() + "/API"; }

  // A control request; the reply's JSON (throws on a broken reply, which
  // fails the test).
  nlohmann::json control(const std::string& method, const std::string& path,
                         std::optional<std::string> body = std::nullopt) {
    HttpRequest r{method, origin() + "/_standin" + path, {}, std::move(body)};
    if (r.body) r.headers.emplace_back("Content-Type", "application/json");
    auto reply = control_->Do(r);
    if (!reply.ok()) throw std::runtime_error(reply.error().message());
    return nlohmann::json::parse(reply->body);
  }
  nlohmann::json requests() { return control("GET", "/requests"); }
  int apiConnections() { return control("GET", "/connections").at("api").get<int>(); }
  void reset() { control("POST", "/reset", ""); }
  void failNext(const nlohmann::json& how) { control("POST", "/fail-next", how.dump()); }

 private:
#if defined(SC_STANDIN_SERVER)
  bool readLine(std::string* line, int timeoutMs) {
    char c;
    while (true) {
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) <= 0) return false;
      ssize_t n = read(stdout_, &c, 1);
      if (n <= 0) return false;
      if (c == '\n') return true;
      *line += c;
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
#endif
  int port_ = 0;
  std::shared_ptr<httpClient> control_;
};

// Starts a stand-in for a test fixture, or skips the test when node is absent.
#define START_STANDIN_OR_SKIP(standin)                              \
  do {                                                              \
    auto node_ = ::apiclient::testing::findNode();                  \
    if (!node_) GTEST_SKIP() << "node is not on PATH, or cannot be started from this build"; \
    std::string error_;                                             \
    ASSERT_TRUE((standin).start(*node_, &error_)) << error_;        \
  } while (0)

}  // namespace apiclient::testing
