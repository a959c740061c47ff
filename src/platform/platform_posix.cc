#include "platform/platform.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
// sigaction and pthread_sigmask are POSIX, declared by <signal.h> only.
#include <signal.h>  // NOLINT(modernize-deprecated-headers)
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace platform {
namespace {

std::string SystemErrorText(int code) {
#if defined(_WIN32)
  char buf[256] = {};
  strerror_s(buf, sizeof buf, code);
  return buf;
#else
  return std::strerror(code);
#endif
}

}  // namespace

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

void FileHandle::Reset() {
  if (fd_ >= 0) {
#if defined(_WIN32)
    _close(fd_);
#else
    close(fd_);
#endif
  }
  fd_ = -1;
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

// ===========================================================================
#if defined(_WIN32)

namespace {

// Winsock must be started once before the first socket call.
void EnsureWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

std::string SocketErrorText() { return "socket error " + std::to_string(WSAGetLastError()); }

std::function<void()>* g_on_interrupt = nullptr;
HANDLE g_interrupt_semaphore = nullptr;

BOOL WINAPI ExitHandler(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) ExitProcess(2);
  return FALSE;
}

BOOL WINAPI CountingHandler(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  ReleaseSemaphore(g_interrupt_semaphore, 1, nullptr);
  return TRUE;
}

}  // namespace

void ExitOnInterrupt() { SetConsoleCtrlHandler(ExitHandler, TRUE); }

void WatchInterrupts(std::function<void()> on_interrupt) {
  g_on_interrupt = new std::function<void()>(std::move(on_interrupt));  // lives to the end
  g_interrupt_semaphore = CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr);
  std::thread([] {
    while (WaitForSingleObject(g_interrupt_semaphore, INFINITE) == WAIT_OBJECT_0) (*g_on_interrupt)();
  }).detach();
  SetConsoleCtrlHandler(CountingHandler, TRUE);
  SetConsoleCtrlHandler(ExitHandler, FALSE);
}

base::Result<Pipe> CreatePipe() {
  int fds[2];
  if (_pipe(fds, 64 * 1024, _O_BINARY | _O_NOINHERIT) != 0) return base::Error(SystemErrorText(errno));
  return Pipe{FileHandle(fds[0]), FileHandle(fds[1])};
}

base::Result<FileHandle> DuplicateStandardError() {
  int fd = _dup(2);
  if (fd < 0) return base::Error(SystemErrorText(errno));
  return FileHandle(fd);
}

base::Status RedirectStandardStreams(const FileHandle& out, const FileHandle& err) {
  if (_dup2(out.get(), 1) != 0 || _dup2(err.get(), 2) != 0) return base::Error(SystemErrorText(errno));
  SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
  SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(2)));
  return base::Status::Ok();
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    unsigned chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<unsigned>(bytes.size());
    int n = _write(fd, bytes.data(), chunk);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

long ReadSome(int fd, char* buf, size_t size) {
  unsigned chunk = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
  return _read(fd, buf, chunk);
}

int StandardOutput() { return 1; }
int StandardError() { return 2; }

Socket::~Socket() {
  if (valid()) closesocket(static_cast<SOCKET>(handle_));
}

base::Status Socket::PrepareForEventLoop() {
  u_long on = 1;
  if (ioctlsocket(static_cast<SOCKET>(handle_), FIONBIO, &on) != 0) return base::Error(SocketErrorText());
  BOOL nodelay = TRUE;
  setsockopt(static_cast<SOCKET>(handle_), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&nodelay),
             sizeof nodelay);
  return base::Status::Ok();
}

void Socket::SetNoDelay() {
  BOOL nodelay = TRUE;
  setsockopt(static_cast<SOCKET>(handle_), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&nodelay),
             sizeof nodelay);
}

long Socket::ReadSome(char* buf, size_t size) {
  int chunk = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
  int n = recv(static_cast<SOCKET>(handle_), buf, chunk, 0);
  return n == SOCKET_ERROR ? -1 : n;
}

bool Socket::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    int chunk = bytes.size() > (1u << 30) ? (1 << 30) : static_cast<int>(bytes.size());
    int n = send(static_cast<SOCKET>(handle_), bytes.data(), chunk, 0);
    if (n == SOCKET_ERROR || n == 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Socket::ShutdownBoth() { shutdown(static_cast<SOCKET>(handle_), SD_BOTH); }

void Socket::WaitReady(bool for_write) {
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(handle_);
  p.events = for_write ? POLLWRNORM : POLLRDNORM;
  WSAPoll(&p, 1, -1);
}

base::Result<std::unique_ptr<Listener>> Listener::ListenLoopback(int64_t port) {
  if (port < 0 || port > 65535) return base::Error("invalid port " + std::to_string(port));
  EnsureWinsock();
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return base::Error(SocketErrorText());
  Socket owned(static_cast<intptr_t>(s));
  // Exclusive use, so that no other program can bind the same port.
  BOOL on = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(port));
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return base::Error(SocketErrorText());
  if (listen(s, SOMAXCONN) != 0) return base::Error(SocketErrorText());
  int len = sizeof addr;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return base::Error(SocketErrorText());
  std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  return std::unique_ptr<Listener>(new Listener(owned.Release(), std::move(address)));
}

Listener::~Listener() {
  if (!closed_.exchange(true)) closesocket(static_cast<SOCKET>(handle_));
}

base::Result<Socket> Listener::Accept(bool* transient) {
  if (transient) *transient = false;
  if (closed_.load()) return base::Error(std::string(kClosedText));
  SOCKET s = accept(static_cast<SOCKET>(handle_), nullptr, nullptr);
  if (s != INVALID_SOCKET) return Socket(static_cast<intptr_t>(s));
  if (closed_.load()) return base::Error(std::string(kClosedText));
  int code = WSAGetLastError();
  if (transient) *transient = code == WSAECONNRESET || code == WSAEMFILE || code == WSAENOBUFS;
  return base::Error("accept: socket error " + std::to_string(code));
}

// On Windows closing the socket is what wakes a blocked accept().
void Listener::Close() {
  if (!closed_.exchange(true)) closesocket(static_cast<SOCKET>(handle_));
}

LocalTime LocalNow() {
  auto now = std::chrono::system_clock::now();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  __time64_t secs = micros / 1000000;
  LocalTime t;
  t.microseconds = static_cast<int>(micros % 1000000);
  _localtime64_s(&t.fields, &secs);
  std::tm copy = t.fields;
  t.utc_offset_seconds = static_cast<long>(_mkgmtime64(&copy) - secs);
  return t;
}

// ===========================================================================
#else  // POSIX

namespace {

// The write end of the interrupt pipe; the signal handler writes one byte per
// interrupt, the watcher thread reads them.
volatile sig_atomic_t g_interrupt_fd = -1;

extern "C" void ExitHandler(int) { _exit(2); }

extern "C" void CountingHandler(int) {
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
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
}

}  // namespace

void ExitOnInterrupt() { Install(ExitHandler); }

void WatchInterrupts(std::function<void()> on_interrupt) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;  // keep the exiting handler rather than lose interrupts
  std::thread([fd = fds[0], fn = std::move(on_interrupt)] {
    char buf[64];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) fn();
    }
  }).detach();
  g_interrupt_fd = fds[1];
  Install(CountingHandler);
}

base::Result<Pipe> CreatePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Error(SystemErrorText(errno));
  return Pipe{FileHandle(fds[0]), FileHandle(fds[1])};
}

base::Result<FileHandle> DuplicateStandardError() {
  int fd = fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return base::Error(SystemErrorText(errno));
  return FileHandle(fd);
}

base::Status RedirectStandardStreams(const FileHandle& out, const FileHandle& err) {
  if (dup2(out.get(), 1) < 0 || dup2(err.get(), 2) < 0) return base::Error(SystemErrorText(errno));
  return base::Status::Ok();
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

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

bool Socket::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(static_cast<int>(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Socket::ShutdownBoth() { shutdown(static_cast<int>(handle_), SHUT_RDWR); }

void Socket::WaitReady(bool for_write) {
  pollfd p{static_cast<int>(handle_), static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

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
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return base::Error(SystemErrorText(errno));
  std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  return std::unique_ptr<Listener>(new Listener(owned.Release(), std::move(address)));
}

Listener::~Listener() { close(static_cast<int>(handle_)); }

base::Result<Socket> Listener::Accept(bool* transient) {
  if (transient) *transient = false;
  for (;;) {
    if (closed_.load()) return base::Error(std::string(kClosedText));
    int fd = accept4(static_cast<int>(handle_), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return Socket(fd);
    int code = errno;
    if (closed_.load()) return base::Error(std::string(kClosedText));
    if (code == EINTR) continue;
    if (transient) {
      *transient = code == ECONNABORTED || code == EMFILE || code == ENFILE || code == ENOBUFS ||
                   code == ENOMEM || code == EPROTO || code == EPERM || code == ETIMEDOUT;
    }
    return base::Error("accept: " + SystemErrorText(code));
  }
}

// Shutting a listening socket down on Linux stops it listening (new
// connections are refused) and wakes a thread blocked in accept(), without
// freeing the descriptor number while that thread may still use it.
void Listener::Close() {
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

#endif

}  // namespace platform
