// Plugin.Diff over protocol 4 against the real plug-in: a realistic update
// (a full stored state and a configuration that changes test_type and adds
// a contact group), side by side with Plugin.DataSources (an answer without
// work, the cost of the streams and the call codec alone) in the same run:
//  - median and p99 of sequential calls on one stream;
//  - calls per second with IN_FLIGHT calls outstanding on one stream, and
//    spread over 16 streams (16 dispensed providers, IN_FLIGHT/16 each);
//  - the plug-in's CPU time per call.
//
//   PLUGIN_BINARY=build/statuscake-provider node bench/netrpc/diff.js
//
// Optional: ROUNDS (sequential calls, default 3000), SECONDS (length of each
// concurrent phase, default 3), IN_FLIGHT (calls outstanding, default 32).
'use strict';

const path = require('node:path');

const HOST = path.join(__dirname, '..', '..', 'tests', 'host');
const { PluginProcess } = require(path.join(HOST, 'lib', 'plugin'));
const { cpuTicks, percentile, STORED } = require('../driver');
const { connectNetRPC, flatten } = require(path.join(HOST, 'lib', 'netrpc-client'));

const ROUNDS = Number(process.env.ROUNDS || 3000);
const SECONDS = Number(process.env.SECONDS || 3);
const IN_FLIGHT = Number(process.env.IN_FLIGHT || 32);
const STREAMS = 16;

const COMPUTED = new Set(['id', 'test_id', 'status', 'uptime']);
const STATE = { id: '1001', attributes: flatten(STORED) };
const CONFIG = Object.fromEntries(Object.entries(STORED).filter(([k, v]) => !COMPUTED.has(k) && v !== null));
const DIFF_ARG = {
  info: { id: 'statuscake_test.bench', type: 'statuscake_test' },
  state: STATE,
  config: { ...CONFIG, test_type: 'TCP', contact_group: ['1234', '5678', '9012'] },
};

// Keeps `inFlight` calls of `call` outstanding for SECONDS, spread over the
// clients; returns calls per second and plug-in CPU microseconds per call.
async function concurrently(pid, clients, inFlight, call) {
  const ticks = cpuTicks(pid);
  const driver = process.cpuUsage();
  const end = Date.now() + SECONDS * 1000;
  let calls = 0;
  const start = process.hrtime.bigint();
  await Promise.all(Array.from({ length: inFlight }, async (_, i) => {
    const rpc = clients[i % clients.length];
    while (Date.now() < end) {
      await call(rpc);
      calls++;
    }
  }));
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const cpuSeconds = (cpuTicks(pid) - ticks) / 100;
  const used = process.cpuUsage(driver);
  return {
    perSecond: calls / seconds,
    cpuPerCall: (cpuSeconds / calls) * 1e6,
    driverBusy: (used.user + used.system) / 1e6 / seconds,
  };
}

async function main() {
  const plugin = new PluginProcess({ PLUGIN_PROTOCOL_VERSIONS: undefined });
  const hs = await plugin.handshake();
  const conn = await connectNetRPC(hs.address);
  const providers = [];
  for (let i = 0; i < STREAMS; i++) providers.push((await conn.provider()).rpc);
  const one = [providers[0]];

  const methods = {
    'Plugin.Diff (update)': async (rpc) => {
      const r = await rpc.call('Plugin.Diff', DIFF_ARG);
      if (r.error || !r.diff) throw new Error(`Diff failed: ${JSON.stringify(r.error)}`);
    },
    'Plugin.DataSources': (rpc) => rpc.call('Plugin.DataSources'),
  };
  // Warm up.
  for (const f of Object.values(methods)) for (let i = 0; i < 200; i++) await f(providers[0]);

  const rows = [];
  for (const [name, f] of Object.entries(methods)) {
    const times = [];
    for (let i = 0; i < ROUNDS; i++) {
      const t0 = process.hrtime.bigint();
      await f(providers[0]);
      times.push(Number(process.hrtime.bigint() - t0) / 1000);
    }
    times.sort((a, b) => a - b);
    const single = await concurrently(plugin.child.pid, one, IN_FLIGHT, f);
    const spread = await concurrently(plugin.child.pid, providers, IN_FLIGHT, f);
    rows.push({ name, median: percentile(times, 50), p99: percentile(times, 99), single, spread });
  }

  console.log(`protocol 4, ${ROUNDS} sequential calls, then ${SECONDS} s with ${IN_FLIGHT} calls in flight`);
  console.log('(CPU us/call: the plug-in\'s; driver: the share of one core this Node driver used)');
  console.log('call                    median us  p99 us   1 stream calls/s  CPU us/call  driver   16 streams calls/s  CPU us/call  driver');
  for (const r of rows) {
    console.log(
      `${r.name.padEnd(22)} ${r.median.toFixed(1).padStart(10)} ${r.p99.toFixed(1).padStart(7)} ` +
        `${r.single.perSecond.toFixed(0).padStart(18)} ${r.single.cpuPerCall.toFixed(1).padStart(12)} ` +
        `${(r.single.driverBusy * 100).toFixed(0).padStart(6)}% ` +
        `${r.spread.perSecond.toFixed(0).padStart(20)} ${r.spread.cpuPerCall.toFixed(1).padStart(12)} ` +
        `${(r.spread.driverBusy * 100).toFixed(0).padStart(6)}%`,
    );
  }
  await conn.quit();
  await plugin.exited;
  conn.close();
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
