// The read end of one of the pipes that stand in for the plug-in's standard
// output and standard error, shared by the copying tasks of every open
// connection.
//
// One reader thread reads the pipe for as long as it has writers. Each chunk
// it reads goes to whichever attached copy takes it first; while no copy is
// attached (no connection is open) chunks are read and dropped, so that the
// pipe never fills and a writer never blocks. While copies are attached but
// none takes chunks (a host that stops reading), at most kMaxQueuedChunks
// chunks wait, and then the reader waits too: writers then block on the full
// pipe rather than the plug-in buffering without limit.
//
// When the system refuses the reader thread, the source starts without it
// and the next Attach tries again (failing with the refusal while it lasts).
//
// Thread safety: safe for concurrent use. The reader thread is detached (the
// pipe's writers are the process's standard streams, which stay open until
// the process ends); it keeps the shared state alive.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/platform.h"
#include "plugin/mux/stream.h"

namespace plugin::netrpc {

class PipeSource : public std::enable_shared_from_this<PipeSource> {
 public:
  static constexpr size_t kChunkSize = size_t{32} * 1024;
  static constexpr size_t kMaxQueuedChunks = 4;

  // Starts reading `read_end` (an invalid handle ends at once), or leaves
  // that to Attach when no thread can be started now.
  static std::shared_ptr<PipeSource> Start(platform::FileHandle read_end);

  // One copying task's hold on the source.
  class Copy {
   public:
    ~Copy();  // detaches
    Copy(const Copy&) = delete;
    Copy& operator=(const Copy&) = delete;

    // Writes the chunks it takes to `stream` until the pipe ends (OK; the
    // stream is then half-closed), a write fails (its error) or Stop() is
    // called (OK; a write that fails after Stop() counts as stopped).
    base::Status Run(mux::Stream& stream);

    // Makes Run return; a Run blocked in a stream write returns once that
    // write fails (closing the stream or its session does that).
    void Stop();

   private:
    friend class PipeSource;
    explicit Copy(std::shared_ptr<PipeSource> source) : source_(std::move(source)) {}
    std::shared_ptr<PipeSource> source_;
    bool stopped_ = false;  // guarded by source_->mu_
  };

  // Attaches a copy: from now on chunks are kept for the copies. Fails
  // ("cannot start a thread: ...") when the reader has not started and
  // still cannot.
  base::Result<std::unique_ptr<Copy>> Attach();

  PipeSource() = default;
  PipeSource(const PipeSource&) = delete;
  PipeSource& operator=(const PipeSource&) = delete;

 private:
  // Starts the reader thread unless it runs. REQUIRES: mu_ held.
  base::Status StartReaderLocked();
  void ReadAll();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;         // guarded by mu_
  size_t copies_ = 0;                      // guarded by mu_
  bool ended_ = false;                     // guarded by mu_
  std::optional<base::Error> read_error_;  // guarded by mu_
  bool reading_ = false;                   // guarded by mu_
  platform::FileHandle fd_;                // read by the reader thread only, once it runs
};

}  // namespace plugin::netrpc
