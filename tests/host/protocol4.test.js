// Protocol 4 as a host that does not ask for version 5 drives it: the
// handshake, the control, standard-output and standard-error streams,
// dispensing, the stream numbers and their 5-second waits, Control.Quit,
// the same under mutual TLS, and bad input. The resource lifecycle and
// Plugin.Input are in protocol4_provider.test.js. Every process a test
// starts is killed when the test ends.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');

const { makeClientCertificate, serverCertificate } = require('./lib/certs');
const { startV4, connected, logLines, waitForLogLine } = require('./lib/netrpc_host');
const { connectNetRPC, FLAGS } = require('./lib/netrpc-client');

const T = { timeout: 60000 };
const WRITER = process.env.NETRPC_OUTPUT_WRITER;

test('the handshake names version 4 and netrpc without PLUGIN_PROTOCOL_VERSIONS', T, async (t) => {
  const { hs } = await startV4(t);
  assert.match(hs.line, /^1\|4\|tcp\|127\.0\.0\.1:\d+\|netrpc\|\n$/);
});

test('control stream: ping, two dispensed providers numbered 1 and 2, unknown and provisioner names', T, async (t) => {
  const { p, hs } = await startV4(t);
  const c = await connected(t, hs);
  assert.equal(await c.ping(), null);

  const first = await c.provider();
  const second = await c.provider();
  assert.equal(first.id, 1);
  assert.equal(second.id, 2);

  // Each provider has its own whole-number flag: only the first has been
  // asked for its schema, so only it refuses a fraction for an int.
  await first.rpc.call('Plugin.GetSchema', { resource_types: ['statuscake_test'] });
  const config = { type: 'statuscake_test', config: { website_name: 'a', website_url: 'b', test_type: 'HTTP', check_rate: 1.5 } };
  assert.deepEqual(await first.rpc.call('Plugin.ValidateResource', config), {
    warnings: [],
    errors: [{ message: 'check_rate: must be a whole number, got 1.5' }],
  });
  assert.deepEqual(await second.rpc.call('Plugin.ValidateResource', config), { warnings: [], errors: [] });

  // A name outside the set, and the provisioner with nothing behind it.
  await assert.rejects(c.dispense('nonesuch'), { message: 'unknown plugin type: nonesuch' });
  await assert.rejects(c.dispense('provisioner'), /provisioner/);
  await assert.rejects(c.control.call('Control.Nothing'), { message: 'unknown method: Control.Nothing' });
  assert.equal(await c.ping(), null);
  // The failed dispenses took no number.
  assert.equal((await c.provider()).id, 3);
  assert.deepEqual(logLines(p).filter((l) => l.includes('[ERR]')), []);
});

test('stream numbers: a dispense never opened times out, a number nobody waits for is closed', T, async (t) => {
  const { p, hs } = await startV4(t);
  const c = await connected(t, hs);
  const opened = Date.now();

  const unclaimed = await c.dispense('provider');
  const stray = await c.openBrokered(4242, { awaitAck: false });
  let strayBytes = 0;
  stray.stream.on('data', (d) => { strayBytes += d.length; });

  const [line, end] = await Promise.all([
    waitForLogLine(p, 'timeout waiting for accept'),
    c.streamEnded(stray.stream.ID()),
  ]);
  assert.match(line, /\[ERR\] plugin: plugin dispense error: provider: timeout waiting for accept$/);
  assert.ok(end.flags & (FLAGS.FIN | FLAGS.RST));
  assert.equal(strayBytes, 0, 'the stray stream got no acknowledgement');
  assert.ok(Date.now() - opened >= 4500, 'both waits last about 5 seconds');

  // The connection goes on; a later stream for the timed-out number finds
  // nobody either, while a fresh dispense works.
  assert.equal(await c.ping(), null);
  const fresh = await c.provider();
  assert.equal(fresh.id, unclaimed + 1);
  assert.deepEqual(await fresh.rpc.call('Plugin.DataSources'), []);
});

test('text written to standard output and standard error arrives on the second and third streams', { ...T, skip: WRITER ? false : 'NETRPC_OUTPUT_WRITER is not set' }, async (t) => {
  const { p, hs } = await startV4(t, {
    LD_PRELOAD: WRITER,
    ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ? process.env.ASAN_OPTIONS + ':' : ''}verify_asan_link_order=0`,
  });
  const c = await connected(t, hs);
  assert.equal(await c.ping(), null);  // serving has started: the streams are redirected
  p.child.kill('SIGUSR1');
  await c.waitForOutput('text written to standard output after the handshake\n', 'stdout');
  p.child.kill('SIGUSR2');
  await c.waitForOutput('text written to standard error after the handshake\n', 'stderr');
  assert.equal(c.stdout, 'text written to standard output after the handshake\n');
  assert.ok(!p.stdout.includes('after the handshake'), 'nothing after the handshake line on the real standard output');
});

test('Control.Quit answers and ends the process with status 0', T, async (t) => {
  const { p, hs } = await startV4(t);
  const c = await connected(t, hs);
  const other = await connected(t, hs);
  assert.equal(await other.ping(), null);
  assert.equal(await c.quit(), null);
  assert.deepEqual(await p.exited, { code: 0, signal: null }, `stderr:\n${p.stderr.slice(-4000)}`);
});

test('mutual TLS: the same streams and calls over TLS; a client without a trusted certificate is refused', T, async (t) => {
  const client = makeClientCertificate();
  const { p, hs } = await startV4(t, { PLUGIN_CLIENT_CERT: client.cert });
  assert.match(hs.line, /^1\|4\|tcp\|127\.0\.0\.1:\d+\|netrpc\|[A-Za-z0-9+/]+\n$/);
  const server = serverCertificate(hs.cert);
  const tlsOptions = { key: client.key, cert: client.cert, serverCertPem: server.pem };

  // A stranger's certificate fails the handshake and is logged; serving
  // goes on.
  const stranger = makeClientCertificate();
  await assert.rejects(
    connectNetRPC(hs.address, { key: stranger.key, cert: stranger.cert, serverCertPem: server.pem }).then((c) => c.ping(3000)),
  );
  await waitForLogLine(p, '[ERR] plugin: error creating the multiplexed connection');

  const c = await connected(t, hs, tlsOptions);
  assert.equal(await c.ping(), null);
  const prov = await c.provider();
  assert.equal(prov.id, 1);
  const resources = await prov.rpc.call('Plugin.Resources');
  assert.deepEqual(resources, [{ name: 'statuscake_test', importable: true, schema_available: true }]);
  await assert.rejects(c.dispense('nonesuch'), { message: 'unknown plugin type: nonesuch' });
  assert.equal(await c.quit(), null);
  assert.deepEqual(await p.exited, { code: 0, signal: null }, `stderr:\n${p.stderr.slice(-4000)}`);
});

test('bad input: invalid JSON ends its connection, other connections are served', T, async (t) => {
  const { p, hs } = await startV4(t);
  const bad = await connected(t, hs);
  const good = await connected(t, hs);
  bad.control.writeRaw('this is not JSON\n');
  await bad.streamEnded(bad.controlStream.ID());
  await waitForLogLine(p, '[ERR] rpc: stream 1: invalid request');
  assert.equal(await good.ping(), null);

  // Wrong shapes get an error reply and the stream goes on.
  const prov = await good.provider();
  await assert.rejects(good.dispense(7), /invalid argument/);
  await assert.rejects(prov.rpc.call('Plugin.Diff', 5), { message: 'invalid argument: a JSON object is required' });
  await assert.rejects(prov.rpc.call('Plugin.Diff', { info: {} }), { message: 'invalid argument: "info": "type" must be a string' });
  await assert.rejects(
    prov.rpc.call('Plugin.Apply', { info: { type: 'statuscake_test' }, state: { attributes: { port: 'eighty' } } }),
    /invalid argument: state: invalid value for "port" in state/,
  );
  await assert.rejects(prov.rpc.call('Plugin.Nothing', {}), { message: 'unknown method: Plugin.Nothing' });
  assert.deepEqual(await prov.rpc.call('Plugin.DataSources'), []);
});

test('bad input: a malformed frame ends that connection only', T, async (t) => {
  const { p, hs } = await startV4(t);
  const good = await connected(t, hs);
  const [host, port] = hs.address.split(':');
  const raw = net.connect(Number(port), host);
  await new Promise((resolve) => raw.once('connect', resolve));
  const closed = new Promise((resolve) => raw.once('close', resolve));
  const received = [];
  raw.on('data', (d) => received.push(d));
  raw.on('error', () => {});
  // A frame header of version 1.
  raw.write(Buffer.from([1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0]));
  await closed;
  // A go away with the protocol-error code, then the end of the connection.
  assert.deepEqual(Buffer.concat(received), Buffer.from([0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1]));
  await waitForLogLine(p, '[ERR] mux: invalid protocol version 1');
  assert.equal(await good.ping(), null);
});
