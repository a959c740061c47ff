// Many whole lifecycles at once over one connection to the real binary:
// create, read, update and delete of different objects, all correct, and the
// plug-in ends cleanly afterwards.
//
// Against a ThreadSanitizer build of the binary (ctest -L concurrency in such
// a build), the reports are written to files and read here. protobuf,
// nghttp2 and OpenSSL come from system packages that are not instrumented,
// so memory they hand from thread to thread is reported without a real
// race; the test fails on every report whose accesses run through the
// plug-in's resource code (the framework, the codec, the resource
// operations, the API client, base) and lists how many others there were.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { call } = require('./lib/grpc');
const { shortAll } = require('./lib/provider_values');
const { stateOf, resourceSession } = require('./lib/resource_session');

const LIFECYCLES = 32;
const NULL_STATE = Buffer.from([0xc0]);

async function lifecycle(s, i) {
  const config = {
    website_name: `concurrent site ${i}`,
    website_url: `https://site-${i}.example/`,
    test_type: 'HTTP',
    contact_group: [String(100 + i)],
  };
  const created = await s.create(config);
  const state = stateOf(created.new_state);
  assert.equal(state.website_name, config.website_name);
  assert.equal(state.test_id, state.id);
  assert.deepEqual(state.contact_group, config.contact_group);
  const id = state.id;

  const read = await s.read(created.new_state.msgpack);
  assert.deepEqual(shortAll(read.diagnostics), []);
  const current = stateOf(read.new_state);
  assert.equal(current.id, id);
  assert.equal(current.website_url, config.website_url);

  const changed = { ...config, test_type: 'TCP', website_name: `concurrent site ${i} v2` };
  const plan = await s.plan(read.new_state.msgpack, s.proposed(changed, current));
  assert.deepEqual(shortAll(plan.diagnostics), []);
  assert.deepEqual(plan.requires_replace, []);
  const updated = await s.apply(read.new_state.msgpack, plan.planned_state.msgpack, plan.planned_private.toString());
  assert.deepEqual(shortAll(updated.diagnostics), []);
  const after = stateOf(updated.new_state);
  assert.equal(after.id, id);
  assert.equal(after.test_type, 'TCP');
  assert.equal(after.website_name, changed.website_name);
  const stored = s.standin.tests().get(Number(id)).detail;
  assert.equal(stored.WebsiteName, changed.website_name);
  assert.equal(stored.TestType, 'TCP');

  const destroyed = await s.apply(updated.new_state.msgpack, NULL_STATE, '');
  assert.deepEqual(shortAll(destroyed.diagnostics), []);
  assert.ok(destroyed.new_state.msgpack.equals(NULL_STATE));
  return id;
}

// The ThreadSanitizer reports written below `dir`, one text per report.
function sanitizerReports(dir) {
  const out = [];
  for (const f of fs.readdirSync(dir)) {
    for (const block of fs.readFileSync(path.join(dir, f), 'utf8').split(/^={10,}$/m)) {
      if (block.includes('WARNING: ThreadSanitizer')) out.push(block.trim());
    }
  }
  return out;
}

const RESOURCE_CODE = /\/src\/(plugin\/provider|plugin\/codec|statuscake|apiclient|base)\//;

// Whether one of the report's accesses is made by the resource code: the
// innermost frame of an access stack lies in it. Accesses made inside gRPC's
// inlined header code (its callback reactors) to memory that the
// uninstrumented gRPC library handed over are not ours, even when our
// service methods sit further down the stack.
function touchesResourceCode(report) {
  return report
    .split(/\n\s*\n/)
    .filter((section) => /^\s*(WARNING.*\n\s*)?(Read|Write|Previous|Atomic)/.test(section))
    .some((section) => {
      const top = section.split('\n').find((line) => /^\s*#0 /.test(line));
      return top !== undefined && RESOURCE_CODE.test(top);
    });
}

// ThreadSanitizer settings for one plug-in: its reports go to files in a
// folder of the test's own, to be judged by checkReports, and so must not
// stop the plug-in (the settings come last, so they win over the caller's,
// which may ask to halt at the first report).
function sanitizerSettings(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lifecycle-tsan-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return {
    env: { TSAN_OPTIONS: `${process.env.TSAN_OPTIONS || ''} log_path=${path.join(dir, 'report')} exitcode=0 halt_on_error=0` },
    // Fails on every report through the resource code; call it once the
    // plug-in has ended, so that every report is written.
    checkReports() {
      const reports = sanitizerReports(dir);
      const ours = reports.filter(touchesResourceCode);
      if (reports.length) t.diagnostic(`ThreadSanitizer: ${reports.length} reports, ${ours.length} through the resource code`);
      assert.deepEqual(ours, []);
    },
  };
}

test(`${LIFECYCLES} concurrent lifecycles over one connection`, { timeout: 300000 }, async (t) => {
  const tsan = sanitizerSettings(t);
  const s = await resourceSession(t, { callTimeout: 120000, env: tsan.env });
  const ids = await Promise.all(Array.from({ length: LIFECYCLES }, (_, i) => lifecycle(s, i)));
  assert.equal(new Set(ids).size, LIFECYCLES, 'every create got its own test');
  assert.equal(s.standin.tests().size, 0, 'every test was deleted');

  // Per object: create (PUT, GET), read (GET), update (PUT), delete (DELETE).
  const byId = new Map(ids.map((id) => [id, []]));
  const creates = [];
  for (const r of s.requests()) {
    const m = /TestID=(\d+)/.exec(r.method === 'PUT' ? r.body : r.url);
    if (m) byId.get(m[1]).push(r.method);
    else creates.push(r);
  }
  assert.equal(creates.length, LIFECYCLES);
  for (const [id, methods] of byId) assert.deepEqual(methods, ['GET', 'GET', 'PUT', 'DELETE'], `test ${id}`);

  // The plug-in stops cleanly when the host shuts it down.
  await call(s.clients.controller, 'Shutdown', {}, 60000);
  const exit = await s.plugin.exited;
  assert.doesNotMatch(s.plugin.stderr, /ThreadSanitizer|AddressSanitizer|runtime error/);
  assert.deepEqual(exit, { code: 0, signal: null });
  tsan.checkReports();
});

// The threads of the process, by id.
function threadIds(pid) {
  return new Set(fs.readdirSync(`/proc/${pid}/task`));
}

// Applies that overlap run on the synchronous server's threads, one each.
// Those threads are kept when the calls end, so a second round of as many
// overlapping applies runs on the threads of the first instead of making
// new ones (and the threads made for a round are not ended after it).
test('overlapping applies reuse the threads of earlier ones', { timeout: 120000 }, async (t) => {
  if (process.env.PLUGIN_PLATFORM === 'windows') {
    t.skip("run under Wine, the process's threads include Wine's own");
    return;
  }
  const CALLS = 12;
  const tsan = sanitizerSettings(t);
  const s = await resourceSession(t, { callTimeout: 60000, env: tsan.env });
  const pid = s.plugin.child.pid;
  // A round of CALLS creates whose PUTs the stand-in all holds until every
  // one has arrived; `during` runs while they are held.
  const round = async (r, during) => {
    for (let i = 0; i < CALLS; i++) await s.failNext({ kind: 'slow', delayMs: 1500 });
    const before = s.requests().length;
    const creates = Array.from({ length: CALLS }, (_, i) =>
      s.create({ website_name: `round ${r} site ${i}`, website_url: `https://r${r}-${i}.example/`, test_type: 'HTTP' }));
    while (s.requests().length < before + CALLS) await new Promise((res) => setTimeout(res, 10));
    const seen = during();
    await Promise.all(creates);
    return seen;
  };
  const first = await round(1, () => threadIds(pid));
  const kept = threadIds(pid);
  const second = await round(2, () => threadIds(pid));
  const made = [...second].filter((id) => !kept.has(id));
  t.diagnostic(`${first.size} threads in the first round, ${kept.size} after it, ${made.length} made for the second`);
  // The first round's call threads are still there...
  assert.ok(kept.size >= first.size - 2, `${first.size} threads during the first round, ${kept.size} after it`);
  // ...and serve the second (a thread or two may be new).
  assert.ok(made.length <= 2, `${made.length} threads made for the second round`);

  await call(s.clients.controller, 'Shutdown', {}, 60000);
  assert.deepEqual(await s.plugin.exited, { code: 0, signal: null });
  tsan.checkReports();
});
