// The operating-system layer on Windows: console control events, C runtime
// descriptors over HANDLEs, Winsock, the local clock.
#include <fcntl.h>
#include <io.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/platform.h"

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

void FileHandle::Reset() {
  if (fd_ >= 0) _close(fd_);
  fd_ = -1;
}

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

bool Socket::WaitReady(bool for_write, int timeout_ms) {
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(handle_);
  p.events = for_write ? POLLWRNORM : POLLRDNORM;
  return WSAPoll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms) != 0;
}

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

}  // namespace platform
