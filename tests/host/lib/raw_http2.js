// A raw HTTP/2 client for abuse tests: it writes the frames it is told to,
// in the order it is told, whatever the server's settings say (a hostile
// local process is not bound by them). It answers the server's SETTINGS and
// PING frames, counts what the server did to its streams and keeps the DATA
// each stream received; it never opens a window on its own.
'use strict';

const net = require('node:net');

const PREFACE = Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n');
const TYPE = { DATA: 0, HEADERS: 1, RST_STREAM: 3, SETTINGS: 4, PING: 6, GOAWAY: 7, WINDOW_UPDATE: 8 };
const FLAG = { END_STREAM: 0x1, ACK: 0x1, END_HEADERS: 0x4, PADDED: 0x8 };
const ERROR = { NO_ERROR: 0, REFUSED_STREAM: 7, CANCEL: 8 };
const SETTING = { MAX_CONCURRENT_STREAMS: 3, INITIAL_WINDOW_SIZE: 4, MAX_FRAME_SIZE: 5 };

function frame(type, flags, stream, payload = Buffer.alloc(0)) {
  const h = Buffer.alloc(9);
  h.writeUIntBE(payload.length, 0, 3);
  h[3] = type;
  h[4] = flags;
  h.writeUInt32BE(stream & 0x7fffffff, 5);
  return Buffer.concat([h, payload]);
}

// HPACK string literal, no Huffman coding (lengths below 127).
function str(s) {
  const b = Buffer.from(s);
  if (b.length >= 127) throw new Error('header text too long for this encoder');
  return Buffer.concat([Buffer.from([b.length]), b]);
}

// The header block of a gRPC request for `path`: literals without indexing,
// so every block stands alone. `scheme` is "http" or "https" (over TLS).
function requestHeaders(path, extra = {}, { scheme = 'http' } = {}) {
  const parts = [
    Buffer.from([0x83, scheme === 'https' ? 0x87 : 0x86]), // :method POST, :scheme
    Buffer.from([0x04]), str(path), // :path
    Buffer.from([0x01]), str('localhost'), // :authority
    Buffer.from([0x0f, 0x10]), str('application/grpc'), // content-type
    Buffer.from([0x00]), str('te'), str('trailers'),
  ];
  for (const [k, v] of Object.entries(extra)) parts.push(Buffer.from([0x00]), str(k), str(v));
  return Buffer.concat(parts);
}

// A gRPC message: the compressed flag, the length, the bytes.
function grpcMessage(bytes, compressed = false) {
  const h = Buffer.alloc(5);
  h[0] = compressed ? 1 : 0;
  h.writeUInt32BE(bytes.length, 1);
  return Buffer.concat([h, bytes]);
}

// A DATA frame's payload without its padding.
function dataPayload(flags, payload) {
  if (!(flags & FLAG.PADDED)) return payload;
  return payload.subarray(1, payload.length - payload[0]);
}

function settings(entries) {
  const p = Buffer.alloc(6 * entries.length);
  entries.forEach(([id, value], i) => {
    p.writeUInt16BE(id, 6 * i);
    p.writeUInt32BE(value, 6 * i + 2);
  });
  return frame(TYPE.SETTINGS, 0, 0, p);
}

class RawConnection {
  // `initialWindow`: what this client lets the server send per stream
  // before it opens the window (0: nothing). `socket`: a connection already
  // made (say, a TLS socket that negotiated "h2") instead of a plain one to
  // `port`.
  constructor(port, { initialWindow, socket } = {}) {
    this.socket = socket || net.connect(port, '127.0.0.1');
    this.socket.setNoDelay(true);
    this.buffer = Buffer.alloc(0);
    this.counts = { refused: 0, reset: 0, headers: 0, data: 0, goaway: 0 };
    // The streams on which the server sent headers (a reply, or trailers only).
    this.answeredStreams = new Set();
    // Stream id -> the DATA payloads the server sent on it, in order.
    this.dataByStream = new Map();
    // The streams the server ended (END_STREAM on HEADERS or DATA) and the
    // ones it reset.
    this.endedStreams = new Set();
    this.resetStreams = new Set();
    // Called after each frame read, for waits on what has arrived.
    this.listeners = new Set();
    // Whether the server ended the connection (before this client did).
    this.closedByServer = false;
    this.closed = new Promise((resolve) =>
      this.socket.on('close', () => {
        if (!this.destroying) this.closedByServer = true;
        resolve();
      }),
    );
    this.socket.on('error', () => {});
    this.socket.on('data', (d) => this.onData(d));
    // Resolves once the server's settings have come and this client's
    // acknowledgement is written (the server applies its stream limit only
    // from then on), or the connection has ended.
    this.settled = new Promise((resolve) => {
      this.onSettings = resolve;
      this.closed.then(resolve);
    });
    // What the server lets this client send (for sendData): its settings,
    // and per stream (0: the connection) the bytes sent and the window
    // updates received.
    this.peer = { initialWindow: 65535, maxFrame: 16384 };
    this.sent = new Map();
    this.granted = new Map();
    this.pings = new Map(); // payload (hex) -> resolve, for ping()
    this.nextPing = 0;
    this.nextStream = 1;
    const ours = initialWindow === undefined ? [] : [[SETTING.INITIAL_WINDOW_SIZE, initialWindow]];
    this.connected = socket
      ? Promise.resolve()
      : new Promise((resolve) => this.socket.on('connect', resolve));
    this.socket.write(Buffer.concat([PREFACE, settings(ours)]));
  }

  onData(d) {
    this.buffer = Buffer.concat([this.buffer, d]);
    while (this.buffer.length >= 9) {
      const len = this.buffer.readUIntBE(0, 3);
      if (this.buffer.length < 9 + len) break;
      const type = this.buffer[3];
      const flags = this.buffer[4];
      const payload = this.buffer.subarray(9, 9 + len);
      this.lastStream = this.buffer.readUInt32BE(5) & 0x7fffffff;
      this.buffer = this.buffer.subarray(9 + len);
      if (type === TYPE.SETTINGS && !(flags & FLAG.ACK)) {
        for (let at = 0; at + 6 <= payload.length; at += 6) {
          const id = payload.readUInt16BE(at);
          if (id === SETTING.INITIAL_WINDOW_SIZE) this.peer.initialWindow = payload.readUInt32BE(at + 2);
          if (id === SETTING.MAX_FRAME_SIZE) this.peer.maxFrame = payload.readUInt32BE(at + 2);
        }
        this.write(frame(TYPE.SETTINGS, FLAG.ACK, 0)).then(this.onSettings);
      } else if (type === TYPE.WINDOW_UPDATE) {
        const id = this.lastStream;
        this.granted.set(id, (this.granted.get(id) || 0) + (payload.readUInt32BE(0) & 0x7fffffff));
      } else if (type === TYPE.PING && !(flags & FLAG.ACK)) this.write(frame(TYPE.PING, FLAG.ACK, 0, Buffer.from(payload)));
      else if (type === TYPE.PING) {
        const key = Buffer.from(payload).toString('hex');
        const resolve = this.pings.get(key);
        this.pings.delete(key);
        if (resolve) resolve(true);
      } else if (type === TYPE.RST_STREAM) {
        this.counts.reset++;
        this.resetStreams.add(this.lastStream);
        if (payload.readUInt32BE(0) === ERROR.REFUSED_STREAM) this.counts.refused++;
      } else if (type === TYPE.HEADERS) {
        this.counts.headers++;
        this.answeredStreams.add(this.lastStream);
        if (flags & FLAG.END_STREAM) this.endedStreams.add(this.lastStream);
      } else if (type === TYPE.DATA) {
        this.counts.data++;
        const got = this.dataByStream.get(this.lastStream) || [];
        got.push(Buffer.from(dataPayload(flags, payload)));
        this.dataByStream.set(this.lastStream, got);
        if (flags & FLAG.END_STREAM) this.endedStreams.add(this.lastStream);
      } else if (type === TYPE.GOAWAY) this.counts.goaway++;
      for (const listener of this.listeners) listener();
    }
  }

  // Resolves once `probe()` holds after a frame (or at once); rejects when
  // the connection ends first or `ms` pass, naming `what`.
  until(what, probe, ms = 10000) {
    return new Promise((resolve, reject) => {
      const finish = (err) => {
        clearTimeout(timer);
        this.listeners.delete(check);
        if (err) reject(err);
        else resolve();
      };
      const check = () => {
        if (probe()) finish();
      };
      const timer = setTimeout(() => finish(new Error(`timed out waiting for ${what}`)), ms);
      this.listeners.add(check);
      this.closed.then(() => {
        if (probe()) finish();
        else finish(new Error(`the connection ended before ${what}`));
      });
      check();
    });
  }

  // The bytes of DATA the server sent on `stream`.
  received(stream) {
    return Buffer.concat(this.dataByStream.get(stream) || []);
  }

  // Writes `bytes`; resolves once the socket has taken them (or is gone).
  write(bytes) {
    if (this.socket.destroyed) return Promise.resolve(false);
    return new Promise((resolve) => {
      if (this.socket.write(bytes)) resolve(true);
      else this.socket.once('drain', () => resolve(true));
      this.socket.once('close', () => resolve(false));
    });
  }

  // Sends a PING and resolves with true once the server has acknowledged
  // it, that is once the server has read every frame written before it; or
  // with false when the connection ends first.
  ping() {
    const payload = Buffer.alloc(8);
    payload.writeUInt32BE(++this.nextPing, 4);
    const acked = new Promise((resolve) => {
      this.pings.set(payload.toString('hex'), resolve);
      this.closed.then(() => resolve(false));
    });
    this.write(frame(TYPE.PING, 0, 0, payload));
    return acked;
  }

  // A new stream id (odd, increasing).
  stream() {
    const id = this.nextStream;
    this.nextStream += 2;
    return id;
  }

  headers(stream, block, endStream = false) {
    return frame(TYPE.HEADERS, FLAG.END_HEADERS | (endStream ? FLAG.END_STREAM : 0), stream, block);
  }

  data(stream, bytes, endStream = false) {
    return frame(TYPE.DATA, endStream ? FLAG.END_STREAM : 0, stream, bytes);
  }

  // What the server's windows let this client send on `stream` now.
  sendWindow(stream) {
    const left = (id, initial) => initial + (this.granted.get(id) || 0) - (this.sent.get(id) || 0);
    return Math.min(left(0, 65535), left(stream, this.peer.initialWindow));
  }

  // Sends `bytes` on `stream` as the server's settings and windows allow:
  // frames no larger than its maximum, each once its windows have room;
  // resolves once all is written. REQUIRES: the server's settings have
  // come (`settled`).
  async sendData(stream, bytes, endStream = false, ms = 10000) {
    let at = 0;
    do {
      await this.until(`window to send on stream ${stream}`, () => this.sendWindow(stream) > 0 || at === bytes.length, ms).catch((err) => {
        const state = { at, of: bytes.length, peer: this.peer, sent: [...this.sent], granted: [...this.granted] };
        throw new Error(`${err.message} (${JSON.stringify(state)})`);
      });
      const n = Math.min(this.sendWindow(stream), this.peer.maxFrame, bytes.length - at);
      const last = at + n === bytes.length;
      await this.write(this.data(stream, bytes.subarray(at, at + n), endStream && last));
      for (const id of [0, stream]) this.sent.set(id, (this.sent.get(id) || 0) + n);
      at += n;
    } while (at < bytes.length);
  }

  // A WINDOW_UPDATE letting the server send `increment` more bytes on
  // `stream` (0: the connection).
  windowUpdate(stream, increment) {
    const p = Buffer.alloc(4);
    p.writeUInt32BE(increment);
    return frame(TYPE.WINDOW_UPDATE, 0, stream, p);
  }

  reset(stream) {
    const p = Buffer.alloc(4);
    p.writeUInt32BE(ERROR.CANCEL);
    return frame(TYPE.RST_STREAM, 0, stream, p);
  }

  destroy() {
    this.destroying = true;
    this.socket.destroy();
    return this.closed;
  }
}

module.exports = { RawConnection, requestHeaders, grpcMessage, frame, TYPE, SETTING };
