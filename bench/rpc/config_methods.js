// Latency and throughput of the schema and configuration methods over one
// connection to the real plug-in, side by side with the health check (an
// empty unary call on the same connection) in the same run.
//
//   PLUGIN_BINARY=build/statuscake-provider node bench/rpc/config_methods.js
//
// Optional: ROUNDS (sequential rounds, default 5000), SECONDS (length of each
// concurrent phase, default 3), CALLERS (concurrent callers, default 16),
// TLS (1: mutual TLS as a host sets it up, with a P-256 client certificate;
// or the curve of the certificate, e.g. P-521).
'use strict';

const { execFileSync } = require('node:child_process');
const path = require('node:path');

const HOST = path.join(__dirname, '..', '..', 'tests', 'host', 'lib');
const { PluginProcess } = require(path.join(HOST, 'plugin'));
const { unary, cpuTicks, percentile } = require('../driver');
const { connect } = require(path.join(HOST, 'grpc'));
const { objectOf, dynamic } = require(path.join(HOST, 'provider_values'));
const { makeClientCertificate, serverCertificate } = require(path.join(HOST, 'certs'));

const ROUNDS = Number(process.env.ROUNDS || 5000);
const SECONDS = Number(process.env.SECONDS || 3);
const CALLERS = Number(process.env.CALLERS || 16);
const TLS = process.env.TLS && process.env.TLS !== '0' ? (process.env.TLS === '1' ? 'P-256' : process.env.TLS) : null;

// A statuscake_test configuration that sets every configurable attribute.
const FULL = {
  basic_pass: 'secret', basic_user: 'user', branding: 1, check_rate: 300, confirmations: 2,
  contact_group: ['1234', '5678'], custom_header: '{"X-Probe":"1"}', do_not_find: false,
  enable_ssl_alert: true, final_endpoint: 'https://example.com/final', find_string: 'Welcome',
  follow_redirect: true, logo_image: 'https://example.com/logo.png', node_locations: ['EU1', 'US1', 'UK1'],
  paused: false, ping_url: 'https://example.com/ping', port: 443, post_raw: 'a=b', public: 0,
  real_browser: 0, status_codes: '500,502,503', test_tags: ['web', 'prod'], test_type: 'HTTP',
  timeout: 40, trigger_rate: 5, use_jar: 0, user_agent: 'probe/1.0', virus: 0,
  website_host: 'example-host', website_name: 'Example', website_url: 'https://example.com',
};

async function main() {
  const client = TLS ? makeClientCertificate('localhost', TLS) : null;
  const plugin = new PluginProcess({
    STATUSCAKE_APIKEY: undefined,
    STATUSCAKE_USERNAME: undefined,
    PLUGIN_CLIENT_CERT: client ? client.cert : undefined,
  });
  const hs = await plugin.handshake();
  const clients = connect(hs.address, client && { serverCertPem: serverCertificate(hs.cert).pem, ...client });
  const schema = await unary(clients.provider, 'GetSchema', {});
  const names = schema.resource_schemas.statuscake_test.block.attributes.map((a) => a.name);
  const validateRequest = { type_name: 'statuscake_test', config: dynamic(objectOf(names, FULL)) };
  const check = await unary(clients.provider, 'ValidateResourceTypeConfig', validateRequest);
  if (check.diagnostics.length !== 0) throw new Error(`full configuration not valid: ${JSON.stringify(check.diagnostics)}`);

  const methods = [
    ['health check', () => unary(clients.health, 'Check', { service: 'plugin' })],
    ['GetSchema', () => unary(clients.provider, 'GetSchema', {})],
    ['ValidateResourceTypeConfig', () => unary(clients.provider, 'ValidateResourceTypeConfig', validateRequest)],
  ];

  // Warm-up, then sequential rounds, the methods interleaved call by call.
  for (let i = 0; i < 1000; i++) for (const [, f] of methods) await f();
  const samples = methods.map(() => []);
  for (let i = 0; i < ROUNDS; i++) {
    for (let m = 0; m < methods.length; m++) {
      const t0 = process.hrtime.bigint();
      await methods[m][1]();
      samples[m].push(Number(process.hrtime.bigint() - t0) / 1000);
    }
  }
  const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());
  const rows = [];
  for (let m = 0; m < methods.length; m++) {
    const sorted = samples[m].sort((a, b) => a - b);
    rows.push({ name: methods[m][0], median: percentile(sorted, 50), p99: percentile(sorted, 99) });
  }

  // Concurrent callers, one method at a time, with the plug-in's CPU time.
  for (let m = 0; m < methods.length; m++) {
    const f = methods[m][1];
    let calls = 0;
    const before = cpuTicks(plugin.child.pid);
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
    const cpu = (cpuTicks(plugin.child.pid) - before) / ticksPerSecond;
    rows[m].perSecond = calls / elapsed;
    rows[m].cpuPerCall = (cpu / calls) * 1e6;
  }

  const base = rows[0];
  console.log(
    `plug-in ${process.env.PLUGIN_BINARY}; ${TLS ? `mutual TLS (${TLS} client certificate)` : 'plain'}; ` +
      `${ROUNDS} sequential rounds; ${CALLERS} callers for ${SECONDS} s each`,
  );
  console.log('method                       median us  p99 us  median/health  p99/health  calls/s  plug-in CPU us/call');
  for (const r of rows) {
    console.log(
      `${r.name.padEnd(28)} ${r.median.toFixed(1).padStart(9)} ${r.p99.toFixed(1).padStart(7)} ` +
        `${(r.median / base.median).toFixed(2).padStart(14)} ${(r.p99 / base.p99).toFixed(2).padStart(11)} ` +
        `${r.perSecond.toFixed(0).padStart(8)} ${r.cpuPerCall.toFixed(1).padStart(20)}`,
    );
  }
  clients.close();
  await plugin.kill();
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
