// The README's main command and devhost as a user types them: `scripts/demo`
// with no arguments in a clean environment, and `tools/devhost/devhost`
// without --binary. Both start the plug-in from the repository's build/
// folder, so this suite is registered only for the build in that folder
// (see CMakeLists.txt), where PLUGIN_BINARY is that build's plug-in.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { binaryPath } = require('./lib/plugin');
const { assertDemoStory } = require('./lib/demo_story');
const { runToEnd } = require('./lib/run');
const { start } = require('./statuscake-standin/server.js');

const REPO = path.resolve(__dirname, '..', '..');
const { DEFAULT_BINARY } = require(path.join(REPO, 'tools', 'devhost', 'lib', 'modules.js'));

// A login shell's environment, without anything this suite's runner set
// (PLUGIN_BINARY, sanitizer options, StatusCake settings).
function cleanEnv(extra = {}) {
  const env = { PATH: process.env.PATH, ...extra };
  if (process.env.HOME) env.HOME = process.env.HOME;
  return env;
}

test('the build puts the plug-in where devhost and the demo look for it', () => {
  assert.equal(fs.realpathSync(binaryPath()), fs.realpathSync(DEFAULT_BINARY));
});

test('scripts/demo, as typed, sets up, builds and runs its whole story', { timeout: 600000 }, async () => {
  const r = await runToEnd(path.join('scripts', 'demo'), [], { cwd: REPO, env: cleanEnv() });
  assert.equal(r.status, 0, `scripts/demo failed:\n${r.stdout}\n${r.stderr}`);
  assert.match(r.stdout, new RegExp(`^The plug-in: ${DEFAULT_BINARY.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`, 'm'));
  assertDemoStory(r.stdout);
});

test('devhost without --binary plans, applies and destroys with the built plug-in', { timeout: 120000 }, async (t) => {
  const standin = await start({ username: 'readme-user', apikey: 'readme-key', port: 0 });
  t.after(() => standin.close());
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'readme-devhost-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.copyFileSync(path.join(REPO, 'examples', '01-new-http-test.json'), path.join(dir, 'config.json'));
  const env = cleanEnv({
    STATUSCAKE_API_URL: `http://127.0.0.1:${standin.port}/API`,
    STATUSCAKE_USERNAME: 'readme-user',
    STATUSCAKE_APIKEY: 'readme-key',
  });
  const devhost = (...args) => runToEnd(path.join(REPO, 'tools', 'devhost', 'devhost'),
      [...args, '-c', 'config.json', '-s', 'state.json'], { cwd: dir, env });

  const plan = await devhost('plan');
  assert.equal(plan.status, 0, plan.stderr);
  assert.match(plan.stdout, /\+ create statuscake_test\.homepage\n/);
  assert.match(plan.stdout, /Plan: 1 to add, 0 to change, 0 to destroy\./);

  const apply = await devhost('apply');
  assert.equal(apply.status, 0, apply.stderr);
  assert.match(apply.stdout, /^statuscake_test\.homepage: created \(id 1001\)$/m);
  const state = JSON.parse(fs.readFileSync(path.join(dir, 'state.json'), 'utf8'));
  assert.equal(state.resources.homepage.state.id, '1001');

  const destroy = await devhost('destroy');
  assert.equal(destroy.status, 0, destroy.stderr);
  assert.match(destroy.stdout, /^statuscake_test\.homepage: destroyed$/m);
  const tests = await (await fetch(`http://127.0.0.1:${standin.port}/API/Tests`,
      { headers: { Username: 'readme-user', API: 'readme-key' } })).json();
  assert.deepEqual(tests, []);
});
