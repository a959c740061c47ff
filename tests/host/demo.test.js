// The demo's story (tools/devhost/demo.js, which scripts/demo runs after
// setting up and building) against the StatusCake stand-in and the real
// plug-in binary (PLUGIN_BINARY): every step must pass its own checks.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { binaryPath } = require('./lib/plugin');
const { assertDemoStory } = require('./lib/demo_story');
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
  assertDemoStory(r.stdout);
  assert.equal(r.stderr, '');
});

test('the demo refuses --live without credentials', { timeout: 60000 }, async () => {
  const r = await runDemo(['--live', '--binary', binaryPath()]);
  assert.equal(r.status, 2);
  assert.match(r.stderr, /--live needs STATUSCAKE_USERNAME and STATUSCAKE_APIKEY/);
});
