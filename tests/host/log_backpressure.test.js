// A host that stops reading the plug-in's standard error: calls that log,
// health checks, GetSchema, protocol-4 calls and Shutdown are answered all
// the same; the log entries beyond what the plug-in keeps are dropped, and
// once the host reads again one line says how many. Deadlines only end a
// test that would otherwise hang.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');

const { resourceSession, TYPE } = require('./lib/resource_session');
const { call } = require('./lib/grpc');
const { provider4, INFO, CONFIG } = require('./lib/netrpc_provider');

const T = { timeout: 240000 };
const DROPPED = /\[WARN\] plugin: (\d+) log entries dropped while standard error was not read/;
// A plain log line or a JSON entry: every line the plug-in writes is whole.
const WHOLE_LINE = /^(\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d \[[A-Z]+\] .*|\{"@level":.*\})$/;

// A stored state in JSON with `n` attributes the schema does not have: the
// upgrade logs one line for each (about 230 bytes).
function retiredState(n, tag) {
  const members = Array.from({ length: n }, (_, i) => `"retired_${tag}_${i}_${'x'.repeat(200)}":1`);
  return Buffer.from(`{"id":"7",${members.join(',')}}`);
}

// Resolves once the process has ended (its standard error may be unread).
function ended(p, ms = 60000) {
  return new Promise((resolve, reject) => {
    if (p.exitStatus) return resolve(p.exitStatus);
    const timer = setTimeout(() => reject(new Error('the plug-in did not end')), ms);
    p.child.once('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal });
    });
  });
}

function checkWholeLines(stderr) {
  for (const line of stderr.split('\n').filter((l) => l !== '')) assert.match(line, WHOLE_LINE);
}

test('protocol 5: with standard error unread, calls that log, health, GetSchema and validation are answered; the count of dropped entries follows once it is read', T, async (t) => {
  const s = await resourceSession(t, { configure: false });
  const p = s.plugin;
  p.child.stderr.pause();
  // About 11 MB of log lines: far more than the pipe and the plug-in hold.
  for (let i = 0; i < 8; i++) {
    const up = await s.rpc('UpgradeResourceState', {
      type_name: TYPE, version: 0, raw_state: { json: retiredState(6000, i), flatmap: {} },
    }, 60000);
    assert.deepEqual(up.diagnostics, []);
  }
  const health = await call(s.clients.health, 'Check', { service: 'plugin' }, 30000);
  assert.equal(health.err, null, health.err && health.err.message);
  assert.equal(health.reply.status, 'SERVING');
  const schema = await call(s.clients.provider, 'GetSchema', {}, 30000);
  assert.equal(schema.err, null, schema.err && schema.err.message);
  assert.ok(schema.reply.resource_schemas[TYPE]);
  const valid = await call(s.clients.provider, 'ValidateResourceTypeConfig', { type_name: TYPE, config: null }, 30000);
  assert.equal(valid.err, null, valid.err && valid.err.message);

  p.child.stderr.resume();
  const dropped = await p.waitFor('the count of dropped entries', () => DROPPED.exec(p.stderr) || undefined, 60000);
  assert.ok(Number(dropped[1]) > 0);
  // Entries logged before the host stopped reading come first, and after
  // the count, new entries are written again.
  assert.ok(p.stderr.indexOf('retired_0_0_') < dropped.index);
  await s.rpc('UpgradeResourceState', {
    type_name: TYPE, version: 0, raw_state: { json: Buffer.from('{"id":"7","after_the_count":1}'), flatmap: {} },
  });
  await p.waitFor('an entry after the count', () => p.stderr.includes('"after_the_count" no longer present'), 30000);
  assert.ok(p.stderr.indexOf('"after_the_count"') > dropped.index);

  const { err } = await call(s.clients.controller, 'Shutdown', {}, 30000);
  assert.ok(err, 'the connection closes instead of a reply');
  assert.deepEqual(await p.exited, { code: 0, signal: null });
  checkWholeLines(p.stderr);
});

test('protocol 5: Shutdown while standard error is unread ends the plug-in with status 0', T, async (t) => {
  const s = await resourceSession(t, { configure: false });
  const p = s.plugin;
  p.child.stderr.pause();
  for (let i = 0; i < 4; i++) {
    await s.rpc('UpgradeResourceState', {
      type_name: TYPE, version: 0, raw_state: { json: retiredState(6000, i), flatmap: {} },
    }, 60000);
  }
  const { err } = await call(s.clients.controller, 'Shutdown', {}, 30000);
  assert.ok(err, 'the connection closes instead of a reply');
  assert.deepEqual(await ended(p), { code: 0, signal: null });
  p.child.stderr.resume();
  await p.exited;
  checkWholeLines(p.stderr);
});

test('protocol 4: with standard error unread, calls that log and control calls are answered; the count of dropped entries follows once it is read', T, async (t) => {
  const { p, conn, rpc } = await provider4(t);
  p.child.stderr.pause();
  // Each create logs its name: about 6 MB in all.
  const name = 'n'.repeat(20000);
  for (let i = 0; i < 300; i++) {
    const config = { ...CONFIG, website_name: `${name} ${i}` };
    const d = await rpc.call('Plugin.Diff', { info: INFO, state: null, config }, 60000);
    assert.equal(d.error, null);
    const applied = await rpc.call('Plugin.Apply', { info: INFO, state: null, diff: d.diff }, 60000);
    assert.equal(applied.error, null);
  }
  assert.equal(await conn.ping(30000), null);
  const schema = await rpc.call('Plugin.GetSchema', { resource_types: [TYPE] }, 30000);
  assert.equal(schema.error, null);
  const other = await conn.provider();
  assert.deepEqual(await other.rpc.call('Plugin.DataSources', undefined, 30000), []);

  p.child.stderr.resume();
  const dropped = await p.waitFor('the count of dropped entries', () => DROPPED.exec(p.stderr) || undefined, 60000);
  assert.ok(Number(dropped[1]) > 0);
  assert.ok(p.stderr.indexOf(`Creating new StatusCake Test: ${name} 0`) < dropped.index);
  assert.equal(await conn.quit(30000), null);
  assert.deepEqual(await p.exited, { code: 0, signal: null });
  checkWholeLines(p.stderr);
});
