// The provider object of protocol 4 ("Plugin.*") against the StatusCake
// stand-in: a whole lifecycle driven once over protocol 5 and once over
// protocol 4 sends the same requests and ends in the same states; the
// records of protocol 4; Plugin.Input over a host-side input service. Calls
// at once are in protocol4_concurrency.test.js.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');

const { UNKNOWN, stateOf, resourceSession, control, CREDENTIALS } = require('./lib/resource_session');
const { provider4, INFO, CONFIG } = require('./lib/netrpc_provider');
const { flatten, setElementKey } = require('./lib/netrpc-client');

const T = { timeout: 60000 };
const TYPE = 'statuscake_test';
const NULL_STATE = Buffer.from([0xc0]);

// The two ways of driving one lifecycle. Each step returns the state as a
// flat map (null for no object), so that the protocols can be compared.
function driver5(s) {
  let bytes = null;
  let state = null;
  const keep = (dv) => {
    bytes = dv.msgpack;
    state = stateOf(dv);
    return state === null ? null : flatten(state, UNKNOWN);
  };
  return {
    async converge(config) {
      if (config === null) {
        await s.plan(bytes, NULL_STATE);
        const destroyed = await s.apply(bytes, NULL_STATE, '');
        assert.deepEqual(destroyed.diagnostics, []);
        return keep(destroyed.new_state);
      }
      const plan = await s.plan(bytes, s.proposed(config, state));
      assert.deepEqual(plan.diagnostics, []);
      // A plan without changes is not applied.
      if (bytes && plan.planned_private.length === 0) return keep(plan.planned_state);
      const applied = await s.apply(bytes, plan.planned_state.msgpack, plan.planned_private.toString());
      assert.deepEqual(applied.diagnostics, []);
      return keep(applied.new_state);
    },
    async refresh() {
      const read = await s.read(bytes);
      assert.deepEqual(read.diagnostics, []);
      return keep(read.new_state);
    },
    async import(id) {
      const imported = await s.import(id);
      assert.deepEqual(imported.diagnostics, []);
      return keep(imported.imported_resources[0].state);
    },
  };
}

function driver4(rpc) {
  let state = null;
  const keep = (record) => {
    state = record;
    return record === null ? null : record.attributes;
  };
  return {
    async converge(config) {
      const d = await rpc.call('Plugin.Diff', { info: INFO, state, config });
      assert.equal(d.error, null);
      if (!d.diff.destroy && Object.keys(d.diff.attributes).length === 0) return keep(state);
      const applied = await rpc.call('Plugin.Apply', { info: INFO, state, diff: d.diff });
      assert.equal(applied.error, null);
      return keep(applied.state);
    },
    async refresh() {
      const read = await rpc.call('Plugin.Refresh', { info: INFO, state });
      assert.equal(read.error, null);
      return keep(read.state);
    },
    async import(id) {
      const imported = await rpc.call('Plugin.ImportState', { info: INFO, id });
      assert.equal(imported.error, null);
      assert.equal(imported.states.length, 1);
      const { type, meta, ...record } = imported.states[0];
      assert.equal(type, TYPE);
      assert.deepEqual(meta, { schema_version: '0' });
      return keep(record);
    },
  };
}

// Create, refresh after a change in the service, a plan without changes,
// an in-place update, contact groups set and removed, destroy, import and
// read. Returns the state after each step.
async function lifecycle(drive, changeTest) {
  const states = [];
  states.push(await drive.converge(CONFIG));
  await changeTest(1001, { Status: 'Down', Uptime: 97.5 });
  states.push(await drive.refresh());
  states.push(await drive.converge(CONFIG));
  const tcp = { ...CONFIG, test_type: 'TCP' };
  states.push(await drive.converge(tcp));
  states.push(await drive.converge({ ...tcp, contact_group: ['20', '10'] }));
  states.push(await drive.converge(tcp));
  states.push(await drive.converge(null));
  await changeTest(4242, { WebsiteName: 'Imported', URI: 'https://imported.example', TestType: 'PING', NodeLocations: ['UK1'] });
  states.push(await drive.import('4242'));
  states.push(await drive.refresh());
  return states;
}

// What the stand-in received, in the parts a request is made of.
function requestsOf(standin) {
  return standin.requests().map((r) => ({
    method: r.method,
    url: r.url,
    body: r.body,
    type: r.headers['content-type'],
    username: r.headers.username,
    api: r.headers.api,
  }));
}

test('a lifecycle over protocol 4 sends the same requests and ends in the same states as over protocol 5', T, async (t) => {
  const s = await resourceSession(t);
  const five = await lifecycle(driver5(s), (id, m) => s.changeTest(id, m));

  const v4 = await provider4(t);
  const four = await lifecycle(driver4(v4.rpc), (id, m) => control(v4.standin.port, 'PUT', `/tests/${id}`, m));

  assert.deepEqual(four, five);
  const sent = requestsOf(v4.standin);
  assert.deepEqual(sent, requestsOf(s.standin));
  assert.deepEqual(sent.map((r) => `${r.method} ${r.url}`), [
    'PUT /API/Tests/Update',
    'GET /API/Tests/Details?TestID=1001',
    'GET /API/Tests/Details?TestID=1001',
    'PUT /API/Tests/Update',
    'PUT /API/Tests/Update',
    'PUT /API/Tests/Update',
    'DELETE /API/Tests/Details?TestID=1001',
    'GET /API/Tests/Details?TestID=4242',
  ]);
  assert.equal(four[0].id, '1001');
  assert.equal(four[1].status, 'Down');
  assert.equal(four[4][`contact_group.${setElementKey('10')}`], '10');
  assert.equal(four[6], null);
  assert.equal(four[8].website_name, 'Imported');
});

test('the records of a create: the difference, the new state, a difference without changes, a destroy', T, async (t) => {
  const { rpc } = await provider4(t);
  const change = (n) => ({ old: '', new: n, computed: false, removed: false, requires_new: false });
  const computed = (requiresNew = false) => ({ old: '', new: '', computed: true, removed: false, requires_new: requiresNew });

  const create = await rpc.call('Plugin.Diff', { info: INFO, state: null, config: { ...CONFIG, website_host: '', contact_group: [] } });
  assert.deepEqual(create, {
    diff: {
      destroy: false,
      attributes: {
        check_rate: change('300'), timeout: change('40'), trigger_rate: change('5'),
        paused: change('false'), enable_ssl_alert: change('false'),
        website_name: change('Lifecycle site'), website_url: change('https://site.example/health'), test_type: change('HTTP'),
        id: computed(true), test_id: computed(), status: computed(), uptime: computed(),
      },
    },
    error: null,
  });

  const applied = await rpc.call('Plugin.Apply', { info: INFO, state: null, diff: create.diff });
  assert.equal(applied.error, null);
  assert.equal(applied.state.id, '1001');
  assert.equal(applied.state.attributes.id, '1001');
  assert.equal(applied.state.attributes.test_id, '1001');
  assert.equal(applied.state.attributes.check_rate, '300');

  const same = await rpc.call('Plugin.Diff', { info: INFO, state: applied.state, config: CONFIG });
  assert.deepEqual(same, { diff: { destroy: false, attributes: {} }, error: null });

  // Removing the port the prior state holds, and an unknown value.
  const withPort = { ...applied.state, attributes: { ...applied.state.attributes, port: '80' } };
  const unset = await rpc.call('Plugin.Diff', {
    info: INFO, state: withPort, config: { ...CONFIG, website_host: '74D93920-ED26-11E3-AC10-0800200C9A66' },
  });
  assert.deepEqual(unset.diff.attributes, {
    port: { old: '80', new: '', computed: false, removed: true, requires_new: false },
    website_host: { old: '', new: '', computed: true, removed: false, requires_new: false },
  });

  assert.deepEqual(await rpc.call('Plugin.Diff', { info: INFO, state: applied.state, config: null }), {
    diff: { destroy: true, attributes: {} },
    error: null,
  });
  const gone = await rpc.call('Plugin.Apply', { info: INFO, state: applied.state, diff: { destroy: true } });
  assert.deepEqual(gone, { state: null, error: null });
  const missing = await rpc.call('Plugin.Refresh', { info: INFO, state: applied.state });
  assert.equal(missing.state, null);
});

test('what a failed apply leaves in the state, over protocol 4', T, async (t) => {
  const { rpc, standin } = await provider4(t);
  const fail = (f) => control(standin.port, 'POST', '/fail-next', f);
  const config = { ...CONFIG, contact_group: ['7'], basic_user: 'old' };
  const create = await rpc.call('Plugin.Diff', { info: INFO, state: null, config });
  const created = await rpc.call('Plugin.Apply', { info: INFO, state: null, diff: create.diff });
  assert.equal(created.error, null);
  const prior = created.state;

  // A failed update: the prior state, and the same change again.
  const changed = { ...CONFIG, contact_group: ['8'], basic_user: 'new' };
  const diff = await rpc.call('Plugin.Diff', { info: INFO, state: prior, config: changed });
  await fail({ kind: 'status', status: 500 });
  const failed = await rpc.call('Plugin.Apply', { info: INFO, state: prior, diff: diff.diff });
  assert.deepEqual(failed.error, { message: 'Error Updating StatusCake Test: HTTP error: 500 - 500 Internal Server Error' });
  assert.deepEqual(failed.state, prior);
  const again = await rpc.call('Plugin.Diff', { info: INFO, state: failed.state, config: changed });
  assert.deepEqual(again.diff, diff.diff);
  assert.equal(again.diff.attributes.basic_user.new, 'new');

  // A failed delete: the prior state.
  for (const [failure, message] of [
    [{ kind: 'status', status: 500 }, 'HTTP error: 500 - 500 Internal Server Error'],
    [{ kind: 'body', body: '{"Success":false}', contentType: 'application/json' },
      'Error Deleting StatusCake Test: the service refused without a reason'],
  ]) {
    await fail(failure);
    const kept = await rpc.call('Plugin.Apply', { info: INFO, state: prior, diff: { destroy: true } });
    assert.deepEqual(kept, { state: prior, error: { message } });
  }
  assert.ok(standin.tests().has(1001));

  // A create whose reply is partly unreadable: the test it made is tracked.
  await fail({ kind: 'amend', members: { Message: 12 } });
  const partly = await rpc.call('Plugin.Apply', { info: INFO, state: null, diff: create.diff });
  assert.match(partly.error.message,
    /^Error creating StatusCake Test: the service created or changed test 1002, but its reply could not be read in full: /);
  assert.equal(partly.state.id, '1002');
  assert.equal(partly.state.attributes.test_id, '1002');
  assert.ok(standin.tests().has(1002));
});

test('calls whose arguments hold valid JSON a strict parser refuses are answered, and so is the next call', T, async (t) => {
  const { rpc } = await provider4(t);
  const info = JSON.stringify(INFO);
  const config = (members) => `{"website_name":"Lifecycle site","website_url":"https://site.example/health",` +
    `"test_type":"HTTP"${members}}`;
  const cases = [
    // A number the type reads as a number: exact, and refused as no 32-bit integer.
    [`{"info":${info},"state":null,"config":${config(',"port":1e400')}}`, (r) => {
      assert.equal(r.diff, null);
      assert.match(r.error.message, /^port: must be a whole number between -2147483648 and 2147483647, got 1000+$/);
    }],
    // A text with a lone surrogate: U+FFFD.
    [`{"info":${info},"state":null,"config":${config(',"find_string":"ok \\ud800"')}}`, (r) => {
      assert.equal(r.error, null);
      assert.equal(r.diff.attributes.find_string.new, 'ok \ufffd');
    }],
    // Beyond any number the codec holds: the argument's error at the attribute.
    [`{"info":${info},"state":null,"config":${config(',"timeout":-1e999999')}}`, null,
      'invalid argument: config: .timeout: number is required'],
    // In a member the call does not read.
    [`{"info":${info},"state":null,"config":${config('')},"extra":[1e400,"\\udc00"]}`, (r) => {
      assert.equal(r.error, null);
      assert.equal(r.diff.attributes.website_name.new, 'Lifecycle site');
    }],
  ];
  for (const [arg, check, callError = null] of cases) {
    const { result, error } = await rpc.callText('Plugin.Diff', arg, 10000);
    assert.equal(error, callError);
    if (check) check(result);
    // The stream still answers.
    const next = await rpc.call('Plugin.Diff', { info: INFO, state: null, config: CONFIG }, 10000);
    assert.equal(next.error, null);
  }
});

test('provider errors travel in the result records', T, async (t) => {
  const { rpc, standin } = await provider4(t, { configure: false });
  const other = { info: { id: 'x', type: 'statuscake_other' }, state: null, config: {} };
  assert.deepEqual(await rpc.call('Plugin.Diff', other), {
    diff: null, error: { message: 'unknown resource type: statuscake_other' },
  });
  const validated = await rpc.call('Plugin.ValidateResource', { type: TYPE, config: { website_name: 'a', contact_id: 5, id: 'x' } });
  assert.deepEqual(validated.warnings, ['"contact_id": [DEPRECATED] use contact_group instead']);
  assert.deepEqual(validated.errors.map((e) => e.message).sort(), [
    '"test_type": required field is not set',
    '"website_url": required field is not set',
    ': invalid or unknown key: id',
  ]);
  assert.deepEqual(await rpc.call('Plugin.ValidateDataSource', { type: 'x', config: {} }), {
    warnings: [], errors: [{ message: "Provider doesn't support data source: x" }],
  });
  assert.deepEqual(await rpc.call('Plugin.ReadDataDiff', { info: { type: 'x' }, config: {} }), {
    diff: null, error: { message: 'unknown data source: x' },
  });
  assert.deepEqual(await rpc.call('Plugin.Stop'), { error: null });
  assert.deepEqual(await rpc.call('Plugin.Stop'), { error: null });
  // A service failure during an apply.
  assert.deepEqual(await rpc.call('Plugin.Configure', {}), { error: null });
  const create = await rpc.call('Plugin.Diff', { info: INFO, state: null, config: CONFIG });
  await control(standin.port, 'POST', '/fail-next', { kind: 'status', status: 500 });
  const failed = await rpc.call('Plugin.Apply', { info: INFO, state: null, diff: create.diff });
  assert.equal(failed.state, null);
  assert.match(failed.error.message, /^Error creating StatusCake Test: /);
});

test('Plugin.Input asks the host for required provider attributes without value or default', T, async (t) => {
  const { conn, rpc, standin } = await provider4(t, {
    env: { STATUSCAKE_USERNAME: undefined, STATUSCAKE_APIKEY: undefined },
    configure: false,
  });
  const answers = { username: CREDENTIALS.username, apikey: CREDENTIALS.apikey };
  const service = conn.offerInput((q) => answers[q.id]);
  const completed = await rpc.call('Plugin.Input', { input: service.id, config: {} });
  assert.deepEqual(completed, { config: { ...answers }, error: null });
  assert.deepEqual(service.questions, [
    { id: 'apikey', query: 'apikey', description: 'API Key for StatusCake' },
    { id: 'username', query: 'username', description: 'Username for StatusCake Account.' },
  ]);

  // A value already there is not asked for; an empty answer leaves the
  // attribute unset.
  const partial = conn.offerInput(() => '');
  assert.deepEqual(await rpc.call('Plugin.Input', { input: partial.id, config: { username: 'given' } }), {
    config: { apikey: null, username: 'given' },
    error: null,
  });
  assert.deepEqual(partial.questions.map((q) => q.id), ['apikey']);

  // The answers configure the provider: a create goes out with them.
  assert.deepEqual(await rpc.call('Plugin.Configure', completed.config), { error: null });
  const create = await rpc.call('Plugin.Diff', { info: INFO, state: null, config: CONFIG });
  const applied = await rpc.call('Plugin.Apply', { info: INFO, state: null, diff: create.diff });
  assert.equal(applied.error, null);
  assert.equal(standin.requests()[0].headers.username, CREDENTIALS.username);

  // An input service that acknowledges another number.
  const wrong = conn.offerInput(() => 'x', { ackWith: 999 });
  assert.deepEqual(await rpc.call('Plugin.Input', { input: wrong.id, config: {} }), {
    config: null,
    error: { message: `bad ack: 999 (expected ${wrong.id})` },
  });
  assert.deepEqual(wrong.questions, []);
});

// Control.Quit gives up the requests to the service still in flight at once,
// rather than leaving them to the end of the process: a refresh held by a
// stalled service loses its connection to the service at the quit (the
// stand-in would hold it for a minute).
test('Control.Quit abandons the requests in flight to the service', T, async (t) => {
  const { standin, p, conn, rpc } = await provider4(t);
  await control(standin.port, 'PUT', '/tests/4242', { WebsiteName: 'Held', URI: 'https://held.example', TestType: 'HTTP' });
  const imported = await rpc.call('Plugin.ImportState', { info: INFO, id: '4242' });
  assert.equal(imported.error, null);
  const { type, meta, ...state } = imported.states[0];
  await control(standin.port, 'POST', '/fail-next', { kind: 'stall', holdMs: 60000 });
  const gets = () => standin.requests().filter((r) => r.method === 'GET').length;
  const before = gets();
  // Its reply never comes: the quit closes the connection.
  rpc.call('Plugin.Refresh', { info: INFO, state }, 5000).catch(() => {});
  while (gets() === before) await new Promise((r) => setTimeout(r, 10));
  const open = async () => (await control(standin.port, 'GET', '/connections')).open;
  const held = await open();
  assert.equal(await conn.quit(), null);
  const quitAt = Date.now();
  // The stalled connection goes well before the process would end it (a
  // call still running 5 s after the quit is abandoned with the process).
  let now = held;
  while (now >= held && Date.now() - quitAt < 2000) {
    await new Promise((r) => setTimeout(r, 20));
    now = await open();
  }
  assert.ok(now < held, `${now} connections still open ${Date.now() - quitAt} ms after the quit (${held} before)`);
  assert.equal((await p.exited).code, 0);
});
