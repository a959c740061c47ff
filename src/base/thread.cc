#include "base/thread.h"

#include <exception>
#include <string>
#include <utility>

namespace base {

Result<std::thread> StartThread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::exception& e) {  // std::system_error, or std::bad_alloc for its state
    return Error(std::string("cannot start a thread: ") + e.what());
  }
}

}  // namespace base
