// The development host as a user lives with it when something takes long or
// goes away: Ctrl-C and SIGTERM during a stalled apply stop the plug-in and
// leave no plug-in process behind, a long call reports itself on standard
// error every 10 s, a stall is ended by the plug-in's own limit (its
// diagnostic, not devhost's deadline), and `state rm` forgets a test that
// was deleted outside. Against the real plug-in (PLUGIN_BINARY) and the
// StatusCake stand-in, whose queued "stall" failure holds a request
// unanswered.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { binaryPath } = require('./lib/plugin');
const { runToEnd } = require('./lib/run');
const { start } = require('./statuscake-standin/server.js');

const DEVHOST = path.join(__dirname, '..', '..', 'tools', 'devhost', 'devhost');
const CREDENTIALS = { username: 'interrupt-user', apikey: 'interrupt-key' };
const HOMEPAGE = { website_name: 'Example homepage', website_url: 'https://www.example.com/', test_type: 'HTTP' };

// A work folder with one configuration, a stand-in, and the environment that
// points the plug-in at it.
async function workspace(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'devhost-interrupts-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const standin = await start({ ...CREDENTIALS, port: 0 });
  t.after(() => standin.close());
  const base = `http://127.0.0.1:${standin.port}`;
  const config = path.join(dir, 'config.json');
  fs.writeFileSync(config, JSON.stringify({ resources: { homepage: HOMEPAGE } }));
  const env = {
    ...process.env,
    STATUSCAKE_API_URL: `${base}/API`,
    STATUSCAKE_USERNAME: CREDENTIALS.username,
    STATUSCAKE_APIKEY: CREDENTIALS.apikey,
  };
  const args = (command) => [command, '-c', config, '-s', path.join(dir, 'state.json'), '--binary', binaryPath()];
  return {
    dir,
    env,
    args,
    state: path.join(dir, 'state.json'),
    control: async (method, route, body) =>
      (await fetch(`${base}/_standin${route}`, { method, body: body && JSON.stringify(body) })).json(),
    api: (method, route) => fetch(`${base}/API${route}`,
      { method, headers: { Username: CREDENTIALS.username, API: CREDENTIALS.apikey } }),
    run: (argv) => runToEnd(DEVHOST, argv, { env }),
  };
}

// devhost started in the background: its output as it comes, its exit.
function startDevhost(t, w, argv) {
  const child = spawn(DEVHOST, argv, { env: w.env, stdio: ['ignore', 'pipe', 'pipe'] });
  const run = { child, stdout: '', stderr: '' };
  child.stdout.on('data', (d) => { run.stdout += d; });
  child.stderr.on('data', (d) => { run.stderr += d; });
  run.exited = new Promise((resolve) => child.on('close', (status, signal) => resolve({ status, signal })));
  t.after(() => child.kill('SIGKILL'));
  // Resolves once `re` matches standard error; rejects if devhost ends first.
  run.waitForStderr = (re) => new Promise((resolve, reject) => {
    const check = () => {
      if (re.test(run.stderr)) {
        child.stderr.off('data', check);
        resolve();
      }
    };
    child.stderr.on('data', check);
    run.exited.then(() => reject(new Error(`devhost ended before ${re}:\n${run.stdout}\n${run.stderr}`)));
    check();
  });
  return run;
}

// The processes whose parent is `pid` (Linux's /proc).
function childrenOf(pid) {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
    } catch {
      continue;  // gone meanwhile
    }
    // "PID (COMM) STATE PPID ...": the command may hold blanks and brackets.
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(fields[1]) === pid) out.push(Number(name));
  }
  return out;
}

function exists(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    if (e.code === 'ESRCH') return false;
    throw e;
  }
}

// An apply whose create request the stand-in never answers, run until
// devhost reports the stall; resolves to the run and the plug-in's pid.
async function stalledApply(t, w, extra = []) {
  await w.control('POST', '/fail-next', { kind: 'stall' });
  const run = startDevhost(t, w, [...w.args('apply'), ...extra]);
  await run.waitForStderr(/^still applying statuscake_test\.homepage \(10 s\)$/m);
  const children = childrenOf(run.child.pid);
  assert.equal(children.length, 1, `one plug-in process under devhost: ${children}`);
  return { run, plugin: children[0] };
}

test('Ctrl-C during a stalled apply: one line every 10 s until then, the plug-in stopped and gone, status 130',
  { timeout: 120000 }, async (t) => {
    const w = await workspace(t);
    const { run, plugin } = await stalledApply(t, w);
    assert.doesNotMatch(run.stdout, /still/, 'progress lines stay off standard output');
    run.child.kill('SIGINT');
    const end = await run.exited;
    assert.deepEqual(end, { status: 130, signal: null }, run.stderr);
    assert.equal(exists(plugin), false, `the plug-in (pid ${plugin}) outlived devhost`);
    assert.match(run.stderr, /^devhost: interrupted; stopping the plug-in \(it was applying statuscake_test\.homepage\); Ctrl-C again ends it at once$/m);
    assert.match(run.stderr, /look for the test in StatusCake and import it/);
    // The stall began before anything was applied: nothing is in the state.
    assert.equal(fs.existsSync(w.state) ? Object.keys(JSON.parse(fs.readFileSync(w.state, 'utf8')).resources).length : 0, 0);
  });

test('Ctrl-C under protocol 4: Control.Quit, and the plug-in is gone', { timeout: 120000 }, async (t) => {
  const w = await workspace(t);
  const { run, plugin } = await stalledApply(t, w, ['--protocol', '4']);
  run.child.kill('SIGINT');
  const end = await run.exited;
  assert.deepEqual(end, { status: 130, signal: null }, run.stderr);
  assert.equal(exists(plugin), false, `the plug-in (pid ${plugin}) outlived devhost`);
  assert.match(run.stderr, /^devhost: interrupted; stopping the plug-in \(it was applying statuscake_test\.homepage\)/m);
});

// A stopped plug-in (SIGSTOP) cannot answer Shutdown, nor exit.
test('SIGTERM: a plug-in that does not exit after Shutdown is killed; a second Ctrl-C kills it at once',
  { timeout: 120000 }, async (t) => {
    const w = await workspace(t);
    await t.test('SIGTERM, then the kill after the grace second', async (tt) => {
      const { run, plugin } = await stalledApply(tt, w);
      process.kill(plugin, 'SIGSTOP');
      run.child.kill('SIGTERM');
      const end = await run.exited;
      assert.deepEqual(end, { status: 143, signal: null }, run.stderr);
      assert.match(run.stderr, /^devhost: terminated; stopping the plug-in/m);
      assert.equal(exists(plugin), false, `the plug-in (pid ${plugin}) outlived devhost`);
    });
    await t.test('a second SIGINT within the grace second', async (tt) => {
      const { run, plugin } = await stalledApply(tt, w);
      process.kill(plugin, 'SIGSTOP');
      run.child.kill('SIGINT');
      await run.waitForStderr(/^devhost: interrupted; stopping the plug-in/m);
      run.child.kill('SIGINT');
      const end = await run.exited;
      assert.deepEqual(end, { status: 130, signal: null }, run.stderr);
      assert.match(run.stderr, /^devhost: SIGINT again: ending the plug-in at once$/m);
      assert.equal(exists(plugin), false, `the plug-in (pid ${plugin}) outlived devhost`);
    });
  });

test("a service that never answers: the plug-in's no-progress diagnostic, not devhost's deadline",
  { timeout: 300000 }, async (t) => {
    const w = await workspace(t);
    await w.control('POST', '/fail-next', { kind: 'stall' });
    const r = await w.run(w.args('apply'));
    assert.equal(r.status, 1, r.stdout + r.stderr);
    assert.match(r.stdout, /^Error: Error creating StatusCake Test: .*no reply byte for 120 s; the request was abandoned$/m);
    assert.doesNotMatch(r.stdout + r.stderr, /Deadline Exceeded|deadline/i);
    // One line for each 10 s that passed, each 10 s later than the one before.
    const lines = r.stderr.match(/^still applying statuscake_test\.homepage \(\d+ s\)$/gm) || [];
    assert.ok(lines.length >= 11, r.stderr);
    assert.deepEqual(lines.map((l) => Number(/\((\d+) s\)/.exec(l)[1])), lines.map((_, i) => 10 * (i + 1)));
  });

test('state rm forgets a test deleted outside, so the plan that failed on it plans it anew', { timeout: 120000 }, async (t) => {
  const w = await workspace(t);
  const apply = await w.run(w.args('apply'));
  assert.equal(apply.status, 0, apply.stdout + apply.stderr);
  assert.match(apply.stdout, /^statuscake_test\.homepage: created \(id 1001\)$/m);
  const saved = JSON.parse(fs.readFileSync(w.state, 'utf8'));

  // Deleted in the service behind devhost's back: every refresh fails.
  assert.equal((await w.api('DELETE', '/Tests/Details?TestID=1001')).status, 200);
  const failing = await w.run(w.args('plan'));
  assert.equal(failing.status, 1, failing.stdout);
  assert.match(failing.stdout, /^Error: Error Getting StatusCake Test Details for 1001: /m);

  const unknown = await w.run(['state', 'rm', '-s', w.state, 'statuscake_test.other']);
  assert.equal(unknown.status, 1);
  assert.equal(unknown.stderr, `devhost: the state ${w.state} holds no object statuscake_test.other\n`);
  assert.deepEqual(JSON.parse(fs.readFileSync(w.state, 'utf8')), saved, 'a failed rm leaves the state as it was');

  const rm = await w.run(['state', 'rm', '-s', w.state, 'statuscake_test.homepage']);
  assert.equal(rm.status, 0, rm.stderr);
  assert.equal(rm.stdout, 'statuscake_test.homepage (id 1001): removed from the state; the service still holds whatever it had\n');
  assert.deepEqual(JSON.parse(fs.readFileSync(w.state, 'utf8')), { ...saved, resources: {} });

  const plan = await w.run(w.args('plan'));
  assert.equal(plan.status, 0, plan.stdout + plan.stderr);
  assert.match(plan.stdout, /^\+ create statuscake_test\.homepage$/m);
  assert.match(plan.stdout, /Plan: 1 to add, 0 to change, 0 to destroy\./);
  assert.equal((await w.control('GET', '/requests')).filter((q) => q.method === 'DELETE').length, 1,
    'state rm sends nothing to the service');
});
