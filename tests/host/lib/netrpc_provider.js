// A protocol-4 plug-in against a StatusCake stand-in on loopback, with one
// dispensed provider, for the host suites of the provider object.
'use strict';

const assert = require('node:assert/strict');

const { startPlugin } = require('./plugin');
const { CREDENTIALS } = require('./resource_session');
const { connectNetRPC } = require('./netrpc-client');
const { start: startStandin } = require('../statuscake-standin/server.js');

const INFO = { id: 'statuscake_test.site', type: 'statuscake_test' };
const CONFIG = {
  website_name: 'Lifecycle site',
  website_url: 'https://site.example/health',
  test_type: 'HTTP',
};

// A stand-in and a protocol-4 plug-in pointed at it, with one dispensed
// provider; `configure` runs Plugin.Configure with the credentials from the
// environment.
async function provider4(t, { env = {}, configure = true } = {}) {
  const standin = await startStandin({ ...CREDENTIALS, port: 0 });
  t.after(() => standin.close());
  const p = startPlugin(t, {
    PLUGIN_PROTOCOL_VERSIONS: undefined,
    STATUSCAKE_API_URL: `http://127.0.0.1:${standin.port}/API`,
    STATUSCAKE_USERNAME: CREDENTIALS.username,
    STATUSCAKE_APIKEY: CREDENTIALS.apikey,
    ...env,
  });
  const hs = await p.handshake();
  const conn = await connectNetRPC(hs.address);
  t.after(() => conn.close());
  const { rpc } = await conn.provider();
  if (configure) assert.deepEqual(await rpc.call('Plugin.Configure', {}), { error: null });
  return { standin, p, conn, rpc };
}

module.exports = { provider4, INFO, CONFIG };
