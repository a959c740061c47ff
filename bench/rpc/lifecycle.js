// Resource planning and applying over one connection to the real plug-in:
//  - PlanResourceChange for a realistic update (a full stored state and a
//    configuration that changes test_type and adds a contact group), side by
//    side with the health check (an empty unary call on the same connection)
//    in the same run: median and p99 of sequential calls, calls per second
//    with concurrent callers, and the plug-in's CPU time per call;
//  - ApplyResourceChange creates (each one PUT and the closing detail GET)
//    against the StatusCake stand-in, with concurrent callers: applies per
//    second, and the TCP connections the plug-in opened to the stand-in.
//
//   PLUGIN_BINARY=build/statuscake-provider node bench/rpc/lifecycle.js
//
// Optional: ROUNDS (sequential rounds, default 5000), SECONDS (length of each
// concurrent phase, default 3), CALLERS (concurrent callers, default 16),
// PHASES (which parts to run: "plan", "apply" or both, default "plan,apply"),
// STOP_SIGNAL (what ends the plug-in at the end, default SIGKILL; SIGTERM or
// SIGINT lets a profiler started in its place, valgrind or perf record,
// write its output).
// The concurrent phases also report the plug-in's context switches per call
// (every thread's, voluntary and involuntary), the cost of handing calls
// between threads.
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const { execFileSync, spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');

const HOST = path.join(__dirname, '..', '..', 'tests', 'host');
const { PluginProcess } = require(path.join(HOST, 'lib', 'plugin'));
const { unary, cpuTicks, percentile, STORED } = require('../driver');
const { connect } = require(path.join(HOST, 'lib', 'grpc'));
const { objectOf, dynamic, encode, UNKNOWN } = require(path.join(HOST, 'lib', 'provider_values'));

const ROUNDS = Number(process.env.ROUNDS || 5000);
const SECONDS = Number(process.env.SECONDS || 3);
const CALLERS = Number(process.env.CALLERS || 16);
const PHASES = (process.env.PHASES || 'plan,apply').split(',');
const CREDENTIALS = { username: 'bench-user', apikey: 'bench-key' };

// The stand-in as a process of its own, so that it does not share this
// driver's event loop.
async function startStandin() {
  const child = spawn(process.execPath, [
    path.join(HOST, 'statuscake-standin', 'server.js'),
    '--username', CREDENTIALS.username, '--apikey', CREDENTIALS.apikey, '--port', '0', '--exit-with-stdin',
  ], { stdio: ['pipe', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', () => reject(new Error('the stand-in ended before it listened')));
  });
  return { child, port: JSON.parse(line).port };
}

function standinGet(port, p) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: p }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve(JSON.parse(Buffer.concat(chunks).toString('utf8'))));
    }).on('error', reject);
  });
}

// The context switches of every thread of process `pid` so far.
function contextSwitches(pid) {
  let n = 0;
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    let status;
    try {
      status = fs.readFileSync(`/proc/${pid}/task/${task}/status`, 'utf8');
    } catch {
      continue;  // the thread ended meanwhile
    }
    for (const m of status.matchAll(/^(?:non)?voluntary_ctxt_switches:\s+(\d+)$/gm)) n += Number(m[1]);
  }
  return n;
}

// Runs `f` from CALLERS concurrent callers for SECONDS; returns the calls
// per second, the plug-in's CPU microseconds and its context switches per
// call (threads that ended during the phase are not counted).
async function concurrently(pid, f) {
  const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());
  let calls = 0;
  const before = cpuTicks(pid);
  const switchesBefore = contextSwitches(pid);
  const t0 = process.hrtime.bigint();
  const end = Date.now() + SECONDS * 1000;
  await Promise.all(
    Array.from({ length: CALLERS }, async () => {
      while (Date.now() < end) {
        await f();
        calls++;
      }
    }),
  );
  const elapsed = Number(process.hrtime.bigint() - t0) / 1e9;
  const cpu = (cpuTicks(pid) - before) / ticksPerSecond;
  const switches = contextSwitches(pid) - switchesBefore;
  return { calls, perSecond: calls / elapsed, cpuPerCall: (cpu / calls) * 1e6, switchesPerCall: switches / calls };
}

async function main() {
  const standin = await startStandin();
  const plugin = new PluginProcess({
    STATUSCAKE_API_URL: `http://127.0.0.1:${standin.port}/API`,
    STATUSCAKE_USERNAME: CREDENTIALS.username,
    STATUSCAKE_APIKEY: CREDENTIALS.apikey,
  });
  const hs = await plugin.handshake();
  const clients = connect(hs.address);
  const schema = await unary(clients.provider, 'GetSchema', {});
  const names = schema.resource_schemas.statuscake_test.block.attributes.map((a) => a.name);
  const configured = await unary(clients.provider, 'Configure', { config: dynamic({ apikey: null, username: null }) });
  if (configured.diagnostics.length !== 0) throw new Error(JSON.stringify(configured.diagnostics));

  console.log(`plug-in ${process.env.PLUGIN_BINARY}; ${ROUNDS} sequential rounds; ${CALLERS} callers for ${SECONDS} s each`);
  if (PHASES.includes('plan')) await planPhase(clients, names, plugin.child.pid);
  if (PHASES.includes('apply')) await applyPhase(clients, names, plugin.child.pid, standin.port);
  clients.close();
  await plugin.kill(process.env.STOP_SIGNAL || 'SIGKILL');
  standin.child.kill();
}

async function planPhase(clients, names, pid) {
  // The update plan: test_type HTTP to TCP and one more contact group.
  const prior = objectOf(names, STORED);
  const proposed = { ...prior, test_type: 'TCP', contact_group: ['1234', '5678', '9012'] };
  const planRequest = {
    type_name: 'statuscake_test',
    prior_state: dynamic(prior),
    proposed_new_state: dynamic(proposed),
    config: dynamic({ ...proposed, id: null, test_id: null, status: null, uptime: null }),
    prior_private: Buffer.from('null'),
  };
  const check = await unary(clients.provider, 'PlanResourceChange', planRequest);
  if (check.diagnostics.length !== 0 || check.requires_replace.length !== 0 || !check.planned_private.length) {
    throw new Error(`unexpected plan: ${JSON.stringify(check)}`);
  }

  const methods = [
    ['health check', () => unary(clients.health, 'Check', { service: 'plugin' })],
    ['PlanResourceChange (update)', () => unary(clients.provider, 'PlanResourceChange', planRequest)],
  ];
  for (let i = 0; i < 1000; i++) for (const [, f] of methods) await f();
  const samples = methods.map(() => []);
  for (let i = 0; i < ROUNDS; i++) {
    for (let m = 0; m < methods.length; m++) {
      const t0 = process.hrtime.bigint();
      await methods[m][1]();
      samples[m].push(Number(process.hrtime.bigint() - t0) / 1000);
    }
  }
  const rows = methods.map(([name], m) => {
    const sorted = samples[m].sort((a, b) => a - b);
    return { name, median: percentile(sorted, 50), p99: percentile(sorted, 99) };
  });
  for (let m = 0; m < methods.length; m++) Object.assign(rows[m], await concurrently(pid, methods[m][1]));
  const base = rows[0];
  console.log('method                        median us  p99 us  median/health  p99/health  calls/s  plug-in CPU us/call  switches/call');
  for (const r of rows) {
    console.log(
      `${r.name.padEnd(29)} ${r.median.toFixed(1).padStart(9)} ${r.p99.toFixed(1).padStart(7)} ` +
        `${(r.median / base.median).toFixed(2).padStart(14)} ${(r.p99 / base.p99).toFixed(2).padStart(11)} ` +
        `${r.perSecond.toFixed(0).padStart(8)} ${r.cpuPerCall.toFixed(1).padStart(20)} ${r.switchesPerCall.toFixed(2).padStart(14)}`,
    );
  }
}

// Creates against the stand-in: the planned state of a create, applied.
async function applyPhase(clients, names, pid, standinPort) {
  const createConfig = objectOf(names, {
    website_name: 'bench', website_url: 'https://bench.example', test_type: 'HTTP',
    check_rate: 300, timeout: 40, trigger_rate: 5, paused: false, enable_ssl_alert: false,
    id: UNKNOWN, test_id: UNKNOWN, status: UNKNOWN, uptime: UNKNOWN,
  });
  const applyRequest = {
    type_name: 'statuscake_test',
    prior_state: { msgpack: Buffer.from(encode(null)) },
    planned_state: dynamic(createConfig),
    config: dynamic(createConfig),
    planned_private: Buffer.from('{"_new_extra_shim":{}}'),
  };
  const create = async () => {
    const reply = await unary(clients.provider, 'ApplyResourceChange', applyRequest);
    if (reply.diagnostics.length !== 0) throw new Error(JSON.stringify(reply.diagnostics));
  };
  for (let i = 0; i < 200; i++) await create();
  const applies = await concurrently(pid, create);
  const requests = (await standinGet(standinPort, '/_standin/requests')).length;
  const connections = await standinGet(standinPort, '/_standin/connections');
  console.log(
    `create applies (PUT + GET each): ${applies.perSecond.toFixed(0)}/s with ${CALLERS} callers, ` +
      `plug-in CPU ${applies.cpuPerCall.toFixed(1)} us/apply, ${applies.switchesPerCall.toFixed(2)} context switches/apply; ` +
      `${requests} API requests over ${connections.api} TCP connections (${connections.accepted} accepted by the stand-in)`,
  );
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
