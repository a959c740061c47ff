// The schema and configuration methods of gnplugin5.Provider through the
// real binary: GetSchema, PrepareProviderConfig, the validations, Configure,
// the data-source methods and Stop, and what bad input gets back. Every
// process a test starts is killed when the test ends.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');

const { startPlugin } = require('./lib/plugin');
const { connect, call } = require('./lib/grpc');
const { UNKNOWN, objectOf, dynamic, valueOf, shortAll, encode } = require('./lib/provider_values');

const T = { timeout: 60000 };
const NO_CREDENTIALS = { STATUSCAKE_APIKEY: undefined, STATUSCAKE_USERNAME: undefined };

// The exported statuscake_test schema: name, type JSON, flags (r required,
// o optional, c computed, s sensitive).
const RESOURCE = [
  ['basic_pass', '"string"', 'os'], ['basic_user', '"string"', 'o'], ['branding', '"number"', 'o'],
  ['check_rate', '"number"', 'o'], ['confirmations', '"number"', 'o'],
  ['contact_group', '["set","string"]', 'o'], ['contact_id', '"number"', 'o'],
  ['custom_header', '"string"', 'o'], ['do_not_find', '"bool"', 'o'], ['enable_ssl_alert', '"bool"', 'o'],
  ['final_endpoint', '"string"', 'o'], ['find_string', '"string"', 'o'], ['follow_redirect', '"bool"', 'o'],
  ['id', '"string"', 'oc'], ['logo_image', '"string"', 'o'], ['node_locations', '["set","string"]', 'o'],
  ['paused', '"bool"', 'o'], ['ping_url', '"string"', 'o'], ['port', '"number"', 'o'],
  ['post_raw', '"string"', 'o'], ['public', '"number"', 'o'], ['real_browser', '"number"', 'o'],
  ['status', '"string"', 'c'], ['status_codes', '"string"', 'o'], ['test_id', '"string"', 'c'],
  ['test_tags', '["set","string"]', 'o'], ['test_type', '"string"', 'r'], ['timeout', '"number"', 'o'],
  ['trigger_rate', '"number"', 'o'], ['uptime', '"number"', 'c'], ['use_jar', '"number"', 'o'],
  ['user_agent', '"string"', 'o'], ['virus', '"number"', 'o'], ['website_host', '"string"', 'o'],
  ['website_name', '"string"', 'r'], ['website_url', '"string"', 'r'],
];
const RESOURCE_NAMES = RESOURCE.map((r) => r[0]);
const CONFIG_NAMES = ['apikey', 'username'];
const MINIMAL = { website_name: 'site', website_url: 'https://example.com', test_type: 'HTTP' };

function rows(schema) {
  return schema.block.attributes.map((a) => [
    a.name,
    Buffer.from(a.type).toString(),
    (a.required ? 'r' : '') + (a.optional ? 'o' : '') + (a.computed ? 'c' : '') + (a.sensitive ? 's' : ''),
    a.description,
  ]);
}

async function serving(t, env = {}) {
  const p = startPlugin(t, { ...NO_CREDENTIALS, ...env });
  const hs = await p.handshake();
  const clients = connect(hs.address);
  t.after(() => clients.close());
  const rpc = async (method, request) => {
    const { err, reply } = await call(clients.provider, method, request);
    assert.equal(err, null, err && `${method}: ${err.message}`);
    return reply;
  };
  return { p, clients, rpc };
}

const validate = (rpc, values, type_name = 'statuscake_test') =>
  rpc('ValidateResourceTypeConfig', { type_name, config: dynamic(objectOf(RESOURCE_NAMES, values)) }).then(
    (r) => shortAll(r.diagnostics),
  );

const prepare = (rpc, config) => rpc('PrepareProviderConfig', { config });

test('GetSchema follows the credential variables at each start', T, async (t) => {
  const cases = [
    [{}, 'r', 'r'],
    [{ STATUSCAKE_APIKEY: 'key' }, 'o', 'r'],
    [{ STATUSCAKE_APIKEY: '', STATUSCAKE_USERNAME: 'me' }, 'r', 'o'],
    [{ STATUSCAKE_APIKEY: 'key', STATUSCAKE_USERNAME: 'me' }, 'o', 'o'],
  ];
  for (const [env, apikey, username] of cases) {
    await t.test(JSON.stringify(env), async (t) => {
      const { rpc } = await serving(t, env);
      const reply = await rpc('GetSchema', {});
      assert.deepEqual(reply.diagnostics, []);
      assert.equal(String(reply.provider.version), '0');
      assert.deepEqual(rows(reply.provider), [
        ['apikey', '"string"', apikey, 'API Key for StatusCake'],
        ['username', '"string"', username, 'Username for StatusCake Account.'],
      ]);
      assert.deepEqual(Object.keys(reply.resource_schemas), ['statuscake_test']);
      const s = reply.resource_schemas.statuscake_test;
      assert.equal(String(s.version), '0');
      assert.equal(String(s.block.version), '0');
      assert.deepEqual(s.block.block_types, []);
      assert.deepEqual(rows(s), RESOURCE.map((r) => [...r, '']));
      assert.deepEqual(reply.data_source_schemas, {});
    });
  }
});

test('PrepareProviderConfig fills credentials from the environment', T, async (t) => {
  await t.test('username from STATUSCAKE_USERNAME, a configured apikey kept', async (t) => {
    const { rpc } = await serving(t, { STATUSCAKE_USERNAME: 'me' });
    const r = await prepare(rpc, dynamic({ apikey: 'key', username: null }));
    assert.deepEqual(shortAll(r.diagnostics), []);
    assert.deepEqual(valueOf(r.prepared_config), { apikey: 'key', username: 'me' });
  });
  await t.test('a configured value wins over the environment', async (t) => {
    const { rpc } = await serving(t, { STATUSCAKE_USERNAME: 'me', STATUSCAKE_APIKEY: 'env-key' });
    const r = await prepare(rpc, dynamic({ apikey: 'key', username: 'you' }));
    assert.deepEqual(shortAll(r.diagnostics), []);
    assert.deepEqual(valueOf(r.prepared_config), { apikey: 'key', username: 'you' });
  });
  await t.test('neither configured nor in the environment', async (t) => {
    const { rpc } = await serving(t, { STATUSCAKE_USERNAME: '' });
    const r = await prepare(rpc, dynamic({ apikey: null, username: null }));
    assert.deepEqual(shortAll(r.diagnostics), [
      'E "apikey": required field is not set',
      'E "username": required field is not set',
    ]);
    assert.deepEqual(valueOf(r.prepared_config), { apikey: null, username: null });
  });
  await t.test('a decomposed username comes back composed', async (t) => {
    const { rpc } = await serving(t, { STATUSCAKE_APIKEY: 'k' });
    const r = await prepare(rpc, dynamic({ apikey: null, username: 'e\u0301' }));
    assert.deepEqual(valueOf(r.prepared_config), { apikey: 'k', username: '\u00e9' });
  });
  await t.test('no prepared_config after a decoding failure', async (t) => {
    const { rpc } = await serving(t);
    const r = await prepare(rpc, dynamic({ apikey: 'k', username: 5 }));
    assert.deepEqual(shortAll(r.diagnostics), ["E string is required @['username']"]);
    assert.equal(valueOf(r.prepared_config), undefined);
  });
});

test('validation of statuscake_test before and after the first GetSchema', T, async (t) => {
  const { rpc } = await serving(t);
  const fraction = { ...MINIMAL, check_rate: 1.5 };
  assert.deepEqual(await validate(rpc, fraction), []);
  await rpc('GetSchema', {});
  const cases = [
    [fraction, ['E check_rate: must be a whole number, got 1.5']],
    [MINIMAL, []],
    [{ ...MINIMAL, website_name: UNKNOWN }, []],
    [{ website_url: 'u' }, ['E "test_type": required field is not set', 'E "website_name": required field is not set']],
    [{ ...MINIMAL, contact_group: ['1'], contact_id: 2 },
      ['E "contact_group": conflicts with contact_id', 'E "contact_id": conflicts with contact_group']],
    [{ ...MINIMAL, contact_id: 2 }, ['W "contact_id": [DEPRECATED] use contact_group instead']],
    [{ ...MINIMAL, status: 'Up', uptime: 1 },
      ['E "status": this field cannot be set', 'E "uptime": this field cannot be set']],
    [{ ...MINIMAL, id: '12' }, ['E : invalid or unknown key: id']],
    [{ ...MINIMAL, port: 80, timeout: 0.25 }, ['E timeout: must be a whole number, got 0.25']],
  ];
  for (const [values, want] of cases) {
    assert.deepEqual(await validate(rpc, values), want, JSON.stringify(values));
  }
  // The provider configuration follows the same rule.
  const r = await prepare(rpc, dynamic({ apikey: 'k', username: 'u' }));
  assert.deepEqual(shortAll(r.diagnostics), []);
});

test('a resource type the plug-in does not offer is not decoded', T, async (t) => {
  const { rpc } = await serving(t);
  const r = await rpc('ValidateResourceTypeConfig', {
    type_name: 'statuscake_contact_group',
    config: { msgpack: Buffer.from([0xc1]), json: Buffer.alloc(0) },
  });
  assert.deepEqual(shortAll(r.diagnostics), ['E Provider doesn\'t support resource: statuscake_contact_group']);
});

test('Configure succeeds with credentials and fails without', T, async (t) => {
  const { rpc } = await serving(t, { STATUSCAKE_APIKEY: 'env-key' });
  const configure = (values) =>
    rpc('Configure', { gantrel_version: '0.12.0', config: dynamic(objectOf(CONFIG_NAMES, values)) }).then((r) =>
      shortAll(r.diagnostics),
    );
  assert.deepEqual(await configure({ username: 'me' }), []);
  assert.deepEqual(await configure({ username: '' }), ['E Username is required']);
  assert.deepEqual(await configure({ username: 'me', apikey: '' }), ['E Apikey is required']);
  assert.deepEqual(await configure({ username: 'me', apikey: 'k' }), []);
  const nulls = await rpc('Configure', {
    config: { msgpack: Buffer.from(encode({ apikey: 'k', username: 'u' })), json: Buffer.alloc(0) },
  });
  assert.deepEqual(shortAll(nulls.diagnostics), []);
});

test('Configure with no credentials at all names both', T, async (t) => {
  const { rpc } = await serving(t);
  const r = await rpc('Configure', { config: dynamic({ apikey: null, username: null }) });
  assert.deepEqual(shortAll(r.diagnostics), ['E Username is required, Apikey is required']);
});

test('data sources are not offered', T, async (t) => {
  const { rpc } = await serving(t);
  for (const name of ['statuscake_test', 'anything']) {
    const v = await rpc('ValidateDataSourceConfig', { type_name: name, config: dynamic(null) });
    assert.deepEqual(shortAll(v.diagnostics), [`E Provider doesn't support data source: ${name}`]);
    const r = await rpc('ReadDataSource', { type_name: name, config: { msgpack: Buffer.from([0xc1]) } });
    assert.deepEqual(shortAll(r.diagnostics), [`E unknown data source: ${name}`]);
    assert.equal(valueOf(r.state), undefined);
  }
});

test('Stop answers empty twice and the plug-in goes on serving', T, async (t) => {
  const { rpc } = await serving(t);
  assert.deepEqual(await rpc('Stop', {}), { Error: '' });
  assert.deepEqual(await rpc('Stop', {}), { Error: '' });
  const schema = await rpc('GetSchema', {});
  assert.ok(schema.resource_schemas.statuscake_test);
});

// MessagePack bytes of a full statuscake_test configuration with one
// attribute's encoded value replaced by `raw`.
function withRawAttribute(name, raw) {
  const marker = 'MARKER-0123456789';
  const bytes = Buffer.from(encode(objectOf(RESOURCE_NAMES, { ...MINIMAL, [name]: marker })));
  const m = Buffer.from(encode(marker));
  const at = bytes.indexOf(m);
  return Buffer.concat([bytes.subarray(0, at), Buffer.from(raw), bytes.subarray(at + m.length)]);
}

function nestedArrays(depth) {
  const bytes = Buffer.alloc(depth + 1, 0x91);
  bytes[depth] = 0xa0;
  return bytes;
}

test('bad input gets an ERROR diagnostic, never an RPC error', T, async (t) => {
  const { rpc, clients, p } = await serving(t, { STATUSCAKE_APIKEY: 'k' });
  const mp = (bytes) => ({ msgpack: Buffer.from(bytes), json: Buffer.alloc(0) });
  const objectWithout = (name) => {
    const o = objectOf(RESOURCE_NAMES, MINIMAL);
    delete o[name];
    return o;
  };
  const renamed = objectWithout('port');
  renamed.harbour = 80;
  const cases = [
    ['no DynamicValue', undefined, 'E missing value: no MessagePack content was sent'],
    ['empty DynamicValue', mp([]), 'E missing value: no MessagePack content was sent'],
    ['JSON only', { json: Buffer.from('{}') },
      'E unsupported value encoding: only the MessagePack form is read, but the value was sent as JSON'],
    ['not an object', mp(encode([1, 2])), 'E an object is required @'],
    ['a number for a string', mp(withRawAttribute('website_name', [0x05])), "E string is required @['website_name']"],
    ['a string for a set', mp(withRawAttribute('test_tags', encode('a'))), "E a set is required @['test_tags']"],
    ['a string for a bool', mp(withRawAttribute('paused', encode('yes'))), "E bool is required @['paused']"],
    ['letters for a number', mp(withRawAttribute('port', encode('eighty'))), "E number is required @['port']"],
    ['too few attributes', mp(encode({ website_name: 'x' })), 'E an object with 36 attributes is required (1 given) @'],
    ['an unknown key', mp(encode(renamed)), "E unsupported attribute @['harbour']"],
    ['invalid UTF-8', mp(withRawAttribute('website_name', [0xa2, 0xc3, 0x28])), "E string is required @['website_name']"],
    ['cut short', mp(encode(objectOf(RESOURCE_NAMES, MINIMAL)).subarray(0, 40)), null],
    ['deep nesting', mp(withRawAttribute('test_tags', nestedArrays(10000))), "E string is required @['test_tags'][0]"],
  ];
  for (const [what, config, want] of cases) {
    const diagnostics = [
      await rpc('ValidateResourceTypeConfig', { type_name: 'statuscake_test', config }),
      await rpc('PrepareProviderConfig', { config }),
      await rpc('Configure', { config }),
    ].map((r) => shortAll(r.diagnostics));
    for (const d of diagnostics) {
      assert.ok(d.length >= 1 && d[0].startsWith('E '), `${what}: ${JSON.stringify(d)}`);
    }
    if (want) assert.deepEqual(diagnostics[0], [want], what);
  }
  // Random bytes: whatever they decode to, the answer is diagnostics.
  for (let i = 0; i < 200; i++) {
    const config = mp(crypto.randomBytes(1 + (i % 64)));
    await rpc('ValidateResourceTypeConfig', { type_name: 'statuscake_test', config });
    await rpc('PrepareProviderConfig', { config });
    await rpc('Configure', { config });
  }
  const { err, reply } = await call(clients.health, 'Check', { service: 'plugin' });
  assert.equal(err, null);
  assert.equal(reply.status, 'SERVING');
  assert.ok((await rpc('GetSchema', {})).resource_schemas.statuscake_test);
  assert.equal(p.exitStatus, undefined);
});
