// devhost with --protocol 4: the same commands as over protocol 5 print the
// same plans, leave the same states and send the same requests to the
// StatusCake stand-in.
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

const CREATE = {
  web: {
    website_name: 'Example homepage', website_url: 'https://www.example.com/', test_type: 'HTTP',
    contact_group: ['10'], node_locations: ['UK1'], basic_user: 'monitor', basic_pass: 'hunter2',
  },
};
const CHANGE = {
  web: {
    website_name: 'Example homepage', website_url: 'https://www.example.com/', test_type: 'HTTP',
    contact_group: ['10', '20'], check_rate: 60, port: 8080, basic_pass: 'hunter3', test_tags: ['new'],
  },
};

// Runs the commands of one lifecycle with `protocol` against a stand-in of
// its own; resolves to what each command printed, the states after each,
// and the requests the stand-in received.
async function lifecycle(t, protocol) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `devhost-p${protocol}-`));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const standin = await start({ ...CREDENTIALS, port: 0 });
  t.after(() => standin.close());
  const env = {
    ...process.env,
    STATUSCAKE_API_URL: `http://127.0.0.1:${standin.port}/API`,
    STATUSCAKE_USERNAME: CREDENTIALS.username,
    STATUSCAKE_APIKEY: CREDENTIALS.apikey,
  };
  const config = (name, resources) => {
    const file = path.join(dir, name);
    fs.writeFileSync(file, JSON.stringify({ provider: {}, resources }));
    return file;
  };
  const create = config('create.json', CREATE);
  const change = config('change.json', CHANGE);
  const state = path.join(dir, 'state.json');
  const steps = [
    ['plan', '-c', create], ['apply', '-c', create], ['plan', '-c', create], ['refresh', '-c', create],
    ['apply', '-c', change], ['destroy', '-c', change], ['import', 'web', '1001', '-c', create],
  ];
  const out = [];
  for (const step of steps) {
    const r = await runToEnd(DEVHOST, [...step, '-s', state, '--protocol', String(protocol), '--binary', binaryPath()], { env });
    const stored = fs.existsSync(state) ? JSON.parse(fs.readFileSync(state, 'utf8')) : null;
    // The plan's private data differs by protocol; the states themselves must not.
    if (stored) for (const e of Object.values(stored.resources)) delete e.private;
    out.push({ step: step[0], status: r.status, stdout: r.stdout, stored });
  }
  const requests = standin.requests().map((r) => `${r.method} ${r.url} ${r.body}`);
  return { out, requests };
}

test('devhost --protocol 4 prints, stores and sends what --protocol 5 does', T, async (t) => {
  const five = await lifecycle(t, 5);
  const four = await lifecycle(t, 4);
  assert.deepEqual(four.out, five.out);
  assert.deepEqual(four.requests, five.requests);
  // The lifecycle did what it says: created, updated, destroyed; the import
  // of the destroyed test fails.
  assert.deepEqual(four.out.map((s) => s.status), [0, 0, 0, 0, 0, 0, 1]);
  assert.match(four.out[1].stdout, /statuscake_test\.web: created \(id 1001\)/);
  assert.match(four.out[4].stdout, /~ check_rate     = 300 -> 60/);
  assert.match(four.out[5].stdout, /statuscake_test\.web: destroyed/);
  assert.equal(four.requests.filter((r) => r.startsWith('PUT /API/Tests/Update')).length, 2);
});
