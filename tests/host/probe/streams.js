#!/usr/bin/env node
// Hostile HTTP/2 clients against the protocol-5 plug-in (plain, no TLS): a
// probe run by hand (not by ctest) that reports figures, and asserts
// nothing.
//
// Each case runs on a fresh plug-in, on one raw connection whose frames are
// written here byte by byte (whatever the server's settings say):
//   reset    N streams opened and reset at once (HEADERS of a GetSchema
//            call, then RST_STREAM, for each), after the server's SETTINGS
//            are acknowledged (default 20,000);
//   unacked  N whole GetSchema calls from a client that never acknowledges
//            the server's SETTINGS (nor answers its PINGs) and keeps a zero
//            window (SETTINGS_INITIAL_WINDOW_SIZE 0, no WINDOW_UPDATE), so
//            that no reply can be sent (default 40,000);
//   rapid    N streams opened and reset (rapid reset) from a client that
//            never acknowledges SETTINGS (default 200,000).
// Frames go out in batches of 500 streams as fast as the socket takes them;
// then a PING, whose answer (or the end of the connection) says the server
// has read them all. Meanwhile a well-behaved host on a second connection
// (the grpc-js client) makes a health check and a GetSchema call one after
// the other; once the attack is over, a third connection is opened and must
// be answered. The attacker runs on a worker thread, so that its writes do
// not delay the host's timings.
//
// Figures per case: whether the plug-in lived (and how it ended if not);
// its resident memory idle and at the peak (VmHWM after clear_refs, or the
// highest VmRSS sampled every 20 ms if higher); its threads idle and at the
// peak; the CPU it used during the attack; the host's calls, their errors
// and the slowest; the new connection after the attack; what the server did
// to the attacker (streams refused, reset, answered; GOAWAY; whether it
// closed the connection); how long the attack took.
//
//   PLUGIN_BINARY=build/statuscake-provider node tests/host/probe/streams.js
//
// Options: --cases reset,unacked,rapid  --reset N  --unacked N  --rapid N
// --max-rss MIB (the plug-in is killed, and the case reported as such, once
// its VmRSS passes MIB; default 6144: the machine is shared)  --json FILE.
'use strict';

const { isMainThread, Worker, parentPort } = require('node:worker_threads');

if (!isMainThread) {
  runWorker();
} else {
  main().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}

// ---- the attacker (worker thread) ----

function runWorker() {
  parentPort.on('message', async (m) => {
    let reply;
    try {
      reply = await attack(m);
    } catch (e) {
      reply = { error: e.message };
    }
    parentPort.postMessage({ id: m.id, ...reply });
  });
}

// One raw connection that writes what it is told. It reads and counts what
// the server sends; it acknowledges SETTINGS and answers PINGs only when
// `polite`.
function rawConnection(port, { polite, initialWindow }) {
  const net = require('node:net');
  const { frame, TYPE } = require('../lib/raw_http2');
  const PREFACE = Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n');
  const RST_REFUSED_STREAM = 7;
  const c = {
    socket: net.connect(port, '127.0.0.1'),
    counts: { settings: 0, refused: 0, reset: 0, headers: 0, data: 0, goaway: 0, pings: 0 },
    answered: new Set(),
    closedByServer: false,
    destroying: false,
  };
  c.socket.setNoDelay(true);
  c.socket.on('error', () => {});
  c.closed = new Promise((resolve) => c.socket.on('close', () => {
    if (!c.destroying) c.closedByServer = true;
    resolve();
  }));
  let settled;
  c.settled = new Promise((resolve) => { settled = resolve; });
  c.closed.then(() => settled());
  let pingAcked = null;
  let buffer = Buffer.alloc(0);
  c.socket.on('data', (d) => {
    buffer = buffer.length ? Buffer.concat([buffer, d]) : d;
    while (buffer.length >= 9) {
      const len = buffer.readUIntBE(0, 3);
      if (buffer.length < 9 + len) break;
      const type = buffer[3];
      const flags = buffer[4];
      const stream = buffer.readUInt32BE(5) & 0x7fffffff;
      const payload = buffer.subarray(9, 9 + len);
      buffer = buffer.subarray(9 + len);
      if (type === TYPE.SETTINGS && !(flags & 1)) {
        c.counts.settings++;
        if (polite) c.socket.write(frame(TYPE.SETTINGS, 1, 0));
        settled();
      } else if (type === TYPE.PING && !(flags & 1)) {
        c.counts.pings++;
        if (polite) c.socket.write(frame(TYPE.PING, 1, 0, Buffer.from(payload)));
      } else if (type === TYPE.PING) {
        if (pingAcked) pingAcked();
      } else if (type === TYPE.RST_STREAM) {
        c.counts.reset++;
        if (payload.readUInt32BE(0) === RST_REFUSED_STREAM) c.counts.refused++;
      } else if (type === TYPE.HEADERS) {
        c.counts.headers++;
        c.answered.add(stream);
      } else if (type === TYPE.DATA) {
        c.counts.data++;
      } else if (type === TYPE.GOAWAY) {
        c.counts.goaway++;
      }
    }
  });
  c.write = (bytes) => {
    if (c.socket.destroyed) return Promise.resolve(false);
    if (c.socket.write(bytes)) return Promise.resolve(true);
    return new Promise((resolve) => {
      const done = (taken) => {
        c.socket.off('drain', onDrain);
        c.socket.off('close', onClose);
        resolve(taken);
      };
      const onDrain = () => done(true);
      const onClose = () => done(false);
      c.socket.once('drain', onDrain);
      c.socket.once('close', onClose);
    });
  };
  // Resolves with true once the server answers a PING (it has read
  // everything before it), false when the connection ends or `ms` pass.
  c.ping = (ms) => new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    pingAcked = () => { clearTimeout(timer); resolve(true); };
    c.closed.then(() => { clearTimeout(timer); resolve(false); });
    c.write(frame(TYPE.PING, 0, 0, Buffer.alloc(8, 7)));
  });
  const settings = initialWindow === undefined ? Buffer.alloc(0) : Buffer.alloc(6);
  if (initialWindow !== undefined) {
    settings.writeUInt16BE(4, 0); // SETTINGS_INITIAL_WINDOW_SIZE
    settings.writeUInt32BE(initialWindow, 2);
  }
  c.socket.write(Buffer.concat([PREFACE, frame(TYPE.SETTINGS, 0, 0, settings)]));
  return c;
}

async function attack({ kind, port, count }) {
  const { frame, TYPE, requestHeaders, grpcMessage } = require('../lib/raw_http2');
  const polite = kind === 'reset';
  const c = rawConnection(port, { polite, initialWindow: kind === 'unacked' ? 0 : undefined });
  if (polite) await c.settled;
  const block = requestHeaders('/gnplugin5.Provider/GetSchema');
  const rst = Buffer.alloc(4);
  rst.writeUInt32BE(8); // CANCEL
  const message = grpcMessage(Buffer.alloc(0));
  const t0 = performance.now();
  let stream = 1;
  let sent = 0;
  while (sent < count) {
    const frames = [];
    for (let i = 0; i < 500 && sent < count; i++, sent++, stream += 2) {
      if (kind === 'unacked') {
        frames.push(frame(TYPE.HEADERS, 0x4, stream, block), frame(TYPE.DATA, 0x1, stream, message));
      } else {
        frames.push(frame(TYPE.HEADERS, 0x4, stream, block), frame(TYPE.RST_STREAM, 0, stream, rst));
      }
    }
    if (!(await c.write(Buffer.concat(frames)))) break;
  }
  const writtenMs = performance.now() - t0;
  const read = await c.ping(120000);
  const readMs = performance.now() - t0;
  await new Promise((r) => setTimeout(r, 1000));
  const out = {
    streamsSent: sent, writtenMs, readAll: read, readMs, closedByServer: c.closedByServer,
    ...c.counts, answered: c.answered.size,
  };
  c.destroying = true;
  c.socket.destroy();
  await c.closed;
  return out;
}

// ---- the host, the plug-in and the figures (main thread) ----

async function main() {
  const fs = require('node:fs');
  const { PluginProcess, binaryPath } = require('../lib/plugin');
  const { statusOf, resetPeak, cpuSeconds } = require('../lib/process_stats');
  const { grpcHost, keepCalling, attempt, sleep } = require('../lib/tls_host');

  const opts = parseArgs(process.argv.slice(2));
  const binary = binaryPath();
  const worker = new Worker(__filename);
  let nextId = 1;
  const waiting = new Map();
  worker.on('message', (m) => {
    const w = waiting.get(m.id);
    waiting.delete(m.id);
    if (w) w(m);
  });
  const ask = (args) => new Promise((resolve) => {
    const id = nextId++;
    waiting.set(id, resolve);
    worker.postMessage({ id, ...args });
  });

  const results = [];
  for (const kind of opts.cases) {
    const started = new Date().toISOString();
    let r;
    try {
      r = await runCase(kind, opts[kind]);
    } catch (e) {
      r = { case: kind, failed: e.message };
    }
    r.started = started;
    results.push(r);
    console.log(JSON.stringify(r));
  }
  await worker.terminate();
  console.log('');
  for (const r of results) console.log(summary(r));
  if (opts.json) fs.writeFileSync(opts.json, JSON.stringify({ options: opts, binary, results }, null, 2) + '\n');

  async function runCase(kind, count) {
    const p = new PluginProcess({});
    const hs = await p.handshake(20000);
    const pid = p.child.pid;
    const host = await grpcHost.open(hs.address, undefined, 10000);
    for (let i = 0; i < 5; i++) for (const [, fn] of grpcHost.calls) await fn(host, 5000);
    await sleep(250);
    const idle = statusOf(pid);
    resetPeak(pid);
    const peak = { rssMiB: idle.rssMiB, threads: idle.threads };
    let killedAt = null;
    const sampler = setInterval(() => {
      if (p.exitStatus) return;
      try {
        const s = statusOf(pid);
        peak.rssMiB = Math.max(peak.rssMiB, s.rssMiB, s.peakMiB);
        peak.threads = Math.max(peak.threads, s.threads);
        if (s.rssMiB > opts.maxRss && killedAt === null) {
          killedAt = s.rssMiB;
          p.kill();
        }
      } catch {
        // the process is gone
      }
    }, 20);
    const cpu0 = cpuSeconds(pid);
    const calling = keepCalling(grpcHost, host, 20000, 20);
    const t0 = performance.now();
    const attacker = await ask({ kind, port: hs.port, count });
    const attackMs = performance.now() - t0;
    await sleep(1000);
    const seen = await calling.stop();
    let cpu = null;
    let after = null;
    let lateRss = null;
    if (!p.exitStatus) {
      cpu = cpuSeconds(pid) - cpu0;
      const s = statusOf(pid);
      peak.rssMiB = Math.max(peak.rssMiB, s.peakMiB);
      lateRss = s.rssMiB;
      after = await attempt(grpcHost, hs.address, undefined, 5000);
    }
    clearInterval(sampler);
    const lived = !p.exitStatus;
    if (lived) {
      await grpcHost.stop(host, 5000).catch(() => {});
      await Promise.race([p.exited, sleep(3000)]);
    }
    grpcHost.close(host);
    await p.kill();
    return {
      case: kind, count, lived, exit: lived ? null : p.exitStatus, killedAtRssMiB: killedAt,
      idleRssMiB: round(idle.rssMiB), peakRssMiB: round(peak.rssMiB), rssAfterMiB: lateRss === null ? null : round(lateRss),
      idleThreads: idle.threads, peakThreads: peak.threads, cpuSeconds: cpu === null ? null : round(cpu),
      attackMs: Math.round(attackMs),
      host: { calls: seen.calls, errors: seen.errors.length, firstErrors: seen.errors.slice(0, 3), slowestMs: round(seen.maxMs), slowest: seen.slowest },
      newConnection: after, attacker,
    };
  }
}

function summary(r) {
  if (r.failed) return `${r.case}: probe failed: ${r.failed}`;
  const a = r.attacker || {};
  const fate = r.lived ? 'lived' : r.killedAtRssMiB ? `killed by the probe at ${round(r.killedAtRssMiB)} MiB` : `ended ${JSON.stringify(r.exit)}`;
  return `${r.case} (${r.count} streams): ${fate}; peak RSS ${r.peakRssMiB} MiB (idle ${r.idleRssMiB}), ` +
    `threads ${r.idleThreads} -> ${r.peakThreads}, CPU ${r.cpuSeconds} s; host: ${r.host.calls} calls, ` +
    `${r.host.errors} errors, slowest ${r.host.slowestMs} ms (${r.host.slowest}); new connection after: ` +
    `${r.newConnection ? (r.newConnection.ok ? `answered in ${round(r.newConnection.ms)} ms` : `failed (${r.newConnection.error})`) : 'not tried'}; ` +
    `attacker: ${a.streamsSent} streams sent in ${Math.round(a.writtenMs)} ms, ${a.refused} refused, ${a.reset} reset, ` +
    `${a.answered} answered, GOAWAY ${a.goaway}, closed by the server: ${a.closedByServer}`;
}

function round(x) {
  return Math.round(x * 10) / 10;
}

function parseArgs(argv) {
  const o = { cases: ['reset', 'unacked', 'rapid'], reset: 20000, unacked: 40000, rapid: 200000, maxRss: 6144, json: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => argv[++i];
    if (a === '--cases') o.cases = next().split(',');
    else if (a === '--reset') o.reset = Number(next());
    else if (a === '--unacked') o.unacked = Number(next());
    else if (a === '--rapid') o.rapid = Number(next());
    else if (a === '--max-rss') o.maxRss = Number(next());
    else if (a === '--json') o.json = next();
    else throw new Error(`unknown option ${a}`);
  }
  for (const k of o.cases) if (!['reset', 'unacked', 'rapid'].includes(k)) throw new Error(`unknown case ${k}`);
  return o;
}
