// The development host through its own command line, against the real
// plug-in binary (PLUGIN_BINARY) and the StatusCake stand-in: printed plans,
// state files, failures half way, imports, and usage errors.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { binaryPath } = require('./lib/plugin');
const { runToEnd } = require('./lib/run');
const { start } = require('./statuscake-standin/server.js');

const T = { timeout: 120000 };
const DEVHOST = path.join(__dirname, '..', '..', 'tools', 'devhost', 'devhost');
const CREDENTIALS = { username: 'devhost-user', apikey: 'devhost-key' };

// Ports and times differ from run to run.
function masked(text) {
  return text
    .replace(/127\.0\.0\.1:\d+/g, '127.0.0.1:PORT')
    .replace(/\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d/g, 'TIME')
    .replace(/\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)/g, 'TIME');
}

// Runs devhost; resolves to { status, stdout, stderr }.
function devhost(args, { env = {}, binary = binaryPath() } = {}) {
  const full = binary === null ? args : [...args, '--binary', binary];
  return runToEnd(DEVHOST, full, { env: { ...process.env, ...env } });
}

// A work folder with configuration files, a stand-in, and the environment
// that points the plug-in at it.
async function workspace(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'devhost-test-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const standin = await start({ ...CREDENTIALS, port: 0 });
  t.after(() => standin.close());
  const base = `http://127.0.0.1:${standin.port}`;
  const env = {
    STATUSCAKE_API_URL: `${base}/API`,
    STATUSCAKE_USERNAME: CREDENTIALS.username,
    STATUSCAKE_APIKEY: CREDENTIALS.apikey,
  };
  const file = (name) => path.join(dir, name);
  return {
    dir,
    standin,
    env,
    file,
    state: file('state.json'),
    config(name, resources, provider = {}) {
      fs.writeFileSync(file(name), JSON.stringify({ provider, resources }, null, 2));
      return file(name);
    },
    readState() {
      return JSON.parse(fs.readFileSync(file('state.json'), 'utf8'));
    },
    async control(method, route, body) {
      const res = await fetch(`${base}/_standin${route}`, { method, body: body && JSON.stringify(body) });
      return res.json();
    },
    run(args, opts = {}) {
      return devhost(args, { ...opts, env: { ...env, ...(opts.env || {}) } });
    },
  };
}

const HOMEPAGE = {
  website_name: 'Example homepage',
  website_url: 'https://www.example.com/',
  test_type: 'HTTP',
  contact_group: ['10'],
  node_locations: ['UK1'],
  basic_user: 'monitor',
  basic_pass: 'hunter2',
};

test('usage errors exit with status 2 and say what is wrong', T, async () => {
  const cases = [
    [[], /devhost: no command given/],
    [['frobnicate'], /devhost: unknown command "frobnicate"/],
    [['plan'], /devhost: plan needs a configuration file: -c CONFIG/],
    [['apply', '-c', 'c.json'], /devhost: apply needs a state file: -s STATE/],
    [['import', '-c', 'c.json', '-s', 's.json', 'web'], /devhost: import takes NAME and ID \(2 arguments\), 1 given/],
    [['plan', '-c', 'c.json', '-s', 's.json', 'extra'], /devhost: plan takes no arguments, got "extra"/],
    [['plan', '-c', 'c.json', '-s', 's.json', '--protocol', '6'], /devhost: --protocol must be 4 or 5, not "6"/],
    [['plan', '--verbose'], /devhost: unknown option --verbose/],
    [['refresh', '--no-refresh', '-c', 'c.json', '-s', 's.json'], /--no-refresh is for plan, apply and destroy/],
  ];
  for (const [args, message] of cases) {
    const r = await devhost(args, { binary: null });
    assert.equal(r.status, 2, `devhost ${args.join(' ')}: ${r.stderr}`);
    assert.match(r.stderr, message);
    assert.match(r.stderr, /Run "devhost --help" for usage\./);
    assert.equal(r.stdout, '');
  }
  const help = await devhost(['--help'], { binary: null });
  assert.equal(help.status, 0);
  assert.match(help.stdout, /^Usage: devhost COMMAND/);
});

test('unreadable files, a missing binary and a plug-in that does not start exit with status 1', T, async (t) => {
  const w = await workspace(t);
  const good = w.config('good.json', { web: HOMEPAGE });
  fs.writeFileSync(w.file('broken.json'), '{"resources": ');
  fs.writeFileSync(w.file('extra.json'), '{"resources": {}, "variables": {}}');
  fs.writeFileSync(w.file('foreign-state.json'), '{"serial": 3}');
  const notAPlugin = w.file('not-a-plugin.sh');
  fs.writeFileSync(notAPlugin, '#!/bin/sh\necho "no handshake here" >&2\nexit 3\n', { mode: 0o755 });
  const cases = [
    [['plan', '-c', w.file('absent.json'), '-s', w.state], {}, /cannot read the configuration file .*absent\.json: no such file/],
    [['plan', '-c', w.file('broken.json'), '-s', w.state], {}, /the configuration file .*broken\.json is not valid JSON/],
    [['plan', '-c', w.file('extra.json'), '-s', w.state], {}, /has the unknown member "variables"/],
    [['plan', '-c', good, '-s', w.file('foreign-state.json')], {}, /is not a devhost state/],
    [['plan', '-c', good, '-s', w.state], { binary: w.file('absent-binary') },
      /the plug-in binary .*absent-binary does not exist; build it with/],
    [['plan', '-c', good, '-s', w.state], { binary: notAPlugin },
      /did not start: it exited with status 3 before printing its handshake line\nits standard error:\nno handshake here/],
  ];
  for (const [args, opts, message] of cases) {
    const r = await w.run(args, opts);
    assert.equal(r.status, 1, `devhost ${args.join(' ')}: ${r.stderr}`);
    assert.match(r.stderr, message);
  }
  assert.equal(fs.existsSync(w.state), false, 'no state file is written by a failed start');
});

test('schema prints every attribute with type, mode, sensitivity and default', T, async (t) => {
  const w = await workspace(t);
  const r = await w.run(['schema']);
  assert.equal(r.status, 0, r.stderr);
  const lines = r.stdout.split('\n');
  const row = (name) => lines.find((l) => l.trim().split(/\s+/)[0] === name).trim().split(/\s{2,}/);
  assert.match(r.stdout, /^Provider configuration \(schema version 0\)\n  ATTRIBUTE  TYPE    MODE      SENSITIVE  DEFAULT\n/);
  // The credentials come from the environment here: optional, and no value shown.
  assert.deepEqual(row('apikey'), ['apikey', 'string', 'optional', 'no', '(from the environment)']);
  assert.match(r.stdout, /\nResource statuscake_test \(schema version 0\)\n/);
  assert.deepEqual(row('check_rate'), ['check_rate', 'number', 'optional', 'no', '300']);
  assert.deepEqual(row('timeout'), ['timeout', 'number', 'optional', 'no', '40']);
  assert.deepEqual(row('enable_ssl_alert'), ['enable_ssl_alert', 'bool', 'optional', 'no', 'false']);
  assert.deepEqual(row('basic_pass'), ['basic_pass', 'string', 'optional', 'yes']);
  assert.deepEqual(row('contact_group'), ['contact_group', 'set(string)', 'optional', 'no']);
  assert.deepEqual(row('id'), ['id', 'string', 'optional, computed', 'no']);
  assert.deepEqual(row('uptime'), ['uptime', 'number', 'computed', 'no']);
  assert.deepEqual(row('website_url'), ['website_url', 'string', 'required', 'no']);
  const resourceRows = lines.slice(lines.findIndex((l) => l.startsWith('Resource statuscake_test')) + 2)
    .filter((l) => l.trim());
  assert.equal(resourceRows.length, 36);
  assert.doesNotMatch(r.stdout, new RegExp(CREDENTIALS.apikey));
});

const CREATE_PLAN = `
+ create statuscake_test.web
    + basic_pass       = (sensitive value)
    + basic_user       = "monitor"
    + check_rate       = 300
    + contact_group    = ["10"]
    + enable_ssl_alert = false
    + id               = (known after apply)
    + node_locations   = ["UK1"]
    + paused           = false
    + status           = (known after apply)
    + test_id          = (known after apply)
    + test_type        = "HTTP"
    + timeout          = 40
    + trigger_rate     = 5
    + uptime           = (known after apply)
    + website_name     = "Example homepage"
    + website_url      = "https://www.example.com/"

Plan: 1 to add, 0 to change, 0 to destroy.
`;

const UPDATE_PLAN = `statuscake_test.web: refreshed (id 1001), no changes

~ update in-place statuscake_test.web (id 1001)
    ~ basic_pass     = (sensitive value) -> (sensitive value)
    - basic_user     = "monitor" -> null
    ~ check_rate     = 300 -> 60
    ~ contact_group  = ["10"] -> ["10", "20"]
    ~ node_locations = ["UK1"] -> []
    ~ port           = 0 -> 8080
    + test_tags      = ["new"]
      (21 unchanged attributes hidden)

Plan: 0 to add, 1 to change, 0 to destroy.
`;

const DESTROY_PLAN = `statuscake_test.web: refreshed (id 1001), no changes

- destroy statuscake_test.web (id 1001)
    - basic_pass       = (sensitive value)
    - check_rate       = 60
    - confirmations    = 0
    - contact_group    = ["10", "20"]
    - custom_header    = ""
    - do_not_find      = false
    - enable_ssl_alert = false
    - final_endpoint   = ""
    - find_string      = ""
    - follow_redirect  = false
    - id               = "1001"
    - logo_image       = ""
    - node_locations   = []
    - paused           = false
    - port             = 8080
    - post_raw         = ""
    - status           = "Up"
    - status_codes     = ""
    - test_id          = "1001"
    - test_tags        = ["new"]
    - test_type        = "HTTP"
    - timeout          = 40
    - trigger_rate     = 5
    - uptime           = 100
    - use_jar          = 0
    - website_name     = "Example homepage"
    - website_url      = "https://www.example.com/"

Plan: 0 to add, 0 to change, 1 to destroy.
`;

test('create, update in place and destroy: the printed plans, the state file and the service', T, async (t) => {
  const w = await workspace(t);
  const create = w.config('create.json', { web: HOMEPAGE });
  const plan = await w.run(['plan', '-c', create, '-s', w.state]);
  assert.equal(plan.status, 0, plan.stderr);
  assert.equal(masked(plan.stdout), CREATE_PLAN);
  assert.doesNotMatch(plan.stdout, /hunter2/);
  assert.equal(fs.existsSync(w.state), false, 'plan writes no state');

  const apply = await w.run(['apply', '-c', create, '-s', w.state]);
  assert.equal(apply.status, 0, apply.stderr);
  assert.equal(apply.stdout, `${CREATE_PLAN}\nstatuscake_test.web: created (id 1001)\n\n` +
    'Apply complete: 1 added, 0 changed, 0 destroyed.\n');
  const state = w.readState();
  assert.deepEqual(Object.keys(state), ['version', 'resources']);
  assert.equal(state.version, 1);
  const web = state.resources.web;
  assert.equal(web.type, 'statuscake_test');
  assert.equal(web.schema_version, 0);
  assert.equal(Buffer.from(web.private, 'base64').toString(), 'null');
  assert.equal(Object.keys(web.state).length, 36);
  assert.deepEqual(
    { id: web.state.id, test_id: web.state.test_id, check_rate: web.state.check_rate, status: web.state.status,
      contact_group: web.state.contact_group, basic_pass: web.state.basic_pass, port: web.state.port },
    { id: '1001', test_id: '1001', check_rate: 300, status: 'Up', contact_group: ['10'], basic_pass: 'hunter2', port: 0 });
  assert.deepEqual(fs.readdirSync(w.dir).filter((f) => f.includes('.tmp')), [], 'no temporary file is left');

  // Nothing changed: the refreshed object matches the configuration.
  const again = await w.run(['plan', '-c', create, '-s', w.state]);
  assert.equal(again.status, 0, again.stderr);
  assert.equal(again.stdout, 'statuscake_test.web: refreshed (id 1001), no changes\n\n' +
    'No changes: the objects match the configuration.\n\nPlan: 0 to add, 0 to change, 0 to destroy.\n');

  // Changed, added (test_tags), and left out (node_locations, basic_user).
  const { node_locations: _n, basic_user: _u, ...rest } = HOMEPAGE;
  const change = w.config('change.json', {
    web: { ...rest, check_rate: 60, contact_group: ['10', '20'], port: 8080, basic_pass: 'hunter3', test_tags: ['new'] },
  });
  const update = await w.run(['plan', '-c', change, '-s', w.state]);
  assert.equal(update.status, 0, update.stderr);
  assert.equal(update.stdout, UPDATE_PLAN);
  const applied = await w.run(['apply', '-c', change, '-s', w.state]);
  assert.equal(applied.status, 0, applied.stderr);
  assert.equal(applied.stdout, `${UPDATE_PLAN}\nstatuscake_test.web: updated in-place (id 1001)\n\n` +
    'Apply complete: 0 added, 1 changed, 0 destroyed.\n');
  const detail = await w.control('GET', '/tests/1001');
  assert.deepEqual([detail.CheckRate, detail.ContactGroups.map((g) => g.ID), detail.Port], [60, [10, 20], 8080]);
  assert.equal(w.readState().resources.web.state.id, '1001', 'the update keeps the test');

  // An object the configuration no longer has is planned for destruction.
  const none = w.config('none.json', {});
  const destroyPlan = await w.run(['plan', '-c', none, '-s', w.state]);
  assert.equal(destroyPlan.status, 0, destroyPlan.stderr);
  assert.equal(destroyPlan.stdout, DESTROY_PLAN);
  const destroyed = await w.run(['destroy', '-c', change, '-s', w.state]);
  assert.equal(destroyed.status, 0, destroyed.stderr);
  assert.match(destroyed.stdout, /Plan: 0 to add, 0 to change, 1 to destroy\.\n\nstatuscake_test\.web: destroyed\n\nApply complete: 0 added, 0 changed, 1 destroyed\.\n$/);
  assert.deepEqual(w.readState().resources, {});
  assert.deepEqual(await w.control('GET', '/tests/1001'), { error: 'no such test' });
});

test('a failed apply keeps every object the service created', T, async (t) => {
  const w = await workspace(t);
  // The stand-in refuses a test without an address, as the service does.
  const three = (secondURL) => ({
    first: { website_name: 'First', website_url: 'https://first.example/', test_type: 'HTTP' },
    second: { website_name: 'Second', website_url: secondURL, test_type: 'HTTP' },
    third: { website_name: 'Third', website_url: 'https://third.example/', test_type: 'TCP', port: 443 },
  });
  const config = w.config('two.json', three(''));
  const r = await w.run(['apply', '-c', config, '-s', w.state]);
  assert.equal(r.status, 1, r.stderr);
  assert.match(r.stdout, /statuscake_test\.first: created \(id 1001\)\nError: Error creating StatusCake Test: Required data is missing, WebsiteURL is required\n  in statuscake_test\.second \(ApplyResourceChange\)\n/);
  assert.match(r.stdout, /statuscake_test\.third: created \(id 1002\)\n/);
  assert.match(r.stdout, /Apply finished with errors: 2 added, 0 changed, 0 destroyed\.\n$/);
  const state = w.readState();
  assert.deepEqual(Object.keys(state.resources), ['first', 'third']);
  assert.equal(state.resources.first.state.id, '1001');
  assert.equal(state.resources.third.state.port, 443);

  // Once the address is given, only the missing object is created.
  const fixed = w.config('fixed.json', three('https://second.example/'));
  const retry = await w.run(['apply', '-c', fixed, '-s', w.state]);
  assert.equal(retry.status, 0, retry.stderr);
  assert.match(retry.stdout, /Plan: 1 to add, 0 to change, 0 to destroy\./);
  assert.deepEqual(Object.keys(w.readState().resources), ['first', 'third', 'second']);
});

test('a create whose reply is partly unreadable keeps the test it made, and the next apply makes no other', T, async (t) => {
  const w = await workspace(t);
  const config = w.config('c.json', {
    web: { website_name: 'Partly', website_url: 'https://partly.example/', test_type: 'HTTP' },
  });
  await w.control('POST', '/fail-next', { kind: 'amend', members: { Message: 12 } });
  const r = await w.run(['apply', '-c', config, '-s', w.state]);
  assert.equal(r.status, 1, r.stderr);
  assert.match(r.stdout, /Error: Error creating StatusCake Test: the service created or changed test 1001, but its reply could not be read in full: /);
  const state = w.readState();
  assert.equal(state.resources.web.state.id, '1001');
  assert.equal(state.resources.web.state.test_id, '1001');

  const again = await w.run(['apply', '-c', config, '-s', w.state]);
  assert.equal(again.status, 0, again.stderr);
  assert.doesNotMatch(again.stdout, /created/);
  assert.equal((await w.control('GET', '/tests/1002')).error, 'no such test', 'no second test');
});

test('a failed update or destroy keeps the object with its previous state', T, async (t) => {
  const w = await workspace(t);
  const base = { website_name: 'Kept', website_url: 'https://kept.example/', test_type: 'HTTP' };
  const created = await w.run(['apply', '-c', w.config('c.json', { kept: base }), '-s', w.state]);
  assert.equal(created.status, 0, created.stderr);
  const before = fs.readFileSync(w.state, 'utf8');

  // Without a refresh the next API request is the update itself.
  const change = w.config('change.json', { kept: { ...base, check_rate: 120, test_tags: ['new'] } });
  await w.control('POST', '/fail-next', { kind: 'status', status: 503 });
  const update = await w.run(['apply', '--no-refresh', '-c', change, '-s', w.state]);
  assert.equal(update.status, 1, update.stderr);
  assert.match(update.stdout, /Error: Error Updating StatusCake Test: HTTP error: 503 - 503 Service Unavailable\n  in statuscake_test\.kept \(ApplyResourceChange\)\n/);
  assert.match(update.stdout, /statuscake_test\.kept: the update failed; the object keeps its previous state\n/);
  assert.equal(fs.readFileSync(w.state, 'utf8'), before);
  const replan = await w.run(['plan', '-c', change, '-s', w.state]);
  assert.match(replan.stdout, /~ check_rate = 300 -> 120\n    \+ test_tags  = \["new"\]\n/, 'the change is offered again');

  await w.control('POST', '/fail-next', { kind: 'status', status: 500 });
  const destroy = await w.run(['destroy', '--no-refresh', '-c', change, '-s', w.state]);
  assert.equal(destroy.status, 1, destroy.stderr);
  assert.match(destroy.stdout, /Error: HTTP error: 500 - 500 Internal Server Error\n/);
  assert.match(destroy.stdout, /statuscake_test\.kept: the destroy failed; the object keeps its previous state\n/);
  assert.equal(fs.readFileSync(w.state, 'utf8'), before);
  assert.equal((await w.control('GET', '/tests/1001')).TestID, 1001, 'the test still exists');

  const retry = await w.run(['destroy', '-c', change, '-s', w.state]);
  assert.equal(retry.status, 0, retry.stderr);
  assert.deepEqual(w.readState().resources, {});
});

test('import takes an existing test into the state, and refuses what it cannot do', T, async (t) => {
  const w = await workspace(t);
  await w.control('PUT', '/tests/4242', {
    WebsiteName: 'Mail relay', URI: 'mail.example.com', TestType: 'TCP', Port: 25, CheckRate: 600,
  });
  const config = w.config('import.json', {
    mail: { website_name: 'Mail relay', website_url: 'mail.example.com', test_type: 'TCP', port: 25, check_rate: 600 },
  });
  const r = await w.run(['import', '-c', config, '-s', w.state, 'mail', '4242']);
  assert.equal(r.status, 0, r.stderr);
  assert.match(r.stdout, /^statuscake_test\.mail: imported \(id 4242\)\n    check_rate       = 600\n/);
  const mail = w.readState().resources.mail;
  assert.equal(Buffer.from(mail.private, 'base64').toString(), '{"schema_version":"0"}');
  assert.deepEqual([mail.state.id, mail.state.test_id, mail.state.port, mail.state.website_name],
    ['4242', null, 25, 'Mail relay']);
  const plan = await w.run(['plan', '-c', config, '-s', w.state]);
  assert.equal(plan.status, 0, plan.stderr);
  assert.match(plan.stdout, /No changes: the objects match the configuration\./);

  const before = fs.readFileSync(w.state, 'utf8');
  const refusals = [
    [['mail', '4242'], /the resource "mail" is already in the state .* \(id 4242\)/],
    [['other', '4242'], /the resource "other" is not in the configuration/],
  ];
  for (const [args, message] of refusals) {
    const bad = await w.run(['import', '-c', config, '-s', w.state, ...args]);
    assert.equal(bad.status, 1, bad.stderr);
    assert.match(bad.stdout, message);
  }
  const other = w.config('other.json', { ...JSON.parse(fs.readFileSync(config, 'utf8')).resources,
    missing: { website_name: 'Gone', website_url: 'https://gone.example/', test_type: 'HTTP' },
    odd: { website_name: 'Odd', website_url: 'https://odd.example/', test_type: 'HTTP' } });
  const unknownId = await w.run(['import', '-c', other, '-s', w.state, 'missing', '9999']);
  assert.equal(unknownId.status, 1);
  assert.match(unknownId.stdout, /Error: Error Getting StatusCake Test Details for 9999: Error: HTTP error: 404 - 404 Not Found\n  in statuscake_test\.missing \(ReadResource\)\n/);
  const badId = await w.run(['import', '-c', other, '-s', w.state, 'odd', 'x12']);
  assert.equal(badId.status, 1);
  assert.match(badId.stdout, /Error: parsing test identifier "x12": invalid syntax\n/);
  assert.equal(fs.readFileSync(w.state, 'utf8'), before, 'a refused import leaves the state as it was');
});

test('refresh records what changed in the service, and the next plan changes it back', T, async (t) => {
  const w = await workspace(t);
  const config = w.config('c.json', { web: { ...HOMEPAGE, test_tags: ['kept'] } });
  assert.equal((await w.run(['apply', '-c', config, '-s', w.state])).status, 0);
  // Changed behind the plug-in's back, as in the service's web interface.
  await w.control('PUT', '/tests/1001', { CheckRate: 900, Paused: true });
  const r = await w.run(['refresh', '-c', config, '-s', w.state]);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout, 'statuscake_test.web: refreshed (id 1001)\n' +
    '    ~ check_rate = 300 -> 900\n    ~ paused = false -> true\n');
  const state = w.readState().resources.web.state;
  assert.deepEqual([state.check_rate, state.paused, state.test_tags], [900, true, ['kept']]);
  const plan = await w.run(['plan', '-c', config, '-s', w.state]);
  assert.match(plan.stdout, /~ update in-place statuscake_test\.web \(id 1001\)\n    ~ check_rate = 900 -> 300\n    ~ paused     = true -> false\n/);
});

test('diagnostics show severity, summary, origin and attribute path', T, async (t) => {
  const w = await workspace(t);
  const invalid = w.config('invalid.json', { web: { website_name: 'x', test_type: 'HTTP', contact_id: 5 } });
  const r = await w.run(['plan', '-c', invalid, '-s', w.state]);
  assert.equal(r.status, 1);
  assert.equal(r.stdout,
    'Warning: "contact_id": [DEPRECATED] use contact_group instead\n' +
    '  in statuscake_test.web (ValidateResourceTypeConfig)\n\n' +
    'Error: "website_url": required field is not set\n' +
    '  in statuscake_test.web (ValidateResourceTypeConfig)\n\n');

  const nullElement = w.config('null.json', {
    web: { website_name: 'x', website_url: 'https://x.example/', test_type: 'HTTP', test_tags: [null, 'a'] },
  });
  const n = await w.run(['plan', '-c', nullElement, '-s', w.state]);
  assert.equal(n.status, 1);
  assert.match(n.stdout, /^Error: Null value found in list\n  in statuscake_test\.web \(PlanResourceChange\)\n  attribute: test_tags\n  Null values are not allowed for this attribute value\.\n/);

  const typo = w.config('typo.json', { web: { website_name: 'x', website_url: 'u', test_type: 'HTTP', chek_rate: 5 } });
  const u = await w.run(['plan', '-c', typo, '-s', w.state]);
  assert.equal(u.status, 1);
  assert.equal(u.stdout, 'Error: unsupported attribute "chek_rate"\n  in statuscake_test.web (configuration)\n\n');

  // Without credentials anywhere, the provider configuration is refused.
  const bare = await w.run(['plan', '-c', w.config('bare.json', {}), '-s', w.state],
    { env: { STATUSCAKE_USERNAME: '', STATUSCAKE_APIKEY: '' } });
  assert.equal(bare.status, 1);
  assert.match(bare.stdout, /Error: "username": required field is not set\n  in provider configuration \(PrepareProviderConfig\)\n/);
});

test('--log shows the plug-in log lines, and never the API key', T, async (t) => {
  const w = await workspace(t);
  const config = w.config('c.json', { web: HOMEPAGE });
  const quiet = await w.run(['apply', '-c', config, '-s', w.state]);
  assert.equal(quiet.status, 0, quiet.stderr);
  assert.equal(quiet.stderr, '');
  const r = await w.run(['destroy', '--log', '-c', config, '-s', w.state]);
  assert.equal(r.status, 0, r.stderr);
  const log = masked(r.stderr);
  assert.match(log, /\{"@level":"debug","@message":"plugin address","@timestamp":"TIME","address":"127\.0\.0\.1:PORT","network":"tcp"\}\n/);
  assert.match(log, /TIME \[DEBUG\] Deleting StatusCake Test: 1001\n/);
  assert.doesNotMatch(r.stderr, new RegExp(CREDENTIALS.apikey));
});
