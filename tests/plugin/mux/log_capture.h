// Test helper: collects the plain log lines written while it lives.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/log.h"

namespace muxtest {

class LogCapture {
 public:
  LogCapture() : state_(std::make_shared<State>()) {
    // The writer holds its own reference to the state, so the mutex and text stay valid even if a
    // copy of the writer is still running when the capture is destroyed.
    base::SetLogWriter([state = state_](std::string_view bytes) {
      std::lock_guard lock(state->mu);
      state->text.append(bytes);
    });
  }
  ~LogCapture() {
    // Installs a plain stderr writer rather than restoring whichever was set before, so captures
    // do not nest.
    base::SetLogWriter([](std::string_view bytes) {
      std::fwrite(bytes.data(), 1, bytes.size(), stderr);
      std::fflush(stderr);
    });
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    std::lock_guard lock(state_->mu);
    return state_->text;
  }

 private:
  struct State {
    std::mutex mu;
    std::string text;
  };
  std::shared_ptr<State> state_;
};

}  // namespace muxtest
