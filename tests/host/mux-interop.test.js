'use strict';
// Interop of the plug-in's stream multiplexer with an independent
// implementation (yamux-js as the connecting side) through a small C++ echo
// server (tests/host/mux_interop/echo_server.cc). The path of the server
// binary comes from the environment variable MUX_ECHO_SERVER.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const net = require('node:net');
const util = require('node:util');
const { Client } = require('yamux-js');
const { FrameSplitter } = require('./mux_interop/frame_splitter');

const SERVER = process.env.MUX_ECHO_SERVER;
const skip = SERVER ? false : 'MUX_ECHO_SERVER is not set';

let server;
let port;

before(async () => {
  if (skip) return;
  server = spawn(SERVER, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  port = await new Promise((resolve, reject) => {
    let out = '';
    server.once('error', reject);
    server.once('exit', (code) => reject(new Error(`echo server exited with ${code}`)));
    server.stdout.on('data', (chunk) => {
      out += chunk;
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve(Number(out.slice(0, nl)));
    });
  });
});

after(async () => {
  if (!server) return;
  const exited = new Promise((resolve) => server.once('exit', resolve));
  server.stdin.end();  // the server exits when its input ends
  await exited;
});

// A yamux-js client over a fresh TCP connection to the echo server.
async function connect() {
  const socket = net.connect(port, '127.0.0.1');
  await new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('error', reject);
  });
  const logs = [];
  const frames = [];
  const waiters = [];
  const client = new Client({
    enableKeepAlive: false,
    logger: (...args) => logs.push(util.format(...args)),
  });
  const splitter = new FrameSplitter((header) => {
    frames.push(header);
    for (const w of waiters.splice(0)) {
      if (w.match(header)) w.resolve(header);
      else waiters.push(w);
    }
  });
  client.on('error', (err) => logs.push(`client error: ${err.message}`));
  socket.pipe(splitter).pipe(client).pipe(socket);
  return {
    client,
    logs,
    // Resolves with the first frame from the server, seen or still to come,
    // that `match` accepts.
    frameMatching(match) {
      const seen = frames.find(match);
      if (seen) return Promise.resolve(seen);
      return new Promise((resolve) => waiters.push({ match, resolve }));
    },
    close() {
      client.close();
      socket.destroy();
    },
  };
}

// Collects exactly `size` bytes from a stream (its peer's FIN is not
// reported by yamux-js 0.2.0, so the length is what ends the wait).
function receive(stream, size) {
  return new Promise((resolve, reject) => {
    const parts = [];
    let got = 0;
    if (size === 0) return resolve(Buffer.alloc(0));
    stream.on('error', reject);
    stream.on('data', (chunk) => {
      parts.push(chunk);
      got += chunk.length;
      if (got > size) reject(new Error(`got ${got} bytes, expected ${size}`));
      if (got === size) resolve(Buffer.concat(parts));
    });
  });
}

function pattern(size, seed) {
  const buf = Buffer.alloc(size);
  let x = (seed * 2654435761 + 1) >>> 0;
  for (let i = 0; i < size; i++) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    buf[i] = x >>> 16;
  }
  return buf;
}

async function echo(conn, data) {
  const stream = conn.client.open();
  const back = receive(stream, data.length);
  stream.write(Buffer.from('E'));
  if (data.length) stream.write(data);
  const got = await back;
  stream.close();
  return got;
}

test('echoes data of several sizes, beyond one window, on one stream each', { skip, timeout: 60000 }, async () => {
  const conn = await connect();
  try {
    for (const size of [0, 1, 1000, 65536, 256 * 1024, 256 * 1024 + 1, 3 * 1024 * 1024]) {
      const data = pattern(size, size);
      const got = await echo(conn, data);
      assert.strictEqual(got.length, size);
      assert.ok(got.equals(data), `echo of ${size} bytes differs`);
    }
    assert.deepStrictEqual(conn.logs.filter((l) => l.includes('[ERR]')), []);
  } finally {
    conn.close();
  }
});

test('echoes on many streams at once', { skip, timeout: 60000 }, async () => {
  const conn = await connect();
  try {
    const sizes = Array.from({ length: 16 }, (_, i) => 100000 + i * 37000);
    const results = await Promise.all(sizes.map((size, i) => echo(conn, pattern(size, i))));
    results.forEach((got, i) => assert.ok(got.equals(pattern(sizes[i], i)), `stream ${i}`));
  } finally {
    conn.close();
  }
});

test('answers the client\'s pings with the same value', { skip, timeout: 60000 }, async () => {
  const conn = await connect();
  try {
    for (let i = 0; i < 3; i++) {
      conn.client.ping();  // yamux-js numbers its pings 0, 1, 2, ...
      const answer = await conn.frameMatching((h) => h.type === 2 && h.length === i);
      assert.strictEqual(answer.flags, 2, 'a ping answer carries ACK');
      assert.strictEqual(answer.streamId, 0);
    }
  } finally {
    conn.close();
  }
});

test('pings the client and opens a stream toward it', { skip, timeout: 60000 }, async () => {
  const conn = await connect();
  try {
    const ask = async (command, size) => {
      const stream = conn.client.open();
      const answer = receive(stream, size);
      stream.write(Buffer.from(command));
      return (await answer).toString();
    };
    assert.strictEqual(await ask('P', 5), 'pong\n');

    const hello = 'hello from the server\n';
    const incoming = new Promise((resolve) => {
      // yamux-js surfaces streams the other side opens through onStream.
      conn.client.onStream = (stream) => resolve(receive(stream, hello.length));
    });
    const answer = await ask('O', 'opened 2\n'.length);
    assert.strictEqual(answer, 'opened 2\n', 'the server side opens even ids');
    assert.strictEqual((await incoming).toString(), hello);
  } finally {
    conn.close();
  }
});
