/*
 * Starts the two threads of a session, joins them at the end and passes the other calls on to the
 * SessionCore. Each thread holds its own shared reference to the core, so the core outlives both
 * loops.
 */
#include "plugin/mux/session.h"

#include "base/log.h"
#include "base/thread.h"
#include "plugin/mux/session_core.h"

namespace mux {

std::unique_ptr<Session> Session::Start(std::unique_ptr<Conn> conn, Role role,
                                        SessionOptions options) {
  auto core = std::make_shared<SessionCore>(std::move(conn), role, options);
  std::unique_ptr<Session> session(new Session(core));
  base::Result<std::thread> sender = base::StartThread([core] { core->SendLoop(); });
  base::Result<std::thread> reader =
      sender.ok() ? base::StartThread([core] { core->ReadLoop(); }) : sender.error();
  if (sender.ok()) session->sender_ = std::move(sender).value();
  if (reader.ok()) {
    session->reader_ = std::move(reader).value();
  } else {
    base::LogLine("[ERR] mux: the session cannot start: " + reader.error().message());
    // The sender may be running although the reader failed. The second argument says whether one
    // exists that will report when it has finished.
    core->EndUnstarted(reader.error().message(), !session->sender_.joinable());
  }
  return session;
}

Session::Session(std::shared_ptr<SessionCore> core) : core_(std::move(core)) {}

Session::~Session() { Close(); }

base::Result<std::shared_ptr<Stream>> Session::Accept(Deadline deadline) {
  return core_->Accept(deadline);
}

base::Result<std::shared_ptr<Stream>> Session::Open() { return core_->Open(); }

base::Result<Clock::duration> Session::Ping(Deadline deadline) { return core_->Ping(deadline); }

base::Status Session::GoAway() { return core_->GoAway(); }

void Session::Close() {
  // This must come before the joins: it stops the sender and shuts the connection, which gets the
  // reader out of a blocked Read.
  core_->Shutdown();
  std::lock_guard lock(join_mu_);
  if (reader_.joinable()) reader_.join();
  if (sender_.joinable()) sender_.join();
}

bool Session::closed() const { return core_->closed(); }

void Session::Wait() const { core_->Wait(); }

}  // namespace mux
