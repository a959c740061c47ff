// The demo's story (tools/devhost/demo.js, which scripts/demo runs after
// setting up and building) against the StatusCake stand-in and the real
// plug-in binary (PLUGIN_BINARY): every step must pass its own checks.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { binaryPath } = require('./lib/plugin');
const { runToEnd } = require('./lib/run');

const DEMO = path.join(__dirname, '..', '..', 'tools', 'devhost', 'demo.js');

// The demo with no StatusCake settings of the caller's in its environment.
function runDemo(args) {
  const env = { ...process.env };
  for (const k of ['STATUSCAKE_API_URL', 'STATUSCAKE_USERNAME', 'STATUSCAKE_APIKEY']) delete env[k];
  return runToEnd(process.execPath, [DEMO, ...args], { env });
}

test('the demo runs its whole story against the stand-in', { timeout: 300000 }, async () => {
  const r = await runDemo(['--binary', binaryPath()]);
  assert.equal(r.status, 0, `demo failed:\n${r.stdout}\n${r.stderr}`);
  const steps = [...r.stdout.matchAll(/^=== Step (\d): (.*)$/gm)].map((m) => m[2]);
  assert.deepEqual(steps, [
    'plan a new HTTP test',
    'apply it',
    "the service's view of test 1001",
    'change its check rate and contact groups, and apply in place',
    'import a test that was made outside devhost',
    'destroy everything',
  ]);
  const checks = [...r.stdout.matchAll(/^ {2}ok: (.*)$/gm)].map((m) => m[1]);
  assert.deepEqual(checks, [
    'WebsiteName is "Example homepage"',
    'CheckRate is 300',
    'ContactGroups is [10]',
    'the test identifier after the update is "1001"',
    'CheckRate is 60',
    'ContactGroups is [10,20]',
    'the imported identifier is "1002"',
    'objects left in the state is []',
    'test 1001 no longer exists in the service',
    'test 1002 no longer exists in the service',
  ]);
  assert.match(r.stdout, /Plan: 1 to add, 0 to change, 0 to destroy\./);
  assert.match(r.stdout, /~ update in-place statuscake_test\.homepage \(id 1001\)\n    ~ check_rate    = 300 -> 60\n    ~ contact_group = \["10"\] -> \["10", "20"\]\n/);
  assert.match(r.stdout, /Plan: 0 to add, 0 to change, 2 to destroy\./);
  assert.doesNotMatch(r.stdout, /Cleaning up/);
  assert.equal(r.stderr, '');
});

test('the demo refuses --live without credentials', { timeout: 60000 }, async () => {
  const r = await runDemo(['--live', '--binary', binaryPath()]);
  assert.equal(r.status, 2);
  assert.match(r.stderr, /--live needs STATUSCAKE_USERNAME and STATUSCAKE_APIKEY/);
});
