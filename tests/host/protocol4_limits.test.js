// Protocol 4's limits, as a host that is hostile or unlucky meets them: how
// deep a request line may nest (on 1 MB thread stacks too), threads that the
// system refuses, connections that never finish their setup, ids written as
// whole numbers with a fraction part, and the bound on dispensed providers.
// Whatever one connection does, the process lives on and other connections
// are served. Loads are bounded (a few hundred connections or streams) and
// every process a test starts is killed when the test ends.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');

const { makeClientCertificate, serverCertificate } = require('./lib/certs');
const { startV4, connected, logLines, waitForLogLine } = require('./lib/netrpc_host');

const T = { timeout: 120000 };
// The deepest request line served: the request object, its "params" array,
// and the argument nested up to the value decoder's 128 levels plus one for
// the record that carries a value.
const MAX_LINE_DEPTH = 131;
const MAX_DISPENSED = 256;

// A Control.Ping request whose argument nests arrays so that the whole line
// is `depth` levels deep.
function pingNested(depth, id) {
  const inner = depth - 2;
  return `{"method":"Control.Ping","params":[${'['.repeat(inner)}${']'.repeat(inner)}],"id":${id}}\n`;
}

// Sends `line` on the connection's control stream and resolves with the
// raw reply text for `id`, or undefined when the stream ends first.
function rawCall(c, line, id) {
  return new Promise((resolve) => {
    c.control.nextId = Math.max(c.control.nextId, 1000);
    c.control.pending.set(id, { resolve: (r) => resolve(r), reject: () => resolve(undefined), timer: null });
    c.streamEnded(c.controlStream.ID()).then(() => resolve(undefined));
    c.control.writeRaw(line);
  });
}

function rawSocket(port) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => resolve(s));
    s.once('error', reject);
  });
}

test('deep nesting on 1 MB thread stacks: a line at the bound is served, deeper ones end their stream only', T, async (t) => {
  const { p, hs } = await startV4(t, {}, 'ulimit -s 1024');
  const good = await connected(t, hs);

  const atBound = await connected(t, hs);
  assert.deepEqual(await rawCall(atBound, pingNested(MAX_LINE_DEPTH, 7), 7), { result: null, error: null });
  assert.equal(await atBound.ping(), null);

  for (const depth of [MAX_LINE_DEPTH + 1, 10000, 1000000]) {
    const c = await connected(t, hs);
    assert.equal(await rawCall(c, pingNested(depth, 7), 7), undefined, `depth ${depth}: the stream ends`);
    assert.equal(await good.ping(), null);
  }
  await waitForLogLine(p, `nested deeper than ${MAX_LINE_DEPTH} levels`);
  // Objects count as arrays do.
  const objects = await connected(t, hs);
  const line = `{"method":"Control.Ping","params":[${'{"a":'.repeat(200000)}1${'}'.repeat(200000)}],"id":7}\n`;
  assert.equal(await rawCall(objects, line, 7), undefined);
  assert.equal(await good.ping(), null);
  assert.equal(p.exitStatus, undefined);
  assert.equal(await good.quit(), null);
  assert.deepEqual(await p.exited, { code: 0, signal: null });
});

test('an id written as a whole number with a fraction part or an exponent is served', T, async (t) => {
  const { hs } = await startV4(t);
  const c = await connected(t, hs);
  for (const id of ['1.0', '2e0', '300.000', '-4.0']) {
    const reply = await rawCall(c, `{"method":"Control.Ping","params":[],"id":${id}}\n`, Number(id));
    assert.deepEqual(reply, { result: null, error: null }, `id ${id}`);
  }
  // A fraction is still no usable id.
  assert.equal(await rawCall(c, '{"method":"Control.Ping","params":[],"id":1.5}\n', 1.5), undefined);
});

test('dispensed providers: beyond the bound a dispense is refused at once, control calls go on', T, async (t) => {
  const { p, hs } = await startV4(t);
  const c = await connected(t, hs);
  const providers = [];
  for (let i = 0; i < MAX_DISPENSED; i++) providers.push(await c.provider());
  assert.deepEqual(await providers[MAX_DISPENSED - 1].rpc.call('Plugin.DataSources'), []);

  // Refused, without waiting for a provider to end; more than the control
  // stream's 64 calls in progress are all answered.
  const refused = await Promise.all(Array.from({ length: 100 }, () => c.dispense('provider', 5000).then(() => null, (e) => e)));
  for (const e of refused) assert.match(e && e.message, /too many plug-ins dispensed/);
  assert.equal(await c.ping(), null);

  // One provider ends: a dispense works again.
  providers[0].stream.close();
  await c.streamEnded(providers[0].stream.ID());
  let again;
  for (let tries = 0; tries < 100 && !again; tries++) {
    again = await c.provider().catch(() => undefined);
    if (!again) await new Promise((r) => setTimeout(r, 20));
  }
  assert.ok(again, 'a dispense works once a provider has ended');
  assert.deepEqual(await again.rpc.call('Plugin.DataSources'), []);
  assert.equal(await c.quit(), null);
  assert.deepEqual(await p.exited, { code: 0, signal: null });
});

test('connections that never finish their setup do not lock the host out, and are closed after the setup deadline', T, async (t) => {
  const { p, hs } = await startV4(t);
  const idle = [];
  t.after(() => idle.forEach((s) => s.destroy()));
  for (let i = 0; i < 300; i++) {
    const s = await rawSocket(hs.port);
    s.on('error', () => {});
    s.resume();  // (a socket that is not read never sees its end)
    s.closedAt = new Promise((resolve) => s.once('close', () => resolve(Date.now())));
    idle.push(s);
  }
  // Junk comes and goes meanwhile.
  for (let i = 0; i < 50; i++) (await rawSocket(hs.port)).on('error', () => {}).destroy();
  const host = await connected(t, hs);
  assert.equal(await host.ping(5000), null);
  const prov = await host.provider();
  assert.deepEqual(await prov.rpc.call('Plugin.DataSources'), []);

  // The last idle connection is closed by the plug-in once the setup
  // deadline has passed (10 s), long before the test ends.
  const closed = await Promise.race([idle[idle.length - 1].closedAt, new Promise((r) => setTimeout(() => r(undefined), 30000))]);
  assert.ok(closed, 'an idle connection is closed after the setup deadline');
  assert.equal(await host.ping(), null);
  assert.equal(await host.quit(), null);
  assert.deepEqual(await p.exited, { code: 0, signal: null });
});

test('mutual TLS: stalled handshakes do not lock the host out, and Control.Quit ends them', T, async (t) => {
  const client = makeClientCertificate();
  const { p, hs } = await startV4(t, { PLUGIN_CLIENT_CERT: client.cert });
  const tlsOptions = { key: client.key, cert: client.cert, serverCertPem: serverCertificate(hs.cert).pem };
  const stalled = [];
  t.after(() => stalled.forEach((s) => s.destroy()));
  for (let i = 0; i < 300; i++) {
    const s = await rawSocket(hs.port);
    s.on('error', () => {});
    stalled.push(s);
  }
  const host = await connected(t, hs, tlsOptions);
  assert.equal(await host.ping(5000), null);
  assert.equal(await host.quit(), null);
  assert.deepEqual(await p.exited, { code: 0, signal: null });
});

test('threads the system refuses: the calls that need them get an error, serving goes on', { ...T, skip: process.env.PLUGIN_SANITIZER ? 'a sanitizer reserves more address space than the limit' : false }, async (t) => {
  // A 2 GiB address space (as a 32-bit process has) with 64 MiB thread
  // stacks: threads are refused while memory for the rest is still there.
  // One malloc arena: on 64 bits each further arena reserves 64 MiB of
  // address space for good (on 32 bits, 1 MiB).
  const { p, hs } = await startV4(t, { MALLOC_ARENA_MAX: '1' }, 'ulimit -s 65536 && ulimit -v 2097152');
  const c = await connected(t, hs);
  // Dispenses whose streams are never opened hold a thread each for 5 s.
  const results = await Promise.all(Array.from({ length: 200 }, () => c.dispense('provider', 20000).then(() => null, (e) => e)));
  const failed = results.filter((e) => e !== null);
  assert.ok(failed.length > 0, 'some dispenses could not get a thread');
  for (const e of failed) assert.match(e.message, /thread/);
  assert.equal(await c.ping(), null);
  // Once the dispenses have timed out (5 s), their threads are back: a new
  // connection is served and dispenses work again.
  const dispensed = results.length - failed.length;
  await p.waitFor('the dispenses to time out', () =>
    logLines(p).filter((l) => l.includes('timeout waiting for accept')).length >= dispensed || undefined, 20000);
  let other;
  for (let tries = 0; tries < 20 && !other; tries++) {
    const o = await connected(t, hs);
    if ((await o.ping(1000).catch(() => undefined)) === null) other = o;
    else o.close();
  }
  assert.ok(other, 'a new connection is served');
  assert.equal(typeof (await other.dispense('provider')), 'number');
  assert.equal(p.exitStatus, undefined);
  assert.equal(await c.quit(), null);
  assert.deepEqual(await p.exited, { code: 0, signal: null });
});

test('Input calls the host never answers, over several connections in a 2 GiB address space with 1 MB stacks: beyond the process budget they are refused, the process lives and serves', { ...T, skip: process.env.PLUGIN_SANITIZER ? 'a sanitizer reserves more address space than the limit' : false }, async (t) => {
  const { statusOf } = require('./lib/process_stats');
  const BUDGET = 320;
  const BUDGET_ERROR = /too many calls in progress in the plug-in \(320\)/;
  // No credentials in the environment: every Input call asks the host.
  // The Windows build is a 32-bit process with its own 2 GiB under the
  // emulator (which itself needs more than the limit).
  const limits = process.env.PLUGIN_PLATFORM === 'windows' ? 'true' : 'ulimit -v 2097152 && ulimit -s 1024';
  const { p, hs } = await startV4(t, { MALLOC_ARENA_MAX: '1', STATUSCAKE_USERNAME: undefined, STATUSCAKE_APIKEY: undefined },
    limits);
  const conns = [];
  const providers = [];
  for (let c = 0; c < 3; c++) {
    const conn = await connected(t, hs);
    conns.push(conn);
    const silent = conn.offerInput(() => new Promise(() => {}));  // never answers
    for (let k = 0; k < 4; k++) providers.push({ rpc: (await conn.provider()).rpc, input: silent.id });
  }
  // 60 calls per stream stay below the stream's own 64: 720 calls, each
  // held one needing two of the budget's units.
  const outcomes = [];
  let settled = 0;
  for (const { rpc, input } of providers) {
    for (let i = 0; i < 60; i++) {
      const n = outcomes.push(undefined) - 1;
      rpc.call('Plugin.Input', { input, config: {} }, 30000).then(
        (r) => { outcomes[n] = r && r.error ? JSON.stringify(r.error) : 'answered'; settled++; },
        (e) => { outcomes[n] = e.message; settled++; });
    }
  }
  // The calls beyond the budget are answered with its error; the rest wait.
  const held = BUDGET - providers.length;
  for (const until = Date.now() + 60000; settled < outcomes.length - held / 2 && Date.now() < until;) {
    await new Promise((r) => setTimeout(r, 50));
  }
  const done = outcomes.filter((o) => o !== undefined);
  const refused = done.filter((o) => BUDGET_ERROR.test(o));
  const { threads, rssMiB } = statusOf(p.child.pid);
  t.diagnostic(`${outcomes.length} Input calls over 3 connections: ${refused.length} refused, ` +
    `${outcomes.length - done.length} held; ${threads} threads, ${rssMiB.toFixed(0)} MiB resident`);
  assert.ok(refused.length > 0, 'calls beyond the budget are refused');
  assert.deepEqual(done.filter((o) => !BUDGET_ERROR.test(o)), [], 'no call ends otherwise');
  // Besides the budget's: each connection's few, and under the emulator its
  // own.
  assert.ok(threads < BUDGET + (process.env.PLUGIN_PLATFORM === 'windows' ? 160 : 64), `threads: ${threads}`);
  for (const conn of conns) assert.equal(await conn.ping(30000), null);
  const fresh = await connected(t, hs);
  assert.equal(await fresh.ping(30000), null);
  assert.equal(p.exitStatus, undefined);
  assert.equal(await fresh.quit(), null);
  assert.deepEqual(await p.exited, { code: 0, signal: null });
});

// (Not with a sanitizer: out of descriptors, its checks cannot open the pipe
// through which they test whether memory is readable, and report sound
// objects as broken.)
const noDescriptors = process.env.PLUGIN_PLATFORM === 'windows' ? 'the open-file limit is a POSIX one'
  : process.env.PLUGIN_SANITIZER ? 'a sanitizer needs descriptors of its own' : false;
test('an accept refused for want of descriptors is tried again: once the connections holding them go, a host is served', { ...T, skip: noDescriptors }, async (t) => {
  // 48 descriptors at most (soft and hard, so the plug-in cannot raise
  // it): fewer than the 64 connections that may wait in their setup, so 60
  // such connections use them up.
  const { p, hs } = await startV4(t, {}, 'ulimit -n 48');
  const holders = [];
  t.after(() => holders.forEach((s) => s.destroy()));
  for (let i = 0; i < 60; i++) {
    const s = await rawSocket(hs.port);
    s.on('error', () => {});
    holders.push(s);
  }
  await waitForLogLine(p, '[ERR] plugin: plugin server: accept: ');
  holders.forEach((s) => s.destroy());
  // Connections the system had queued before are still taken first; the
  // host's is served once they are.
  const host = await connected(t, hs);
  assert.equal(await host.ping(20000), null);
  assert.equal(p.exitStatus, undefined);
  assert.equal(await host.quit(), null);
  assert.deepEqual(await p.exited, { code: 0, signal: null });
});
