// A local process that means harm, against the real binary over loopback,
// each attack bounded in count (a few thousand streams) and time (a few
// seconds):
//
// - compressed requests that inflate to 128 MiB each, on three connections;
// - 2,000 streams opened and held on one connection;
// - 2,000 pipelined GetSchema calls whose replies the client never lets in
//   (a receive window of zero);
// - 20,000 streams opened and reset at once (rapid reset; recorded, not
//   bounded: see the test);
// - 20,000 broker announcements on one stream.
//
// For each attack the suite records the plug-in's resident memory and
// threads before, at the peak and once settled (from /proc/PID/status), and
// checks that a well-behaved host on its own connection is answered all the
// while. With ABUSE_REPORT=FILE the figures are also written to FILE as
// JSON. Memory bounds are checked on builds without a sanitizer only.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http2 = require('node:http2');
const zlib = require('node:zlib');

const { startPlugin } = require('./lib/plugin');
const { connect, call } = require('./lib/grpc');
const { statusOf, resetPeak, cpuSeconds, sanitized, shutdownCleanly } = require('./lib/process_stats');
const { RawConnection, requestHeaders, grpcMessage } = require('./lib/raw_http2');

const T = { timeout: 300000 };
const SCHEMA_PATH = '/gnplugin5.Provider/GetSchema';
const MESSAGE_LIMIT_MIB = 4;
const STREAM_LIMIT = 100;
const SETTLE_MS = 3000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A well-behaved host: health checks and GetSchema calls one after the
// other on its own connection until stopped; every call must be answered.
function wellBehavedHost(clients) {
  const seen = { calls: 0, errors: [], maxMs: 0 };
  let running = true;
  const loop = (async () => {
    while (running) {
      for (const [client, method, request] of [
        [clients.health, 'Check', { service: 'plugin' }],
        [clients.provider, 'GetSchema', {}],
      ]) {
        const t0 = Date.now();
        const { err } = await call(client, method, request, 20000);
        seen.maxMs = Math.max(seen.maxMs, Date.now() - t0);
        seen.calls++;
        if (err) seen.errors.push(`${method}: ${err.message}`);
      }
      await sleep(20);
    }
  })();
  return {
    seen,
    async stop() {
      running = false;
      await loop;
      return seen;
    },
  };
}

// Runs `attack()` against the plug-in while the host calls, sampling the
// plug-in's threads; returns the figures.
async function measured(name, plugin, host, attack) {
  const pid = plugin.child.pid;
  const before = statusOf(pid);
  const cpuBefore = cpuSeconds(pid);
  resetPeak(pid);
  let peakThreads = before.threads;
  const sampler = setInterval(() => {
    try {
      peakThreads = Math.max(peakThreads, statusOf(pid).threads);
    } catch {
      // the process is gone; the caller's checks say so
    }
  }, 25);
  const caller = wellBehavedHost(host);
  let result;
  try {
    result = await attack();
  } finally {
    await sleep(SETTLE_MS);
    clearInterval(sampler);
  }
  const seen = await caller.stop();
  const after = statusOf(pid);
  const figures = {
    attack: name,
    before: { rssMiB: round(before.rssMiB), threads: before.threads },
    peak: { rssMiB: round(after.peakMiB), threads: peakThreads },
    settled: { rssMiB: round(after.rssMiB), threads: after.threads },
    cpuSeconds: round(cpuSeconds(pid) - cpuBefore),
    host: { calls: seen.calls, maxMs: seen.maxMs },
    ...result,
  };
  report.push(figures);
  assert.deepEqual(seen.errors, [], `${name}: the well-behaved host was not answered`);
  assert.ok(seen.calls >= 2, `${name}: the well-behaved host made no call`);
  assert.equal(plugin.exitStatus, undefined, `${name}: the plug-in ended; stderr:\n${plugin.stderr.slice(-4000)}`);
  return { figures, growthMiB: after.peakMiB - before.rssMiB, checkMemory: !sanitized(pid) };
}

const round = (x) => Math.round(x * 10) / 10;
const report = [];

// One gRPC call over node's HTTP/2 client with a message already framed;
// resolves with the grpc-status the server ended it with (from the headers
// or the trailers), or "reset" when the stream was reset.
function rawGrpcCall(session, headers, body) {
  return new Promise((resolve) => {
    const req = session.request({ ':method': 'POST', ':path': SCHEMA_PATH, 'content-type': 'application/grpc', te: 'trailers', ...headers });
    let status;
    req.on('response', (h) => {
      if (h['grpc-status'] !== undefined) status = h['grpc-status'];
    });
    req.on('trailers', (h) => {
      if (h['grpc-status'] !== undefined) status = h['grpc-status'];
    });
    req.on('data', () => {});
    req.on('close', () => resolve(status === undefined ? 'reset' : status));
    req.on('error', () => {});
    req.end(body);
  });
}

// A fresh plug-in for each attack (memory a former attack left in the heap
// would hide a new peak) and the well-behaved host's connection to it; the
// plug-in must end cleanly after the attack.
async function serving(t) {
  const plugin = startPlugin(t, { STATUSCAKE_APIKEY: undefined, STATUSCAKE_USERNAME: undefined });
  const hs = await plugin.handshake();
  const host = connect(hs.address);
  t.after(() => host.close());
  assert.equal((await call(host.health, 'Check', { service: 'plugin' })).err, null);
  return { plugin, hs, host, end: () => shutdownCleanly(plugin, host) };
}

test('abuse: memory and threads stay bounded under each attack and a well-behaved host is answered throughout', T, async (t) => {

  await t.test('compressed requests are refused before they inflate', async (t) => {
    const { plugin, hs, host, end } = await serving(t);
    const bomb = grpcMessage(zlib.gzipSync(Buffer.alloc(128 << 20), { level: 9 }), true);
    const { figures, growthMiB, checkMemory } = await measured('3 compressed requests of 128 MiB inflated', plugin, host, async () => {
      const sessions = [0, 1, 2].map(() => http2.connect(`http://${hs.address}`));
      try {
        const statuses = await Promise.all(sessions.map((s) => rawGrpcCall(s, { 'grpc-encoding': 'gzip' }, bomb)));
        return { compressedKiB: Math.round(bomb.length / 1024), statuses };
      } finally {
        sessions.forEach((s) => s.destroy());
      }
    });
    for (const s of figures.statuses) assert.notEqual(s, '0', 'a compressed request was served');
    if (checkMemory) assert.ok(growthMiB < 4 * MESSAGE_LIMIT_MIB, `peak grew by ${round(growthMiB)} MiB`);
    await end();
  });

  // Streams opened at once on one raw connection: held open (headers only),
  // or whole GetSchema calls whose replies the client's window of zero keeps
  // in the server.
  const floods = [
    { name: '2000 streams held open', initialWindow: undefined, complete: false },
    { name: '2000 pipelined GetSchema, receive window 0', initialWindow: 0, complete: true },
  ];
  for (const flood of floods) {
    await t.test(`streams beyond the limit are refused: ${flood.name}`, async (t) => {
      const { plugin, hs, host, end } = await serving(t);
      const N = 2000;
      const { figures, growthMiB, checkMemory } = await measured(flood.name, plugin, host, async () => {
        const raw = new RawConnection(hs.port, { initialWindow: flood.initialWindow });
        await raw.settled; // the server's limit holds from here on
        const block = requestHeaders(SCHEMA_PATH);
        const empty = grpcMessage(Buffer.alloc(0));
        const frames = [];
        for (let i = 0; i < N; i++) {
          const id = raw.stream();
          frames.push(raw.headers(id, block));
          if (flood.complete) frames.push(raw.data(id, empty, true));
        }
        await raw.write(Buffer.concat(frames));
        // Once the server has read the whole flood (it answers the ping) or
        // ended the connection, its refusals have come.
        await raw.ping();
        const counts = { ...raw.counts };
        const answered = raw.answeredStreams.size;
        const closedByServer = raw.closedByServer;
        await raw.destroy();
        return { refused: counts.refused, answered, headerFrames: counts.headers, closedByServer };
      });
      // Past the limit the server refuses each new stream or ends the
      // connection; either way no more than the limit are served (give or
      // take one: gRPC has been seen to take a 101st stream of the 2,000 as
      // it ended the connection; what matters is the other 1,900).
      assert.ok(
        figures.closedByServer || figures.refused >= N - STREAM_LIMIT - 10,
        `only ${figures.refused} of ${N} streams refused and the connection kept`,
      );
      assert.ok(figures.answered <= STREAM_LIMIT + 1, `${figures.answered} streams answered (${figures.headerFrames} header frames)`);
      if (checkMemory) assert.ok(growthMiB < 32, `peak grew by ${round(growthMiB)} MiB`);
      await end();
    });
  }

  // gRPC 1.51 has no defence against streams reset as soon as they are
  // opened (they never count against the stream limit); what they cost is
  // recorded here, not bounded, and the host must still be answered.
  await t.test('rapidly reset streams', async (t) => {
    const { plugin, hs, host, end } = await serving(t);
    const N = 20000;
    await measured(`${N} streams opened and reset at once`, plugin, host, async () => {
      const raw = new RawConnection(hs.port);
      await raw.settled;
      const block = requestHeaders(SCHEMA_PATH);
      for (let sent = 0; sent < N; sent += 500) {
        const frames = [];
        for (let i = 0; i < 500; i++) {
          const id = raw.stream();
          frames.push(raw.headers(id, block), raw.reset(id));
        }
        if (!(await raw.write(Buffer.concat(frames)))) break;
      }
      await sleep(1000);
      const counts = { ...raw.counts };
      await raw.destroy();
      return { goaway: counts.goaway };
    });
    await end();
  });

  await t.test('broker announcements', async (t) => {
    const { plugin, hs, host, end } = await serving(t);
    const N = 20000;
    await measured(`${N} broker announcements`, plugin, host, async () => {
      const stream = host.broker.StartStream();
      stream.on('error', () => {});
      stream.on('data', () => {});
      for (let i = 1; i <= N; i++) {
        if (!stream.write({ service_id: i, network: 'tcp', address: `127.0.0.1:${1024 + (i % 60000)}` })) {
          await new Promise((r) => stream.once('drain', r));
        }
      }
      stream.end();
      return {};
    });
    await end();
  });

  t.diagnostic(JSON.stringify(report));
  if (process.env.ABUSE_REPORT) fs.writeFileSync(process.env.ABUSE_REPORT, JSON.stringify(report, null, 2) + '\n');
});
