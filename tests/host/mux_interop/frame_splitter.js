'use strict';
// Hands the multiplexer client whole frames. yamux-js 0.2.0 loses bytes when
// one frame's header or body arrives split across two socket reads, so the
// bytes from the socket are cut at frame boundaries here first: each chunk
// passed on is exactly one frame (12-byte header, plus the body of a data
// frame). `onFrame`, when given, sees every frame's parsed header.
const { Transform } = require('node:stream');

const HEADER = 12;
const TYPE_DATA = 0;

function parseHeader(buf) {
  return {
    version: buf.readUInt8(0),
    type: buf.readUInt8(1),
    flags: buf.readUInt16BE(2),
    streamId: buf.readUInt32BE(4),
    length: buf.readUInt32BE(8),
  };
}

class FrameSplitter extends Transform {
  constructor(onFrame) {
    // Object mode on the readable side keeps every pushed frame a chunk of
    // its own on the way into the client.
    super({ readableObjectMode: true });
    this.pending = Buffer.alloc(0);
    this.onFrame = onFrame;
  }

  _transform(chunk, _encoding, callback) {
    this.pending = this.pending.length ? Buffer.concat([this.pending, chunk]) : chunk;
    while (this.pending.length >= HEADER) {
      const header = parseHeader(this.pending);
      const size = HEADER + (header.type === TYPE_DATA ? header.length : 0);
      if (this.pending.length < size) break;
      const frame = Buffer.from(this.pending.subarray(0, size));
      this.pending = this.pending.subarray(size);
      if (this.onFrame) this.onFrame(header);
      this.push(frame);
    }
    callback();
  }
}

module.exports = { FrameSplitter, parseHeader };
