// Load and soak against the real binary and the StatusCake stand-in, all on
// loopback, bounded in count:
//
// - 10,000 mixed calls (GetSchema, validation, plan, apply, read) from 64
//   concurrent callers over 4 connections, after a warm-up of 1,000: every
//   call answers, every reply is the right one, and resident memory after
//   the run is within 20% of what it was after the warm-up (on builds
//   without a sanitizer; under ASan its leak check at the clean Shutdown
//   stands in for that).
// - 200 connections dropped abruptly (TCP reset) while their calls are in
//   flight: the callers on other connections are answered throughout, the
//   plug-in holds no more descriptors afterwards than before, keeps serving
//   and ends cleanly on Shutdown.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http2 = require('node:http2');
const net = require('node:net');

const { connect, call, protos } = require('./lib/grpc');
const { shortAll } = require('./lib/provider_values');
const { TYPE, dv, stateOf, control, resourceSession } = require('./lib/resource_session');
const { rssMiB, sanitized, shutdownCleanly } = require('./lib/process_stats');

const T = { timeout: 600000 };
const CONNECTIONS = 4;
const CALLERS = 64;
const WARM_UP = 1000;
const CALLS = 10000;
const DROPPED = 200;

function rpc(client, method, request) {
  return call(client, method, request, 120000).then(({ err, reply }) => {
    assert.equal(err, null, err && `${method}: ${err.message}`);
    return reply;
  });
}

// One caller: its own test object, and a cycle of the five kinds of call,
// each reply checked against what this caller alone asked for. `take()`
// says whether another call may start.
async function caller(s, provider, index, take) {
  const config = { website_name: `load ${index}`, website_url: `https://load-${index}.example/`, test_type: 'HTTP' };
  let state = null; // the current state's bytes, once created
  let version = 0;
  const steps = [
    async () => {
      const reply = await rpc(provider, 'GetSchema', {});
      assert.deepEqual(shortAll(reply.diagnostics), []);
      assert.ok(reply.resource_schemas[TYPE]);
    },
    async () => {
      const reply = await rpc(provider, 'ValidateResourceTypeConfig', { type_name: TYPE, config: dv(s.object(config)) });
      assert.deepEqual(shortAll(reply.diagnostics), []);
    },
    async () => {
      // Plan and apply: a create first, then renames.
      const prior = state ? stateOf({ msgpack: state }) : null;
      const next = { ...config, website_name: `load ${index} v${version + 1}` };
      const proposed = s.proposed(next, prior);
      const plan = await rpc(provider, 'PlanResourceChange', {
        type_name: TYPE, prior_state: dv(state || null), proposed_new_state: dv(proposed), config: dv(proposed),
        prior_private: Buffer.from('null'),
      });
      assert.deepEqual(shortAll(plan.diagnostics), []);
      assert.equal(stateOf(plan.planned_state).website_name, next.website_name);
      if (!take()) return;
      const applied = await rpc(provider, 'ApplyResourceChange', {
        type_name: TYPE, prior_state: dv(state || null), planned_state: plan.planned_state, config: dv(proposed),
        planned_private: plan.planned_private,
      });
      assert.deepEqual(shortAll(applied.diagnostics), []);
      const after = stateOf(applied.new_state);
      assert.equal(after.website_name, next.website_name);
      if (prior) assert.equal(after.id, prior.id);
      state = applied.new_state.msgpack;
      version += 1;
    },
    async () => {
      if (!state) return;
      const reply = await rpc(provider, 'ReadResource', { type_name: TYPE, current_state: dv(state) });
      assert.deepEqual(shortAll(reply.diagnostics), []);
      assert.equal(stateOf(reply.new_state).website_name, `load ${index} v${version}`);
    },
  ];
  for (let i = index; take(); i++) await steps[i % steps.length]();
}

// Runs `count` calls from CALLERS callers spread over `providers`.
async function run(s, providers, count, offset) {
  let started = 0;
  const take = () => (started < count ? (started++, true) : false);
  await Promise.all(
    Array.from({ length: CALLERS }, (_, i) => caller(s, providers[i % providers.length], offset + i, take)),
  );
  assert.equal(started, count);
}

test('10,000 mixed calls from 64 callers over 4 connections', T, async (t) => {
  const s = await resourceSession(t, { callTimeout: 120000 });
  const pid = s.plugin.child.pid;
  const { address } = await s.plugin.handshake();
  const conns = Array.from({ length: CONNECTIONS }, () => connect(address));
  t.after(() => conns.forEach((c) => c.close()));
  const providers = conns.map((c) => c.provider);

  await run(s, providers, WARM_UP, 0);
  const warm = rssMiB(pid);
  await run(s, providers, CALLS, CALLERS);
  const after = rssMiB(pid);
  t.diagnostic(`VmRSS ${warm.toFixed(1)} MiB after the warm-up, ${after.toFixed(1)} MiB after ${CALLS} calls`);
  if (!sanitized(pid)) {
    assert.ok(after <= warm * 1.2, `resident memory grew from ${warm.toFixed(1)} to ${after.toFixed(1)} MiB`);
  }
  await shutdownCleanly(s.plugin, s.clients);
});

// A gRPC call on a connection of its own, made with Node's HTTP/2 client
// over a socket this test holds, so that the connection can be reset while
// the call is in flight.
function callOnOwnConnection(port, method, request) {
  const socket = net.connect(port, '127.0.0.1');
  const session = http2.connect(`http://127.0.0.1:${port}`, { createConnection: () => socket });
  session.on('error', () => {});
  const stream = session.request({
    ':method': 'POST', ':path': `/gnplugin5.Provider/${method}`, 'content-type': 'application/grpc', te: 'trailers',
  });
  stream.on('error', () => {});
  const out = { answered: false, drop: () => socket.resetAndDestroy() };
  stream.on('response', () => { out.answered = true; });
  const message = protos().gnplugin5.Provider.service[method].requestSerialize(request);
  const frame = Buffer.alloc(5 + message.length);
  frame.writeUInt32BE(message.length, 1);
  message.copy(frame, 5);
  stream.end(frame);
  return out;
}

function openDescriptors(pid) {
  return fs.readdirSync(`/proc/${pid}/fd`).length;
}

async function until(what, ready, ms = 60000) {
  const end = Date.now() + ms;
  while (!(await ready())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

test('200 connections dropped mid-call: the others are served, the plug-in ends cleanly', T, async (t) => {
  const s = await resourceSession(t, { callTimeout: 120000 });
  const pid = s.plugin.child.pid;
  const port = (await s.plugin.handshake()).port;
  const others = Array.from({ length: 2 }, () => connect(`127.0.0.1:${port}`));
  t.after(() => others.forEach((c) => c.close()));
  const dropped = s.proposed({ website_name: 'dropped', website_url: 'https://d.example/', test_type: 'HTTP' }, null);
  const plan = await rpc(s.clients.provider, 'PlanResourceChange', {
    type_name: TYPE, prior_state: dv(null), proposed_new_state: dv(dropped), config: dv(dropped),
    prior_private: Buffer.from('null'),
  });
  const current = (await s.create({ website_name: 'kept', website_url: 'https://k.example/', test_type: 'HTTP' })).new_state;
  // The HTTP client keeps a pool of idle connections to the service; fill it
  // with concurrent slow requests before counting descriptors.
  for (let i = 0; i < 64; i++) await s.failNext({ kind: 'slow', delayMs: 200 });
  await Promise.all(Array.from({ length: 64 }, () =>
    rpc(s.clients.provider, 'ReadResource', { type_name: TYPE, current_state: current })));
  const descriptorsBefore = openDescriptors(pid);

  // Callers on other connections, all through the drops.
  let dropping = true;
  let served = 0;
  const steady = Array.from({ length: 8 }, async (_, i) => {
    const provider = others[i % others.length].provider;
    while (dropping) {
      const read = await rpc(provider, 'ReadResource', { type_name: TYPE, current_state: current });
      assert.deepEqual(shortAll(read.diagnostics), []);
      assert.equal(stateOf(read.new_state).website_name, 'kept');
      served += 1;
    }
  });

  // Waves of connections whose calls wait at the stand-in when dropped.
  const WAVE = 50;
  let midCall = 0;
  for (let wave = 0; wave < DROPPED / WAVE; wave++) {
    const requestsBefore = s.standin.requests().length;
    for (let i = 0; i < WAVE; i++) await s.failNext({ kind: 'slow', delayMs: 1000 });
    const calls = Array.from({ length: WAVE }, (_, i) =>
      i % 2 === 0
        ? callOnOwnConnection(port, 'ApplyResourceChange', {
          type_name: TYPE, prior_state: dv(null), planned_state: plan.planned_state, config: dv(dropped),
          planned_private: plan.planned_private,
        })
        : callOnOwnConnection(port, 'ReadResource', { type_name: TYPE, current_state: current }));
    await until('the wave at the stand-in', () => s.standin.requests().length >= requestsBefore + WAVE / 2);
    for (const c of calls) {
      if (!c.answered) midCall += 1;
      c.drop();
    }
  }
  t.diagnostic(`${midCall} of ${DROPPED} calls were in flight when their connection was reset`);
  assert.ok(midCall >= DROPPED / 2, `only ${midCall} calls were still in flight`);

  // The dropped calls give up their requests to the service (their host
  // has gone); then nothing is left.
  await until('the slow replies to be taken', async () => (await control(s.standin.port, 'GET', '/fail-next')).queued === 0);
  dropping = false;
  await Promise.all(steady);
  t.diagnostic(`${served} reads served on other connections meanwhile`);
  assert.ok(served > 0);
  await until('the dropped connections to be closed', () => openDescriptors(pid) <= descriptorsBefore + 4);
  t.diagnostic(`${openDescriptors(pid)} descriptors open, ${descriptorsBefore} before the drops`);

  const read = await rpc(s.clients.provider, 'ReadResource', { type_name: TYPE, current_state: current });
  assert.deepEqual(shortAll(read.diagnostics), []);
  await shutdownCleanly(s.plugin, s.clients);
});
