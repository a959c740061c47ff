// A second, independent gRPC client: the Go reference peer's load client
// (grpc-go; built by the fixture in gopeer/) drives the real binary as a
// host does, plain and with mutual TLS: three start-ups (handshake line,
// first GetSchema, idle, Shutdown and exit status 0), then on the last one
// 200 sequential health checks and GetSchema calls and a second of
// PlanResourceChange from 8 concurrent callers, each reply checked to echo
// the prior state. The suite checks from the client's report that every call
// succeeded; the figures it prints are passed on as diagnostics only.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { binaryPath } = require('./lib/plugin');

const LOADCLIENT = process.env.GOPEER_LOADCLIENT;
const SKIP = LOADCLIENT ? false : process.env.GOPEER_MISSING || 'GOPEER_LOADCLIENT is not set';
const T = { timeout: 180000, skip: SKIP };
const STARTUPS = 3;
const CALLS = 200;

// The client's report: one "name value" line per figure.
function report(stdout) {
  const out = {};
  for (const line of stdout.split('\n')) {
    const at = line.indexOf(' ');
    if (at > 0) out[line.slice(0, at)] = line.slice(at + 1);
  }
  return out;
}

function runLoadClient(args, ms) {
  return new Promise((resolve) => {
    execFile(LOADCLIENT, args, { timeout: ms, killSignal: 'SIGKILL', maxBuffer: 1 << 20 }, (err, stdout, stderr) =>
      resolve({ code: err ? (err.killed ? 'killed' : err.code) : 0, stdout, stderr }),
    );
  });
}

for (const mtls of [false, true]) {
  test(`the Go load client${mtls ? ' with mutual TLS' : ''}: every start-up and every call succeeds`, T, async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gopeer-load-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const log = path.join(dir, 'plugin-stderr.log');
    const args = [
      ...(mtls ? ['-mtls'] : []),
      '-startups', String(STARTUPS), '-n', String(CALLS), '-c', '8', '-d', '1s',
      '-timeout', '20s', '-plugin-stderr', log,
      binaryPath(),
    ];
    const run = await runLoadClient(args, 150000);
    const pluginLog = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').slice(-4000) : '');
    const context = () => `loadclient ${args.join(' ')}: exit ${run.code}\nstderr:\n${run.stderr}\nstdout:\n${run.stdout}\nplug-in log (end):\n${pluginLog()}`;
    // Its own checks: an RPC error, a wrong echo or an exit status other
    // than 0 end it with status 1.
    assert.equal(run.code, 0, context());
    assert.doesNotMatch(run.stderr, /loadclient:/, context());
    const r = report(run.stdout);
    const want = {
      mtls: mtls ? '1' : '0',
      startup_runs: String(STARTUPS),
      health_plugin_serving: '1',
      schema_calls: String(CALLS),
      plan_errors: '0',
      // Shutdown stops the plug-in inside the call: the caller sees its
      // connection close, not a reply, and the process ends with status 0.
      shutdown_replied: '0',
      exit_status: '0',
    };
    for (const [name, value] of Object.entries(want)) assert.equal(r[name], value, `${name}\n${context()}`);
    assert.ok(Number(r.schema_response_bytes) > 0, `no GetSchema reply size\n${context()}`);
    assert.ok(Number(r.plan_calls) > 0, `no PlanResourceChange completed\n${context()}`);
    for (const name of ['startup_ms_median', 'first_schema_ms_median', 'health_p50_us', 'schema_p50_us', 'plan_calls', 'plan_p50_us', 'plan_cpu_us_per_call', 'rss_idle_kb', 'threads_idle']) {
      t.diagnostic(`${name} ${r[name]}`);
    }
  });
}
