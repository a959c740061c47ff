// Mutual TLS against strangers on the port, under protocol 5 and protocol
// 4: local connections without a certificate that never finish a TLS
// handshake (silent, or stopped after the first bytes of a record) cost the
// plug-in no thread of their own, and the host is served all the while:
//
// - 600 silent and 500 partial-record connections held at once, more than
//   the soft open-file limit of 1,024 the plug-in is started with: the
//   process lives, the host's calls on its connection keep being answered,
//   a new host connection is answered, and the plug-in's threads stay
//   below 64;
// - 1,100 such connections kept open at all times, each replaced as soon
//   as the plug-in closes it, against an open-file limit of 1,024 (soft
//   and hard; on Linux): every new host connection is answered, threads
//   stay below 64.
//
// On Linux the plug-in runs in a 32-bit-like address space with 1 MiB
// thread stacks (ulimit -v 2097152, ulimit -s 1024; a sanitizer build
// keeps the stacks only, its shadow memory needs more address space).
// Threads are counted in /proc/PID/task (under Wine: the Wine process that
// runs the .exe, whose threads are the program's and a few of Wine's).
// Counts are bounded, each wait has a deadline, and every process a test
// starts is killed when it ends.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');

const { startPlugin, binaryPath } = require('./lib/plugin');
const { makeClientCertificate, serverCertificate } = require('./lib/certs');
const { threadCount, runsProgram } = require('./lib/process_stats');
const { openStrangers, startFlood } = require('./lib/strangers');
const { hostFor, attempt, keepCalling, waitUntil, sleep } = require('./lib/tls_host');

const T = { timeout: 300000 };
const MAX_THREADS = 64;
const SILENT = 600;
const PARTIAL = 500;
const FLOOD = 1100;
const FLOOD_ATTEMPTS = 20;
// A deadline for each answer (not a speed requirement: a test must fail,
// not hang).
const ANSWER_MS = 20000;

const WINDOWS = process.env.PLUGIN_PLATFORM === 'windows';
const LIMITS = [...(process.env.PLUGIN_SANITIZER ? [] : ['ulimit -v 2097152']), 'ulimit -s 1024'];
// The open-file limits the plug-in is started with: the soft limit a login
// shell gives (the plug-in may raise it to the hard one), or both at 1,024,
// fewer than the flood's connections. Not the latter with a sanitizer: out
// of descriptors, its checks cannot open the pipe through which they test
// whether memory is readable, and report objects as broken that are not.
const SOFT_FILE_LIMIT = 'ulimit -S -n 1024';
const FILE_LIMIT = process.env.PLUGIN_SANITIZER ? SOFT_FILE_LIMIT : 'ulimit -n 1024';

const client = makeClientCertificate('localhost', 'P-521');

// This process holds the strangers' sockets too.
const ownFileLimit = Number((/^Max open files\s+(\d+)/m.exec(fs.readFileSync('/proc/self/limits', 'utf8')) || [0, Infinity])[1]);
const SKIP = ownFileLimit < Math.max(FLOOD, SILENT + PARTIAL) + 300 ? `this process may open only ${ownFileLimit} files` : false;

// A plug-in with mutual TLS under `protocol`, started within the limits
// (Linux), and the host's first connection to it.
async function serving(t, protocol, fileLimit) {
  const env = { PLUGIN_CLIENT_CERT: client.cert, PLUGIN_PROTOCOL_VERSIONS: protocol === 5 ? '5' : undefined };
  const limits = [...LIMITS, fileLimit].join(' && ');
  const options = WINDOWS ? {} : { binary: '/bin/sh', args: ['-c', `${limits} && exec "$0"`, binaryPath()] };
  const p = startPlugin(t, env, options);
  const hs = await p.handshake(60000);
  assert.ok(runsProgram(p.child.pid), 'the started process runs the plug-in');
  const tls = { serverCertPem: serverCertificate(hs.cert).pem, key: client.key, cert: client.cert };
  const host = hostFor(protocol);
  const conn = await host.open(hs.address, tls, ANSWER_MS);
  t.after(() => host.close(conn));
  return { p, hs, tls, host, conn };
}

// The highest thread count of process `pid` seen every 20 ms until stop().
function threadPeak(pid) {
  let peak = threadCount(pid);
  const timer = setInterval(() => {
    try {
      peak = Math.max(peak, threadCount(pid));
    } catch {
      // gone; the caller's checks say so
    }
  }, 20);
  return () => {
    clearInterval(timer);
    return peak;
  };
}

function assertServing(p) {
  assert.equal(p.exitStatus, undefined, `the plug-in ended; stderr:\n${p.stderr.slice(-3000)}`);
}

// Stops through the host's own call and expects a clean end.
async function stopsCleanly(p, host, conn) {
  await host.stop(conn, ANSWER_MS);
  assert.deepEqual(await p.exited, { code: 0, signal: null }, `stderr:\n${p.stderr.slice(-3000)}`);
}

for (const protocol of [5, 4]) {
  test(`protocol ${protocol}: ${SILENT} silent and ${PARTIAL} partial-record connections held, the host answered, threads below ${MAX_THREADS}`, { ...T, skip: SKIP }, async (t) => {
    const { p, hs, tls, host, conn } = await serving(t, protocol, SOFT_FILE_LIMIT);
    const peak = threadPeak(p.child.pid);
    t.after(peak);
    const caller = keepCalling(host, conn, ANSWER_MS);
    t.after(() => caller.stop());
    const silent = await openStrangers(hs.port, SILENT, 'idle');
    t.after(() => silent.release());
    const partial = await openStrangers(hs.port, PARTIAL, 'partial');
    t.after(() => partial.release());
    assertServing(p);
    // (Connections the listener's backlog could not take in time are
    // retried by the system; most get through.)
    assert.ok(silent.connected + partial.connected > (SILENT + PARTIAL) / 2, `only ${silent.connected} + ${partial.connected} connected`);

    // While they are all held: the calls on the host's connection go on,
    // and a new host connection is answered.
    const callsBefore = caller.seen.calls;
    const fresh = await attempt(host, hs.address, tls, ANSWER_MS);
    assert.ok(fresh.ok, `a new host connection: ${fresh.error}; stderr:\n${p.stderr.slice(-3000)}`);
    await waitUntil('more host calls', () => caller.seen.calls >= callsBefore + 4 || p.exitStatus, ANSWER_MS * 4);
    const seen = await caller.stop();
    const threads = peak();
    assertServing(p);
    assert.deepEqual(seen.errors, [], 'every host call was answered');
    assert.ok(threads < MAX_THREADS, `${threads} threads at the peak`);

    silent.release();
    partial.release();
    assert.equal((await attempt(host, hs.address, tls, ANSWER_MS)).ok, true, 'a host connection once they are gone');
    await stopsCleanly(p, host, conn);
  });

  test(`protocol ${protocol}: a flood of ${FLOOD} connections replaced as they close, more than the open-file limit, does not keep a new host connection out`, { ...T, skip: SKIP }, async (t) => {
    const { p, hs, tls, host, conn } = await serving(t, protocol, FILE_LIMIT);
    const peak = threadPeak(p.child.pid);
    t.after(peak);
    const flood = startFlood(hs.port, { parallel: FLOOD, kind: 'partial' });
    t.after(() => flood.stop());
    await waitUntil('the flood', () => flood.stats().open >= FLOOD / 2 || p.exitStatus, ANSWER_MS);
    const failures = [];
    // (One refusal is enough: the rest would only wait out their deadlines.)
    for (let i = 0; i < FLOOD_ATTEMPTS && !p.exitStatus && !failures.length; i++) {
      const a = await attempt(host, hs.address, tls, ANSWER_MS);
      if (!a.ok) failures.push(`${a.error}; stderr:\n${p.stderr.slice(-1500)}`);
      await sleep(20);
    }
    const figures = await flood.stop();
    const threads = peak();
    t.diagnostic(JSON.stringify({ ...figures, threads }));
    assertServing(p);
    assert.deepEqual(failures, [], `host connections refused during the flood (${JSON.stringify(figures)})`);
    assert.ok(threads < MAX_THREADS, `${threads} threads at the peak`);
    await stopsCleanly(p, host, conn);
  });
}
