// The host's side of protocol 4 (docs/protocol-4.md): a multiplexed
// connection (yamux-js, fed whole frames through the frame splitter), the
// control, standard-output and standard-error streams, JSON-RPC 1.0 calls
// as newline-delimited JSON, dispensed provider streams with their 4-byte
// stream numbers, and a host-side input service for "Plugin.Input".
'use strict';

const net = require('node:net');
const tls = require('node:tls');
const util = require('node:util');
const { Client } = require('yamux-js');
const { FrameSplitter } = require('../mux_interop/frame_splitter');

const UNKNOWN_MARKER = '74D93920-ED26-11E3-AC10-0800200C9A66';
const FLAGS = { SYN: 1, ACK: 2, FIN: 4, RST: 8 };

// A yamux stream read as a byte buffer: exact-length reads first (the
// stream-number prefix), then lines.
class StreamReader {
  constructor(stream) {
    this.stream = stream;
    this.buffer = Buffer.alloc(0);
    this.waiters = [];
    this.onLine = null;
    this.closedError = null;
    stream.on('data', (chunk) => {
      this.buffer = this.buffer.length ? Buffer.concat([this.buffer, chunk]) : chunk;
      this.drain();
    });
    stream.on('error', (err) => this.fail(err));
  }

  fail(err) {
    this.closedError = err;
    for (const w of this.waiters.splice(0)) w.reject(err);
  }

  drain() {
    while (this.waiters.length && this.buffer.length >= this.waiters[0].n) {
      const w = this.waiters.shift();
      const out = this.buffer.subarray(0, w.n);
      this.buffer = this.buffer.subarray(w.n);
      w.resolve(Buffer.from(out));
    }
    if (this.onLine && !this.waiters.length) {
      let nl;
      while ((nl = this.buffer.indexOf(0x0a)) >= 0) {
        const line = this.buffer.subarray(0, nl).toString('utf8');
        this.buffer = this.buffer.subarray(nl + 1);
        this.onLine(line);
      }
    }
  }

  // Resolves with exactly `n` bytes.
  read(n) {
    if (this.closedError) return Promise.reject(this.closedError);
    return new Promise((resolve, reject) => {
      this.waiters.push({ n, resolve, reject });
      this.drain();
    });
  }

  // From now on every line goes to `fn` (after any pending exact reads).
  lines(fn) {
    this.onLine = fn;
    this.drain();
  }
}

// CRC-32 (IEEE) of a string's UTF-8 bytes.
function crc32(text) {
  let crc = 0xffffffff;
  for (const byte of Buffer.from(text, 'utf8')) {
    crc ^= byte;
    for (let i = 0; i < 8; i++) crc = crc & 1 ? (crc >>> 1) ^ 0xedb88320 : crc >>> 1;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

// The key of a set element in the flat form: the hash code of its text
// (|signed CRC-32|, with -2^31 giving 0).
function setElementKey(text) {
  const signed = crc32(text) | 0;
  return String(signed === -2147483648 ? 0 : Math.abs(signed));
}

// The flat form of a state object whose attributes are strings, numbers,
// bools, null, the unknown `unknown` value, or arrays of strings (sets):
// what the plug-in writes as a state record's "attributes".
function flatten(object, unknown) {
  const out = {};
  for (const [name, v] of Object.entries(object)) {
    if (v === null || v === undefined) continue;
    if (unknown !== undefined && v === unknown) {
      out[name] = UNKNOWN_MARKER;
    } else if (Array.isArray(v)) {
      out[`${name}.#`] = String(v.length);
      for (const e of v) out[`${name}.${setElementKey(String(e))}`] = String(e);
    } else {
      out[name] = String(v);
    }
  }
  return out;
}

function streamNumber(id) {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(id >>> 0);
  return b;
}

// A JSON-RPC 1.0 client on one stream: calls may overlap; each reply is
// matched by its id.
class RpcClient {
  constructor(stream, reader = new StreamReader(stream)) {
    this.stream = stream;
    this.nextId = 1;
    this.pending = new Map();
    reader.lines((line) => this.onReply(line));
    stream.on('error', (err) => this.failAll(err));
  }

  onReply(line) {
    let reply;
    try {
      reply = JSON.parse(line);
    } catch (e) {
      this.failAll(new Error(`reply is not JSON: ${line}`));
      return;
    }
    const p = this.pending.get(reply.id);
    if (!p) return;
    this.pending.delete(reply.id);
    clearTimeout(p.timer);
    p.resolve({ result: reply.result, error: reply.error });
  }

  failAll(err) {
    for (const [, p] of this.pending) {
      clearTimeout(p.timer);
      p.reject(err);
    }
    this.pending.clear();
  }

  // Resolves with { result, error } (error: the reply's error text or
  // null); rejects when no reply comes within `ms`.
  callRaw(method, param, ms = 20000) {
    return this.callText(method, param === undefined ? '' : JSON.stringify(param), ms);
  }

  // The same with the argument given as JSON text ('' for none), also for
  // values that a JavaScript value cannot carry (1e400, a lone surrogate
  // escape).
  callText(method, paramText, ms = 20000) {
    const id = this.nextId++;
    const line = `{"method":${JSON.stringify(method)},"params":[${paramText}],"id":${id}}\n`;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`no reply to ${method} within ${ms} ms`));
      }, ms);
      this.pending.set(id, { resolve, reject, timer });
      this.stream.write(Buffer.from(line));
    });
  }

  // Resolves with the result; rejects with the reply's error text.
  async call(method, param, ms) {
    const { result, error } = await this.callRaw(method, param, ms);
    if (error !== null && error !== undefined) throw new Error(error);
    return result;
  }

  // Sends raw bytes (for bad-input tests).
  writeRaw(text) {
    this.stream.write(Buffer.from(text));
  }
}

// Serves JSON-RPC calls on a stream with `handlers` (method name to an
// async function of the argument returning the result).
function serveRpc(stream, reader, handlers) {
  reader.lines(async (line) => {
    const req = JSON.parse(line);
    const handler = handlers[req.method];
    let reply;
    if (!handler) {
      reply = { id: req.id, result: null, error: `unknown method: ${req.method}` };
    } else {
      try {
        reply = { id: req.id, result: await handler(req.params[0]), error: null };
      } catch (e) {
        reply = { id: req.id, result: null, error: e.message };
      }
    }
    stream.write(Buffer.from(JSON.stringify(reply) + '\n'));
  });
}

// One protocol-4 connection to the plug-in at `address` ("127.0.0.1:PORT").
// With `tlsOptions` = { key, cert, serverCertPem } the connection is mutual
// TLS.
class NetRPCConnection {
  static async connect(address, tlsOptions) {
    const [host, port] = address.split(':');
    // With TLS the TCP socket is kept too, so that a test can reset it.
    const raw = net.connect(Number(port), host);
    const socket = tlsOptions
      ? tls.connect({
          socket: raw,
          key: tlsOptions.key,
          cert: tlsOptions.cert,
          ca: tlsOptions.serverCertPem,
          servername: 'localhost',
          minVersion: 'TLSv1.2',
        })
      : raw;
    await new Promise((resolve, reject) => {
      socket.once(tlsOptions ? 'secureConnect' : 'connect', resolve);
      socket.once('error', reject);
    });
    socket.setNoDelay(true);
    const conn = new NetRPCConnection(socket);
    conn.rawSocket = raw;
    conn.start();
    return conn;
  }

  constructor(socket) {
    this.socket = socket;
    this.logs = [];
    this.frames = [];
    this.frameWaiters = [];
    this.inputs = new Map();  // host-side input services by number
    this.nextInput = 1000;
    this.client = new Client({
      enableKeepAlive: false,
      logger: (...args) => this.logs.push(util.format(...args)),
    });
    this.client.on('error', (err) => this.logs.push(`client error: ${err.message}`));
    this.client.onStream = (stream) => this.incoming(stream);
    const splitter = new FrameSplitter((header) => this.onFrame(header));
    socket.on('error', (err) => this.logs.push(`socket error: ${err.message}`));
    this.socketClosed = new Promise((resolve) => socket.once('close', resolve));
    socket.pipe(splitter).pipe(this.client).pipe(socket);
  }

  onFrame(header) {
    this.frames.push(header);
    this.frameWaiters = this.frameWaiters.filter((w) => {
      if (!w.match(header)) return true;
      w.resolve(header);
      return false;
    });
  }

  // Resolves with the first frame from the plug-in, seen or to come, that
  // `match` accepts.
  frameMatching(match) {
    const seen = this.frames.find(match);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve) => this.frameWaiters.push({ match, resolve }));
  }

  // Resolves when the plug-in ends stream `id` (FIN or RST).
  streamEnded(id) {
    return this.frameMatching((h) => h.streamId === id && (h.flags & (FLAGS.FIN | FLAGS.RST)) !== 0);
  }

  // Opens the control, standard-output and standard-error streams.
  start() {
    const control = this.client.open();
    this.control = new RpcClient(control);
    this.controlStream = control;
    this.stdout = '';
    this.stderr = '';
    this.stdoutStream = this.client.open();
    this.stderrStream = this.client.open();
    this.stdoutStream.on('data', (d) => { this.stdout += d.toString('utf8'); });
    this.stderrStream.on('data', (d) => { this.stderr += d.toString('utf8'); });
    // yamux-js opens each stream with a window update carrying SYN; nothing
    // is ever sent on the output streams.
  }

  ping(ms) {
    return this.control.call('Control.Ping', undefined, ms);
  }

  quit(ms) {
    return this.control.call('Control.Quit', undefined, ms);
  }

  dispense(name, ms) {
    return this.control.call('Dispenser.Dispense', name, ms);
  }

  // Opens a stream for the number `id`, writes the number and waits for the
  // plug-in's acknowledgement; resolves with { stream, reader, ack }.
  async openBrokered(id, { awaitAck = true } = {}) {
    const stream = this.client.open();
    const reader = new StreamReader(stream);
    stream.write(streamNumber(id));
    if (!awaitAck) return { stream, reader };
    const ack = (await reader.read(4)).readUInt32LE(0);
    return { stream, reader, ack };
  }

  // Dispenses "provider" and connects to it; resolves with { id, rpc }.
  async provider() {
    const id = await this.dispense('provider');
    const { stream, reader, ack } = await this.openBrokered(id);
    if (ack !== id) throw new Error(`acknowledged ${ack} for stream ${id}`);
    return { id, rpc: new RpcClient(stream, reader), stream };
  }

  // Offers a host-side input service: resolves questions with `answer(q)`.
  // Returns the number to hand to "Plugin.Input"; `service.questions`
  // collects the questions asked. `ackWith` makes the service acknowledge
  // with another number (to test the plug-in's check).
  offerInput(answer, { ackWith } = {}) {
    const id = this.nextInput++;
    const service = { id, questions: [], answer, ackWith, streams: 0 };
    this.inputs.set(id, service);
    return service;
  }

  incoming(stream) {
    const reader = new StreamReader(stream);
    reader.read(4).then((b) => {
      const id = b.readUInt32LE(0);
      const service = this.inputs.get(id);
      if (!service) {
        stream.close();
        return;
      }
      service.streams++;
      stream.write(streamNumber(service.ackWith === undefined ? id : service.ackWith));
      serveRpc(stream, reader, {
        'Plugin.Input': async (q) => {
          service.questions.push(q);
          return service.answer(q);
        },
      });
    }, () => {});
  }

  // Resolves when `text` has arrived on the standard-output (or, with
  // which = 'stderr', standard-error) stream.
  async waitForOutput(text, which = 'stdout', ms = 10000) {
    const deadline = Date.now() + ms;
    while (!this[which].includes(text)) {
      if (Date.now() > deadline) throw new Error(`"${text}" did not arrive on ${which}; got ${JSON.stringify(this[which])}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  close() {
    try {
      this.client.close();
    } catch {
      // already closed
    }
    this.socket.destroy();
  }
}

// Connects and opens the three streams of a connection.
function connectNetRPC(address, tlsOptions) {
  return NetRPCConnection.connect(address, tlsOptions);
}

module.exports = {
  UNKNOWN_MARKER, FLAGS, NetRPCConnection, RpcClient, StreamReader, connectNetRPC, streamNumber, flatten, setElementKey,
};
