// The time from sending the stop to the end of the process, as a host sees
// it: protocol 5's Shutdown and protocol 4's Control.Quit, each with nothing
// in flight and with HELD applies waiting for a service that accepts the
// request and never answers. Prints the median and the largest of ROUNDS
// stops per case, and the exit statuses seen.
//
//   PLUGIN_BINARY=build/statuscake-provider node bench/stop/stop.js
//
// Optional: ROUNDS (default 10), HELD (default 4), CASES (the numbers of the
// cases to run, 1 to 4, comma-separated; default all).
'use strict';

const path = require('node:path');

const HOST = path.join(__dirname, '..', '..', 'tests', 'host');
const { PluginProcess } = require(path.join(HOST, 'lib', 'plugin'));
const { connect, call } = require(path.join(HOST, 'lib', 'grpc'));
const { connectNetRPC } = require(path.join(HOST, 'lib', 'netrpc-client'));
const { ResourceSession, TYPE, CREDENTIALS, dv } = require(path.join(HOST, 'lib', 'resource_session'));
const { percentile } = require('../driver');
const { silentService } = require(path.join(HOST, 'lib', 'silent_service'));

const ROUNDS = Number(process.env.ROUNDS || 10);
const HELD = Number(process.env.HELD || 4);

async function until(ready) {
  while (!ready()) await new Promise((r) => setTimeout(r, 5));
}

function env(service, protocol) {
  return {
    PLUGIN_PROTOCOL_VERSIONS: protocol === 5 ? '5' : undefined,
    STATUSCAKE_API_URL: `http://127.0.0.1:${service.address().port}/API`,
    STATUSCAKE_USERNAME: CREDENTIALS.username,
    STATUSCAKE_APIKEY: CREDENTIALS.apikey,
  };
}

// One stop over protocol 5; resolves with { ms, status }.
async function stop5(service, held) {
  const p = new PluginProcess(env(service, 5));
  const hs = await p.handshake();
  const clients = connect(hs.address);
  if (held > 0) {
    const { reply } = await call(clients.provider, 'GetSchema', {});
    const s = new ResourceSession({ standin: null, plugin: p, clients, schema: reply.resource_schemas[TYPE] });
    await s.configure();
    const proposed = s.proposed({ website_name: 'held', website_url: 'https://held.example/', test_type: 'HTTP' }, null);
    const plan = await s.plan(null, proposed);
    const before = service.requests;
    for (let i = 0; i < held; i++) {
      call(clients.provider, 'ApplyResourceChange', {
        type_name: TYPE, prior_state: dv(null), planned_state: plan.planned_state, config: dv(proposed),
        planned_private: plan.planned_private,
      }, 60000);
    }
    await until(() => service.requests >= before + held);
  } else {
    await call(clients.health, 'Check', { service: 'plugin' });
  }
  const t0 = process.hrtime.bigint();
  call(clients.controller, 'Shutdown', {});
  const status = await p.exited;
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  clients.close();
  return { ms, status };
}

// One stop over protocol 4.
async function stop4(service, held) {
  const p = new PluginProcess(env(service, 4));
  const hs = await p.handshake();
  const c = await connectNetRPC(hs.address);
  let rpc;
  if (held > 0) {
    ({ rpc } = await c.provider());
    await rpc.call('Plugin.Configure', {});
    const info = { id: 'statuscake_test.held', type: 'statuscake_test' };
    const diff = await rpc.call('Plugin.Diff', {
      info, state: null, config: { website_name: 'held', website_url: 'https://held.example/', test_type: 'HTTP' },
    });
    const before = service.requests;
    for (let i = 0; i < held; i++) rpc.call('Plugin.Apply', { info, state: null, diff: diff.diff }, 60000).catch(() => {});
    await until(() => service.requests >= before + held);
  } else {
    await c.ping();
  }
  const t0 = process.hrtime.bigint();
  c.quit().catch(() => {});
  const status = await p.exited;
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  if (rpc) rpc.failAll(new Error('ended'));
  c.close();
  return { ms, status };
}

async function main() {
  const service = await silentService();
  const cases = [
    ['protocol 5, Shutdown, nothing in flight', () => stop5(service, 0)],
    [`protocol 5, Shutdown, ${HELD} applies held`, () => stop5(service, HELD)],
    ['protocol 4, Control.Quit, nothing in flight', () => stop4(service, 0)],
    [`protocol 4, Control.Quit, ${HELD} applies held`, () => stop4(service, HELD)],
  ];
  const only = process.env.CASES ? new Set(process.env.CASES.split(',').map(Number)) : null;
  for (const [index, [name, once]] of cases.entries()) {
    if (only && !only.has(index + 1)) continue;
    const times = [];
    const statuses = new Set();
    for (let i = 0; i < ROUNDS; i++) {
      const { ms, status } = await once();
      times.push(ms);
      statuses.add(JSON.stringify(status));
    }
    times.sort((a, b) => a - b);
    console.log(`${name}: median ${percentile(times, 50).toFixed(1)} ms, max ${times[times.length - 1].toFixed(1)} ms ` +
                `over ${ROUNDS} stops; exit ${[...statuses].join(' ')}`);
  }
  service.stop();
  process.exit(0);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
