// The peer for the host-side interop test of the stream multiplexer: listens
// on 127.0.0.1 (port chosen by the system), prints the port on a line of its
// own, and serves every connection as the server side of a session. Each
// stream the client opens starts with one command byte:
//
//   'E'  echo every later byte back, until the client half-closes
//   'O'  open a stream toward the client, write "hello from the server\n" on
//        it and close it; answer "opened <id>\n" on the command stream
//   'P'  ping the client; answer "pong\n" or "ping failed: <error>\n"
//
// The server exits when its standard input ends, so it never outlives the
// test that started it.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "loopback.h"
#include "plugin/mux/session.h"
#include "plugin/rpc/task_group.h"

namespace {

void Echo(mux::Stream& s) {
  char buf[64 * 1024];
  for (;;) {
    base::Result<size_t> r = s.Read(buf, sizeof buf);
    if (!r.ok() || *r == 0) return;
    if (!s.Write(std::string_view(buf, *r)).ok()) return;
  }
}

std::string OpenTowardClient(mux::Session& session) {
  auto opened = session.Open();
  if (!opened.ok()) return "open failed: " + opened.error().message() + "\n";
  base::Status st = (*opened)->Write("hello from the server\n");
  (*opened)->Close();
  if (!st.ok()) return "write failed: " + st.error().message() + "\n";
  return "opened " + std::to_string((*opened)->id()) + "\n";
}

std::string PingClient(mux::Session& session) {
  auto rtt = session.Ping(mux::After(std::chrono::seconds(5)));
  return rtt.ok() ? "pong\n" : "ping failed: " + rtt.error().message() + "\n";
}

void ServeStream(mux::Session& session, const std::shared_ptr<mux::Stream>& s) {
  char command;
  if (s->ReadFull(&command, 1).ok()) {
    switch (command) {
      case 'E':
        Echo(*s);
        break;
      case 'O':
        (void)s->Write(OpenTowardClient(session));
        break;
      case 'P':
        (void)s->Write(PingClient(session));
        break;
      default:
        (void)s->Write("unknown command\n");
    }
  }
  s->Close();
}

void ServeConnection(std::unique_ptr<mux::Conn> conn) {
  std::unique_ptr<mux::Session> session = mux::Session::Start(std::move(conn), mux::Role::kServer);
  mux::TaskGroup streams(1024);
  for (;;) {
    auto s = session->Accept();
    if (!s.ok()) break;
    auto stream = *s;
    if (!streams.Spawn([&session, stream] { ServeStream(*session, stream); }).ok()) stream->Reset();
  }
  streams.Wait();
}

}  // namespace

int main() {
  auto listener = muxtest::TcpListener::Open();
  if (!listener.ok()) {
    std::cerr << "listen: " << listener.error().message() << "\n";
    return 1;
  }
  std::cout << (*listener)->port() << std::endl;
  std::thread([] {
    while (std::getchar() != EOF) {
    }
    std::_Exit(0);
  }).detach();
  for (;;) {
    auto conn = (*listener)->Accept();
    if (!conn.ok()) {
      std::cerr << "accept: " << conn.error().message() << "\n";
      return 1;
    }
    std::thread(ServeConnection, std::unique_ptr<mux::Conn>(std::move(*conn))).detach();
  }
}
