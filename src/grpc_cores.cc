// How many processors gRPC sizes itself for.
//
// gRPC sizes its thread pools, polling threads and shards by the number of
// processors of the machine: on 15 processors an idle plug-in ran 32 threads
// (15 for the event engine, 7 for callback completion queues, and the rest),
// and creating them was most of the time between the handshake line and the
// first reply. A plug-in serves one host connection with a handful of calls
// at once, each a few tens of microseconds of work (calls that wait on the
// network run on threads of their own), so gRPC is told of at most
// kGrpcProcessors processors.
//
// The executable is linked with --wrap for both functions below (see
// src/CMakeLists.txt), so every reference inside the static gRPC libraries
// lands here. The processor number is reduced the same way, as gRPC indexes
// per-processor tables with it.

// The linker's --wrap names these functions; they cannot be named otherwise.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
unsigned __real_gpr_cpu_num_cores();
unsigned __real_gpr_cpu_current_cpu();

unsigned __wrap_gpr_cpu_num_cores() {
  constexpr unsigned kGrpcProcessors = 2;
  const unsigned real = __real_gpr_cpu_num_cores();
  return real < kGrpcProcessors ? real : kGrpcProcessors;
}

unsigned __wrap_gpr_cpu_current_cpu() { return __real_gpr_cpu_current_cpu() % __wrap_gpr_cpu_num_cores(); }
}
// NOLINTEND(bugprone-reserved-identifier)
