// How the plug-in's process ends, as a host sees it: a standard stream the
// host has closed never kills it (a failed write is ignored and the exit
// statuses stay those of the table), and the stop (protocol 5's Shutdown,
// protocol 4's Control.Quit) ends the process with status 0 while calls are
// still held by a service that never answers. Every process a test starts
// is killed when the test ends.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const { startPlugin } = require('./lib/plugin');
const { silentService: silentServiceListener } = require('./lib/silent_service');
const { connect, call } = require('./lib/grpc');
const { dynamic } = require('./lib/provider_values');
const { makeClientCertificate, serverCertificate } = require('./lib/certs');
const { connectNetRPC } = require('./lib/netrpc-client');
const { CREDENTIALS, TYPE, dv, ResourceSession } = require('./lib/resource_session');
const { INFO, CONFIG } = require('./lib/netrpc_provider');

const T = { timeout: 60000 };
// How long a test waits for the process to end after the stop before it
// calls that a hang (the stop itself takes a fraction of a second).
const HANG = 15000;

// A descriptor open for writing on a pipe whose reader is already gone:
// every write to it fails with a broken pipe.
function brokenPipe(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'plugin-broken-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const fifo = path.join(dir, 'pipe');
  execFileSync('mkfifo', [fifo]);
  const reader = fs.openSync(fifo, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  const writer = fs.openSync(fifo, fs.constants.O_WRONLY);
  fs.closeSync(reader);
  t.after(() => fs.closeSync(writer));
  return writer;
}

// Resolves with the exit status, or rejects when the process is still
// running `ms` after the call.
function exitedWithin(p, ms, what) {
  return Promise.race([
    p.exited,
    new Promise((_, reject) =>
      setTimeout(() => reject(new Error(`still running ${ms} ms after ${what}; stderr:\n${p.stderr.slice(-3000)}`)), ms).unref(),
    ),
  ]);
}

async function healthy(clients) {
  const { err, reply } = await call(clients.health, 'Check', { service: 'plugin' });
  assert.equal(err, null, err && err.message);
  assert.equal(reply.status, 'SERVING');
}

// A service that accepts and never answers, closed when the test ends.
async function silentService(t) {
  const server = await silentServiceListener();
  t.after(() => server.stop());
  return server;
}

function serviceEnv(service) {
  return {
    STATUSCAKE_API_URL: `http://127.0.0.1:${service.address().port}/API`,
    STATUSCAKE_USERNAME: CREDENTIALS.username,
    STATUSCAKE_APIKEY: CREDENTIALS.apikey,
  };
}

// Every line of standard error is whole: the log was not cut off mid-line.
function assertWholeLines(p) {
  assert.ok(p.stderr === '' || p.stderr.endsWith('\n'), `standard error ends inside a line: ${JSON.stringify(p.stderr.slice(-200))}`);
}

test('standard error closed by the host: an interrupt is still counted, and Shutdown ends the process with status 0', T, async (t) => {
  const p = startPlugin(t);
  const hs = await p.handshake();
  const clients = connect(hs.address);
  t.after(() => clients.close());
  await healthy(clients);
  const closed = new Promise((resolve) => p.child.stderr.once('close', resolve));
  p.child.stderr.destroy();
  await closed;
  // The interrupt's log entry meets the closed pipe.
  p.child.kill('SIGINT');
  p.child.kill('SIGINT');
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(p.exitStatus, undefined, `the plug-in ended: ${JSON.stringify(p.exitStatus)}`);
  await healthy(clients);
  await call(clients.controller, 'Shutdown', {});
  assert.deepEqual(await exitedWithin(p, HANG, 'Shutdown'), { code: 0, signal: null });
});

test('standard output without a reader before the handshake: the plug-in still serves and ends with status 0', T, async (t) => {
  const p = startPlugin(t, {}, { stdio: ['ignore', brokenPipe(t), 'pipe'] });
  const entry = await p.waitForEntry('plugin address', (e) => e['@message'] === 'plugin address');
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(p.exitStatus, undefined, `the plug-in ended: ${JSON.stringify(p.exitStatus)}`);
  const clients = connect(entry.address);
  t.after(() => clients.close());
  await healthy(clients);
  await call(clients.controller, 'Shutdown', {});
  assert.deepEqual(await exitedWithin(p, HANG, 'Shutdown'), { code: 0, signal: null });
});

test('a wrong cookie with standard error without a reader ends with status 1, not a signal', T, async (t) => {
  const p = startPlugin(t, { GN_PLUGIN_MAGIC_COOKIE: 'wrong' }, { stdio: ['ignore', 'pipe', brokenPipe(t)] });
  assert.deepEqual(await exitedWithin(p, HANG, 'the start'), { code: 1, signal: null });
});

test('protocol 4 with mutual TLS: a host that drops its connection while replies are written kills nothing', T, async (t) => {
  const client = makeClientCertificate();
  const p = startPlugin(t, { PLUGIN_PROTOCOL_VERSIONS: undefined, PLUGIN_CLIENT_CERT: client.cert });
  const hs = await p.handshake();
  const tlsOptions = { key: client.key, cert: client.cert, serverCertPem: serverCertificate(hs.cert).pem };
  const steady = await connectNetRPC(hs.address, tlsOptions);
  t.after(() => steady.close());
  for (let round = 0; round < 40 && !p.exitStatus; round++) {
    const c = await connectNetRPC(hs.address, tlsOptions).catch(() => undefined);
    if (!c) break;
    const prov = await c.provider().catch(() => undefined);
    if (!prov) break;
    // Schemas are the largest replies; the connection goes (closed, or
    // reset) while they are being written.
    const calls = Array.from({ length: 64 }, () =>
      prov.rpc.call('Plugin.GetSchema', { resource_types: ['statuscake_test'] }).catch(() => {}));
    await new Promise((r) => setTimeout(r, round % 5));
    if (round % 2) c.rawSocket.resetAndDestroy();
    else c.rawSocket.destroy();
    c.close();
    await Promise.race([Promise.all(calls), new Promise((r) => setTimeout(r, 100))]);
  }
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(p.exitStatus, undefined, `the plug-in ended: ${JSON.stringify(p.exitStatus)}`);
  assert.equal(await steady.ping(), null);
  assert.equal(await steady.quit(), null);
  assert.deepEqual(await exitedWithin(p, HANG, 'Control.Quit'), { code: 0, signal: null });
});

test('Shutdown ends the process with status 0 while applies are held by a service that never answers', T, async (t) => {
  const service = await silentService(t);
  const p = startPlugin(t, serviceEnv(service));
  const hs = await p.handshake();
  const clients = connect(hs.address);
  t.after(() => clients.close());
  const { reply } = await call(clients.provider, 'GetSchema', {});
  const s = new ResourceSession({ standin: null, plugin: p, clients, schema: reply.resource_schemas[TYPE] });
  await s.configure();
  const proposed = s.proposed({ website_name: 'held', website_url: 'https://held.example/', test_type: 'HTTP' }, null);
  const plan = await s.plan(null, proposed);

  // Four applies and a read wait for the service; none is ever answered.
  const held = [];
  for (let i = 0; i < 4; i++) {
    held.push(call(clients.provider, 'ApplyResourceChange', {
      type_name: TYPE, prior_state: dv(null), planned_state: plan.planned_state, config: dv(proposed),
      planned_private: plan.planned_private,
    }, 60000));
  }
  held.push(call(clients.provider, 'ReadResource', { type_name: TYPE, current_state: dynamic({ ...s.object({}), id: '7' }) }, 60000));
  await service.waitForRequests(5);

  const stopped = Date.now();
  const { err } = await call(clients.controller, 'Shutdown', {});
  assert.ok(err, 'Shutdown gets no reply');
  assert.deepEqual(await exitedWithin(p, HANG, 'Shutdown'), { code: 0, signal: null });
  t.diagnostic(`the process ended ${Date.now() - stopped} ms after Shutdown was sent`);
  for (const r of await Promise.all(held)) assert.ok(r.err, 'a held call is abandoned');
  assertWholeLines(p);
});

test('Control.Quit ends the process with status 0 while applies are held by a service that never answers', T, async (t) => {
  const service = await silentService(t);
  const p = startPlugin(t, { PLUGIN_PROTOCOL_VERSIONS: undefined, ...serviceEnv(service) });
  const hs = await p.handshake();
  const c = await connectNetRPC(hs.address);
  t.after(() => c.close());
  const { rpc } = await c.provider();
  assert.deepEqual(await rpc.call('Plugin.Configure', {}), { error: null });
  const diff = await rpc.call('Plugin.Diff', { info: INFO, state: null, config: CONFIG });
  assert.equal(diff.error, null);
  // The replies never come; the calls are left to the end of the test.
  for (let i = 0; i < 4; i++) rpc.call('Plugin.Apply', { info: INFO, state: null, diff: diff.diff }, 60000).catch(() => {});
  await service.waitForRequests(4);
  const stopped = Date.now();
  assert.equal(await c.quit(), null);
  assert.deepEqual(await exitedWithin(p, HANG, 'Control.Quit'), { code: 0, signal: null });
  t.diagnostic(`the process ended ${Date.now() - stopped} ms after Control.Quit was sent`);
  rpc.failAll(new Error('the plug-in has ended'));  // (and their timers go)
  assertWholeLines(p);
});
