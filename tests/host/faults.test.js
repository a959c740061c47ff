// Faults of the StatusCake service, played by the stand-in, against the real
// binary: connections reset and bodies cut short mid-reply, a 50 MB body, a
// redirect, numbers out of range, slow replies; and invalid UTF-8 in JSON
// strings, which is no fault: it reads as U+FFFD. Each fault meets each kind of request a resource operation makes:
// the update of a create, the read that closes a create, and a refresh.
//
// For each: the operation ends with one readable error diagnostic and the
// state prescribed for its failure, a create the service accepted keeps its
// identifier in the returned state, the plug-in goes on serving, and after
// rounds of all faults its resident memory is back at its level before
// (checked on builds without a sanitizer; under ASan the leak check at the
// clean Shutdown does that part).
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');

const { call } = require('./lib/grpc');
const { shortAll } = require('./lib/provider_values');
const { SHIM, stateOf, control, resourceSession } = require('./lib/resource_session');
const { rssMiB, sanitized, shutdownCleanly } = require('./lib/process_stats');

const T = { timeout: 300000 };
const NULL_STATE = Buffer.from([0xc0]);
const BIG = 50 * 1000 * 1000;
const LIMIT = 4 * 1024 * 1024;

const CONFIG = { website_name: 'Fault site', website_url: 'https://fault.example/health', test_type: 'HTTP' };

// The requests a fault can meet. `reply` is a valid reply of that request's
// shape, `prefix` the start of one whose text member follows.
const STAGES = {
  update: {
    method: 'PUT',
    path: () => '/Tests/Update',
    reply: '{"Issues":null,"Success":true,"Message":"","InsertID":4242}',
    textMember: '{"Success":true,"InsertID":4242,"Message":"',
    outOfRange: ['{"Success":true,"InsertID":4294967296}', '{"Success":true,"InsertID":1e400}'],
  },
  detail: {
    method: 'GET',
    path: (id) => `/Tests/Details?TestID=${id}`,
    reply: '{"TestID":4242,"WebsiteName":"Fault site","URI":"https://fault.example/health"}',
    textMember: '{"TestID":4242,"WebsiteName":"',
    outOfRange: ['{"TestID":4242,"CheckRate":99999999999}', '{"TestID":4242,"Uptime":1e400}'],
  },
};

// Each fault: the stand-in failure for a request of `stage` (to `url`, its
// own address), and the error text the API client gives, after the request's
// own "METHOD URL: " for transport failures.
const FAULTS = [
  {
    name: 'connection reset mid-body',
    failure: (stage) => ({ kind: 'reset', body: stage.reply }),
    transport: /^\S/,
  },
  {
    name: 'truncated body',
    failure: (stage) => ({ kind: 'truncate', body: stage.reply }),
    transport: /^transfer closed with \d+ bytes remaining to read$/,
  },
  {
    name: '50 MB body',
    failure: (stage) => ({ kind: 'body', prefix: stage.textMember, body: 'x', repeat: BIG, suffix: '"}' }),
    transport: new RegExp(`^the reply body is longer than ${LIMIT} bytes$`),
  },
  {
    name: '50 MB body without a declared length',
    // Read up to the limit before it is refused; see the memory check below.
    readsUpToTheLimit: true,
    failure: (stage) => ({ kind: 'body', prefix: stage.textMember, body: 'x', repeat: BIG, suffix: '"}', chunked: true }),
    transport: new RegExp(`^the reply body is longer than ${LIMIT} bytes$`),
  },
  {
    name: '3xx redirect',
    // To the stand-in itself: followed, it would answer.
    failure: (stage, url) => ({ kind: 'status', status: 302, headers: { Location: url }, body: '' }),
    error: /^HTTP error: 302 - 302 Found$/,
  },
  {
    name: 'integer out of the 32-bit range',
    failure: (stage) => ({ kind: 'body', body: stage.outOfRange[0], contentType: 'application/json' }),
    error: /out of the 32-bit integer range/,
  },
  {
    name: 'number beyond a double',
    // Valid JSON: the error of the field that cannot hold it (InsertID,
    // Uptime), not of the reply as a whole.
    failure: (stage) => ({ kind: 'body', body: stage.outOfRange[1], contentType: 'application/json' }),
    error: /^cannot read the reply: member "(InsertID": expected an integer, found the number 1e400|Uptime": the number 1e400 is out of range)$/,
  },
];

// The error text a fault gives for a request of `stage` to `url`.
function expectedError(fault, stage, url) {
  if (fault.error) return fault.error;
  const head = `${stage.method} ${url}: `;
  return { test: (text) => text.startsWith(head) && fault.transport.test(text.slice(head.length)), toString: () => `${head}${fault.transport}` };
}

// One readable error diagnostic: the prefix, then the client's error.
function assertOneError(diagnostics, prefix, error) {
  assert.equal(diagnostics.length, 1, JSON.stringify(shortAll(diagnostics)));
  const d = diagnostics[0];
  assert.equal(d.severity, 'ERROR');
  assert.equal(d.attribute, null);
  assert.ok(d.summary.startsWith(prefix), `${d.summary} does not start with ${prefix}`);
  assert.ok(d.summary.length < 1000, `a summary of ${d.summary.length} characters`);
  assert.ok(error.test(d.summary.slice(prefix.length)), `${d.summary} does not match ${error}`);
}

async function planCreate(s) {
  const plan = await s.plan(null, s.proposed(CONFIG, null));
  assert.deepEqual(shortAll(plan.diagnostics), []);
  return plan;
}

// The fault on the update of a create: nothing was created, no object.
async function onCreateUpdate(s, fault) {
  const base = `http://127.0.0.1:${s.standin.port}/API`;
  const url = base + STAGES.update.path();
  const before = s.standin.tests().size;
  const plan = await planCreate(s);
  await s.failNext(fault.failure(STAGES.update, url));
  const applied = await s.apply(null, plan.planned_state.msgpack, plan.planned_private.toString());
  assertOneError(applied.diagnostics, 'Error creating StatusCake Test: ', expectedError(fault, STAGES.update, url));
  assert.ok(applied.new_state.msgpack.equals(NULL_STATE));
  assert.equal(applied.legacy_type_system, false);
  assert.equal(s.standin.tests().size, before);
}

// The fault on the read that closes a create: the service accepted the
// create, so the state keeps the new identifier.
async function onCreateRead(s, fault) {
  const base = `http://127.0.0.1:${s.standin.port}/API`;
  const plan = await planCreate(s);
  await s.failNext({ kind: 'pass' });
  const nextID = Math.max(1000, ...s.standin.tests().keys()) + 1;
  const url = base + STAGES.detail.path(nextID);
  await s.failNext(fault.failure(STAGES.detail, url));
  const applied = await s.apply(null, plan.planned_state.msgpack, plan.planned_private.toString());
  assert.ok(s.standin.tests().has(nextID), 'the stand-in created the test');
  assertOneError(applied.diagnostics, `Error Getting StatusCake Test Details for ${nextID}: Error: `,
    expectedError(fault, STAGES.detail, url));
  const state = stateOf(applied.new_state);
  assert.equal(state.id, String(nextID));
  assert.equal(state.test_id, String(nextID));
  assert.equal(state.website_name, CONFIG.website_name);
  assert.equal(applied.legacy_type_system, true);
  assert.equal(applied.private.toString(), 'null');
  return applied.new_state;
}

// The fault on a refresh of `current` (a DynamicValue): no new state.
async function onRefresh(s, fault, current) {
  const id = stateOf(current).id;
  const url = `http://127.0.0.1:${s.standin.port}/API` + STAGES.detail.path(id);
  await s.failNext(fault.failure(STAGES.detail, url));
  const read = await s.read(current.msgpack);
  assertOneError(read.diagnostics, `Error Getting StatusCake Test Details for ${id}: Error: `,
    expectedError(fault, STAGES.detail, url));
  assert.equal(read.new_state, null);
}

// The plug-in still answers: the schema, and a refresh of `current` (a
// DynamicValue).
async function assertServing(s, current) {
  const { err, reply } = await call(s.clients.provider, 'GetSchema', {});
  assert.equal(err, null);
  assert.ok(reply.resource_schemas.statuscake_test);
  const read = await s.read(current.msgpack);
  assert.deepEqual(shortAll(read.diagnostics), []);
  assert.equal(stateOf(read.new_state).id, stateOf(current).id);
}

async function allFaults(s, current, faults = FAULTS) {
  for (const fault of faults) {
    await t_step(fault.name, async () => {
      await onCreateUpdate(s, fault);
      await assertServing(s, current);
      const kept = await onCreateRead(s, fault);
      await assertServing(s, kept);
      await onRefresh(s, fault, current);
      await assertServing(s, current);
    });
  }
}

// Resolves once `ready()` holds, looking every 10 ms; fails after `ms`.
async function until(what, ready, ms = 30000) {
  const end = Date.now() + ms;
  while (!ready()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

// Runs `fn`, naming `what` in its failure.
async function t_step(what, fn) {
  try {
    await fn();
  } catch (e) {
    e.message = `${what}: ${e.message}`;
    throw e;
  }
}

test('each fault: one readable error, the prescribed state, the plug-in serving, memory back', T, async (t) => {
  const s = await resourceSession(t, { callTimeout: 120000 });
  const pid = s.plugin.child.pid;
  const current = (await s.create(CONFIG)).new_state;

  // One round of every fault warms up connections and threads. Then three
  // rounds: a leak grows with each. The fault whose body is read up to the
  // 4 MiB limit before it is refused stays out of these rounds: glibc raises
  // its threshold for handing large blocks back to the system each time one
  // is freed, so the arena of each worker thread that read such a body keeps
  // about 12 MiB once, and how many threads do depends on scheduling. (A
  // fixed threshold, mallopt(M_MMAP_THRESHOLD), would hand it back.)
  await allFaults(s, current);
  const before = rssMiB(pid);
  const ROUNDS = 3;
  const steady = FAULTS.filter((f) => !f.readsUpToTheLimit);
  for (let i = 0; i < ROUNDS; i++) await allFaults(s, current, steady);
  const after = rssMiB(pid);
  t.diagnostic(`VmRSS ${before.toFixed(1)} MiB before, ${after.toFixed(1)} MiB after ${ROUNDS} rounds of faults`);
  if (!sanitized(pid)) {
    assert.ok(after <= before * 1.1 + 2, `resident memory grew from ${before.toFixed(1)} to ${after.toFixed(1)} MiB`);
  }

  // Every object a create left in a state exists in the service.
  for (const [id, stored] of s.standin.tests()) assert.equal(stored.detail.TestID, id);
  await shutdownCleanly(s.plugin, s.clients);
});

test('invalid UTF-8 in a reply reads as U+FFFD: the create and every refresh go on', T, async (t) => {
  const s = await resourceSession(t);
  const bad = Buffer.from([0x63, 0x61, 0x66, 0xc3, 0x28, 0xff]).toString('base64'); // "caf", C3 28 FF
  const FFFD = '\ufffd';

  // In the reply of the create's update: the service created the test, and
  // the plug-in tracks it without an error.
  await s.failNext({ kind: 'amend', members: { Message: 'MARK' }, replace: [['MARK', bad]] });
  const created = await s.apply(null, (await planCreate(s)).planned_state.msgpack, SHIM);
  assert.deepEqual(shortAll(created.diagnostics), []);
  const id = stateOf(created.new_state).id;
  assert.ok(s.standin.tests().has(Number(id)));

  // In the test's name in the service: every refresh reads it.
  await s.changeTest(Number(id), { WebsiteName: 'MARK site' });
  for (let i = 0; i < 2; i++) {
    await s.failNext({ kind: 'amend', replace: [['MARK', bad]] });
    const read = await s.read(created.new_state.msgpack);
    assert.deepEqual(shortAll(read.diagnostics), []);
    assert.equal(stateOf(read.new_state).website_name, `caf${FFFD}(${FFFD} site`);
  }
});

test('a slow reply holds only its own call; the others are answered meanwhile', T, async (t) => {
  const s = await resourceSession(t);
  const current = (await s.create(CONFIG)).new_state;
  const plan = await planCreate(s);

  // The update of this create waits at the service; a second connection's
  // calls (and this one's) are answered while it waits.
  const puts = () => s.standin.requests().filter((r) => r.method === 'PUT').length;
  const putsBefore = puts();
  await s.failNext({ kind: 'slow', delayMs: 2000 });
  const order = [];
  const slow = s.apply(null, plan.planned_state.msgpack, plan.planned_private.toString()).then((r) => {
    order.push('slow create');
    return r;
  });
  await until('the slow request at the stand-in', () => puts() > putsBefore);
  await assertServing(s, current);
  order.push('schema and refresh');
  const created = await slow;
  assert.deepEqual(order, ['schema and refresh', 'slow create']);
  assert.deepEqual(shortAll(created.diagnostics), []);
  const state = stateOf(created.new_state);
  assert.ok(s.standin.tests().has(Number(state.id)));
  assert.equal(state.website_name, CONFIG.website_name);
  await shutdownCleanly(s.plugin, s.clients);
});

// A service that never answers holds an apply only as long as the host
// waits for it: once the host's deadline for the call has passed, the
// plug-in gives up the request and closes its connection to the service
// (the stand-in would hold it for a minute), and goes on serving.
test('a call whose deadline passed gives up its request to a stalled service', T, async (t) => {
  const s = await resourceSession(t);
  const current = (await s.create(CONFIG)).new_state;
  const plan = await planCreate(s);
  const open = async () => (await control(s.standin.port, 'GET', '/connections')).open;
  const puts = () => s.standin.requests().filter((r) => r.method === 'PUT').length;
  const putsBefore = puts();
  await s.failNext({ kind: 'stall', holdMs: 60000 });
  const request = {
    type_name: 'statuscake_test',
    prior_state: { msgpack: NULL_STATE, json: Buffer.alloc(0) },
    planned_state: plan.planned_state,
    config: plan.planned_state,
    planned_private: plan.planned_private,
  };
  const { err } = await call(s.clients.provider, 'ApplyResourceChange', request, 1000);
  assert.ok(err, 'the apply was answered although the service never replied');
  assert.equal(err.code, 4, err.message); // DEADLINE_EXCEEDED
  assert.equal(puts(), putsBefore + 1);
  // The stalled connection (and only the control request's own, briefly)
  // is open until the plug-in gives up.
  const end = Date.now() + 10000;
  let now = await open();
  while (now > 1 && Date.now() < end) {
    await new Promise((r) => setTimeout(r, 50));
    now = await open();
  }
  assert.ok(now <= 1, `${now} connections to the stand-in still open`);
  await assertServing(s, current);
  await shutdownCleanly(s.plugin, s.clients);
});
