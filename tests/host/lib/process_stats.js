// What a test can learn about a running plug-in process from /proc: its
// resident memory, whether it was built with a sanitizer, and its clean end
// through the controller's Shutdown.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');

const { call } = require('./grpc');

// Resident memory of process `pid` in MiB (VmRSS).
function rssMiB(pid) {
  const m = /^VmRSS:\s+(\d+) kB$/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  assert.ok(m, `no VmRSS for process ${pid}`);
  return Number(m[1]) / 1024;
}

// Resident memory now and at its peak (MiB) and the thread count of process
// `pid`, from /proc/PID/status.
function statusOf(pid) {
  const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => {
    const m = new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(text);
    assert.ok(m, `no ${name} for process ${pid}`);
    return Number(m[1]);
  };
  return { rssMiB: field('VmRSS') / 1024, peakMiB: field('VmHWM') / 1024, threads: field('Threads') };
}

// Starts a new peak: VmHWM drops to the current resident size.
function resetPeak(pid) {
  fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
}

// Threads of process `pid` now: the entries of /proc/PID/task. Under Wine
// each thread of the Windows program is a thread of its Linux process, beside
// a few of Wine's own.
function threadCount(pid) {
  return fs.readdirSync(`/proc/${pid}/task`).length;
}

// True once process `pid` runs the plug-in itself rather than its launcher
// (the shell wrappers and `wine` end in an exec, so the process keeps its
// id): its command line names `program`.
function runsProgram(pid, program = 'statuscake-provider') {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(program);
  } catch {
    return false;
  }
}

// CPU time (user and system) process `pid` has used, in seconds.
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100; // utime, stime in clock ticks
}

// True when process `pid` runs with a sanitizer runtime: its memory then
// holds freed blocks in quarantine and shadow memory, so resident sizes say
// nothing about leaks (the sanitizer's own leak check at exit does). A shared
// runtime (GCC's) shows in the process's mappings; a static one (clang's)
// does not, so the build's tests also name it in PLUGIN_SANITIZER.
function sanitized(pid) {
  if (process.env.PLUGIN_SANITIZER) return true;
  return /lib(asan|tsan|ubsan)\.so/.test(fs.readFileSync(`/proc/${pid}/maps`, 'utf8'));
}

// Calls the controller's Shutdown and resolves with the process's exit
// status; asserts that it ended with status 0 and no signal.
async function shutdownCleanly(plugin, clients) {
  await call(clients.controller, 'Shutdown', {}, 60000);
  const { code, signal } = await plugin.exited;
  assert.equal(signal, null, `ended by ${signal}; stderr:\n${plugin.stderr.slice(-4000)}`);
  assert.equal(code, 0, `exit status ${code}; stderr:\n${plugin.stderr.slice(-4000)}`);
}

module.exports = { rssMiB, statusOf, resetPeak, threadCount, runsProgram, cpuSeconds, sanitized, shutdownCleanly };
