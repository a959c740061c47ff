// Protocol 4 under concurrent use: overlapping calls on one provider stream,
// lifecycles on many dispensed providers of one connection at once, and
// several connections dispensing at once. (Run against a ThreadSanitizer
// build too.)
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');

const { provider4, INFO, CONFIG } = require('./lib/netrpc_provider');
const { connectNetRPC } = require('./lib/netrpc-client');

const T = { timeout: 120000 };

test('many calls at once on one provider stream, each answered by its id', T, async (t) => {
  const { rpc } = await provider4(t);
  const configs = Array.from({ length: 32 }, (_, i) => ({ ...CONFIG, website_name: `site ${i}`, port: i + 1 }));
  const diffs = await Promise.all(configs.map((config) => rpc.call('Plugin.Diff', { info: INFO, state: null, config })));
  diffs.forEach((d, i) => {
    assert.equal(d.diff.attributes.website_name.new, `site ${i}`);
    assert.equal(d.diff.attributes.port.new, String(i + 1));
  });
});

test('16 providers of one connection each run a lifecycle at once', T, async (t) => {
  const { conn, standin } = await provider4(t);
  const providers = [];
  for (let i = 0; i < 16; i++) providers.push((await conn.provider()).rpc);
  const results = await Promise.all(providers.map(async (rpc, i) => {
    assert.deepEqual(await rpc.call('Plugin.Configure', {}), { error: null });
    const config = { ...CONFIG, website_name: `site ${i}` };
    const create = await rpc.call('Plugin.Diff', { info: INFO, state: null, config });
    const created = await rpc.call('Plugin.Apply', { info: INFO, state: null, diff: create.diff });
    assert.equal(created.error, null);
    const read = await rpc.call('Plugin.Refresh', { info: INFO, state: created.state });
    assert.equal(read.state.attributes.website_name, `site ${i}`);
    const update = await rpc.call('Plugin.Diff', { info: INFO, state: read.state, config: { ...config, test_type: 'TCP' } });
    const updated = await rpc.call('Plugin.Apply', { info: INFO, state: read.state, diff: update.diff });
    assert.equal(updated.state.attributes.test_type, 'TCP');
    const destroyed = await rpc.call('Plugin.Apply', { info: INFO, state: updated.state, diff: { destroy: true } });
    assert.deepEqual(destroyed, { state: null, error: null });
    return created.state.id;
  }));
  assert.equal(new Set(results).size, 16, 'every provider created a test of its own');
  assert.equal(standin.tests().size, 0);
});

test('several connections dispense and call at once, each with its own numbers', T, async (t) => {
  const { p } = await provider4(t, { configure: false });
  const hs = await p.handshake();
  const conns = await Promise.all(Array.from({ length: 4 }, () => connectNetRPC(hs.address)));
  t.after(() => conns.forEach((c) => c.close()));
  const ids = await Promise.all(conns.map(async (c) => {
    const got = await Promise.all(Array.from({ length: 4 }, () => c.provider()));
    await Promise.all(got.map(({ rpc }) => rpc.call('Plugin.Resources')));
    await c.ping();
    return got.map((g) => g.id).sort((a, b) => a - b);
  }));
  for (const list of ids) assert.deepEqual(list, [1, 2, 3, 4]);
});
