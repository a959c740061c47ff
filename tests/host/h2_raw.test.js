// What gRPC clients rarely send, over node's own HTTP/2 client and raw
// frames (not a gRPC library), plain and with mutual TLS:
//
// - a whole unary call written one byte at a time (every frame, and with TLS
//   every record, cut to single bytes);
// - streams reset in the middle of a request message and of a streamed
//   reply: the connection and its other streams keep working;
// - a PING after every call (as grpc-go's window estimator sends them);
// - two messages on a unary call, a truncated message, no message;
// - an expired grpc-timeout, on a call that streams until it and on an apply
//   whose StatusCake request is held; a reset of such an apply (both abort
//   the request to StatusCake);
// - a slow reader whose small window holds a large reply and others in the
//   server while a second connection is answered; the replies arrive whole
//   once read;
// - the statuses a host sees: unknown methods, compressed messages, a
//   request beyond 4 MiB, content types, percent-encoded grpc-message.
//
// After each case the same connection, a new one and a gRPC library client
// are answered. Every wait has a deadline: a test fails, it does not hang.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const http2 = require('node:http2');
const net = require('node:net');
const tls = require('node:tls');
const { Duplex } = require('node:stream');
const { spawn } = require('node:child_process');
const path = require('node:path');
const zlib = require('node:zlib');

const { startPlugin } = require('./lib/plugin');
const { connect, call, protos } = require('./lib/grpc');
const { makeClientCertificate, serverCertificate } = require('./lib/certs');
const { RawConnection, requestHeaders, grpcMessage } = require('./lib/raw_http2');
const { ResourceSession, control, dv, CREDENTIALS, TYPE } = require('./lib/resource_session');
const { shortAll } = require('./lib/provider_values');

const T = { timeout: 180000 };
const MODES = ['plain', 'mutual TLS'];
const CALL_MS = 20000;

const STATUS = { OK: 0, DEADLINE_EXCEEDED: 4, NOT_FOUND: 5, RESOURCE_EXHAUSTED: 8, UNIMPLEMENTED: 12, INTERNAL: 13 };
const SCHEMA = '/gnplugin5.Provider/GetSchema';
const PLAN = '/gnplugin5.Provider/PlanResourceChange';
const APPLY = '/gnplugin5.Provider/ApplyResourceChange';
const CHECK = '/grpc.health.v1.Health/Check';
const WATCH = '/grpc.health.v1.Health/Watch';
const MESSAGE_LIMIT = 4 << 20;

// Serializers and deserializers of the services' messages.
function method(service, name) {
  const p = protos();
  const services = { provider: p.gnplugin5.Provider, health: p.grpc.health.v1.Health };
  return services[service].service[name];
}
const healthRequest = (service) => method('health', 'Check').requestSerialize({ service });
const healthReply = (bytes) => method('health', 'Check').responseDeserialize(bytes);

// Every grpc-message the suite received, checked at the end for gRPC's
// percent-encoding.
const grpcMessages = [];

// The messages of a gRPC body: each { compressed, bytes }, and what is
// left over after the last whole one.
function messagesOf(body) {
  const out = [];
  let at = 0;
  while (body.length - at >= 5) {
    const len = body.readUInt32BE(at + 1);
    if (body.length - at - 5 < len) break;
    out.push({ compressed: body[at] === 1, bytes: body.subarray(at + 5, at + 5 + len) });
    at += 5 + len;
  }
  return { messages: out, rest: body.subarray(at) };
}

// A connection that passes every write on to `inner` one byte at a time,
// each byte written only once the one before has been taken (so that the
// server reads frames, and TLS records, cut to single bytes). `written`
// counts the one-byte writes.
class OneByteWrites extends Duplex {
  constructor(inner) {
    super();
    this.inner = inner;
    this.written = 0;
    inner.on('data', (d) => {
      if (!this.push(d)) inner.pause();
    });
    inner.on('end', () => this.push(null));
    inner.on('error', (err) => this.destroy(err));
    inner.on('close', () => this.destroy());
  }

  _read() {
    this.inner.resume();
  }

  _write(chunk, encoding, callback) {
    let i = 0;
    const next = (err) => {
      if (err) return callback(err);
      if (i === chunk.length) return callback();
      const byte = chunk.subarray(i, i + 1);
      i++;
      this.written++;
      this.inner.write(byte, next);
    };
    next();
  }

  _final(callback) {
    this.inner.end();
    callback();
  }

  _destroy(err, callback) {
    this.inner.destroy();
    callback(err);
  }
}

// One plug-in in `mode`, a gRPC library client of it (the well-behaved
// host) and the means to open connections to it as the suite's clients do.
async function serving(t, mode, env = {}) {
  const clientCert = mode === 'mutual TLS' ? makeClientCertificate() : undefined;
  const plugin = startPlugin(t, {
    STATUSCAKE_APIKEY: undefined,
    STATUSCAKE_USERNAME: undefined,
    ...(clientCert ? { PLUGIN_CLIENT_CERT: clientCert.cert } : {}),
    ...env,
  });
  const hs = await plugin.handshake();
  const server = clientCert ? serverCertificate(hs.cert) : undefined;
  const tlsConfig = clientCert ? { serverCertPem: server.pem, ...clientCert } : undefined;
  const host = connect(hs.address, tlsConfig);
  t.after(() => host.close());
  const sessions = [];
  t.after(() => sessions.forEach((s) => s.destroy()));

  // A new TCP connection, with TLS in that mode ("h2" negotiated).
  const socket = () => {
    if (!clientCert) return net.connect(hs.port, '127.0.0.1');
    const s = tls.connect({
      host: '127.0.0.1',
      port: hs.port,
      servername: 'localhost',
      ca: server.pem,
      key: clientCert.key,
      cert: clientCert.cert,
      ALPNProtocols: ['h2'],
    });
    s.setNoDelay(true);
    return s;
  };
  const scheme = clientCert ? 'https' : 'http';
  // A new HTTP/2 session of node's client, over `wrap(socket())`.
  const session = (wrap = (s) => s) => {
    const s = http2.connect(`${scheme}://localhost:${hs.port}`, { createConnection: () => wrap(socket()) });
    s.on('error', () => {});
    s.goaways = 0;
    s.on('goaway', (code) => {
      s.goaways++;
      s.lastGoawayCode = code;
    });
    sessions.push(s);
    return s;
  };
  const rawConnection = (options) => {
    const raw = new RawConnection(hs.port, { ...options, socket: clientCert ? socket() : undefined });
    t.after(() => raw.destroy());
    return raw;
  };
  return { plugin, hs, host, socket, session, rawConnection, scheme, tlsConfig };
}

// One gRPC call on `session`: `body` (a Buffer) is written as it is and the
// request ended unless `keepOpen`. Resolves once the stream has closed with
// { httpStatus, status, message, trailersOnly, messages, rest, rstCode };
// rejects after `ms`. `onStream(req)` sees the stream first; with
// `keepOpen`, `onWritten(req)` is called once `body` is written.
function grpcCall(session, path, body, { headers = {}, keepOpen = false, ms = CALL_MS, onStream, onWritten } = {}) {
  return new Promise((resolve, reject) => {
    const req = session.request({
      ':method': 'POST',
      ':path': path,
      'content-type': 'application/grpc',
      te: 'trailers',
      ...headers,
    });
    const chunks = [];
    const out = { trailersOnly: false };
    const timer = setTimeout(() => {
      req.close(http2.constants.NGHTTP2_CANCEL);
      reject(new Error(`${path}: no end of the call within ${ms} ms`));
    }, ms);
    const status = (h) => {
      if (h['grpc-status'] !== undefined) out.status = Number(h['grpc-status']);
      if (h['grpc-message'] !== undefined) {
        out.message = h['grpc-message'];
        grpcMessages.push(h['grpc-message']);
      }
    };
    req.on('response', (h, flags) => {
      out.httpStatus = h[':status'];
      out.headers = h;
      if (flags & http2.constants.NGHTTP2_FLAG_END_STREAM) out.trailersOnly = true;
      status(h);
    });
    req.on('trailers', status);
    req.on('data', (d) => chunks.push(d));
    req.on('error', () => {});
    req.on('close', () => {
      clearTimeout(timer);
      out.rstCode = req.rstCode;
      Object.assign(out, messagesOf(Buffer.concat(chunks)));
      resolve(out);
    });
    if (onStream) onStream(req);
    if (keepOpen) req.write(body, () => onWritten && onWritten(req));
    else req.end(body);
  });
}

// Asserts that the call ended with a whole reply and OK; returns the reply.
function okReply(r, what) {
  assert.equal(r.status, STATUS.OK, `${what}: status ${r.status} ${r.message || ''}`);
  assert.equal(r.messages.length, 1, `${what}: ${r.messages.length} reply messages`);
  assert.equal(r.rest.length, 0, `${what}: a partial message after the reply`);
  return r.messages[0].bytes;
}

// Asserts that the call failed with `code` (one of `code` when an array),
// answered trailers-only (the status in the one header block, which ends
// the stream) and without a reply message.
function failed(r, code, what) {
  const codes = Array.isArray(code) ? code : [code];
  assert.ok(codes.includes(r.status), `${what}: status ${r.status} ${r.message || ''}, want ${codes.join(' or ')}`);
  assert.equal(r.messages.length, 0, `${what}: a reply message came with the error`);
  assert.ok(r.trailersOnly, `${what}: the error is not a trailers-only reply`);
}

// The server still serves: GetSchema on `session` gives `schema` (the
// bytes of a normal reply), a new connection does too, and so does the
// gRPC library client.
async function stillServing(s, session, schema, what) {
  if (session) {
    assert.ok(!session.destroyed && !session.closed, `${what}: the connection was closed`);
    assert.equal(session.goaways, 0, `${what}: the server sent GOAWAY`);
    assert.deepEqual(okReply(await grpcCall(session, SCHEMA, grpcMessage(Buffer.alloc(0))), `${what}, same connection`), schema);
  }
  const fresh = s.session();
  assert.deepEqual(okReply(await grpcCall(fresh, SCHEMA, grpcMessage(Buffer.alloc(0))), `${what}, new connection`), schema);
  fresh.close();
  const { err, reply } = await call(s.host.health, 'Check', { service: 'plugin' }, CALL_MS);
  assert.equal(err, null, `${what}: the gRPC client: ${err && err.message}`);
  assert.equal(reply.status, 'SERVING');
}

// The bytes of a normal GetSchema reply (the schema is the same at every
// call).
async function schemaBytes(s) {
  const session = s.session();
  const bytes = okReply(await grpcCall(session, SCHEMA, grpcMessage(Buffer.alloc(0))), 'GetSchema');
  session.close();
  return bytes;
}

for (const mode of MODES) {
  test(`raw HTTP/2 (${mode}): frames cut to single bytes, resets and malformed messages`, T, async (t) => {
    const s = await serving(t, mode);
    const schema = await schemaBytes(s);

    await t.test('a whole unary call written one byte at a time is answered', async () => {
      let wrapped;
      const session = s.session((socket) => (wrapped = new OneByteWrites(socket)));
      assert.deepEqual(okReply(await grpcCall(session, SCHEMA, grpcMessage(Buffer.alloc(0))), 'GetSchema'), schema);
      const check = okReply(await grpcCall(session, CHECK, grpcMessage(healthRequest('plugin'))), 'health Check');
      assert.equal(healthReply(check).status, 'SERVING');
      // The preface, the settings, two header blocks and two messages went
      // out byte by byte.
      assert.ok(wrapped.written > 100, `only ${wrapped.written} one-byte writes`);
      await stillServing(s, session, schema, 'after one-byte writes');
    });

    await t.test('a stream reset in the middle of its request message leaves the connection working', async () => {
      const session = s.session();
      // A stream that stays open all the while: a health Watch, which has
      // sent its first reply once it is read.
      let watchStream;
      let watchReplied;
      const replied = new Promise((resolve) => (watchReplied = resolve));
      const watch = grpcCall(session, WATCH, grpcMessage(healthRequest('plugin')), {
        onStream: (req) => {
          watchStream = req;
          req.once('data', watchReplied);
        },
      });
      await replied;
      // Twenty GetSchema requests whose message says 64 bytes and carries
      // 10, each reset by the client; one whole call in between.
      const half = grpcMessage(Buffer.alloc(64)).subarray(0, 15);
      const resets = [];
      for (let i = 0; i < 20; i++) {
        resets.push(grpcCall(session, SCHEMA, half, {
          keepOpen: true,
          onWritten: (req) => setImmediate(() => req.close(http2.constants.NGHTTP2_CANCEL)),
        }));
        if (i === 10) assert.deepEqual(okReply(await grpcCall(session, SCHEMA, grpcMessage(Buffer.alloc(0))), 'between resets'), schema);
      }
      for (const r of await Promise.all(resets)) {
        // Reset by the client before the server answered, or answered with
        // an error first; never served.
        assert.notEqual(r.status, STATUS.OK, 'a half-sent request was served');
      }
      assert.ok(!watchStream.closed, 'the open Watch stream ended with the resets');
      watchStream.close(http2.constants.NGHTTP2_CANCEL);
      assert.equal((await watch).status, undefined, 'the Watch stream ended with a status before its reset');
      await stillServing(s, session, schema, 'after resets mid-message');
    });

    await t.test('a stream reset while its reply streams leaves the connection working', async () => {
      const session = s.session();
      const r = await grpcCall(session, WATCH, grpcMessage(healthRequest('plugin')), {
        onStream: (req) => req.once('data', () => req.close(http2.constants.NGHTTP2_CANCEL)),
      });
      assert.equal(r.rstCode, http2.constants.NGHTTP2_CANCEL);
      assert.ok(r.messages.length >= 1 && healthReply(r.messages[0].bytes).status === 'SERVING');
      await stillServing(s, session, schema, 'after a reset of a streaming reply');
    });

    await t.test('a PING after every call, as a client estimating its window sends them, is answered each time', async () => {
      // grpc-go's client sends a PING with the data it receives, about once
      // per round trip while calls flow; a server's limit on PING floods
      // must not end such a connection.
      const session = s.session();
      const ping = () =>
        new Promise((resolve, reject) => {
          const timer = setTimeout(() => reject(new Error('PING not acknowledged')), CALL_MS);
          session.ping((err) => {
            clearTimeout(timer);
            if (err) reject(new Error(`${err.message} (GOAWAY ${session.goaways ? `code ${session.lastGoawayCode}` : 'none'})`));
            else resolve();
          });
        });
      for (let i = 0; i < 200; i++) {
        okReply(await grpcCall(session, CHECK, grpcMessage(healthRequest('plugin'))), `health Check ${i}`);
        await ping().catch((err) => assert.fail(`PING after call ${i}: ${err.message}`));
      }
      await stillServing(s, session, schema, 'after a PING per call');
    });

    await t.test('two messages on a unary call', async () => {
      const session = s.session();
      const r = await grpcCall(session, SCHEMA, Buffer.concat([grpcMessage(Buffer.alloc(0)), grpcMessage(Buffer.alloc(0))]));
      // gRPC's own servers end such a call with INTERNAL; the gRPC C++
      // server this plug-in has served with answers the first message and
      // drops the second. A host never sends two; what it may rely on is
      // one answer or the other, never two replies, and a connection that
      // keeps working.
      if (r.status === STATUS.OK) assert.deepEqual(okReply(r, 'two messages'), schema);
      else failed(r, STATUS.INTERNAL, 'two messages');
      t.diagnostic(`two messages on a unary call: grpc-status ${r.status} ${r.message || ''}`);
      await stillServing(s, session, schema, 'after two messages');
    });

    // A message cut short by the end of the request, a length prefix cut
    // short, and no message at all: the call fails without a reply. gRPC's
    // own servers answer INTERNAL; the gRPC C++ server this plug-in has
    // served with answers UNIMPLEMENTED (as for a call it has no request
    // for). A host sees a failed call either way, so both are taken.
    const truncated = [
      ['a message shorter than its length prefix', grpcMessage(Buffer.alloc(10)).subarray(0, 8)],
      ['a length prefix cut short', Buffer.from([0, 0, 0])],
      ['no message', Buffer.alloc(0)],
    ];
    for (const [name, body] of truncated) {
      await t.test(`a unary call ended by ${name} fails`, async () => {
        const session = s.session();
        const r = await grpcCall(session, SCHEMA, body);
        failed(r, [STATUS.INTERNAL, STATUS.UNIMPLEMENTED], name);
        t.diagnostic(`${name}: grpc-status ${r.status} ${r.message || ''}`);
        await stillServing(s, session, schema, `after ${name}`);
      });
    }

    await t.test('an expired grpc-timeout ends a streaming call with DEADLINE_EXCEEDED', async () => {
      const session = s.session();
      // Watch streams until the client or the deadline ends it.
      const r = await grpcCall(session, WATCH, grpcMessage(healthRequest('plugin')), { headers: { 'grpc-timeout': '300m' } });
      assert.equal(r.status, STATUS.DEADLINE_EXCEEDED, `status ${r.status} ${r.message || ''}`);
      await stillServing(s, session, schema, 'after an expired deadline');
    });

    await t.test('the statuses a host sees', async (t) => {
      const session = s.session();
      const cases = [
        ['an unknown method of a known service', '/gnplugin5.Provider/NoSuchMethod', {}, grpcMessage(Buffer.alloc(0)), STATUS.UNIMPLEMENTED],
        ['an unknown service', '/no.such.Service/Method', {}, grpcMessage(Buffer.alloc(0)), STATUS.UNIMPLEMENTED],
        // A path with a "%" that is no escape: a message that repeats it
        // must encode it.
        ['an unknown method whose name needs encoding', '/gnplugin5.Provider/No%zzMethod', {}, grpcMessage(Buffer.alloc(0)), STATUS.UNIMPLEMENTED],
        ['a gzip-compressed message', SCHEMA, { 'grpc-encoding': 'gzip' }, grpcMessage(zlib.gzipSync(Buffer.alloc(0)), true), STATUS.UNIMPLEMENTED],
        ['a message one byte beyond 4 MiB', SCHEMA, {}, grpcMessage(Buffer.alloc(MESSAGE_LIMIT + 1)), STATUS.RESOURCE_EXHAUSTED],
        ['a health check for an unknown service', CHECK, {}, grpcMessage(healthRequest('no such service')), STATUS.NOT_FOUND],
      ];
      for (const [name, p, headers, body, code] of cases) {
        const r = await grpcCall(session, p, body, { headers });
        assert.equal(r.httpStatus, 200, name);
        failed(r, code, name);
        t.diagnostic(`${name}: grpc-status ${r.status} ${r.message || ''}`);
      }
      // A message of exactly 4 MiB is within the limit (GetSchema's request
      // has no fields: the bytes are an unknown field the parser skips).
      const field = Buffer.alloc(MESSAGE_LIMIT);
      // Field 15, wire type 2 (bytes), then the length as a varint.
      const len = MESSAGE_LIMIT - 1 - 4;
      field[0] = (15 << 3) | 2;
      [len & 0x7f | 0x80, (len >> 7) & 0x7f | 0x80, (len >> 14) & 0x7f | 0x80, len >> 21].forEach((b, i) => (field[1 + i] = b));
      assert.deepEqual(okReply(await grpcCall(session, SCHEMA, grpcMessage(field)), 'a 4 MiB request'), schema);
      await stillServing(s, session, schema, 'after the refusals');
    });

    await t.test('content types', async (t) => {
      const session = s.session();
      // gRPC's content type with a subtype or parameters is gRPC's.
      for (const type of ['application/grpc+proto', 'application/grpc; charset=utf-8']) {
        const r = await grpcCall(session, SCHEMA, grpcMessage(Buffer.alloc(0)), { headers: { 'content-type': type } });
        assert.deepEqual(okReply(r, type), schema);
      }
      // Another content type is no gRPC request: gRPC's protocol answers it
      // with HTTP 415, the gRPC C++ server this plug-in has served with
      // serves it as if it were one. A host always sends gRPC's, so neither
      // answer is pinned here: the call ends, with a gRPC status when the
      // HTTP status is 200, and the connection keeps working.
      for (const type of ['text/plain', 'application/json']) {
        const r = await grpcCall(session, SCHEMA, grpcMessage(Buffer.alloc(0)), { headers: { 'content-type': type } });
        if (r.httpStatus === 200) assert.notEqual(r.status, undefined, `${type}: HTTP 200 without grpc-status`);
        t.diagnostic(`content-type ${type}: HTTP ${r.httpStatus}, grpc-status ${r.status} ${r.message || ''}`);
      }
      await stillServing(s, session, schema, 'after other content types');
    });

    await t.test('every grpc-message received is percent-encoded', () => {
      assert.ok(grpcMessages.length > 0, 'no grpc-message was received');
      for (const m of grpcMessages) {
        // Printable ASCII, with "%" only as the start of an escape.
        assert.match(m, /^(?:[\x20-\x24\x26-\x7e]|%[0-9A-Fa-f]{2})*$/, `not percent-encoded: ${JSON.stringify(m)}`);
      }
    });
    assert.equal(s.plugin.exitStatus, undefined, `the plug-in ended; stderr:\n${s.plugin.stderr.slice(-4000)}`);
  });

  test(`raw HTTP/2 (${mode}): a slow reader holds its replies against its window while another connection is answered`, T, async (t) => {
    const s = await serving(t, mode);
    const schema = await schemaBytes(s);
    const { reply } = await call(s.host.provider, 'GetSchema', {}, CALL_MS);
    const resource = new ResourceSession({ plugin: s.plugin, clients: s.host, schema: reply.resource_schemas[TYPE] });
    // A plan whose reply carries a 1 MiB name: far beyond the window of the
    // stream and of the connection.
    const proposed = resource.proposed({ website_name: 'n'.repeat(1 << 20), website_url: 'https://example.com', test_type: 'HTTP', check_rate: 300 }, null);
    const planRequest = method('provider', 'PlanResourceChange').requestSerialize({
      type_name: TYPE,
      prior_state: dv(null),
      proposed_new_state: dv(proposed),
      config: dv(proposed),
      prior_private: Buffer.from('null'),
    });
    const planned = await call(s.host.provider, 'PlanResourceChange', method('provider', 'PlanResourceChange').requestDeserialize(planRequest), CALL_MS);
    assert.equal(planned.err, null, planned.err && planned.err.message);
    assert.deepEqual(shortAll(planned.reply.diagnostics), []);

    const WINDOW = 256;
    const raw = s.rawConnection({ initialWindow: WINDOW });
    await raw.settled;
    const headers = (p) => requestHeaders(p, {}, { scheme: s.scheme });
    const planStream = raw.stream();
    const schemaStreams = Array.from({ length: 10 }, () => raw.stream());
    // The plan first: its request (2 MiB: the name is in the proposed state
    // and in the configuration) goes as the server's windows let it, and
    // the server fills the stream's window with its reply and holds the
    // rest. Then the GetSchema calls, held likewise. (The plan goes first
    // because gRPC C++ under a sanitizer and load has been seen to stop
    // opening its window for a request while ten held replies wait.)
    await raw.write(raw.headers(planStream, headers(PLAN)));
    await raw.sendData(planStream, grpcMessage(planRequest), true, CALL_MS);
    await raw.until('a full window of the plan reply', () => raw.received(planStream).length === WINDOW, CALL_MS);
    const frames = [];
    for (const id of schemaStreams) frames.push(raw.headers(id, headers(SCHEMA)), raw.data(id, grpcMessage(Buffer.alloc(0)), true));
    await raw.write(Buffer.concat(frames));
    const all = [planStream, ...schemaStreams];
    await raw.until('a full window on every stream', () => all.every((id) => raw.received(id).length === WINDOW), CALL_MS);
    assert.ok(await raw.ping(), 'the slow connection stopped answering pings');
    for (const id of all) {
      assert.equal(raw.received(id).length, WINDOW, `stream ${id} got more than its window`);
      assert.ok(!raw.endedStreams.has(id) && !raw.resetStreams.has(id), `stream ${id} ended while held`);
    }

    // Meanwhile another connection is answered, again and again.
    for (let i = 0; i < 20; i++) {
      const { err } = await call(s.host.provider, 'GetSchema', {}, CALL_MS);
      assert.equal(err, null, `GetSchema on another connection while replies are held: ${err && err.message}`);
    }
    await stillServing(s, null, schema, 'while a slow reader holds replies');
    for (const id of all) assert.equal(raw.received(id).length, WINDOW, `stream ${id} got more than its window`);

    // The reader opens its windows: every reply arrives whole.
    const more = 0x7fffffff - 65535;
    await raw.write(Buffer.concat([raw.windowUpdate(0, more), ...all.map((id) => raw.windowUpdate(id, 0x7fffffff - WINDOW))]));
    await raw.until('the end of every held reply', () => all.every((id) => raw.endedStreams.has(id)), CALL_MS);
    for (const id of all) assert.ok(!raw.resetStreams.has(id), `stream ${id} was reset`);
    const planBody = messagesOf(raw.received(planStream));
    assert.equal(planBody.messages.length, 1, 'the plan reply');
    assert.equal(planBody.rest.length, 0);
    const plan = method('provider', 'PlanResourceChange').responseDeserialize(planBody.messages[0].bytes);
    assert.deepEqual(plan.planned_state.msgpack, planned.reply.planned_state.msgpack, 'the held plan differs from the one read at once');
    for (const id of schemaStreams) {
      const body = messagesOf(raw.received(id));
      assert.equal(body.messages.length, 1, `stream ${id}: one reply`);
      assert.equal(body.rest.length, 0);
      assert.deepEqual(body.messages[0].bytes, schema, `stream ${id}: the held schema differs`);
    }
    assert.equal(s.plugin.exitStatus, undefined, `the plug-in ended; stderr:\n${s.plugin.stderr.slice(-4000)}`);
  });
}

// The stand-in as a process of its own, so that a request it holds for a
// long time keeps no timer in this one.
async function standinProcess(t) {
  const child = spawn(process.execPath, [
    path.join(__dirname, 'statuscake-standin', 'server.js'),
    '--username', CREDENTIALS.username, '--apikey', CREDENTIALS.apikey, '--exit-with-stdin',
  ], { stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => child.kill('SIGKILL'));
  const port = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('the stand-in did not start')), 10000);
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        resolve(JSON.parse(out.slice(0, nl)).port);
      }
    });
  });
  return { port };
}

// Waits until `probe()` resolves to true; fails after `ms`.
async function eventually(what, probe, ms = 10000) {
  for (const until = Date.now() + ms; Date.now() < until; await new Promise((r) => setTimeout(r, 50))) {
    if (await probe()) return;
  }
  assert.fail(`timed out waiting for ${what}`);
}

test('raw HTTP/2: an apply whose StatusCake request is held ends at its grpc-timeout with DEADLINE_EXCEEDED, or at its reset, and the request is aborted', T, async (t) => {
  const standin = await standinProcess(t);
  const s = await serving(t, 'plain', {
    STATUSCAKE_API_URL: `http://127.0.0.1:${standin.port}/API`,
    STATUSCAKE_USERNAME: CREDENTIALS.username,
    STATUSCAKE_APIKEY: CREDENTIALS.apikey,
  });
  const schema = await schemaBytes(s);
  const { reply } = await call(s.host.provider, 'GetSchema', {}, CALL_MS);
  const resource = new ResourceSession({ standin, plugin: s.plugin, clients: s.host, schema: reply.resource_schemas[TYPE] });
  assert.deepEqual(shortAll((await resource.configure()).diagnostics), []);
  const plan = await resource.plan(null, resource.proposed({ website_name: 'held', website_url: 'https://example.com', test_type: 'HTTP', check_rate: 300 }, null));
  assert.deepEqual(shortAll(plan.diagnostics), []);
  const apply = grpcMessage(method('provider', 'ApplyResourceChange').requestSerialize({
    type_name: TYPE,
    prior_state: dv(null),
    planned_state: dv(plan.planned_state.msgpack),
    config: dv(plan.planned_state.msgpack),
    planned_private: plan.planned_private,
  }));
  // The plug-in's connection to the stand-in is closed: the one left open
  // is the control request's own.
  const aborted = async () => (await control(standin.port, 'GET', '/connections')).open <= 1;
  const session = s.session();

  await t.test('an expired grpc-timeout', async () => {
    // The create's request gets no answer until the plug-in lets it go.
    await control(standin.port, 'POST', '/fail-next', { kind: 'stall', holdMs: 120000 });
    const r = await grpcCall(session, APPLY, apply, { headers: { 'grpc-timeout': '500m' } });
    failed(r, STATUS.DEADLINE_EXCEEDED, 'an apply past its deadline');
    await eventually('the request to StatusCake to be aborted at the deadline', aborted);
    await stillServing(s, session, schema, 'after an apply past its deadline');
  });

  await t.test('a reset of the stream', async () => {
    await control(standin.port, 'POST', '/fail-next', { kind: 'stall', holdMs: 120000 });
    let stream;
    const r = grpcCall(session, APPLY, apply, { onStream: (req) => (stream = req) });
    await eventually('the create to reach StatusCake', async () => (await control(standin.port, 'GET', '/fail-next')).queued === 0);
    stream.close(http2.constants.NGHTTP2_CANCEL);
    assert.equal((await r).status, undefined, 'the apply ended before its reset');
    await eventually('the request to StatusCake to be aborted at the reset', aborted);
    await stillServing(s, session, schema, 'after a reset apply');
  });
});
