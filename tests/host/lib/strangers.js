// Strangers on the plug-in's port: raw TCP connections from a local process
// that has no certificate and never finishes a TLS handshake. Each one
// either stays silent or sends the start of a TLS record and then waits:
// 5 bytes of a record header, or the header and the first bytes of a
// ClientHello. Used by the suites and probes of the TLS layer's bounds.
'use strict';

const net = require('node:net');

// The first bytes of a TLS handshake record that announces 512 bytes: the
// record header alone, and the header with the start of a ClientHello
// (type 1, length 508, client version TLS 1.2).
const RECORD_HEADER = Buffer.from([0x16, 0x03, 0x01, 0x02, 0x00]);
const HELLO_START = Buffer.concat([RECORD_HEADER, Buffer.from([0x01, 0x00, 0x01, 0xfc, 0x03, 0x03])]);

// What connection `i` sends: nothing ('idle'), or alternately the two
// partial records ('partial').
function firstBytes(kind, i) {
  if (kind === 'idle') return null;
  return i % 2 === 0 ? RECORD_HEADER : HELLO_START;
}

// Opens one connection to 127.0.0.1:`port` and sends `bytes` (if any);
// resolves with the socket once connected, or null when the connection
// failed or did not connect within `timeoutMs`. `onClose` is called once
// the socket has closed, whoever closed it.
function openOne(port, bytes, { timeoutMs = 10000, onClose } = {}) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    let connected = false;
    const timer = setTimeout(() => s.destroy(), timeoutMs);
    s.on('error', () => {});
    s.once('connect', () => {
      connected = true;
      clearTimeout(timer);
      // Read what the server sends (an alert, its end), so that its close is
      // seen.
      s.resume();
      if (bytes) s.write(bytes);
      resolve(s);
    });
    s.once('close', () => {
      clearTimeout(timer);
      if (!connected) resolve(null);
      if (onClose) onClose(s, connected);
    });
  });
}

// Ends a connection with a reset, so that this side keeps no TIME_WAIT
// entry (a flood of tens of thousands of connections would use up the
// local ports otherwise).
function drop(s) {
  if (s.destroyed) return;
  if (typeof s.resetAndDestroy === 'function' && s.readyState === 'open') s.resetAndDestroy();
  else s.destroy();
}

// `count` connections of `kind` ('idle' or 'partial'), at most
// `concurrency` connecting at once. Resolves with { sockets, connected,
// failed, closedByServer() } once every attempt has connected or failed;
// the sockets stay open until release().
async function openStrangers(port, count, kind, { concurrency = 200, timeoutMs = 10000 } = {}) {
  const sockets = [];
  let failed = 0;
  let closedByServer = 0;
  let releasing = false;
  let connectedAtFirstClose;
  const onClose = (s, connected) => {
    if (!connected || releasing) return;
    if (closedByServer++ === 0) connectedAtFirstClose = sockets.length;
  };
  let next = 0;
  const worker = async () => {
    while (next < count) {
      const i = next++;
      const s = await openOne(port, firstBytes(kind, i), { timeoutMs, onClose });
      if (s) sockets.push(s);
      else failed++;
    }
  };
  await Promise.all(Array.from({ length: Math.min(concurrency, count) }, worker));
  return {
    sockets,
    connected: sockets.length,
    failed,
    // Connections the plug-in has closed so far.
    closedByServer: () => closedByServer,
    // How many had connected when the plug-in first closed one.
    connectedAtFirstClose: () => connectedAtFirstClose,
    // Connections still open now.
    open: () => sockets.filter((s) => !s.destroyed && s.readyState === 'open').length,
    release() {
      releasing = true;
      for (const s of sockets) drop(s);
    },
  };
}

// A flood: `parallel` connections of `kind` kept open at all times, each
// replaced as soon as it closes (the plug-in closed it, or with `lifetimeMs`
// this side dropped it after that long), until stop(). stop() resolves
// with { opened, connectFailures, closedByServer, peakOpen }.
function startFlood(port, { parallel = 1000, kind = 'partial', lifetimeMs = 0, timeoutMs = 10000 } = {}) {
  let running = true;
  let open = 0;
  let peakOpen = 0;
  let opened = 0;
  let connectFailures = 0;
  let closedByServer = 0;
  let index = 0;
  const live = new Set();
  let settle;
  const settled = new Promise((r) => {
    settle = r;
  });
  let pending = 0;

  const spawnOne = () => {
    if (!running) return;
    pending++;
    const s = net.connect(port, '127.0.0.1');
    const bytes = firstBytes(kind, index++);
    let connected = false;
    let dropped = false;
    const timer = setTimeout(() => s.destroy(), timeoutMs);
    s.on('error', () => {});
    s.once('connect', () => {
      connected = true;
      clearTimeout(timer);
      opened++;
      open++;
      peakOpen = Math.max(peakOpen, open);
      live.add(s);
      s.resume();
      if (bytes) s.write(bytes);
      if (lifetimeMs > 0) {
        s.lifeTimer = setTimeout(() => {
          dropped = true;
          drop(s);
        }, lifetimeMs);
      }
    });
    s.once('close', () => {
      clearTimeout(timer);
      clearTimeout(s.lifeTimer);
      pending--;
      if (connected) {
        open--;
        live.delete(s);
        if (running && !dropped) closedByServer++;
      } else {
        connectFailures++;
      }
      if (running) {
        // A refused connect is retried after a pause, so that a port that
        // refuses does not spin this loop.
        if (connected) setImmediate(spawnOne);
        else setTimeout(spawnOne, 10);
      } else if (pending === 0) {
        settle();
      }
    });
  };
  for (let i = 0; i < parallel; i++) spawnOne();

  return {
    stats: () => ({ opened, connectFailures, closedByServer, open, peakOpen }),
    async stop() {
      running = false;
      const figures = { opened, connectFailures, closedByServer, peakOpen };
      for (const s of live) drop(s);
      // Attempts still connecting end within their timeout.
      if (pending > 0) await Promise.race([settled, new Promise((r) => setTimeout(r, timeoutMs + 1000))]);
      return figures;
    },
  };
}

module.exports = { RECORD_HEADER, HELLO_START, firstBytes, openStrangers, startFlood, drop };
