// The parts of the operating-system layer that are the same on every system:
// moving and releasing the owned handles.
#include "platform/platform.h"

namespace platform {

// ---------------------------------------------------------------------------
// Handles.

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = other.Release();
  }
  return *this;
}

FileHandle::~FileHandle() { Reset(); }

int FileHandle::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Socket old(Release());
    handle_ = other.Release();
  }
  return *this;
}

intptr_t Socket::Release() {
  intptr_t h = handle_;
  handle_ = kInvalid;
  return h;
}

}  // namespace platform
