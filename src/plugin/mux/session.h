// The stream multiplexer: many two-way byte streams over one connection.
//
// Frames are laid out as in frame.h. A stream opens with a SYN from the side
// that opens it and is acknowledged with an ACK when the other side accepts
// it; the client side (the one that connected) opens odd stream ids, the
// server side even ones. Each stream has a 256 KiB receive window in each
// direction; a receiver grants more with window updates as its reader
// consumes data, and a sender never sends more than it was granted. A ping
// with SYN is answered with an ACK carrying the same value. A go away tells
// the peer that no more streams are accepted (code 0) or that the session
// ends on an error (codes 1 and 2).
//
// Bad input from the peer (a frame of another version, an unknown type, a
// data frame larger than any window or beyond the stream's granted window, a
// stream id of the wrong side, a duplicate SYN) ends the session: a "[ERR]"
// log line, a go away with the protocol-error code, and the connection is
// closed. Data after the peer's FIN resets that stream only. Memory is
// bounded: a stream buffers at most its window, open streams and streams
// waiting for Accept are limited in number (a stream closed here that the
// peer does not close within close_timeout is reset), the outgoing queue is
// bounded and writers wait instead of queueing more.
//
// Threading model: each session runs two threads of its own. The reader
// thread reads and dispatches every frame; it never writes to the connection,
// so a peer that stops reading cannot stall it (it only queues control
// frames: ACKs, window updates, ping answers, resets, up to
// max_pending_control of them). The sender thread also resets the streams
// whose close timeout has passed. Every frame goes through one outgoing queue,
// in order. Whichever thread finds no write in progress writes the whole queue
// in one go: a stream Write or Read without a deadline does so itself (a Write
// sends its own data frame from where it lies, and then up to two batches that
// others queued meanwhile), everything else leaves it to the sender thread. Writers with a deadline, and writers that find a write in
// progress, copy their frame into the queue and return, waiting only while it
// holds max_queued_bytes or more. So only calls that may wait without limit
// ever wait for the connection. Every public call may block the calling
// thread; none of them runs user code on the session's threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "base/result.h"
#include "plugin/mux/conn.h"
#include "plugin/mux/deadline.h"
#include "plugin/mux/frame.h"
#include "plugin/mux/stream.h"

namespace mux {

// Which side of the connection this session is: the client (which connected)
// opens odd stream ids, the server even ones.
enum class Role { kClient, kServer };

struct SessionOptions {
  // Incoming streams that may wait for Accept; a SYN beyond that is reset.
  size_t accept_backlog = 256;
  // Streams open at once (both sides' together); a SYN beyond that is reset
  // and Open fails. With the window, this bounds what the peer can make the
  // session buffer.
  size_t max_streams = 1024;
  // Stream writes wait while this many bytes wait to be written.
  size_t max_queued_bytes = 1 << 20;
  // Queued control frames beyond this mean the peer has stopped reading: the
  // session ends.
  size_t max_pending_control = 65536;
  // How long closing waits for the peer to take the final frames (the go away)
  // before the connection is shut regardless.
  Clock::duration close_flush_timeout = std::chrono::seconds(1);
  // How long a stream closed on this side (Stream::Close) waits for the peer
  // to close its side too; then it is reset, so that a peer that never
  // closes cannot use up max_streams.
  Clock::duration close_timeout = std::chrono::seconds(30);
};

class SessionCore;

// Thread safety: safe for concurrent use, except that the destructor must not
// run while another call on the same session is in progress.
class Session {
 public:
  // Starts a session over `conn` and its two threads. When the system
  // refuses a thread, the session is logged and starts ended: every call
  // fails with SessionClosed.
  static std::unique_ptr<Session> Start(std::unique_ptr<Conn> conn, Role role,
                                        SessionOptions options = {});
  // Closes the session (as Close) and waits for its threads.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Waits for the next stream the peer opens and acknowledges it. Fails with
  // EndOfData when the peer closed the connection cleanly or the session
  // ended in any way after the peer's normal go away, SessionClosed when the
  // session ended otherwise or this side went away, Timeout when the deadline
  // passes first.
  base::Result<std::shared_ptr<Stream>> Accept(Deadline deadline = std::nullopt);

  // Opens a stream toward the peer (SYN). Does not wait for the ACK.
  base::Result<std::shared_ptr<Stream>> Open();

  // Sends a ping and waits for its answer; returns the round-trip time.
  base::Result<Clock::duration> Ping(Deadline deadline = std::nullopt);

  // Tells the peer with a go away (normal code) that this side accepts no
  // more streams: later SYNs are reset, and Accept fails once the streams
  // already waiting have been taken. Open streams go on working.
  base::Status GoAway();

  // Ends the session: sends a go away (normal code) unless one ended it
  // already, fails every blocked and later call with SessionClosed, shuts the
  // connection and waits for the session's threads. Idempotent.
  void Close();

  // True once the session has ended, for whatever reason.
  bool closed() const;

  // Blocks until the session has ended: the peer closed the connection, an
  // error ended it, or Close ran.
  void Wait() const;

 private:
  explicit Session(std::shared_ptr<SessionCore> core);

  std::shared_ptr<SessionCore> core_;
  std::mutex join_mu_;  // one Close joins the threads
  std::thread reader_;
  std::thread sender_;
};

}  // namespace mux
