// The operating-system layer: console interrupts, pipes and standard-stream
// redirection, raw reads and writes, the loopback TCP listener and accepted
// sockets, the environment, the local clock, which certificate store HTTPS
// trusts, shared libraries loaded at run time, the limit on open
// descriptors, and the readiness poller an event loop waits on.
// Everything that differs between POSIX systems and Windows lives behind this
// header, one source per system (platform_posix.cc, platform_windows.cc; the
// build picks one), with the same contract; platform.cc holds what is common.
//
// Thread safety: free functions are safe to call from any thread unless noted.
// `FileHandle` and `Socket` are owned values (one owner at a time).
// `Listener` is safe for concurrent use: one thread may block in Accept()
// while another calls Close(). `Poller` belongs to one loop thread, except
// for Wake().
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace platform {

// ---------------------------------------------------------------------------
// Console interrupts (SIGINT on POSIX; Ctrl-C and Ctrl-Break on Windows).

// From now on an interrupt ends the process at once with exit status 2.
void ExitOnInterrupt();

// From now on interrupts no longer end the process: each one calls
// `on_interrupt` on a thread of its own (the watcher), one call per interrupt
// that the system delivers. Interrupts that arrive while one is still being
// delivered may be merged by the system, and so may interrupts that come
// faster than the watcher takes them: taking an interrupt never blocks the
// thread it arrives on. Call at most once; the watcher lives until the
// process ends. Fails when the watcher cannot be made (the system refuses
// its thread: "cannot start a thread: ..."); interrupts then still end the
// process, and a later call may try again.
base::Status WatchInterrupts(std::function<void()> on_interrupt);

// Delivers one interrupt to this process, on the calling thread, as the
// system does for Ctrl-C: raise(SIGINT) on POSIX; on Windows the console
// control handler that ExitOnInterrupt() or WatchInterrupts() installed is
// called with CTRL_C_EVENT (without either, the process ends as Windows ends
// it on Ctrl-C). For tests: a console event would reach every process of the
// console.
void DeliverInterrupt();

// ---------------------------------------------------------------------------
// Broken pipes.

// From now on a write to a pipe or socket whose reading end has gone fails
// with an error that the writer handles, instead of ending the process (on
// POSIX, SIGPIPE is ignored; Windows has no such signal, its writes already
// fail). Affects the whole process.
void IgnoreBrokenPipes();

// ---------------------------------------------------------------------------
// Files, pipes and the standard streams.

// An owned file descriptor (POSIX) or HANDLE-backed C runtime descriptor
// (Windows); closed when destroyed.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.Release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // Gives up ownership; the caller closes the descriptor.
  int Release();
  void Reset();

 private:
  int fd_ = -1;
};

struct Pipe {
  FileHandle read;
  FileHandle write;
};

// A new in-process pipe; the error carries the system's text.
base::Result<Pipe> CreatePipe();

// A second descriptor for the process's current standard error, so that log
// output keeps reaching it after RedirectStandardStreams().
base::Result<FileHandle> DuplicateStandardError();

// Makes `out` the process's standard output and `err` its standard error
// (descriptors 1 and 2, and on Windows the standard handles as well).
// The handles themselves stay owned by the caller and may be closed afterwards.
base::Status RedirectStandardStreams(const FileHandle& out, const FileHandle& err);

// Writes all of `bytes` to `fd`, retrying short writes and interrupted calls.
// Returns false when the system refuses the write.
bool WriteAll(int fd, std::string_view bytes);

// Reads what is available from `fd` (blocking until something is), up to
// `size` bytes. Returns the count read, 0 at end of file, -1 on error.
long ReadSome(int fd, char* buf, size_t size);

// The descriptors of the process's standard output and standard error.
int StandardOutput();
int StandardError();

// Makes the standard streams carry bytes unchanged: the Windows C runtime
// opens them in text mode, which writes every "\n" as "\r\n". Nothing to do
// on POSIX systems. Call before the first write.
void UseBinaryStandardStreams();

// ---------------------------------------------------------------------------
// Sockets.

// An owned connected socket; closed when destroyed.
class Socket {
 public:
  Socket() = default;
  explicit Socket(intptr_t handle) : handle_(handle) {}
  Socket(Socket&& other) noexcept : handle_(other.Release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  bool valid() const { return handle_ != kInvalid; }
  intptr_t get() const { return handle_; }
  // Gives up ownership; the caller closes the socket.
  intptr_t Release();

  // Switches the socket to non-blocking mode and turns off Nagle's delay, as
  // an event-driven transport expects.
  base::Status PrepareForEventLoop();
  // Turns off Nagle's delay only (the socket stays blocking), so that a
  // small write goes out at once instead of waiting for the peer's ACK.
  void SetNoDelay();
  // Blocking reads and writes: ReadSome returns the count read, 0 at end of
  // stream, -1 on error; WriteAll returns false on error.
  long ReadSome(char* buf, size_t size);
  // As ReadSome, filling `parts` one after the other in one system call
  // (what is available, at least one byte): returns the count read over
  // all of them, 0 at end of stream, -1 on error.
  long ReadSomeParts(std::span<const std::span<char>> parts);
  bool WriteAll(std::string_view bytes);
  // For a socket in non-blocking mode: reads what is there without waiting.
  // Returns the count read, 0 at end of stream, kWouldBlock when nothing has
  // arrived yet, -1 on error.
  long TryRead(char* buf, size_t size);
  static constexpr long kWouldBlock = -2;
  // For a socket in non-blocking mode: writes what the system takes now of
  // `size` bytes (at least one when it returns a count). Returns the count
  // written, kWouldBlock when the system takes nothing now, -1 on error (a
  // peer that has gone: the write fails, it never ends the process).
  long TryWrite(const char* data, size_t size);
  // Writes all of `parts` in order, gathered into as few system calls as
  // the system allows (no copy into one buffer); false on error.
  bool WriteAllParts(std::span<const std::string_view> parts);
  // Ends both directions; a blocked reader on another thread wakes up.
  void ShutdownBoth();
  // Blocks until the socket can be read (`for_write` false) or written, or
  // it has been shut down or failed; with `timeout_ms` >= 0 for that long at
  // most. Returns false when the time ran out. For sockets in non-blocking
  // mode.
  bool WaitReady(bool for_write, int timeout_ms = -1);

  static constexpr intptr_t kInvalid = -1;

 private:
  intptr_t handle_ = kInvalid;
};

// Connects to 127.0.0.1:`port` (blocking); for the programs and tests that
// play the host's part.
base::Result<Socket> ConnectLoopback(int64_t port);

// A TCP listener on a loopback address.
class Listener {
 public:
  // Listens on 127.0.0.1:`port` (0 lets the system choose a free port).
  // Fails for a port outside 0..65535, a port in use, or one the system
  // refuses.
  static base::Result<std::unique_ptr<Listener>> ListenLoopback(int64_t port);

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();  // closes the socket

  // Waits for the next connection. Fails once Close() has been called (the
  // error text is kClosedText), or with the system's error; `transient` (may
  // be null) tells whether trying again later can succeed.
  base::Result<Socket> Accept(bool* transient = nullptr);

  // For an event loop: takes a connection that is waiting, without waiting
  // for one. A Socket that is not valid() when none is waiting; otherwise
  // as Accept() (the socket is blocking; PrepareForEventLoop() makes it
  // non-blocking). Only one thread may call it at a time, and not while
  // another is in Accept().
  base::Result<Socket> TryAccept(bool* transient = nullptr);

  // Whether a connection is waiting to be accepted, waiting at most
  // `timeout_ms` for one (without accepting it). False once Close() has
  // been called.
  bool WaitPending(int timeout_ms);

  // Stops accepting: new connections are refused and a blocked Accept()
  // returns. Idempotent. The descriptor itself is released by the destructor.
  void Close();
  bool closed() const { return closed_.load(); }

  // "127.0.0.1:PORT" with the port actually bound.
  const std::string& address() const { return address_; }
  // The listening socket's native handle.
  intptr_t native_handle() const { return handle_; }

  static constexpr std::string_view kClosedText = "use of closed network connection";

 private:
  // What the system's source keeps beside the socket (on Windows: the events
  // that Accept() waits on, and the lock that keeps Close() from freeing the
  // socket while accept() uses it).
  struct SystemState;

  Listener(intptr_t handle, std::string address);

  intptr_t handle_;
  std::string address_;
  std::atomic<bool> closed_{false};
  std::unique_ptr<SystemState> system_;
};

// ---------------------------------------------------------------------------
// Readiness of many sockets at once, for an event loop.

// The loop registers each socket (in non-blocking mode) with the events it
// waits for and a token of its choosing; Wait() reports the registered
// sockets that are ready. Readiness is level-triggered: a socket is reported
// on every Wait() for as long as it stays readable (or writable), so a loop
// may read only part of what is there and come back. A socket that has
// failed, or whose peer has closed or reset the connection, is reported
// readable (and writable, when that was asked for); the read or write then
// says what happened. Wake() makes a Wait() in progress (or the next one)
// return at once, from any thread.
// On Linux this is epoll with an eventfd for the wake-up; on Windows WSAPoll
// over the registered sockets and one end of a loopback pair for the
// wake-up.
//
// Thread safety: Add, Modify, Remove and Wait are called by one thread (the
// loop's) only; Wake is safe from any thread, also during Wait.
class Poller {
 public:
  static constexpr uint32_t kReadable = 1;
  static constexpr uint32_t kWritable = 2;

  struct Event {
    uint64_t token = 0;  // as given to Add or Modify
    uint32_t ready = 0;  // kReadable, kWritable or both
  };

  // The error carries the system's text (out of descriptors, for one).
  static base::Result<std::unique_ptr<Poller>> Create();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;
  ~Poller();

  // Registers `socket` (which stays the caller's) to wait for `events`
  // (kReadable, kWritable or both), reported with `token`.
  // REQUIRES: the socket is not registered already; it stays open until
  // Remove().
  base::Status Add(const Socket& socket, uint32_t events, uint64_t token);
  // Changes the events and token of a registered socket.
  base::Status Modify(const Socket& socket, uint32_t events, uint64_t token);
  // Forgets a registered socket. Call it before the socket is closed.
  void Remove(const Socket& socket);
  // The same for a listener, which is reported readable while a connection
  // waits to be accepted (Listener::TryAccept). Remove it before
  // Listener::Close().
  base::Status Add(const Listener& listener, uint64_t token);
  void Remove(const Listener& listener);

  // Waits until a registered socket is ready, Wake() is called, or
  // `timeout_ms` have passed (a negative timeout waits without end), and
  // reports at most out.size() ready sockets in `out`. Returns how many it
  // reported: 0 after a wake-up or the timeout.
  base::Result<size_t> Wait(std::span<Event> out, int timeout_ms);

  // Makes the current or next Wait() return.
  void Wake();

 private:
  struct SystemState;
  explicit Poller(std::unique_ptr<SystemState> system);
  base::Status AddHandle(intptr_t handle, uint32_t events, uint64_t token);
  void RemoveHandle(intptr_t handle);
  std::unique_ptr<SystemState> system_;
};

// ---------------------------------------------------------------------------
// Open descriptors.

// Raises the process's soft limit on open descriptors (files and sockets) to
// its hard limit, so that connections are refused for want of descriptors
// only as late as the system allows (the usual soft limit, 1,024, is soon
// reached by a local process that opens connections). Returns the limit now
// in force; nullopt where there is no such limit (Windows) or it is
// unlimited. Affects the whole process; call it early, before threads that
// open descriptors start.
std::optional<uint64_t> RaiseOpenFileLimit();

// The soft limit on open descriptors in force now, as RaiseOpenFileLimit()
// reports it.
std::optional<uint64_t> OpenFileLimit();

// Sets the soft limit on open descriptors to `limit` (at most the hard
// one). False where there is no such limit (Windows) or the system
// refuses. For tests that run a process out of descriptors.
bool SetOpenFileLimit(uint64_t limit);

// ---------------------------------------------------------------------------
// The environment.

// The value of the environment variable `name`, as UTF-8 (on Windows read in
// UTF-16 and converted, whatever the ANSI code page is), or nullopt when it is
// not set.
std::optional<std::string> GetEnv(const std::string& name);

// Sets the environment variable `name` to `value` (UTF-8), or removes it when
// `value` is nullopt, as GetEnv then reads it. False when the system refuses.
// For tests and tools: the plug-in never changes its own environment.
bool SetEnv(const std::string& name, const std::optional<std::string>& value);

// ---------------------------------------------------------------------------
// The local clock.

struct LocalTime {
  std::tm fields{};            // local calendar fields
  int microseconds = 0;        // 0..999999
  long utc_offset_seconds = 0; // local time minus UTC
};

// The current local time.
LocalTime LocalNow();

// ---------------------------------------------------------------------------
// TLS trust.

// Whether an HTTPS client verifies servers against the system's own
// certificate store (Windows) instead of the CA bundle that its TLS library
// finds by itself (POSIX systems).
bool UseSystemCertificateStore();

// ---------------------------------------------------------------------------
// Shared libraries loaded at run time.

// A shared library loaded into the process; it stays loaded until the
// process ends. A plain value.
struct SharedLibrary {
  void* handle = nullptr;
};

// Every function of a loaded library comes as this type; the caller converts
// it back to the function's own type.
using SharedLibraryFunction = void (*)();

// Loads the shared library with the file name `name`, found the system's
// way (the dynamic loader's search path; on Windows the application's folder
// and the system folders, never the working folder). The error names the
// library and says why it could not be loaded.
base::Result<SharedLibrary> OpenSharedLibrary(const char* name);

// The function `symbol` of `library`, or nullptr when it has none.
SharedLibraryFunction FindSharedLibraryFunction(SharedLibrary library, const char* symbol);

// ---------------------------------------------------------------------------
// Threads at the end of the process.

// Waits, at most `limit_ms` milliseconds, until every thread of the process
// has finished starting, and says whether they all had. A process that ends
// while a thread is still being set up is left alone by Windows, but Wine
// (where the Windows build is tested) sometimes crashes in its own exit code
// then; a program that may end within a moment of starting a thread calls
// this before it ends. On Windows a thread has finished starting once the
// loader has given it its thread-attach notification; POSIX threads need no
// such wait, and the call returns true at once.
bool WaitForStartingThreads(int limit_ms);

// How many threads the process has now, as the system lists them, or -1
// when it cannot say. For tests and probes.
long ThreadCount();

}  // namespace platform
