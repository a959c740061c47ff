#!/usr/bin/env node
// Strangers against the mutual-TLS plug-in: a probe run by hand (not by
// ctest) that reports figures, and asserts nothing.
//
// For each protocol (5: gRPC, 4: netrpc), on a fresh plug-in with mutual
// TLS each time:
//   idle     N raw TCP connections that send nothing (default 2,500);
//   partial  N connections that each send the start of a TLS record and
//            wait: 5 bytes of a record header, or the header and a few
//            bytes of a ClientHello (default 5,000);
//   flood    P connections kept open at all times for S seconds, each
//            replaced as soon as it closes (default 1,000 for 30 s).
// During idle and partial a host on a mutual-TLS connection made before
// the strangers came keeps calling (health and GetSchema under protocol 5,
// Control.Ping and a Dispense under protocol 4), and once the strangers are
// all there it opens one new connection too; during the flood it opens a
// new mutual-TLS connection again and again and waits up to 5 s for its
// first answer. The strangers run on a worker thread, so that their
// sockets do not delay the host's timings.
//
// The plug-in runs under `ulimit -v 2097152`, `ulimit -s 1024` and a soft
// open-file limit of 1,024 (a 32-bit-like address space with 1 MiB thread
// stacks, the open-file limit a login shell gives), through /bin/sh; with
// --wine PLUGIN_BINARY is the .exe and runs under `wine` without limits
// (WINEPREFIX names the prefix; the probe starts its wineserver and ends it
// at the end).
//
// Figures per case: whether the process lived (and how it ended if not),
// the host's calls and the slowest, the new connection, the plug-in's
// threads (/proc/PID/task: under Wine the threads of the Wine process that
// runs the .exe, each Windows thread one of them, beside Wine's own) idle
// and at the peak (sampled every 50 ms), resident memory idle and at the
// peak (VmHWM, or the highest VmRSS sampled if higher), the [ERR] lines the
// plug-in wrote, and what the strangers managed.
//
//   PLUGIN_BINARY=build/statuscake-provider node tests/host/probe/flood.js
//   PLUGIN_BINARY=build-win/statuscake-provider.exe WINEPREFIX=$PWD/build-win/wine \
//     node tests/host/probe/flood.js --wine
//
// Options: --protocols 5,4  --cases idle,partial,flood  --idle N
// --partial N  --flood-parallel P  --flood-seconds S  --flood-lifetime MS
// (each flood connection dropped by the probe after MS and replaced;
// default 0: held until the plug-in closes it)  --hold-seconds H
// (how long the strangers are held once all are there, default 5)
// --no-limits  --arena-max N (MALLOC_ARENA_MAX for the plug-in: on 64-bit
// Linux each malloc arena reserves 64 MiB of the address space, which a
// 32-bit process does not)  --json FILE (the figures as JSON).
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

// The strangers' side: commands from the main thread, one reply each.
function runWorker() {
  const { openStrangers, startFlood } = require('../lib/strangers');
  let held = null;
  let flood = null;
  parentPort.on('message', async (m) => {
    let reply;
    switch (m.op) {
      case 'open': {
        const t0 = performance.now();
        held = await openStrangers(m.port, m.count, m.kind, { concurrency: m.concurrency });
        reply = { connected: held.connected, failed: held.failed, ms: performance.now() - t0 };
        break;
      }
      case 'status':
        reply = held ? { open: held.open(), closedByServer: held.closedByServer(), connectedAtFirstClose: held.connectedAtFirstClose() } : {};
        break;
      case 'release':
        if (held) held.release();
        held = null;
        reply = {};
        break;
      case 'flood':
        flood = startFlood(m.port, { parallel: m.parallel, kind: m.kind, lifetimeMs: m.lifetimeMs });
        reply = {};
        break;
      case 'stopFlood':
        reply = flood ? await flood.stop() : {};
        flood = null;
        break;
      default:
        reply = { error: `unknown op ${m.op}` };
    }
    parentPort.postMessage({ id: m.id, ...reply });
  });
}

async function main() {
  const fs = require('node:fs');
  const { spawn, execFileSync } = require('node:child_process');
  const { COOKIE_KEY, COOKIE_VALUE, parseHandshake, binaryPath } = require('../lib/plugin');
  const { makeClientCertificate, serverCertificate } = require('../lib/certs');
  const { threadCount, runsProgram } = require('../lib/process_stats');
  const { hostFor, attempt, keepCalling, within, sleep } = require('../lib/tls_host');

  const opts = parseArgs(process.argv.slice(2));
  const binary = binaryPath();
  checkOwnFileLimit(Math.max(opts.idle, opts.partial, opts.floodParallel) + 500);

  // The worker and its request-reply messages.
  const worker = new Worker(__filename);
  let nextId = 1;
  const waiting = new Map();
  worker.on('message', (m) => {
    const w = waiting.get(m.id);
    waiting.delete(m.id);
    if (w) w(m);
  });
  const ask = (op, args = {}) =>
    new Promise((resolve) => {
      const id = nextId++;
      waiting.set(id, resolve);
      worker.postMessage({ id, op, ...args });
    });

  if (opts.wine) {
    // Wine's helper processes start with the first program a server runs;
    // started here, they are not counted with the plug-in and do not hold
    // its pipes.
    try {
      execFileSync('wineserver', ['-p'], { stdio: 'ignore' });
    } catch {
      // already running for this prefix
    }
    execFileSync('wine', ['wineboot'], { stdio: 'ignore', timeout: 120000 });
  }

  const client = makeClientCertificate('localhost', 'P-521');
  const results = [];
  for (const protocol of opts.protocols) {
    for (const kind of opts.cases) {
      const started = new Date().toISOString();
      let r;
      try {
        r = kind === 'flood' ? await floodCase(protocol) : await holdCase(protocol, kind, kind === 'idle' ? opts.idle : opts.partial);
      } catch (e) {
        r = { protocol, case: kind, failed: e.message };
      }
      r.started = started;
      results.push(r);
      console.log(JSON.stringify(r));
    }
  }
  await worker.terminate();
  if (opts.wine) execFileSync('wineserver', ['-k'], { stdio: 'ignore' });
  printSummary(results);
  if (opts.json) fs.writeFileSync(opts.json, JSON.stringify({ options: opts, binary, results }, null, 2) + '\n');

  // ---- a plug-in process and what it shows ----

  function startPlugin(protocol) {
    const env = { ...process.env, [COOKIE_KEY]: COOKIE_VALUE, PLUGIN_MIN_PORT: '0', PLUGIN_MAX_PORT: '0', PLUGIN_CLIENT_CERT: client.cert };
    if (opts.arenaMax) env.MALLOC_ARENA_MAX = String(opts.arenaMax);
    if (protocol === 5) env.PLUGIN_PROTOCOL_VERSIONS = '5';
    else delete env.PLUGIN_PROTOCOL_VERSIONS;
    let file;
    let args;
    if (opts.wine) {
      env.WINEDEBUG = env.WINEDEBUG || '-all';
      [file, args] = ['wine', [binary]];
    } else if (opts.noLimits) {
      [file, args] = [binary, []];
    } else {
      [file, args] = ['/bin/sh', ['-c', 'ulimit -v 2097152 && ulimit -s 1024 && ulimit -S -n 1024 && exec "$0"', binary]];
    }
    const child = spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const p = { child, pid: child.pid, stdout: '', lines: 0, errLines: 0, errSamples: new Map(), tail: [], partial: '' };
    p.exited = new Promise((resolve) => child.once('exit', (code, signal) => {
      p.exit = { code, signal };
      p.exitAt = performance.now();
      resolve(p.exit);
    }));
    child.stdout.on('data', (d) => { p.stdout += d.toString('utf8'); });
    // The log is counted, not kept: a flood can make it hundreds of
    // thousands of lines.
    child.stderr.on('data', (d) => {
      const text = p.partial + d.toString('utf8');
      const lines = text.split('\n');
      p.partial = lines.pop();
      for (const line of lines) {
        p.lines++;
        if (line.includes('[ERR]') || line.includes('"@level":"error"')) {
          p.errLines++;
          const key = line.replace(/^[\d/: .]+/, '').replace(/\d+/g, 'N').slice(0, 160);
          if (p.errSamples.size < 8 || p.errSamples.has(key)) p.errSamples.set(key, (p.errSamples.get(key) || 0) + 1);
        }
        p.tail.push(line);
        if (p.tail.length > 10) p.tail.shift();
      }
    });
    return p;
  }

  async function handshake(p) {
    const deadline = Date.now() + 60000;
    while (!p.stdout.includes('\n')) {
      if (p.exit || Date.now() > deadline) throw new Error(`no handshake line; exit ${JSON.stringify(p.exit)}; log: ${p.tail.join(' | ')}`);
      await sleep(10);
    }
    const hs = parseHandshake(p.stdout.slice(0, p.stdout.indexOf('\n') + 1));
    if (!runsProgram(p.pid)) throw new Error(`process ${p.pid} does not run the plug-in`);
    return hs;
  }

  // Threads and resident memory (MiB) now.
  function snapshot(p) {
    const status = fs.readFileSync(`/proc/${p.pid}/status`, 'utf8');
    const mib = (name) => Number((new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status) || [0, 0])[1]) / 1024;
    return { threads: threadCount(p.pid), rssMiB: mib('VmRSS'), hwmMiB: mib('VmHWM') };
  }

  // Threads and resident memory every 50 ms, the peaks kept (VmHWM besides
  // the samples).
  function sampler(p) {
    const peak = { threads: 0, rssMiB: 0 };
    const read = () => {
      try {
        const s = snapshot(p);
        peak.threads = Math.max(peak.threads, s.threads);
        peak.rssMiB = Math.max(peak.rssMiB, s.rssMiB, s.hwmMiB);
      } catch {
        // gone: the peaks so far stand
      }
    };
    read();
    const timer = setInterval(read, 50);
    return {
      stop() {
        read();
        clearInterval(timer);
        return { threads: peak.threads, rssMiB: round(peak.rssMiB) };
      },
    };
  }

  function idleFigures(p) {
    const s = snapshot(p);
    return { threads: s.threads, rssMiB: round(s.rssMiB) };
  }

  // Ends the plug-in the host's way (Shutdown, Control.Quit) when it still
  // runs, or kills it after 15 s; the exit status.
  async function end(p, host, conn) {
    if (!p.exit && conn) await within(host.stop(conn, 10000), 12000, 'stop').catch(() => {});
    if (conn) host.close(conn);
    const status = await Promise.race([p.exited, sleep(15000).then(() => null)]);
    if (!status) {
      p.child.kill('SIGKILL');
      await p.exited;
      return 'killed (did not end after the stop)';
    }
    return status.signal ? `signal ${status.signal}` : `exit ${status.code}`;
  }

  // Lived, or how and when (seconds after `since`) the process ended.
  function outcome(p, since) {
    if (!p.exit) return 'lived';
    const how = p.exit.signal ? `signal ${p.exit.signal}` : `exit status ${p.exit.code}`;
    return `ended: ${how} after ${round((p.exitAt - since) / 1000)} s`;
  }

  function tlsFor(hs) {
    return { serverCertPem: serverCertificate(hs.cert).pem, key: client.key, cert: client.cert };
  }

  // ---- the cases ----

  async function holdCase(protocol, kind, count) {
    const host = hostFor(protocol);
    const p = startPlugin(protocol);
    const watchdog = setTimeout(() => p.child.kill('SIGKILL'), 240000);
    try {
      const hs = await handshake(p);
      const tls = tlsFor(hs);
      const conn = await host.open(hs.address, tls, 20000);
      await sleep(500);
      const idle = idleFigures(p);
      const stats = sampler(p);
      const caller = keepCalling(host, conn);
      const since = performance.now();
      const opened = await ask('open', { port: hs.port, count, kind, concurrency: 200 });
      await sleep(opts.holdSeconds * 1000);
      const held = await ask('status');
      const fresh = p.exit ? { ok: false, error: 'process ended' } : await attempt(host, hs.address, tls, 5000);
      await ask('release');
      await sleep(2000);
      const seen = await caller.stop();
      const peak = stats.stop();
      const lived = outcome(p, since);
      const ended = await end(p, host, conn);
      return {
        protocol, case: kind, count, platform: opts.wine ? 'wine' : opts.noLimits ? 'linux' : 'linux, 2 GiB, 1 MiB stacks',
        process: lived, end: ended,
        host: { calls: seen.calls, errors: seen.errors.length, firstError: seen.errors[0], slowestMs: round(seen.maxMs), slowest: seen.slowest },
        newConnection: fresh.ok ? `${round(fresh.ms)} ms` : `failed: ${fresh.error}`,
        threads: { idle: idle.threads, peak: peak.threads },
        rssMiB: { idle: idle.rssMiB, peak: peak.rssMiB },
        strangers: { connected: opened.connected, failed: opened.failed, openingMs: round(opened.ms), openAfterHold: held.open, closedByPlugin: held.closedByServer, connectedAtFirstClose: held.connectedAtFirstClose },
        log: { lines: p.lines, err: p.errLines, samples: Object.fromEntries(p.errSamples) },
        lastLines: p.exit && p.exit.code !== 0 ? p.tail : undefined,
      };
    } finally {
      clearTimeout(watchdog);
      if (!p.exit) p.child.kill('SIGKILL');
    }
  }

  async function floodCase(protocol) {
    const host = hostFor(protocol);
    const p = startPlugin(protocol);
    const watchdog = setTimeout(() => p.child.kill('SIGKILL'), (opts.floodSeconds + 120) * 1000);
    try {
      const hs = await handshake(p);
      const tls = tlsFor(hs);
      // The connection the plug-in is stopped through at the end.
      const conn = await host.open(hs.address, tls, 20000);
      await sleep(500);
      const idle = idleFigures(p);
      const stats = sampler(p);
      const since = performance.now();
      await ask('flood', { port: hs.port, parallel: opts.floodParallel, kind: 'partial', lifetimeMs: opts.floodLifetime });
      const attempts = [];
      const until = Date.now() + opts.floodSeconds * 1000;
      await sleep(1000); // the flood at full strength first
      while (Date.now() < until && !p.exit) {
        attempts.push(await attempt(host, hs.address, tls, 5000));
        await sleep(20);
      }
      const flood = await ask('stopFlood');
      await sleep(1000);
      const peak = stats.stop();
      const lived = outcome(p, since);
      const after = p.exit ? { ok: false } : await attempt(host, hs.address, tls, 5000);
      const ended = await end(p, host, conn);
      const ok = attempts.filter((a) => a.ok);
      const times = attempts.map((a) => a.ms).sort((a, b) => a - b);
      const errors = {};
      for (const a of attempts) if (!a.ok) errors[a.error.replace(/\d+/g, 'N').slice(0, 100)] = (errors[a.error.replace(/\d+/g, 'N').slice(0, 100)] || 0) + 1;
      return {
        protocol, case: 'flood', parallel: opts.floodParallel, seconds: opts.floodSeconds, lifetimeMs: opts.floodLifetime,
        platform: opts.wine ? 'wine' : opts.noLimits ? 'linux' : 'linux, 2 GiB, 1 MiB stacks',
        process: lived, end: ended,
        attempts: attempts.length, succeeded: ok.length, sharePct: attempts.length ? round((100 * ok.length) / attempts.length, 2) : 0,
        within1s: ok.filter((a) => a.ms <= 1000).length,
        maxMs: round(times[times.length - 1] || 0), p99Ms: round(percentile(times, 0.99)), medianMs: round(percentile(times, 0.5)),
        failures: errors,
        afterFlood: after.ok ? `${round(after.ms)} ms` : 'failed',
        threads: { idle: idle.threads, peak: peak.threads },
        rssMiB: { idle: idle.rssMiB, peak: peak.rssMiB },
        flood,
        log: { lines: p.lines, err: p.errLines, samples: Object.fromEntries(p.errSamples) },
        lastLines: p.exit && p.exit.code !== 0 ? p.tail : undefined,
      };
    } finally {
      clearTimeout(watchdog);
      if (!p.exit) p.child.kill('SIGKILL');
    }
  }

  function checkOwnFileLimit(needed) {
    const m = /^Max open files\s+(\d+)/m.exec(fs.readFileSync('/proc/self/limits', 'utf8'));
    if (m && Number(m[1]) < needed) {
      throw new Error(`this process may open ${m[1]} files and needs about ${needed}: raise the limit (ulimit -n) first`);
    }
  }
}

function percentile(sorted, q) {
  if (!sorted.length) return 0;
  return sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
}

function round(x, digits = 1) {
  const f = 10 ** digits;
  return Math.round(x * f) / f;
}

function parseArgs(argv) {
  const o = {
    protocols: [5, 4], cases: ['idle', 'partial', 'flood'], idle: 2500, partial: 5000,
    floodParallel: 1000, floodSeconds: 30, floodLifetime: 0, holdSeconds: 5, wine: false, noLimits: false, arenaMax: 0, json: null,
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--protocols') o.protocols = value().split(',').map(Number);
    else if (a === '--cases') o.cases = value().split(',');
    else if (a === '--idle') o.idle = Number(value());
    else if (a === '--partial') o.partial = Number(value());
    else if (a === '--flood-parallel') o.floodParallel = Number(value());
    else if (a === '--flood-seconds') o.floodSeconds = Number(value());
    else if (a === '--flood-lifetime') o.floodLifetime = Number(value());
    else if (a === '--hold-seconds') o.holdSeconds = Number(value());
    else if (a === '--wine') o.wine = true;
    else if (a === '--no-limits') o.noLimits = true;
    else if (a === '--arena-max') o.arenaMax = Number(value());
    else if (a === '--json') o.json = value();
    else throw new Error(`unknown option ${a}`);
  }
  for (const p of o.protocols) if (p !== 4 && p !== 5) throw new Error(`protocol ${p}: 4 or 5`);
  for (const c of o.cases) if (!['idle', 'partial', 'flood'].includes(c)) throw new Error(`case ${c}: idle, partial or flood`);
  return o;
}

function printSummary(results) {
  const rows = [['protocol', 'case', 'platform', 'process', 'host calls (errors), slowest ms', 'new host connection', 'threads idle / peak', 'RSS MiB idle / peak', '[ERR] lines', 'strangers connected (when the first was closed)']];
  const floods = [['protocol', 'platform', 'process', 'host attempts', 'succeeded', 'within 1 s', 'max ms', 'p99 ms', 'flood connections opened', 'threads idle / peak', 'RSS MiB idle / peak', '[ERR] lines']];
  for (const r of results) {
    if (r.failed) {
      rows.push([r.protocol, r.case, '', `probe failed: ${r.failed}`, '', '', '', '', '', '']);
    } else if (r.case === 'flood') {
      floods.push([r.protocol, r.platform, r.process, r.attempts, `${r.succeeded} (${r.sharePct} %)`, r.within1s, r.maxMs, r.p99Ms,
        r.flood.opened, `${r.threads.idle} / ${r.threads.peak}`, `${r.rssMiB.idle} / ${r.rssMiB.peak}`, r.log.err]);
    } else {
      rows.push([r.protocol, `${r.count} ${r.case}`, r.platform, r.process, `${r.host.calls} (${r.host.errors}), ${r.host.slowestMs}`,
        r.newConnection, `${r.threads.idle} / ${r.threads.peak}`, `${r.rssMiB.idle} / ${r.rssMiB.peak}`, r.log.err,
        `${r.strangers.connected} (${r.strangers.connectedAtFirstClose === undefined ? 'none closed' : r.strangers.connectedAtFirstClose})`]);
    }
  }
  const table = (t) => t.map((row) => `| ${row.join(' | ')} |`).join('\n');
  if (rows.length > 1) console.log(`\n${table(rows)}`);
  if (floods.length > 1) console.log(`\n${table(floods)}`);
}
