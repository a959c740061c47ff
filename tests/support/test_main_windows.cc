// The main of every unit-test program in the Windows build.
//
// It runs the tests as GoogleTest's own main does, then, before the process
// ends, waits (for a bounded time) until every thread of the process has
// finished starting. GoogleTest on Windows starts a watcher thread the first
// time a thread touches one of its thread-local values, which happens inside
// the first test; a test that ends within a millisecond can therefore end the
// process while that thread is still being set up. Windows copes with that,
// but Wine (where CI runs these programs) sometimes crashes in its own
// process-exit code then, after every test has passed.
//
// A thread has finished starting once the loader has given it its
// DLL_THREAD_ATTACH notification, which the program's TLS callback counts.
// The process's threads are listed with a Toolhelp snapshot; the wait ends
// when every listed thread other than this one has attached.

#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstdio>

#include <gtest/gtest.h>

namespace {

// Threads that have attached and not yet detached, this one included.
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

void AwaitStartingThreads() {
  constexpr int kLimitMs = 2000;
  for (int waited = 0; waited < kLimitMs; ++waited) {
    const long listed = ListedThreads();
    if (listed < 0 || listed <= g_attached_threads.load()) return;
    Sleep(1);
  }
  std::fprintf(stderr, "test main: a thread was still starting after %d ms\n", kLimitMs);
}

}  // namespace

// The TLS callback that counts threads: the MinGW runtime runs every callback
// placed between .CRT$XLA and .CRT$XLZ; `used` keeps it in the link.
extern "C" __attribute__((section(".CRT$XLS"), used)) const PIMAGE_TLS_CALLBACK
    sc_count_threads_callback = CountThreads;

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  AwaitStartingThreads();
  return status;
}
