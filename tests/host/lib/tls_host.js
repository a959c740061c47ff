// A host with mutual TLS, under protocol 5 (gRPC) or protocol 4 (netrpc),
// as the suites and probes of the TLS layer's bounds drive it: a connection
// opened and answered, the calls a host keeps making on it, and the clean
// stop. Every wait has a deadline.
'use strict';

const { connect, call } = require('./grpc');
const { connectNetRPC } = require('./netrpc-client');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Resolves with `promise`'s value, or rejects once `ms` have passed; a value
// that comes later is handed to `late` (to close a connection that came too
// late).
function within(promise, ms, what, late = () => {}) {
  let timedOut = false;
  let timer;
  return Promise.race([
    promise.then((v) => {
      if (timedOut) late(v);
      return v;
    }),
    new Promise((_, reject) => {
      timer = setTimeout(() => {
        timedOut = true;
        reject(new Error(`${what}: no answer within ${ms} ms`));
      }, ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

// Protocol 5: the health check and GetSchema, each on the connection's
// gRPC channel.
const grpcHost = {
  protocol: 5,
  async open(address, tls, ms) {
    const clients = connect(address, tls);
    const { err } = await call(clients.health, 'Check', { service: 'plugin' }, ms);
    if (err) {
      clients.close();
      throw err;
    }
    return clients;
  },
  calls: [
    ['health', async (c, ms) => {
      const { err } = await call(c.health, 'Check', { service: 'plugin' }, ms);
      if (err) throw err;
    }],
    ['GetSchema', async (c, ms) => {
      const { err } = await call(c.provider, 'GetSchema', {}, ms);
      if (err) throw err;
    }],
  ],
  async stop(c, ms) {
    await call(c.controller, 'Shutdown', {}, ms);
  },
  close(c) {
    c.close();
  },
};

// Protocol 4: Control.Ping, and a dispense whose stream is opened,
// acknowledged and closed again.
const netrpcHost = {
  protocol: 4,
  async open(address, tls, ms) {
    const c = await within(connectNetRPC(address, tls), ms, 'mutual-TLS connection', (late) => late.close());
    try {
      await c.ping(ms);
    } catch (e) {
      c.close();
      throw e;
    }
    return c;
  },
  calls: [
    ['Control.Ping', (c, ms) => c.ping(ms)],
    ['Dispense', async (c, ms) => {
      const got = await within(c.provider(), ms, 'Dispense', (late) => late.stream.close());
      got.stream.close();
    }],
  ],
  async stop(c, ms) {
    await c.quit(ms).catch(() => {});
  },
  close(c) {
    c.close();
  },
};

function hostFor(protocol) {
  return protocol === 4 ? netrpcHost : grpcHost;
}

// Resolves once `ready()` holds (polled every 20 ms); rejects after `ms`.
async function waitUntil(what, ready, ms) {
  const deadline = Date.now() + ms;
  while (!ready()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

// Opens a new connection and waits for its first answer: { ok, ms, error }.
// The connection is closed again.
async function attempt(host, address, tls, ms) {
  const t0 = performance.now();
  try {
    const c = await within(host.open(address, tls, ms), ms + 1000, 'connection', (late) => host.close(late));
    const took = performance.now() - t0;
    host.close(c);
    return { ok: true, ms: took };
  } catch (e) {
    return { ok: false, ms: performance.now() - t0, error: e.message };
  }
}

// The host's calls, one after the other on connection `c` with deadline
// `ms` each, until stop(); stop() resolves with { calls, errors, maxMs,
// slowest } (slowest: the name of the slowest call).
function keepCalling(host, c, ms = 20000, pauseMs = 20) {
  const seen = { calls: 0, errors: [], maxMs: 0, slowest: null };
  let running = true;
  const loop = (async () => {
    while (running) {
      for (const [name, fn] of host.calls) {
        const t0 = performance.now();
        try {
          await fn(c, ms);
        } catch (e) {
          seen.errors.push(`${name}: ${e.message}`);
        }
        const took = performance.now() - t0;
        if (took > seen.maxMs) {
          seen.maxMs = took;
          seen.slowest = name;
        }
        seen.calls++;
      }
      await sleep(pauseMs);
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

module.exports = { grpcHost, netrpcHost, hostFor, attempt, keepCalling, within, waitUntil, sleep };
