// The operating-system layer on Windows: console control events, C runtime
// descriptors over HANDLEs, Winsock and WSAPoll, the local clock.
#include <fcntl.h>
#include <io.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"

#include "base/thread.h"

namespace platform {
namespace {

std::string SystemErrorText(int code) {
  char buf[256] = {};
  strerror_s(buf, sizeof buf, code);
  return buf;
}

// Winsock must be started once before the first socket call.
void EnsureWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

std::string SocketErrorText() { return "socket error " + std::to_string(WSAGetLastError()); }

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

void FileHandle::Reset() {
  if (fd_ >= 0) _close(fd_);
  fd_ = -1;
}

// The handler installed last, which the system calls first.
std::atomic<PHANDLER_ROUTINE> g_active_handler{nullptr};

void ExitOnInterrupt() {
  SetConsoleCtrlHandler(ExitHandler, TRUE);
  g_active_handler = ExitHandler;
}

base::Status WatchInterrupts(std::function<void()> on_interrupt) {
  HANDLE semaphore = CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr);
  // Without the semaphore no interrupt could reach the watcher: keep the
  // handler that ends the process rather than lose interrupts.
  if (semaphore == nullptr) return base::Error("the interrupt semaphore: error " + std::to_string(GetLastError()));
  // The watcher's own: both live to the end of the process.
  auto* watched = new std::function<void()>(std::move(on_interrupt));
  base::Result<std::thread> watcher = base::StartThread([semaphore, watched] {
    while (WaitForSingleObject(semaphore, INFINITE) == WAIT_OBJECT_0) (*watched)();
  });
  if (!watcher.ok()) {
    CloseHandle(semaphore);
    delete watched;
    return watcher.error();
  }
  watcher->detach();
  g_interrupt_semaphore = semaphore;
  SetConsoleCtrlHandler(CountingHandler, TRUE);
  SetConsoleCtrlHandler(ExitHandler, FALSE);
  g_active_handler = CountingHandler;
  return base::Status::Ok();
}

void DeliverInterrupt() {
  PHANDLER_ROUTINE handler = g_active_handler.load();
  if (handler == nullptr || !handler(CTRL_C_EVENT)) ExitProcess(STATUS_CONTROL_C_EXIT);
}

// Windows has no SIGPIPE: a write whose reader has gone already fails.
void IgnoreBrokenPipes() {}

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

void UseBinaryStandardStreams() {
  for (int fd : {0, 1, 2}) _setmode(fd, _O_BINARY);
}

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

long Socket::ReadSomeParts(std::span<const std::span<char>> parts) {
  std::vector<WSABUF> bufs;
  bufs.reserve(parts.size());
  for (std::span<char> p : parts) {
    if (p.empty()) continue;
    ULONG len = p.size() > (1u << 30) ? (1u << 30) : static_cast<ULONG>(p.size());
    bufs.push_back({len, p.data()});
  }
  DWORD got = 0;
  DWORD flags = 0;
  if (WSARecv(static_cast<SOCKET>(handle_), bufs.data(), static_cast<DWORD>(bufs.size()), &got, &flags, nullptr,
              nullptr) != 0) {
    return -1;
  }
  return static_cast<long>(got);
}

long Socket::TryRead(char* buf, size_t size) {
  int chunk = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
  int n = recv(static_cast<SOCKET>(handle_), buf, chunk, 0);
  if (n != SOCKET_ERROR) return n;
  return WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : -1;
}

long Socket::TryWrite(const char* data, size_t size) {
  int chunk = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
  int n = send(static_cast<SOCKET>(handle_), data, chunk, 0);
  if (n != SOCKET_ERROR) return n;
  return WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : -1;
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

bool Socket::WriteAllParts(std::span<const std::string_view> parts) {
  std::vector<WSABUF> bufs;
  for (std::string_view p : parts) {
    // Parts larger than a WSABUF can say go as several.
    while (!p.empty()) {
      ULONG len = p.size() > (1u << 30) ? (1u << 30) : static_cast<ULONG>(p.size());
      bufs.push_back({len, const_cast<char*>(p.data())});
      p.remove_prefix(len);
    }
  }
  size_t first = 0;
  while (first < bufs.size()) {
    DWORD sent = 0;
    if (WSASend(static_cast<SOCKET>(handle_), bufs.data() + first, static_cast<DWORD>(bufs.size() - first), &sent, 0,
                nullptr, nullptr) != 0 || sent == 0) {
      return false;
    }
    for (size_t left = sent; left > 0;) {
      if (left >= bufs[first].len) {
        left -= bufs[first++].len;
      } else {
        bufs[first].buf += left;
        bufs[first].len -= static_cast<ULONG>(left);
        left = 0;
      }
    }
  }
  return true;
}

// shutdown() alone does not always wake a recv() blocked on another thread
// (Wine's does not); cancelling the socket's pending I/O does.
void Socket::ShutdownBoth() {
  shutdown(static_cast<SOCKET>(handle_), SD_BOTH);
  CancelIoEx(reinterpret_cast<HANDLE>(static_cast<SOCKET>(handle_)), nullptr);
}

bool Socket::WaitReady(bool for_write, int timeout_ms) {
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(handle_);
  p.events = for_write ? POLLWRNORM : POLLRDNORM;
  return WSAPoll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms) != 0;
}

namespace {

// Two blocking sockets connected to each other, for the Poller's wake-up.
// Windows has no local socket pair: a loopback listener of its own accepts
// one connection from itself.
base::Result<std::pair<Socket, Socket>> SocketPair() {
  ASSIGN_OR_RETURN(std::unique_ptr<Listener> listener, Listener::ListenLoopback(0));
  SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (c == INVALID_SOCKET) return base::Error(SocketErrorText());
  Socket client(static_cast<intptr_t>(c));
  sockaddr_in addr{};
  int len = sizeof addr;
  if (getsockname(static_cast<SOCKET>(listener->native_handle()), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      connect(c, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    return base::Error(SocketErrorText());
  }
  ASSIGN_OR_RETURN(Socket server, listener->Accept());
  client.SetNoDelay();
  server.SetNoDelay();
  return std::pair<Socket, Socket>(std::move(client), std::move(server));
}

}  // namespace

base::Result<Socket> ConnectLoopback(int64_t port) {
  if (port < 0 || port > 65535) return base::Error("invalid port " + std::to_string(port));
  EnsureWinsock();
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return base::Error(SocketErrorText());
  Socket owned(static_cast<intptr_t>(s));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(port));
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return base::Error("connect: " + SocketErrorText());
  return owned;
}

// The registered sockets as WSAPoll takes them, their tokens beside them, and
// where each socket stands (so that Modify and Remove need no search). The
// first entry is the reading end of a loopback pair that Wake() writes a
// byte into.
struct Poller::SystemState {
  std::vector<WSAPOLLFD> fds;
  std::vector<uint64_t> tokens;                 // beside `fds`
  std::unordered_map<SOCKET, size_t> index;     // socket -> place in `fds`
  Socket wake_read;
  Socket wake_write;
  std::atomic<bool> woken{false};  // a byte is on its way; no need for another
};

namespace {

SHORT PollEvents(uint32_t events) {
  SHORT e = 0;
  if (events & Poller::kReadable) e |= POLLRDNORM;
  if (events & Poller::kWritable) e |= POLLWRNORM;
  return e;
}

}  // namespace

Poller::Poller(std::unique_ptr<SystemState> system) : system_(std::move(system)) {}
Poller::~Poller() = default;

base::Result<std::unique_ptr<Poller>> Poller::Create() {
  EnsureWinsock();
  auto st = std::make_unique<SystemState>();
  ASSIGN_OR_RETURN(auto pair, SocketPair());
  st->wake_read = std::move(pair.second);
  st->wake_write = std::move(pair.first);
  RETURN_IF_ERROR(st->wake_read.PrepareForEventLoop());
  WSAPOLLFD wake{};
  wake.fd = static_cast<SOCKET>(st->wake_read.get());
  wake.events = POLLRDNORM;
  st->fds.push_back(wake);
  st->tokens.push_back(0);
  return std::unique_ptr<Poller>(new Poller(std::move(st)));
}

base::Status Poller::Add(const Socket& socket, uint32_t events, uint64_t token) {
  return AddHandle(socket.get(), events, token);
}

base::Status Poller::Add(const Listener& listener, uint64_t token) {
  return AddHandle(listener.native_handle(), kReadable, token);
}

base::Status Poller::AddHandle(intptr_t handle, uint32_t events, uint64_t token) {
  SystemState& st = *system_;
  const auto s = static_cast<SOCKET>(handle);
  if (!st.index.emplace(s, st.fds.size()).second) return base::Error("poll: the socket is registered already");
  WSAPOLLFD p{};
  p.fd = s;
  p.events = PollEvents(events);
  st.fds.push_back(p);
  st.tokens.push_back(token);
  return base::Status::Ok();
}

base::Status Poller::Modify(const Socket& socket, uint32_t events, uint64_t token) {
  SystemState& st = *system_;
  auto it = st.index.find(static_cast<SOCKET>(socket.get()));
  if (it == st.index.end()) return base::Error("poll: the socket is not registered");
  st.fds[it->second].events = PollEvents(events);
  st.tokens[it->second] = token;
  return base::Status::Ok();
}

void Poller::Remove(const Socket& socket) { RemoveHandle(socket.get()); }
void Poller::Remove(const Listener& listener) { RemoveHandle(listener.native_handle()); }

void Poller::RemoveHandle(intptr_t handle) {
  SystemState& st = *system_;
  auto it = st.index.find(static_cast<SOCKET>(handle));
  if (it == st.index.end()) return;
  // The last entry takes the place of the removed one.
  const size_t at = it->second;
  st.index.erase(it);
  const size_t last = st.fds.size() - 1;
  if (at != last) {
    st.fds[at] = st.fds[last];
    st.tokens[at] = st.tokens[last];
    st.index[st.fds[at].fd] = at;
  }
  st.fds.pop_back();
  st.tokens.pop_back();
}

base::Result<size_t> Poller::Wait(std::span<Event> out, int timeout_ms) {
  SystemState& st = *system_;
  if (out.empty()) return base::Error("poll: no room for events");
  for (WSAPOLLFD& p : st.fds) p.revents = 0;
  int n = WSAPoll(st.fds.data(), static_cast<ULONG>(st.fds.size()), timeout_ms < 0 ? -1 : timeout_ms);
  if (n == SOCKET_ERROR) return base::Error("poll: " + SocketErrorText());
  size_t count = 0;
  if (st.fds[0].revents != 0) {
    // Cleared after the drain: a Wake() that finds it set is answered by
    // this return, and one after it sends a byte of its own, which no drain
    // has taken. (Cleared before, a Wake() between the two would send a
    // byte the drain takes, leaving it set with no byte on its way: every
    // later Wake() would then be lost.)
    char buf[64];
    while (st.wake_read.TryRead(buf, sizeof buf) > 0) {
    }
    // An exchange, so that it reads what such a Wake() wrote, and what that
    // caller did before waking is seen here.
    st.woken.exchange(false);
  }
  for (size_t i = 1; i < st.fds.size() && count < out.size(); ++i) {
    const SHORT r = st.fds[i].revents;
    if (r == 0) continue;
    uint32_t ready = 0;
    if (r & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) ready |= kReadable;
    if (r & (POLLWRNORM | POLLHUP | POLLERR | POLLNVAL)) ready |= kWritable;
    ready &= (st.fds[i].events & POLLWRNORM) ? (kReadable | kWritable) : kReadable;
    if (ready == 0) ready = kReadable;
    out[count++] = Event{st.tokens[i], ready};
  }
  return count;
}

void Poller::Wake() {
  SystemState& st = *system_;
  if (st.woken.exchange(true)) return;
  send(static_cast<SOCKET>(st.wake_write.get()), "w", 1, 0);
}

// Windows has no limit of its own on open sockets to raise (they are bounded
// by memory).
std::optional<uint64_t> RaiseOpenFileLimit() { return std::nullopt; }
std::optional<uint64_t> OpenFileLimit() { return std::nullopt; }
bool SetOpenFileLimit(uint64_t) { return false; }

// closesocket() is what wakes a blocked accept() on Windows, but the handle
// may then be reused by another socket while a thread is about to call
// accept() on it. So Accept() waits on two events instead (a connection is
// pending; Close() was called) and calls accept() only under the lock, after
// checking that Close() has not freed the socket; Close() frees it under the
// same lock.
struct Listener::SystemState {
  ~SystemState() {
    if (pending != WSA_INVALID_EVENT) WSACloseEvent(pending);
    if (closing != nullptr) CloseHandle(closing);
  }
  WSAEVENT pending = WSA_INVALID_EVENT;  // FD_ACCEPT on the listening socket
  HANDLE closing = nullptr;               // set by Close()
  std::mutex mu;                          // held around accept() and closesocket()
};

Listener::Listener(intptr_t handle, std::string address) : handle_(handle), address_(std::move(address)) {}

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
  auto state = std::make_unique<SystemState>();
  state->pending = WSACreateEvent();
  state->closing = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (state->pending == WSA_INVALID_EVENT || state->closing == nullptr) {
    return base::Error("cannot create the listener's events: error " + std::to_string(GetLastError()));
  }
  // Also makes the socket non-blocking.
  if (WSAEventSelect(s, state->pending, FD_ACCEPT) != 0) return base::Error(SocketErrorText());
  std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  std::unique_ptr<Listener> listener(new Listener(owned.Release(), std::move(address)));
  listener->system_ = std::move(state);
  return listener;
}

Listener::~Listener() {
  Close();
}

namespace {

// accept() on the listening socket (non-blocking through its event
// selection), under the listener's lock: the connection as a blocking
// socket, an invalid Socket when none is waiting, or the error.
base::Result<Socket> AcceptWaiting(SOCKET listening, WSAEVENT pending, bool* transient) {
  // The event is reset, then accept() re-arms it: it is set again for a
  // connection still waiting after this one, or coming later.
  WSANETWORKEVENTS seen{};
  WSAEnumNetworkEvents(listening, pending, &seen);
  SOCKET s = accept(listening, nullptr, nullptr);
  if (s != INVALID_SOCKET) {
    // An accepted socket inherits the listener's event selection and
    // non-blocking mode; connections are blocking sockets here.
    WSAEventSelect(s, nullptr, 0);
    u_long off = 0;
    ioctlsocket(s, FIONBIO, &off);
    return Socket(static_cast<intptr_t>(s));
  }
  int code = WSAGetLastError();
  if (code == WSAEWOULDBLOCK) return Socket();
  if (transient) *transient = code == WSAECONNRESET || code == WSAEMFILE || code == WSAENOBUFS;
  return base::Error("accept: socket error " + std::to_string(code));
}

}  // namespace

base::Result<Socket> Listener::Accept(bool* transient) {
  if (transient) *transient = false;
  SystemState& st = *system_;
  // A connection that is already waiting is taken at once; only when none
  // is does the thread wait for the event (each call into the system is
  // costly under Wine, where floods of connections are tested).
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(st.mu);
      if (closed_.load()) return base::Error(std::string(kClosedText));
      base::Result<Socket> taken = AcceptWaiting(static_cast<SOCKET>(handle_), st.pending, transient);
      if (!taken.ok() || taken->valid()) return taken;
    }
    HANDLE events[2] = {st.pending, st.closing};
    DWORD woke = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (woke == WAIT_FAILED) {
      return base::Error("accept: cannot wait for a connection: error " + std::to_string(GetLastError()));
    }
  }
}

base::Result<Socket> Listener::TryAccept(bool* transient) {
  if (transient) *transient = false;
  std::lock_guard<std::mutex> lock(system_->mu);
  if (closed_.load()) return base::Error(std::string(kClosedText));
  return AcceptWaiting(static_cast<SOCKET>(handle_), system_->pending, transient);
}

// The event of a pending connection stays set until Accept() takes it.
bool Listener::WaitPending(int timeout_ms) {
  HANDLE events[2] = {system_->pending, system_->closing};
  DWORD woke = WaitForMultipleObjects(2, events, FALSE, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
  return woke == WAIT_OBJECT_0 && !closed_.load();
}

void Listener::Close() {
  std::lock_guard<std::mutex> lock(system_->mu);
  if (closed_.exchange(true)) return;
  closesocket(static_cast<SOCKET>(handle_));
  SetEvent(system_->closing);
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

bool UseSystemCertificateStore() { return true; }

base::Result<SharedLibrary> OpenSharedLibrary(const char* name) {
  // The application's folder and the system folders only: a library of the
  // same name in the working folder is never picked up.
  HMODULE module = LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (module == nullptr) {
    return base::Error(std::string(name) + ": cannot be loaded (Windows error " +
                       std::to_string(GetLastError()) + ")");
  }
  return SharedLibrary{static_cast<void*>(module)};
}

SharedLibraryFunction FindSharedLibraryFunction(SharedLibrary library, const char* symbol) {
  FARPROC address = GetProcAddress(static_cast<HMODULE>(library.handle), symbol);
  return reinterpret_cast<SharedLibraryFunction>(address);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

namespace {

// UTF-8 to UTF-16. A byte that does not belong to a well-formed sequence
// becomes a lone low surrogate (U+DC80..U+DCFF), so that text which is not
// UTF-8 stays recognisably broken instead of turning into U+FFFD.
std::wstring Widen(const std::string& utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t n = utf8.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    uint32_t cp = 0;
    size_t len = 0;
    if (b < 0x80) {
      cp = b;
      len = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      cp = b & 0x1Fu;
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      cp = b & 0x0Fu;
      len = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      cp = b & 0x07u;
      len = 4;
    }
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      ok = (p[i + k] & 0xC0u) == 0x80u;
      cp = (cp << 6) | (p[i + k] & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (ok && ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF))) {
      ok = false;
    }
    if (!ok) {
      out.push_back(static_cast<wchar_t>(0xDC00u | b));
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800u | (cp >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00u | (cp & 0x3FFu)));
    } else {
      out.push_back(static_cast<wchar_t>(cp));
    }
    i += len;
  }
  return out;
}

// UTF-16 to UTF-8. A lone surrogate is written as its three-byte form, which
// no UTF-8 decoder accepts: a value that was not text stays not text, and its
// users report it as such.
std::string Narrow(const wchar_t* wide, size_t size) {
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    uint32_t cp = static_cast<uint16_t>(wide[i]);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < size) {
      const uint32_t low = static_cast<uint16_t>(wide[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace

// The process environment block in UTF-16, not the C runtime's copy in the
// ANSI code page (where "café" arrives as Latin-1, or worse).
std::optional<std::string> GetEnv(const std::string& name) {
  std::wstring wide_name = Widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set, and empty
    }
    if (n < value.size()) return Narrow(value.data(), n);
    value.resize(n);  // n counts the terminating zero when the buffer is too small
  }
}

bool SetEnv(const std::string& name, const std::optional<std::string>& value) {
  std::wstring wide_name = Widen(name);
  if (!value) return SetEnvironmentVariableW(wide_name.c_str(), nullptr) != 0;
  return SetEnvironmentVariableW(wide_name.c_str(), Widen(*value).c_str()) != 0;
}

namespace {

// Threads that have attached and not yet detached, the main thread included
// (it gets no attach notification of its own).
std::atomic<long> g_attached_threads{1};

void NTAPI CountThreads(PVOID /*module*/, DWORD reason, PVOID /*reserved*/) {
  if (reason == DLL_THREAD_ATTACH) g_attached_threads.fetch_add(1);
  if (reason == DLL_THREAD_DETACH) g_attached_threads.fetch_sub(1);
}

// Threads of this process that the system lists, or -1 when it cannot say.
long ListedThreads() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  const DWORD self = GetCurrentProcessId();
  long count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

}  // namespace

long ThreadCount() { return ListedThreads(); }

bool WaitForStartingThreads(int limit_ms) {
  // Timed by the clock, not by the count of rounds: a snapshot can take
  // longer than the millisecond slept between them.
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(limit_ms < 0 ? 0 : limit_ms);
  for (;;) {
    const long listed = ListedThreads();
    if (listed < 0 || listed <= g_attached_threads.load()) return true;
    if (GetTickCount64() >= deadline) return false;
    Sleep(1);
  }
}

}  // namespace platform

// The TLS callback that counts threads: the MinGW runtime runs every callback
// placed between .CRT$XLA and .CRT$XLZ; `used` keeps it in the object file,
// which every program that calls WaitForStartingThreads links.
extern "C" __attribute__((section(".CRT$XLS"), used)) const PIMAGE_TLS_CALLBACK
    sc_count_threads_callback = platform::CountThreads;
