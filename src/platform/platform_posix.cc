// The operating-system layer on POSIX systems (Linux): signals, pipes and
// descriptors, BSD sockets and epoll, the local clock.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
// sigaction and pthread_sigmask are POSIX, declared by <signal.h> only.
#include <signal.h>  // NOLINT(modernize-deprecated-headers)
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/platform.h"

#include "base/thread.h"

namespace platform {
namespace {

std::string SystemErrorText(int code) { return std::strerror(code); }

// The write end of the interrupt pipe; the signal handler writes one byte per
// interrupt, the watcher thread reads them.
volatile sig_atomic_t g_interrupt_fd = -1;

// Uses _exit because a signal handler may call only async-signal-safe functions; exit would run
// atexit handlers and flush stdio in the middle of interrupted code.
extern "C" void ExitHandler(int) { _exit(2); }

extern "C" void CountingHandler(int) {
  // The signal can land between a failed call and the code that reads its errno, so the write
  // below must not leave a trace in it.
  int saved = errno;
  char b = 1;
  ssize_t ignored = write(g_interrupt_fd, &b, 1);
  (void)ignored;
  errno = saved;
}

void Install(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // Restarts interrupted reads and writes where the kernel can. poll and epoll_wait still fail
  // with EINTR whatever this flag says, hence the retry loops further down.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
}

}  // namespace

void FileHandle::Reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void ExitOnInterrupt() { Install(ExitHandler); }

// Goes through the real signal path, so whichever handler Install set last runs before raise
// returns.
void DeliverInterrupt() { raise(SIGINT); }

// The steps run from the least to the most visible: pipe, thread, descriptor, handler. Any failure
// returns before the SIGINT handler is touched, so the one in place goes on working.
base::Status WatchInterrupts(std::function<void()> on_interrupt) {
  int fds[2];
  // Keep the exiting handler rather than lose interrupts.
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Error("the interrupt pipe: " + SystemErrorText(errno));
  // The handler's write must never block the thread that took the signal:
  // with the pipe full (the watcher is slow), the interrupt is merged.
  int flags = fcntl(fds[1], F_GETFL);
  if (flags < 0 || fcntl(fds[1], F_SETFL, flags | O_NONBLOCK) != 0) {
    // Kept first, since the close calls may overwrite errno.
    const int error = errno;
    close(fds[0]);
    close(fds[1]);
    return base::Error("the interrupt pipe: " + SystemErrorText(error));
  }
  // The callback runs on this watcher thread, not in the signal handler, so it may lock and
  // allocate. It is called once per byte: a read that returns 3 gives three calls.
  base::Result<std::thread> watcher = base::StartThread([fd = fds[0], fn = std::move(on_interrupt)] {
    char buf[64];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) fn();
    }
  });
  if (!watcher.ok()) {
    close(fds[0]);
    close(fds[1]);
    return watcher.error();
  }
  // Nobody joins the watcher, and destroying a std::thread that is still joinable would end the
  // process.
  watcher->detach();
  // Must be set before the handler goes in: a signal between the two steps would otherwise be
  // written to descriptor -1 and lost.
  g_interrupt_fd = fds[1];
  Install(CountingHandler);
  return base::Status::Ok();
}

// With the signal ignored, a write to a pipe without a reader fails with EPIPE, which WriteAll
// turns into false, instead of killing the process. The setting holds for the whole process.
void IgnoreBrokenPipes() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

base::Result<Pipe> CreatePipe() {
  int fds[2];
  // Close-on-exec keeps both ends out of programs started later; a stray copy of the write end
  // would keep the reader from ever seeing the end of the stream.
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Error(SystemErrorText(errno));
  return Pipe{FileHandle(fds[0]), FileHandle(fds[1])};
}

base::Result<FileHandle> DuplicateStandardError() {
  // Asks for the lowest free number from 3 up, so the copy never lands on a standard stream, even
  // if one is closed.
  int fd = fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return base::Error(SystemErrorText(errno));
  return FileHandle(fd);
}

// The caller keeps ownership of both handles. dup2 does not copy the close-on-exec flag, so a pipe
// end from CreatePipe placed on 1 or 2 is inherited by child programs.
base::Status RedirectStandardStreams(const FileHandle& out, const FileHandle& err) {
  if (dup2(out.get(), 1) < 0 || dup2(err.get(), 2) < 0) return base::Error(SystemErrorText(errno));
  return base::Status::Ok();
}

// Repeats until the kernel has taken everything: of 10 bytes, a write that takes 4 leaves the last
// 6 for the next round. On false some bytes may already be out. Empty input succeeds without a
// call.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Returns the bytes read, 0 at the end of the stream or -1 on an error; a short read is normal.
long ReadSome(int fd, char* buf, size_t size) {
  for (;;) {
    ssize_t n = read(fd, buf, size);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

int StandardOutput() { return 1; }
int StandardError() { return 2; }

Socket::~Socket() {
  if (valid()) close(static_cast<int>(handle_));
}

base::Status Socket::PrepareForEventLoop() {
  int fd = static_cast<int>(handle_);
  // The current flags are read first so that setting O_NONBLOCK keeps the others.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return base::Error(SystemErrorText(errno));
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return base::Status::Ok();
}

void Socket::SetNoDelay() {
  int on = 1;
  setsockopt(static_cast<int>(handle_), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

long Socket::ReadSome(char* buf, size_t size) {
  for (;;) {
    ssize_t n = recv(static_cast<int>(handle_), buf, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

// Fills the parts in order with a single call: with parts of 4 and 10 bytes and 9 bytes waiting,
// the first gets 4 and the second 5.
long Socket::ReadSomeParts(std::span<const std::span<char>> parts) {
  std::vector<iovec> iov;
  iov.reserve(parts.size());
  for (std::span<char> p : parts) {
    if (!p.empty()) iov.push_back({p.data(), p.size()});
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = iov.size();
  for (;;) {
    ssize_t n = recvmsg(static_cast<int>(handle_), &msg, 0);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

// Keeps three outcomes apart: 0 when the peer has finished sending, kWouldBlock when nothing has
// arrived yet, -1 on an error. It passes no flag against blocking, so the socket must have gone
// through PrepareForEventLoop.
long Socket::TryRead(char* buf, size_t size) {
  for (;;) {
    ssize_t n = recv(static_cast<int>(handle_), buf, size, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : -1;
  }
}

long Socket::TryWrite(const char* data, size_t size) {
  for (;;) {
    // MSG_DONTWAIT makes this one call non-blocking whatever the socket's mode, and MSG_NOSIGNAL
    // turns a vanished peer into an error instead of SIGPIPE. Fewer bytes than asked may be taken;
    // the caller keeps the rest.
    ssize_t n = send(static_cast<int>(handle_), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : -1;
  }
}

// Meant for a blocking socket: on a non-blocking one a full send buffer gives EAGAIN, which counts
// as failure here.
bool Socket::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(static_cast<int>(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool Socket::WriteAllParts(std::span<const std::string_view> parts) {
  std::vector<iovec> iov;
  for (std::string_view p : parts) {
    // Empty parts are dropped, because a send of nothing but empty parts would return 0 and be
    // taken for a failure. The const_cast is needed by iovec's type; sendmsg only reads the bytes.
    if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
  }
  size_t first = 0;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = iov.size() - first;
    ssize_t w = sendmsg(static_cast<int>(handle_), &msg, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    // Skips what was written, which may end inside a part.
    for (size_t left = static_cast<size_t>(w); left > 0;) {
      // With parts of 5, 10 and 3 bytes and 8 written, the first part is passed over, leaving 3;
      // the second then starts 3 bytes later with 7 to go, and the next send begins there.
      if (left >= iov[first].iov_len) {
        left -= iov[first++].iov_len;
      } else {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
        left = 0;
      }
    }
  }
  return true;
}

// Ends both directions but keeps the descriptor open, so a thread blocked in recv wakes while the
// number cannot yet be reused; the destructor closes it.
void Socket::ShutdownBoth() { shutdown(static_cast<int>(handle_), SHUT_RDWR); }

bool Socket::WaitReady(bool for_write, int timeout_ms) {
  pollfd p{static_cast<int>(handle_), static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  int n;
  while ((n = poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms)) < 0 && errno == EINTR) {
  }
  // False means only that the time ran out. A hang-up, a socket error or a failed poll also gives
  // true, and the next read or write reports it.
  return n != 0;
}

base::Result<Socket> ConnectLoopback(int64_t port) {
  // Checked before the cast to 16 bits, which would quietly turn 65537 into port 1.
  if (port < 0 || port > 65535) return base::Error("invalid port " + std::to_string(port));
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error(SystemErrorText(errno));
  // Owns the descriptor from here on, so the error returns below close it.
  Socket owned(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  while (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINTR) return base::Error("connect: " + SystemErrorText(errno));
  }
  return owned;
}

// The epoll instance and the eventfd that Wake() counts up; the eventfd is
// registered under a token of its own, which Wait() drains and leaves out.
struct Poller::SystemState {
  // Create() can fail with only one of the two open, or neither, so each is tested.
  ~SystemState() {
    if (epoll >= 0) close(epoll);
    if (wake >= 0) close(wake);
  }
  int epoll = -1;
  int wake = -1;
  std::vector<epoll_event> ready;  // Wait's buffer; used by the loop's thread
};

namespace {

// Reserved: a socket registered under this value would have its events swallowed as wake-ups.
constexpr uint64_t kWakeToken = ~uint64_t{0};

uint32_t EpollEvents(uint32_t events) {
  uint32_t e = 0;
  // EPOLLRDHUP also reports a peer that has shut down its sending side. EPOLLHUP and EPOLLERR are
  // not requested because epoll reports them regardless.
  if (events & Poller::kReadable) e |= EPOLLIN | EPOLLRDHUP;
  if (events & Poller::kWritable) e |= EPOLLOUT;
  return e;
}

// Registration is level-triggered, as EPOLLET is not set: a condition the caller has not dealt
// with is reported again by the next Wait().
base::Status Control(int epoll, int op, int fd, uint32_t events, uint64_t token) {
  epoll_event ev{};
  ev.events = EpollEvents(events);
  ev.data.u64 = token;
  if (epoll_ctl(epoll, op, fd, &ev) != 0) return base::Error("epoll: " + SystemErrorText(errno));
  return base::Status::Ok();
}

}  // namespace

Poller::Poller(std::unique_ptr<SystemState> system) : system_(std::move(system)) {}
// Defined here, where SystemState is complete, as unique_ptr needs to delete it.
Poller::~Poller() = default;

base::Result<std::unique_ptr<Poller>> Poller::Create() {
  auto st = std::make_unique<SystemState>();
  st->epoll = epoll_create1(EPOLL_CLOEXEC);
  if (st->epoll < 0) return base::Error("epoll: " + SystemErrorText(errno));
  // Non-blocking, so neither the drain in Wait() nor the write in Wake() can stall its thread.
  st->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (st->wake < 0) return base::Error("eventfd: " + SystemErrorText(errno));
  RETURN_IF_ERROR(Control(st->epoll, EPOLL_CTL_ADD, st->wake, kReadable, kWakeToken));
  return std::unique_ptr<Poller>(new Poller(std::move(st)));
}

base::Status Poller::Add(const Socket& socket, uint32_t events, uint64_t token) {
  return AddHandle(socket.get(), events, token);
}

base::Status Poller::Add(const Listener& listener, uint64_t token) {
  return AddHandle(listener.native_handle(), kReadable, token);
}

base::Status Poller::AddHandle(intptr_t handle, uint32_t events, uint64_t token) {
  return Control(system_->epoll, EPOLL_CTL_ADD, static_cast<int>(handle), events, token);
}

base::Status Poller::Modify(const Socket& socket, uint32_t events, uint64_t token) {
  return Control(system_->epoll, EPOLL_CTL_MOD, static_cast<int>(socket.get()), events, token);
}

void Poller::Remove(const Socket& socket) { RemoveHandle(socket.get()); }
void Poller::Remove(const Listener& listener) { RemoveHandle(listener.native_handle()); }

// The result is dropped, so removing a handle that is not registered changes nothing.
void Poller::RemoveHandle(intptr_t handle) {
  epoll_event ev{};  // (ignored, but older kernels want one)
  epoll_ctl(system_->epoll, EPOLL_CTL_DEL, static_cast<int>(handle), &ev);
}

// Returns how many entries of `out` were filled. That is 0 both on a timeout and when only Wake()
// ended the wait; a negative timeout waits without limit.
base::Result<size_t> Poller::Wait(std::span<Event> out, int timeout_ms) {
  if (out.empty()) return base::Error("epoll: no room for events");
  // One more than asked for, so that the wake-up never takes a place.
  std::vector<epoll_event>& ready = system_->ready;
  // For room for 8 events the buffer holds 9. If all 9 are sockets, the last is left out below and
  // comes back on the next call, since its condition still holds.
  ready.resize(out.size() + 1);
  int n;
  while ((n = epoll_wait(system_->epoll, ready.data(), static_cast<int>(ready.size()), timeout_ms < 0 ? -1 : timeout_ms)) <
             0 &&
         errno == EINTR) {
  }
  if (n < 0) return base::Error("epoll: " + SystemErrorText(errno));
  size_t count = 0;
  for (int i = 0; i < n; ++i) {
    const epoll_event& ev = ready[static_cast<size_t>(i)];
    if (ev.data.u64 == kWakeToken) {
      uint64_t value;
      // Without this read the eventfd would stay readable and every later Wait() would return at
      // once.
      ssize_t ignored = read(system_->wake, &value, sizeof value);  // resets the count
      (void)ignored;
      continue;
    }
    if (count == out.size()) break;  // (only when no wake-up was among them)
    uint32_t r = 0;
    // A hang-up or error counts as both readable and writable, even if only one was asked for, so
    // that the owner tries the socket and meets the error.
    if (ev.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) r |= kReadable;
    if (ev.events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) r |= kWritable;
    out[count++] = Event{ev.data.u64, r};
  }
  return count;
}

// Calls made before Wait() drains the eventfd merge into one wake-up, and one made while nobody
// waits is kept for the next Wait().
void Poller::Wake() {
  uint64_t one = 1;
  ssize_t ignored = write(system_->wake, &one, sizeof one);  // a full count is awake already
  (void)ignored;
}

namespace {

// No value stands for "unlimited"; the callers return the same when the limit cannot be read.
std::optional<uint64_t> LimitOf(const rlimit& r) {
  if (r.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<uint64_t>(r.rlim_cur);
}

}  // namespace

std::optional<uint64_t> RaiseOpenFileLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return std::nullopt;
  // Raises the soft limit to the hard one, which needs no privilege: 1024 of 4096 becomes 4096. If
  // that is refused, `r` still holds the old limit, which is then returned.
  if (r.rlim_cur != r.rlim_max) {
    rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  return LimitOf(r);
}

std::optional<uint64_t> OpenFileLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return std::nullopt;
  return LimitOf(r);
}

bool SetOpenFileLimit(uint64_t limit) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  // Capped at the hard limit: asking for 10000 under a hard limit of 4096 sets 4096 and still
  // returns true. The hard limit stays, so the soft one can be raised again.
  r.rlim_cur = r.rlim_max == RLIM_INFINITY ? static_cast<rlim_t>(limit) : std::min<rlim_t>(limit, r.rlim_max);
  return setrlimit(RLIMIT_NOFILE, &r) == 0;
}

// Nothing beside the descriptor on POSIX systems.
struct Listener::SystemState {};

Listener::Listener(intptr_t handle, std::string address) : handle_(handle), address_(std::move(address)) {}

base::Result<std::unique_ptr<Listener>> Listener::ListenLoopback(int64_t port) {
  if (port < 0 || port > 65535) return base::Error("invalid port " + std::to_string(port));
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error(SystemErrorText(errno));
  Socket owned(fd);
  // Lets a restarted plug-in reuse a port whose old connections linger in
  // TIME_WAIT; a port with a live listener still fails to bind.
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return base::Error(SystemErrorText(errno));
  if (listen(fd, SOMAXCONN) != 0) return base::Error(SystemErrorText(errno));
  socklen_t len = sizeof addr;
  // Port 0 lets the kernel choose, so the address is built from the port actually bound.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return base::Error(SystemErrorText(errno));
  std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // Release() hands the descriptor over, so that `owned` does not close it on return.
  return std::unique_ptr<Listener>(new Listener(owned.Release(), std::move(address)));
}

// The descriptor is freed here and not in Close(), so no thread may still be inside Accept() or a
// wait.
Listener::~Listener() { close(static_cast<int>(handle_)); }

base::Result<Socket> Listener::Accept(bool* transient) {
  if (transient) *transient = false;
  for (;;) {
    if (closed_.load()) return base::Error(std::string(kClosedText));
    int fd = accept4(static_cast<int>(handle_), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return Socket(fd);
    int code = errno;
    // Close() makes a blocked accept fail; looking at the flag again reports that as closing
    // rather than as an accept error.
    if (closed_.load()) return base::Error(std::string(kClosedText));
    if (code == EINTR) continue;
    // Marks failures that concern one connection or a passing shortage, after which the listener
    // is still usable. EMFILE gives true; EBADF leaves false.
    if (transient) {
      *transient = code == ECONNABORTED || code == EMFILE || code == ENFILE || code == ENOBUFS ||
                   code == ENOMEM || code == EPROTO || code == EPERM || code == ETIMEDOUT;
    }
    return base::Error("accept: " + SystemErrorText(code));
  }
}

// The listening socket stays blocking (Accept() waits in accept()), so a
// connection is looked for first; only this thread takes connections, and
// Linux keeps one whose client has reset it in the queue, so accept() then
// returns at once.
base::Result<Socket> Listener::TryAccept(bool* transient) {
  if (transient) *transient = false;
  if (closed_.load()) return base::Error(std::string(kClosedText));
  pollfd p{static_cast<int>(handle_), POLLIN, 0};
  int n;
  while ((n = poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  // Nothing waiting is not an error: the result is ok and holds an invalid Socket.
  if (n <= 0 || (p.revents & POLLIN) == 0) return Socket();
  return Accept(transient);
}

bool Listener::WaitPending(int timeout_ms) {
  pollfd p{static_cast<int>(handle_), POLLIN, 0};
  int n;
  while ((n = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  // Close() also wakes the poll, so the flag is checked to keep that from passing for a
  // connection.
  return n == 1 && !closed_.load();
}

// Shutting a listening socket down on Linux stops it listening (new
// connections are refused) and wakes a thread blocked in accept(), without
// freeing the descriptor number while that thread may still use it.
void Listener::Close() {
  // The flag is set before the shutdown, so a thread woken by it already finds the listener
  // closed. A second call does nothing.
  if (!closed_.exchange(true)) shutdown(static_cast<int>(handle_), SHUT_RDWR);
}

LocalTime LocalNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  LocalTime t;
  time_t secs = ts.tv_sec;
  localtime_r(&secs, &t.fields);
  t.microseconds = static_cast<int>(ts.tv_nsec / 1000);
  t.utc_offset_seconds = t.fields.tm_gmtoff;
  return t;
}

bool UseSystemCertificateStore() { return false; }

base::Result<SharedLibrary> OpenSharedLibrary(const char* name) {
  // RTLD_NOW makes unresolved symbols fail here instead of at a first call later; RTLD_LOCAL keeps
  // the library's symbols from serving libraries loaded afterwards.
  void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();  // names the library
    return base::Error(why != nullptr ? why : std::string(name) + ": cannot be loaded");
  }
  return SharedLibrary{handle};
}

SharedLibraryFunction FindSharedLibraryFunction(SharedLibrary library, const char* symbol) {
  // A missing symbol comes back as a null function, which the caller must test before calling.
  void* address = dlsym(library.handle, symbol);
  // POSIX guarantees that a function's address survives the trip through
  // void*.
  return reinterpret_cast<SharedLibraryFunction>(address);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

// Tells a variable that is not set (no value) from one set to nothing (an empty string).
std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// No value removes the variable, and an existing one is overwritten. The environment is shared and
// unlocked, so no other thread should be reading it meanwhile.
bool SetEnv(const std::string& name, const std::optional<std::string>& value) {
  return (value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str())) == 0;
}

void UseBinaryStandardStreams() {}

bool WaitForStartingThreads(int /*limit_ms*/) { return true; }

long ThreadCount() {
  // The "Threads:" line of /proc/self/status.
  FileHandle status(open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!status.valid()) return -1;
  std::string text;
  char buf[4096];
  for (long n; (n = ReadSome(status.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  // The leading newline ties the match to the start of a line.
  const size_t at = text.find("\nThreads:");
  if (at == std::string::npos) return -1;
  // The 9 skips the newline and the eight characters of "Threads:"; strtol passes over the tab and
  // stops after the digits, so "\nThreads:\t7" gives 7.
  return std::strtol(text.c_str() + at + 9, nullptr, 10);
}

}  // namespace platform
