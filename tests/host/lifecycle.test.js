// Whole resource lifecycles through the real binary against the StatusCake
// stand-in on loopback: the protocol replies, and the exact requests the
// stand-in received. Every process a test starts ends with the test.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');

const { dynamic, shortAll } = require('./lib/provider_values');
const { SHIM, UNKNOWN, stateOf, resourceSession } = require('./lib/resource_session');

const T = { timeout: 60000 };
const NULL_STATE = Buffer.from([0xc0]);

// The form keys of an update, in the order they are sent.
const FORM_KEYS = [
  'BasicPass', 'BasicUser', 'Branding', 'CheckRate', 'Confirmation', 'ContactGroup', 'CustomHeader',
  'DoNotFind', 'EnableSSLAlert', 'FinalEndpoint', 'FindString', 'FollowRedirect', 'LogoImage',
  'NodeLocations', 'Paused', 'PingURL', 'Port', 'PostRaw', 'Public', 'RealBrowser', 'StatusCodes',
  'TestID', 'TestTags', 'TestType', 'Timeout', 'TriggerRate', 'UseJar', 'UserAgent', 'Virus',
  'WebsiteHost', 'WebsiteName', 'WebsiteURL',
];
const CREATE_KEYS = FORM_KEYS.filter((k) => k !== 'TestID');

const CONFIG = {
  website_name: 'Lifecycle site',
  website_url: 'https://site.example/health',
  test_type: 'HTTP',
};

// [key, raw value] pairs of a form body, in order.
function formPairs(body) {
  if (body === '') return [];
  return body.split('&').map((p) => {
    const eq = p.indexOf('=');
    return [p.slice(0, eq), p.slice(eq + 1)];
  });
}
function formValue(body, key) {
  const pair = formPairs(body).find(([k]) => k === key);
  return pair ? pair[1] : undefined;
}

// CRC-32 (IEEE) of a string's UTF-8 bytes.
function crc32(text) {
  let crc = 0xffffffff;
  for (const byte of Buffer.from(text, 'utf8')) {
    crc ^= byte;
    for (let i = 0; i < 8; i++) crc = crc & 1 ? (crc >>> 1) ^ 0xedb88320 : crc >>> 1;
  }
  return (crc ^ 0xffffffff) >>> 0;
}
// The elements of a string set in the order the provider lists them: by the
// decimal text of their hash codes (|signed CRC-32|), compared as text.
function listingOrder(elements) {
  const code = (s) => {
    const signed = crc32(s) | 0;
    return String(signed === -2147483648 ? 0 : Math.abs(signed));
  };
  return [...elements].sort((a, b) => (code(a) < code(b) ? -1 : code(a) > code(b) ? 1 : 0));
}

// The state a create of CONFIG leaves with the stand-in: what the closing
// read wrote, the planned values, and null where neither says anything.
function createdState(s, id, values = {}) {
  return s.object({
    ...CONFIG,
    id, test_id: id, status: 'Up', uptime: 100,
    check_rate: 300, timeout: 40, trigger_rate: 5, paused: false, enable_ssl_alert: false,
    confirmations: 0, port: 0, custom_header: '', logo_image: '', find_string: '', do_not_find: false,
    status_codes: '', use_jar: 0, post_raw: '', final_endpoint: '', follow_redirect: false,
    ...values,
  });
}

test('create, refresh, no-change plan, in-place update, contact groups, destroy', T, async (t) => {
  const s = await resourceSession(t);

  // Plan the create: defaults, unknown computed attributes, replacement path.
  const plan = await s.plan(null, s.proposed(CONFIG, null));
  assert.deepEqual(shortAll(plan.diagnostics), []);
  assert.deepEqual(
    stateOf(plan.planned_state),
    s.object({
      ...CONFIG, check_rate: 300, timeout: 40, trigger_rate: 5, paused: false, enable_ssl_alert: false,
      id: UNKNOWN, test_id: UNKNOWN, status: UNKNOWN, uptime: UNKNOWN,
    }),
  );
  assert.deepEqual(plan.requires_replace.map((p) => p.steps.map((st) => st.attribute_name)), [['id']]);
  assert.equal(plan.planned_private.toString(), SHIM);
  assert.equal(plan.legacy_type_system, true);

  // Apply it: one PUT with the full form, then the closing detail read.
  s.newRequests();
  const created = await s.apply(null, plan.planned_state.msgpack, plan.planned_private.toString());
  assert.deepEqual(shortAll(created.diagnostics), []);
  let reqs = s.newRequests();
  assert.deepEqual(reqs.map((r) => `${r.method} ${r.url}`), ['PUT /API/Tests/Update', 'GET /API/Tests/Details?TestID=1001']);
  const put = reqs[0];
  assert.deepEqual(formPairs(put.body).map(([k]) => k), CREATE_KEYS);
  assert.equal(put.headers['content-type'], 'application/x-www-form-urlencoded');
  assert.equal(put.headers.username, 'lifecycle-user');
  assert.equal(put.headers.api, 'lifecycle-key');
  assert.equal(Number(put.headers['content-length']), Buffer.byteLength(put.body));
  assert.equal(formValue(put.body, 'WebsiteName'), 'Lifecycle+site');
  assert.equal(formValue(put.body, 'WebsiteURL'), 'https%3A%2F%2Fsite.example%2Fhealth');
  assert.equal(formValue(put.body, 'CheckRate'), '300');
  assert.equal(formValue(put.body, 'Timeout'), '40');
  assert.equal(formValue(put.body, 'TriggerRate'), '5');
  assert.equal(formValue(put.body, 'Paused'), '0');
  assert.equal(formValue(put.body, 'NodeLocations'), '');
  assert.equal(reqs[1].body, '');
  assert.deepEqual(stateOf(created.new_state), createdState(s, '1001'));
  assert.equal(created.private.toString(), 'null');
  assert.equal(created.legacy_type_system, true);

  // Refresh after the service's figures changed.
  await s.changeTest(1001, { Status: 'Down', Uptime: 97.5 });
  const refreshed = await s.read(created.new_state.msgpack);
  assert.deepEqual(shortAll(refreshed.diagnostics), []);
  assert.deepEqual(s.newRequests().map((r) => `${r.method} ${r.url}`), ['GET /API/Tests/Details?TestID=1001']);
  const current = stateOf(refreshed.new_state);
  // A read is not reconciled: the service's empty location list stays empty.
  assert.deepEqual(current, createdState(s, '1001', { status: 'Down', uptime: 97.5, node_locations: [] }));

  // A plan of the same configuration changes nothing: the prior bytes.
  const same = await s.plan(refreshed.new_state.msgpack, s.proposed(CONFIG, current));
  assert.deepEqual(shortAll(same.diagnostics), []);
  assert.ok(same.planned_state.msgpack.equals(refreshed.new_state.msgpack));
  assert.equal(same.planned_private.length, 0);
  assert.deepEqual(same.requires_replace, []);
  assert.equal(same.legacy_type_system, true);

  // A change made in the service shows up in the next plan.
  await s.changeTest(1001, { CheckRate: 60 });
  const drifted = stateOf((await s.read(refreshed.new_state.msgpack)).new_state);
  assert.equal(drifted.check_rate, 60);
  const back = await s.plan(drifted, s.proposed(CONFIG, drifted));
  assert.equal(stateOf(back.planned_state).check_rate, 300);
  s.newRequests();

  // In-place update: HTTP to TCP, no replacement, the stored identifier sent.
  const tcpConfig = { ...CONFIG, test_type: 'TCP' };
  const tcpPlan = await s.plan(current, s.proposed(tcpConfig, current));
  assert.deepEqual(shortAll(tcpPlan.diagnostics), []);
  assert.deepEqual(stateOf(tcpPlan.planned_state), { ...current, test_type: 'TCP' });
  assert.deepEqual(tcpPlan.requires_replace, []);
  assert.equal(tcpPlan.planned_private.toString(), SHIM);
  const tcp = await s.apply(current, tcpPlan.planned_state.msgpack, tcpPlan.planned_private.toString());
  assert.deepEqual(shortAll(tcp.diagnostics), []);
  reqs = s.newRequests();
  assert.deepEqual(reqs.map((r) => `${r.method} ${r.url}`), ['PUT /API/Tests/Update']);
  assert.deepEqual(formPairs(reqs[0].body).map(([k]) => k), FORM_KEYS);
  assert.equal(formValue(reqs[0].body, 'TestID'), '1001');
  assert.equal(formValue(reqs[0].body, 'TestType'), 'TCP');
  assert.equal(formValue(reqs[0].body, 'CheckRate'), '300');
  const afterTcp = stateOf(tcp.new_state);
  assert.deepEqual(afterTcp, { ...current, test_type: 'TCP' });
  assert.equal(tcp.private.toString(), 'null');
  assert.equal(tcp.legacy_type_system, true);
  assert.equal(s.standin.tests().get(1001).detail.TestType, 'TCP');

  // Contact groups: set two (the comma travels escaped), then remove them.
  const groupsConfig = { ...tcpConfig, contact_group: ['20', '10'] };
  const groupsPlan = await s.plan(afterTcp, s.proposed(groupsConfig, afterTcp));
  assert.deepEqual(stateOf(groupsPlan.planned_state).contact_group, ['10', '20']);
  const groups = await s.apply(afterTcp, groupsPlan.planned_state.msgpack);
  assert.deepEqual(shortAll(groups.diagnostics), []);
  reqs = s.newRequests();
  assert.equal(reqs.length, 1);
  assert.equal(formValue(reqs[0].body, 'ContactGroup'), listingOrder(['10', '20']).join('%2C'));
  assert.deepEqual(s.standin.tests().get(1001).detail.ContactGroups.map((g) => g.ID).sort(), [10, 20]);
  const withGroups = stateOf(groups.new_state);
  assert.deepEqual(withGroups.contact_group, ['10', '20']);

  const noGroupsPlan = await s.plan(withGroups, s.proposed(tcpConfig, withGroups));
  assert.deepEqual(stateOf(noGroupsPlan.planned_state).contact_group, []);
  const noGroups = await s.apply(withGroups, noGroupsPlan.planned_state.msgpack);
  assert.deepEqual(shortAll(noGroups.diagnostics), []);
  reqs = s.newRequests();
  assert.equal(formValue(reqs[0].body, 'ContactGroup'), '');
  assert.deepEqual(stateOf(noGroups.new_state).contact_group, []);
  assert.deepEqual(s.standin.tests().get(1001).detail.ContactGroups, []);

  // Destroy: the plan is the null proposal as sent, the apply one DELETE.
  const last = noGroups.new_state.msgpack;
  const destroyPlan = await s.plan(last, NULL_STATE);
  assert.deepEqual(shortAll(destroyPlan.diagnostics), []);
  assert.ok(destroyPlan.planned_state.msgpack.equals(NULL_STATE));
  assert.equal(destroyPlan.planned_private.length, 0);
  const destroyed = await s.apply(last, NULL_STATE, '');
  assert.deepEqual(shortAll(destroyed.diagnostics), []);
  assert.deepEqual(s.newRequests().map((r) => `${r.method} ${r.url}`), ['DELETE /API/Tests/Details?TestID=1001']);
  assert.ok(destroyed.new_state.msgpack.equals(NULL_STATE));
  assert.equal(destroyed.private.length, 0);
  assert.equal(destroyed.legacy_type_system, false);
  assert.equal(s.standin.tests().size, 0);
});

test('import of an existing test, then read', T, async (t) => {
  const s = await resourceSession(t);
  await s.changeTest(4242, {
    WebsiteName: 'Imported', URI: 'https://imported.example', TestType: 'PING', CheckRate: 600,
    ContactGroups: [{ ID: 5, Name: 'ops', Email: 'ops@example.invalid' }], NodeLocations: ['UK1'],
  });
  const imported = await s.import('4242');
  assert.deepEqual(shortAll(imported.diagnostics), []);
  assert.equal(imported.imported_resources.length, 1);
  const res = imported.imported_resources[0];
  assert.equal(res.type_name, 'statuscake_test');
  assert.equal(res.private.toString(), '{"schema_version":"0"}');
  assert.deepEqual(stateOf(res.state), s.object({ id: '4242' }));
  assert.deepEqual(s.newRequests(), []);

  const read = await s.read(res.state.msgpack);
  assert.deepEqual(shortAll(read.diagnostics), []);
  assert.deepEqual(s.newRequests().map((r) => `${r.method} ${r.url}`), ['GET /API/Tests/Details?TestID=4242']);
  const state = stateOf(read.new_state);
  assert.equal(state.id, '4242');
  assert.equal(state.website_name, 'Imported');
  assert.equal(state.website_url, 'https://imported.example');
  assert.equal(state.test_type, 'PING');
  assert.equal(state.check_rate, 600);
  assert.deepEqual(state.node_locations, ['UK1']);
  // Read never writes these: they stay as the import left them.
  assert.equal(state.test_id, null);
  assert.equal(state.contact_group, null);
  assert.equal(state.basic_user, null);

  const empty = await s.import('');
  assert.deepEqual(shortAll(empty.diagnostics), [
    'E nil entry in ImportState results. This is always a bug with\n' +
      'the resource that is being imported. Please report this as\n' +
      'a bug to Gantrel.',
  ]);
  assert.deepEqual(empty.imported_resources, []);
});

test('refresh of an object without identifier sends nothing', T, async (t) => {
  const s = await resourceSession(t);
  for (const current of [s.object({ id: '' }), s.object({}), null]) {
    const read = await s.read(current);
    assert.deepEqual(shortAll(read.diagnostics), []);
    assert.ok(read.new_state.msgpack.equals(NULL_STATE));
  }
  assert.deepEqual(s.requests(), []);
});

test('service failures: the error text in the diagnostic, the prescribed state', T, async (t) => {
  const s = await resourceSession(t);
  const current = stateOf((await s.create(CONFIG)).new_state);
  s.newRequests();

  // A refused update: the service's message and issues.
  await s.failNext({ kind: 'refusal', Issues: { WebsiteURL: 'is not a valid URL' }, Message: 'Invalid data' });
  const pingPlan = await s.plan(current, s.proposed({ ...CONFIG, test_type: 'PING' }, current));
  const refused = await s.apply(current, pingPlan.planned_state.msgpack);
  assert.deepEqual(shortAll(refused.diagnostics), [
    'E Error Updating StatusCake Test: Invalid data, WebsiteURL is not a valid URL',
  ]);
  // Nothing changed in the service: the prior state comes back, so the
  // next plan proposes the change again.
  assert.deepEqual(stateOf(refused.new_state), current);
  assert.equal(refused.legacy_type_system, true);
  assert.equal(refused.private.length, 0);

  // HTTP 500 on create: no object.
  await s.failNext({ kind: 'status', status: 500 });
  const plan = await s.plan(null, s.proposed(CONFIG, null));
  const failedCreate = await s.apply(null, plan.planned_state.msgpack);
  assert.deepEqual(shortAll(failedCreate.diagnostics), [
    'E Error creating StatusCake Test: HTTP error: 500 - 500 Internal Server Error',
  ]);
  assert.ok(failedCreate.new_state.msgpack.equals(NULL_STATE));
  assert.equal(failedCreate.legacy_type_system, false);
  assert.equal(failedCreate.private.length, 0);

  // Authentication refused: a client with the wrong key.
  assert.deepEqual(shortAll((await s.configure({ username: 'lifecycle-user', apikey: 'wrong' })).diagnostics), []);
  const denied = await s.read(current);
  assert.deepEqual(shortAll(denied.diagnostics), [
    'E Error Getting StatusCake Test Details for 1001: Error: 0, Authentication failed: wrong Username or API key',
  ]);
  assert.equal(denied.new_state, null);
  assert.deepEqual(shortAll((await s.configure()).diagnostics), []);

  // A reply that is not JSON.
  await s.failNext({ kind: 'body', body: '<html>maintenance</html>' });
  const notJson = await s.read(current);
  assert.deepEqual(shortAll(notJson.diagnostics), [
    'E Error Getting StatusCake Test Details for 1001: Error: cannot read the reply as JSON: ' +
      "syntax error while parsing value - invalid literal at byte 1 (near '<')",
  ]);
  assert.equal(notJson.new_state, null);

  // A create whose closing read fails keeps the new identifier.
  const tests = s.standin.tests();
  const set = tests.set.bind(tests);
  tests.set = (id, stored) => {
    stored.detail.DownTimes = 0; // a bare number where a quoted one is required
    return set(id, stored);
  };
  const keptPlan = await s.plan(null, s.proposed(CONFIG, null));
  const kept = await s.apply(null, keptPlan.planned_state.msgpack);
  tests.set = set;
  assert.equal(kept.diagnostics.length, 1);
  assert.match(kept.diagnostics[0].summary, /^Error Getting StatusCake Test Details for 1002: Error: .*DownTimes/);
  const keptState = stateOf(kept.new_state);
  assert.equal(keptState.id, '1002');
  assert.equal(keptState.test_id, '1002');
  assert.equal(keptState.website_name, CONFIG.website_name);
  assert.equal(kept.legacy_type_system, true);
  assert.equal(kept.private.toString(), 'null');

  // The plug-in goes on serving.
  const again = await s.read(current);
  assert.deepEqual(shortAll(again.diagnostics), []);
});

test('what a failed apply leaves in the state', T, async (t) => {
  const s = await resourceSession(t);
  const config = { ...CONFIG, contact_group: ['7'], basic_user: 'old' };
  const created = await s.create(config);
  const prior = created.new_state.msgpack;
  assert.deepEqual(stateOf(created.new_state).contact_group, ['7']);

  // A failed update: the prior state byte for byte, and the same
  // configuration plans the same change again.
  const changed = { ...CONFIG, contact_group: ['8'], basic_user: 'new' };
  const plan = await s.plan(prior, s.proposed(changed, stateOf(created.new_state)));
  await s.failNext({ kind: 'status', status: 500 });
  const failed = await s.apply(prior, plan.planned_state.msgpack, plan.planned_private.toString());
  assert.deepEqual(shortAll(failed.diagnostics), [
    'E Error Updating StatusCake Test: HTTP error: 500 - 500 Internal Server Error',
  ]);
  assert.ok(failed.new_state.msgpack.equals(prior));
  assert.equal(failed.legacy_type_system, true);
  assert.deepEqual(stateOf(failed.new_state).contact_group, ['7']);
  assert.equal(stateOf(failed.new_state).basic_user, 'old');
  const again = await s.plan(failed.new_state.msgpack, s.proposed(changed, stateOf(failed.new_state)));
  assert.deepEqual(stateOf(again.planned_state).contact_group, ['8']);
  assert.equal(stateOf(again.planned_state).basic_user, 'new');
  assert.equal(again.planned_private.toString(), SHIM);
  assert.deepEqual(s.standin.tests().get(1001).detail.ContactGroups.map((g) => g.ID), [7]);

  // A failed delete: the test still exists, and so does its state.
  for (const [failure, summary] of [
    [{ kind: 'status', status: 500 }, 'E HTTP error: 500 - 500 Internal Server Error'],
    [{ kind: 'body', body: '{"Success":false}', contentType: 'application/json' },
      'E Error Deleting StatusCake Test: the service refused without a reason'],
  ]) {
    await s.failNext(failure);
    const kept = await s.apply(prior, NULL_STATE, '');
    assert.deepEqual(shortAll(kept.diagnostics), [summary]);
    assert.ok(kept.new_state.msgpack.equals(prior));
    assert.equal(kept.legacy_type_system, false);
    assert.ok(s.standin.tests().has(1001));
  }
  const destroyed = await s.apply(prior, NULL_STATE, '');
  assert.deepEqual(shortAll(destroyed.diagnostics), []);
  assert.ok(destroyed.new_state.msgpack.equals(NULL_STATE));

  // A create whose reply is partly unreadable, or names an error too: the
  // test the service made is tracked, the rest is the error.
  for (const [members, id, problem] of [
    [{ Message: 12 }, '1002', 'could not be read in full: cannot read the reply: member "Message": ' +
      'expected a text, found the number 12'],
    [{ Error: 'slow down' }, '1003', 'also reports the error "slow down"'],
  ]) {
    const createPlan = await s.plan(null, s.proposed(CONFIG, null));
    await s.failNext({ kind: 'amend', members });
    const partly = await s.apply(null, createPlan.planned_state.msgpack, createPlan.planned_private.toString());
    assert.deepEqual(shortAll(partly.diagnostics), [
      `E Error creating StatusCake Test: the service created or changed test ${id}, but its reply ${problem}`,
    ]);
    assert.ok(s.standin.tests().has(Number(id)));
    assert.deepEqual(stateOf(partly.new_state), createdState(s, id));
    assert.equal(partly.legacy_type_system, true);
  }
  assert.deepEqual(s.newRequests().slice(-2).map((r) => `${r.method} ${r.url}`),
    ['PUT /API/Tests/Update', 'GET /API/Tests/Details?TestID=1003']);
});

test('a planned int beyond 32 bits: validation\'s error, no request, the prior state', T, async (t) => {
  const s = await resourceSession(t);
  const plan = await s.plan(null, s.proposed(CONFIG, null));
  const planned = stateOf(plan.planned_state);
  const created = await s.create(CONFIG);
  const prior = created.new_state.msgpack;
  const validated = async (values) => {
    const r = await s.rpc('ValidateResourceTypeConfig', {
      type_name: 'statuscake_test', config: dynamic(s.object({ ...CONFIG, ...values })),
    });
    return shortAll(r.diagnostics);
  };
  s.newRequests();
  for (const [name, value] of [['port', 5000000000], ['check_rate', -2147483649], ['timeout', 2147483648]]) {
    const want = [`E ${name}: must be a whole number between -2147483648 and 2147483647, got ${value} @${name}`];
    assert.deepEqual(await validated({ [name]: value }), want);
    const onCreate = await s.apply(null, { ...planned, [name]: value }, plan.planned_private.toString());
    assert.deepEqual(shortAll(onCreate.diagnostics), want, name);
    assert.ok(onCreate.new_state.msgpack.equals(NULL_STATE));
    const onUpdate = await s.apply(prior, { ...stateOf(created.new_state), [name]: value });
    assert.deepEqual(shortAll(onUpdate.diagnostics), want, name);
    assert.ok(onUpdate.new_state.msgpack.equals(prior));
  }
  assert.deepEqual(s.newRequests(), []);
  assert.equal(s.standin.tests().size, 1);
});

test('no user name or password of an address reaches a diagnostic', T, async (t) => {
  // A proxy setting libcurl cannot read, which its error text quotes.
  const proxied = await resourceSession(t, {
    env: {
      STATUSCAKE_API_URL: 'https://127.0.0.1:1/API', https_proxy: 'http://user:SECRET@[::1',
      HTTPS_PROXY: undefined, all_proxy: undefined, ALL_PROXY: undefined,
    },
  });
  const read = await proxied.read(createdState(proxied, '1001'));
  assert.equal(read.diagnostics.length, 1);
  const summary = read.diagnostics[0].summary;
  assert.ok(summary.startsWith('Error Getting StatusCake Test Details for 1001: Error: ' +
    'GET https://127.0.0.1:1/API/Tests/Details?TestID=1001: '), summary);
  assert.ok(summary.includes("'http://***@[::1'"), summary);
  assert.ok(!summary.includes('SECRET'), summary);

  // A base address with user information is refused without being shown.
  const refused = await resourceSession(t, {
    env: { STATUSCAKE_API_URL: 'https://user:SECRET@127.0.0.1:1/API' }, configure: false,
  });
  const conf = await refused.configure();
  assert.equal(conf.diagnostics.length, 1);
  assert.ok(!conf.diagnostics[0].summary.includes('SECRET'), conf.diagnostics[0].summary);
  assert.ok(conf.diagnostics[0].summary.includes('it carries user information'), conf.diagnostics[0].summary);
});

test('valid JSON a strict parser refuses: a create keeps its test and reads it, a refresh reads', T, async (t) => {
  const s = await resourceSession(t);
  const b64 = (text) => Buffer.from(text, 'utf8').toString('base64');
  const big = '9'.repeat(400);
  // The detail reply that follows: an unread member beyond the double range
  // and a lone surrogate in a text the read takes.
  const detail = {
    kind: 'amend',
    replace: [['"TestID":', b64(`"Affected":-1e400,"Digits":${big},"TestID":`)],
      ['"Status":"Up"', b64('"Status":"Up \\udc00"')]],
  };
  for (const [replace, id] of [
    [[['"Issues":', b64('"Affected":1e400,"Issues":')]], '1001'],
    [[['"Message":""', b64('"Message":"Test \\ud83d inserted"')]], '1002'],
  ]) {
    const plan = await s.plan(null, s.proposed(CONFIG, null));
    await s.failNext({ kind: 'amend', replace });
    await s.failNext(detail);
    const created = await s.apply(null, plan.planned_state.msgpack, plan.planned_private.toString());
    assert.deepEqual(shortAll(created.diagnostics), []);
    assert.deepEqual(stateOf(created.new_state), createdState(s, id, { status: 'Up \ufffd' }));
    assert.ok(s.standin.tests().has(Number(id)));
    assert.deepEqual(s.newRequests().slice(-2).map((r) => `${r.method} ${r.url}`),
      ['PUT /API/Tests/Update', `GET /API/Tests/Details?TestID=${id}`]);

    // A refresh with such a reply reads it.
    await s.failNext(detail);
    const read = await s.read(created.new_state.msgpack);
    assert.deepEqual(shortAll(read.diagnostics), []);
    assert.deepEqual(stateOf(read.new_state), createdState(s, id, { status: 'Up \ufffd', node_locations: [] }));
  }
  // Only two tests were made: no create was lost and made again.
  assert.equal(s.standin.tests().size, 2);
});

test('closed connections: the transport error, the prescribed state', T, async (t) => {
  // A fresh plug-in: its first request opens a new connection, and after a
  // closed one the next request opens another, so each failure below meets
  // exactly one request.
  const s = await resourceSession(t);
  const base = `http://127.0.0.1:${s.standin.port}/API`;
  await s.changeTest(1001, { WebsiteName: 'kept', URI: 'https://kept.example', TestType: 'HTTP' });
  const prior = createdState(s, '1001');

  await s.failNext({ kind: 'close' });
  const destroyed = await s.apply(prior, NULL_STATE, '');
  assert.equal(destroyed.diagnostics.length, 1);
  assert.match(destroyed.diagnostics[0].summary, new RegExp(`^DELETE ${base}/Tests/Details\\?TestID=1001: \\S`));
  // The test may still exist: the prior state stays.
  assert.deepEqual(stateOf(destroyed.new_state), prior);
  assert.equal(destroyed.legacy_type_system, false);

  await s.failNext({ kind: 'close' });
  const plan = await s.plan(null, s.proposed(CONFIG, null));
  const created = await s.apply(null, plan.planned_state.msgpack);
  assert.equal(created.diagnostics.length, 1);
  assert.match(created.diagnostics[0].summary, new RegExp(`^Error creating StatusCake Test: PUT ${base}/Tests/Update: \\S`));
  assert.ok(created.new_state.msgpack.equals(NULL_STATE));
  assert.deepEqual(s.requests().map((r) => r.method), ['DELETE', 'PUT']);
  assert.ok(s.standin.tests().has(1001));
  assert.equal(s.standin.tests().size, 1);

  // The plug-in goes on serving.
  const read = await s.read(prior);
  assert.deepEqual(shortAll(read.diagnostics), []);
  assert.equal(stateOf(read.new_state).website_name, 'kept');
});

test('resource calls before Configure: one error, no request', T, async (t) => {
  const s = await resourceSession(t, { configure: false });
  const plan = await s.plan(null, s.proposed(CONFIG, null));
  assert.deepEqual(shortAll(plan.diagnostics), []);
  const NOT_CONFIGURED =
    'E the provider is not configured: a successful Configure must come before this resource operation';
  const applied = await s.apply(null, plan.planned_state.msgpack);
  assert.deepEqual(shortAll(applied.diagnostics), [NOT_CONFIGURED]);
  assert.ok(applied.new_state.msgpack.equals(NULL_STATE));
  const read = await s.read(s.object({ id: '1001' }));
  assert.deepEqual(shortAll(read.diagnostics), [NOT_CONFIGURED]);
  const prior = Buffer.from(require('./lib/provider_values').encode(s.object({ id: '1001' })));
  const destroy = await s.apply(prior, NULL_STATE, '');
  assert.deepEqual(shortAll(destroy.diagnostics), [NOT_CONFIGURED]);
  assert.ok(destroy.new_state.msgpack.equals(prior), 'the object is kept while it cannot be deleted');
  assert.deepEqual(s.requests(), []);
});

test('plan edge cases', T, async (t) => {
  const s = await resourceSession(t);
  const stored = createdState(s, '1001', { port: null });

  // Port 0 over a null port: equivalent, so the plan is the prior state.
  const zero = await s.plan(stored, { ...stored, port: 0 });
  assert.deepEqual(stateOf(zero.planned_state), stored);
  assert.equal(zero.planned_private.toString(), SHIM);

  // Removing port: over 80 it is planned null, over 0 nothing changes.
  const from80 = await s.plan({ ...stored, port: 80 }, stored);
  assert.equal(stateOf(from80.planned_state).port, null);
  const from0 = await s.plan({ ...stored, port: 0 }, stored);
  assert.equal(stateOf(from0.planned_state).port, 0);
  assert.equal(from0.planned_private.length, 0);

  // Empty string and empty set configured on create stay null.
  const empties = await s.plan(null, s.proposed({ ...CONFIG, website_host: '', contact_group: [] }, null));
  assert.equal(stateOf(empties.planned_state).website_host, null);
  assert.equal(stateOf(empties.planned_state).contact_group, null);

  // A decomposed name comes back composed, in the plan, the request and the state.
  const decomposed = { ...CONFIG, website_name: 'Cafe\u0301 site' };
  const plan = await s.plan(null, s.proposed(decomposed, null));
  assert.equal(stateOf(plan.planned_state).website_name, 'Caf\u00e9 site');
  s.newRequests();
  const created = await s.apply(null, plan.planned_state.msgpack);
  assert.deepEqual(shortAll(created.diagnostics), []);
  assert.equal(formValue(s.newRequests()[0].body, 'WebsiteName'), 'Caf%C3%A9+site');
  assert.equal(stateOf(created.new_state).website_name, 'Caf\u00e9 site');
});

test('state upgrade from JSON and flat forms', T, async (t) => {
  const s = await resourceSession(t, { configure: false });
  const json = await s.rpc('UpgradeResourceState', {
    type_name: 'statuscake_test',
    version: 0,
    raw_state: { json: Buffer.from('{"id":"7","website_name":"n","retired_attribute":1}'), flatmap: {} },
  });
  assert.deepEqual(shortAll(json.diagnostics), []);
  assert.deepEqual(stateOf(json.upgraded_state), s.object({ id: '7', website_name: 'n' }));
  // The log line travels on stderr, which may arrive after the reply.
  await s.plugin.waitFor('the dropped-attribute log line', () =>
    /\[DEBUG\] attribute "retired_attribute" no longer present in schema/.test(s.plugin.stderr) || undefined);

  const flat = await s.rpc('UpgradeResourceState', {
    type_name: 'statuscake_test',
    version: 0,
    raw_state: { json: Buffer.alloc(0), flatmap: { id: '7', port: '80', 'test_tags.#': '0' } },
  });
  assert.deepEqual(stateOf(flat.upgraded_state), s.object({ id: '7', port: 80, test_tags: [] }));

  const nothing = await s.rpc('UpgradeResourceState', {
    type_name: 'statuscake_test', version: 0, raw_state: { json: Buffer.alloc(0), flatmap: {} },
  });
  assert.deepEqual(nothing.diagnostics, []);
  assert.equal(nothing.upgraded_state, null);
});
