// The plug-in binary as the host sees it: the handshake, the environment it
// reads, mutual TLS, the plumbing services, interrupts, Shutdown and the
// serve log. Every process a test starts is killed when the test ends.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const { COOKIE_KEY, COOKIE_VALUE, startPlugin } = require('./lib/plugin');
const { connect, call } = require('./lib/grpc');
const { makeClientCertificate, serverCertificate, describeCertificate } = require('./lib/certs');
const { statusOf } = require('./lib/process_stats');

const T = { timeout: 30000 };
const COOKIE_MESSAGE =
  'This binary is a plugin. These are not meant to be executed directly.\n' +
  'Please execute the program that consumes these plugins, which will\n' +
  'load any plugins automatically\n';
const TIMESTAMP = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}(Z|[+-]\d\d:\d\d)$/;

// A plug-in serving protocol 5 and clients connected to it.
async function serving(t, env = {}, tls) {
  const p = startPlugin(t, env);
  const hs = await p.handshake();
  const clients = connect(hs.address, tls && tls(hs));
  t.after(() => clients.close());
  return { p, hs, clients };
}

async function healthy(clients, service = 'plugin') {
  const { err, reply } = await call(clients.health, 'Check', { service });
  assert.equal(err, null, err && err.message);
  assert.equal(reply.status, 'SERVING');
}

// Listens on a free loopback port and returns the server (and its port).
function holdPort(port = 0) {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(port, '127.0.0.1', () => resolve(s));
  });
}

test('version negotiation', T, async (t) => {
  const cases = [
    // [PLUGIN_PROTOCOL_VERSIONS, version, protocol, report on standard error]
    ['5', '5', 'grpc', ''],
    ['4,5', '5', 'grpc', ''],
    ['5,4', '5', 'grpc', ''],
    ['+5', '5', 'grpc', ''],
    [undefined, '4', 'netrpc', ''],
    ['', '4', 'netrpc', ''],
    ['4', '4', 'netrpc', ''],
    ['6', '4', 'netrpc', ''],
    ['3,6', '4', 'netrpc', ''],
    ['4, 5', '4', 'netrpc', 'server sent invalid plugin version " 5"'],
    ['4,,5', '5', 'grpc', 'server sent invalid plugin version ""'],
    ['5,caf\u00e9,\t', '5', 'grpc', 'server sent invalid plugin version "café"server sent invalid plugin version "\\t"'],
    ['99999999999,5', '5', 'grpc', 'server sent invalid plugin version "99999999999"'],
  ];
  for (const [versions, version, protocol, report] of cases) {
    await t.test(`PLUGIN_PROTOCOL_VERSIONS=${JSON.stringify(versions)}`, async (t) => {
      const p = startPlugin(t, { PLUGIN_PROTOCOL_VERSIONS: versions });
      const hs = await p.handshake();
      assert.equal(hs.core, '1');
      assert.equal(hs.version, version);
      assert.equal(hs.protocol, protocol);
      assert.equal(hs.network, 'tcp');
      assert.match(hs.address, /^127\.0\.0\.1:\d+$/);
      assert.equal(hs.cert, '');
      await p.waitForEntry('plugin address', (e) => e['@message'] === 'plugin address');
      // The report has no line end: the next entry continues its line.
      const first = p.stderr.split('\n')[0];
      assert.equal(first.slice(0, first.indexOf('{')), report);
    });
  }
});

test('a huge or strange PLUGIN_PROTOCOL_VERSIONS is reported and skipped', T, async (t) => {
  // Windows holds at most 32767 UTF-16 units in one variable.
  const junk = 'x'.repeat(process.env.PLUGIN_PLATFORM === 'windows' ? 32000 : 100000);
  const p = startPlugin(t, { PLUGIN_PROTOCOL_VERSIONS: `${junk},5,-2147483649,\u0661` });
  const hs = await p.handshake();
  assert.equal(hs.version, '5');
  // The reports go to stderr before the handshake line goes to stdout, but
  // the two pipes are read independently: a 100 kB report can still be in
  // flight when the handshake arrives.
  const second = 'server sent invalid plugin version "-2147483649"';
  await p.waitFor('both reports on stderr', () => p.stderr.includes(second));
  assert.ok(p.stderr.startsWith(`server sent invalid plugin version "${junk}"`));
});

test('a missing or wrong cookie ends the process with status 1', T, async (t) => {
  const cases = [
    ['absent', undefined],
    ['empty', ''],
    ['one character differs', COOKIE_VALUE.slice(0, -1) + 'a'],
    ['trailing blank', COOKIE_VALUE + ' '],
    ['upper case', COOKIE_VALUE.toUpperCase()],
  ];
  for (const [name, value] of cases) {
    await t.test(name, async (t) => {
      const p = startPlugin(t, { [COOKIE_KEY]: value });
      const { code, signal } = await p.exited;
      assert.equal(signal, null);
      assert.equal(code, 1);
      assert.equal(p.stdout, '');
      assert.equal(p.stderr, COOKIE_MESSAGE);
    });
  }
});

test('port selection', T, async (t) => {
  const failures = async (t, env, error) => {
    const p = startPlugin(t, env);
    const { code } = await p.exited;
    assert.equal(code, 0);
    assert.equal(p.stdout, '');
    const entry = p.entries().find((e) => e['@message'] === 'plugin init error');
    assert.ok(entry, p.stderr);
    assert.equal(entry['@level'], 'error');
    assert.equal(entry.error, error);
  };

  await t.test('PLUGIN_MIN_PORT absent', (t) =>
    failures(t, { PLUGIN_MIN_PORT: undefined }, 'parsing "": invalid syntax'));
  await t.test('PLUGIN_MAX_PORT not a number', (t) =>
    failures(t, { PLUGIN_MAX_PORT: '12x' }, 'parsing "12x": invalid syntax'));
  await t.test('PLUGIN_MIN_PORT out of range', (t) =>
    failures(t, { PLUGIN_MIN_PORT: '4294967296' }, 'parsing "4294967296": value out of range'));
  await t.test('minimum above maximum', (t) =>
    failures(t, { PLUGIN_MIN_PORT: '20000', PLUGIN_MAX_PORT: '19999' }, "Couldn't bind plugin TCP listener"));
  await t.test('no port of the range possible', (t) =>
    failures(t, { PLUGIN_MIN_PORT: '-5', PLUGIN_MAX_PORT: '-1' }, "Couldn't bind plugin TCP listener"));

  await t.test('the only port of the range is in use', async (t) => {
    const held = await holdPort();
    t.after(() => held.close());
    const port = String(held.address().port);
    await failures(t, { PLUGIN_MIN_PORT: port, PLUGIN_MAX_PORT: port }, "Couldn't bind plugin TCP listener");
  });

  await t.test('the lowest ports in use: the first free one is bound', async (t) => {
    // Hold two adjacent ports and make sure the third is free; other
    // programs may take ports meanwhile, so a few rounds are allowed.
    for (let attempt = 0; attempt < 20; attempt++) {
      const a = await holdPort();
      const base = a.address().port;
      const held = [a];
      try {
        held.push(await holdPort(base + 1));
        const probe = await holdPort(base + 2);
        await new Promise((r) => probe.close(r));
      } catch {
        held.forEach((s) => s.close());
        continue;
      }
      t.after(() => held.forEach((s) => s.close()));
      const p = startPlugin(t, { PLUGIN_MIN_PORT: String(base), PLUGIN_MAX_PORT: String(base + 5) });
      const hs = await p.handshake();
      assert.equal(hs.address, `127.0.0.1:${base + 2}`);
      return;
    }
    assert.fail('could not arrange three adjacent ports');
  });

  await t.test('port 0 lets the system choose, and the line names it', async (t) => {
    const { hs, clients } = await serving(t, { PLUGIN_MIN_PORT: '0', PLUGIN_MAX_PORT: '0' });
    assert.ok(hs.port > 0);
    await healthy(clients);
  });
});

// A plug-in with mutual TLS whose pool holds `trusted`.
async function mtls(t, trusted) {
  const p = startPlugin(t, { PLUGIN_CLIENT_CERT: trusted.cert });
  const hs = await p.handshake();
  return { p, hs, server: serverCertificate(hs.cert) };
}

test('mutual TLS: the server certificate', T, async (t) => {
  const client = makeClientCertificate();
  const { p, hs, server } = await mtls(t, client);
  assert.ok(hs.cert.length > 0);
  assert.doesNotMatch(hs.cert, /[=\s]/);
  const x = server.x509;
  assert.equal(x.subject, 'O=Orvandale\nCN=localhost');
  assert.equal(x.issuer, x.subject);
  assert.equal(x.subjectAltName, 'DNS:localhost');
  assert.equal(x.ca, true);
  assert.ok(x.checkIssued(x));
  assert.ok(x.verify(x.publicKey));
  assert.equal(x.publicKey.asymmetricKeyDetails.namedCurve, 'secp521r1');
  assert.deepEqual(x.keyUsage, ['1.3.6.1.5.5.7.3.2', '1.3.6.1.5.5.7.3.1']); // client, then server auth
  assert.ok(x.serialNumber.length <= 32, x.serialNumber);
  const now = Date.now();
  const from = Date.parse(x.validFrom);
  const to = Date.parse(x.validTo);
  assert.ok(from <= now - 29000 && from >= now - 60000, x.validFrom);
  const hours = 262980 * 3600 * 1000;
  assert.ok(to >= now + hours - 60000 && to <= now + hours, x.validTo);

  const text = describeCertificate(server.der);
  assert.match(text, /Signature Algorithm: ecdsa-with-SHA512/);
  assert.match(text, /X509v3 Key Usage: critical\s+Digital Signature, Key Encipherment, Key Agreement, Certificate Sign\n/);
  assert.match(text, /X509v3 Basic Constraints: critical\s+CA:TRUE\n/);
  assert.doesNotMatch(text, /pathlen/);

  const info = await p.waitForEntry('the mTLS entry', (e) => e['@message'] === 'configuring server automatic mTLS');
  assert.equal(info['@level'], 'info');
  assert.ok(!p.entries().some((e) => e['@level'] === 'error'), p.stderr);
});

// Nothing in the plug-in sizes itself by the machine's processors: an idle
// plug-in runs the same few threads on any machine.
test('an idle plug-in runs a few threads, whatever the number of processors', T, async (t) => {
  const trusted = makeClientCertificate();
  const cases = {
    plain: async () => (await serving(t)).p,
    'mutual TLS': async () => {
      const { p, hs, server } = await mtls(t, trusted);
      const c = connect(hs.address, { serverCertPem: server.pem, key: trusted.key, cert: trusted.cert });
      t.after(() => c.close());
      await healthy(c);
      return p;
    },
  };
  for (const [name, start] of Object.entries(cases)) {
    await t.test(name, async (t) => {
      const p = await start();
      const pid = p.child.pid;
      if (process.env.PLUGIN_PLATFORM === 'windows') {
        t.skip("run under Wine, the process's threads include Wine's own");
        return;
      }
      await new Promise((r) => setTimeout(r, 300));
      const n = statusOf(pid).threads;
      t.diagnostic(`${n} threads on ${os.cpus().length} processors`);
      assert.ok(n <= 20, `${n} threads at idle`);
    });
  }
});

// Under protocol 5 the program's own standard streams are pipes that nobody
// forwards. The tracing variables of gRPC libraries, which a host may pass
// on, turn nothing on in the plug-in: standard error carries its own log
// alone (a writer that waited for room in a full pipe would stall the calls
// that log).
test('protocol 5: what the program writes to its standard streams holds up no call and reaches no one', T, async (t) => {
  const { p, clients } = await serving(t, { GRPC_VERBOSITY: 'DEBUG', GRPC_TRACE: 'all' });
  const rounds = async (n) => {
    for (let i = 0; i < n; i++) {
      await healthy(clients);
      const { err, reply } = await call(clients.provider, 'GetSchema', {});
      assert.equal(err, null, err && err.message);
      assert.ok(reply.resource_schemas.statuscake_test);
    }
  };
  await rounds(1);
  const lengthBefore = p.stderr.length;
  await rounds(50);
  // Meanwhile the host's standard error carried only the plug-in's own log:
  // JSON entries and "[LEVEL]" lines.
  const after = p.stderr.slice(lengthBefore).split('\n').filter((l) => l !== '');
  const foreign = after.filter((l) => !l.startsWith('{') && !/^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d \[/.test(l));
  assert.deepEqual(foreign.slice(0, 3), []);
});

test('mutual TLS: who may connect', T, async (t) => {
  const trusted = makeClientCertificate();
  const other = makeClientCertificate();
  const { hs, server } = await mtls(t, trusted);
  const clientWith = (cert) => {
    const c = connect(hs.address, cert && { serverCertPem: server.pem, key: cert.key, cert: cert.cert });
    t.after(() => c.close());
    return c;
  };

  await t.test('the trusted client', () => healthy(clientWith(trusted)));
  await t.test('an untrusted client', async () => {
    const { err } = await call(clientWith(other).health, 'Check', { service: 'plugin' }, 3000);
    assert.ok(err);
    assert.equal(err.code, 14); // UNAVAILABLE: the handshake failed
  });
  await t.test('a client without a certificate', async () => {
    const c = connect(hs.address, { serverCertPem: server.pem });
    t.after(() => c.close());
    const { err } = await call(c.health, 'Check', { service: 'plugin' }, 3000);
    assert.ok(err);
    assert.equal(err.code, 14);
  });
  await t.test('a plain-text client', async () => {
    const { err } = await call(clientWith(null).health, 'Check', { service: 'plugin' }, 3000);
    assert.ok(err);
    assert.equal(err.code, 14);
  });
  await t.test('the trusted client still, after the refusals', () => healthy(clientWith(trusted)));
});

test('mutual TLS: several certificates in PLUGIN_CLIENT_CERT are all trusted', T, async (t) => {
  const a = makeClientCertificate();
  const b = makeClientCertificate();
  const p = startPlugin(t, { PLUGIN_CLIENT_CERT: `${a.cert}\nsome text\n${b.cert}` });
  const hs = await p.handshake();
  const server = serverCertificate(hs.cert);
  for (const cert of [a, b]) {
    const c = connect(hs.address, { serverCertPem: server.pem, key: cert.key, cert: cert.cert });
    t.after(() => c.close());
    await healthy(c);
  }
});

test('mutual TLS: no readable certificate in PLUGIN_CLIENT_CERT refuses every client', T, async (t) => {
  const client = makeClientCertificate();
  const cases = [
    'garbage <&> \u00e9',
    '-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n',
    client.key,
  ];
  for (const garbage of cases) {
    await t.test(JSON.stringify(garbage.slice(0, 30)), async (t) => {
      const p = startPlugin(t, { PLUGIN_CLIENT_CERT: garbage });
      const hs = await p.handshake();
      assert.ok(hs.cert.length > 0, 'the line still carries a server certificate');
      // The entry is written before the handshake line, but the two streams
      // reach this process independently: wait for it.
      const entry = await p.waitForEntry('the parse failure entry',
        (e) => e['@message'] === 'client cert provided but failed to parse');
      assert.equal(entry['@level'], 'error');
      assert.equal(entry.cert, garbage);
      assert.ok(!entry.raw.includes('<') && !entry.raw.includes('&'), entry.raw);

      const server = serverCertificate(hs.cert);
      const c = connect(hs.address, { serverCertPem: server.pem, key: client.key, cert: client.cert });
      t.after(() => c.close());
      const { err } = await call(c.health, 'Check', { service: 'plugin' }, 3000);
      assert.ok(err);
      assert.equal(err.code, 14);
      assert.equal(p.exitStatus, undefined, 'still serving');
    });
  }
});

test('health', T, async (t) => {
  const { clients } = await serving(t);
  await healthy(clients, 'plugin');
  await healthy(clients, '');
  for (const name of ['other', 'Plugin', 'plugin ', 'grpc.health.v1.Health', 'x'.repeat(10000)]) {
    const { err } = await call(clients.health, 'Check', { service: name });
    assert.ok(err, name);
    assert.equal(err.code, 5); // NOT_FOUND
    assert.equal(err.details, 'unknown service');
  }

  const watch = (service) => {
    const stream = clients.health.Watch({ service });
    t.after(() => stream.cancel());
    return new Promise((resolve, reject) => {
      stream.once('data', (d) => resolve({ stream, status: d.status }));
      stream.once('error', reject);
    });
  };
  const known = await watch('plugin');
  assert.equal(known.status, 'SERVING');
  const unknown = await watch('nope');
  assert.equal(unknown.status, 'SERVICE_UNKNOWN');
  // Both streams stay open: a health check afterwards still works.
  let ended = false;
  known.stream.on('end', () => (ended = true));
  await healthy(clients);
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(ended, false);
});

test('broker: StartStream is accepted and kept open, nothing is sent', T, async (t) => {
  const { clients } = await serving(t);
  const stream = clients.broker.StartStream();
  const received = [];
  let status;
  stream.on('data', (d) => received.push(d));
  stream.on('status', (s) => (status = s));
  stream.on('error', () => {});
  stream.write({ service_id: 1, network: 'tcp', address: '127.0.0.1:1' });
  stream.write({ service_id: 2, network: 'unix', address: '/tmp/nothing' });
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(status, undefined, 'the stream is still open');
  assert.deepEqual(received, []);
  await healthy(clients);
  // The host ends the stream: the plug-in ends it too, cleanly.
  stream.end();
  await new Promise((resolve) => stream.on('status', resolve));
  assert.equal(status.code, 0);
  assert.deepEqual(received, []);
});

test('Shutdown stops the plug-in at once: no reply, exit status 0', T, async (t) => {
  const { p, hs, clients } = await serving(t);
  await healthy(clients);
  // A stream in progress is abandoned with the rest.
  const stream = clients.broker.StartStream();
  let streamError;
  stream.on('error', (e) => (streamError = e));
  stream.write({ service_id: 9, network: 'tcp', address: 'x' });
  await healthy(clients);

  const { err, reply } = await call(clients.controller, 'Shutdown', {});
  assert.ok(err, 'the Shutdown call gets no reply');
  assert.equal(reply, undefined);
  assert.notEqual(err.code, 0);
  const { code, signal } = await p.exited;
  assert.equal(signal, null);
  assert.equal(code, 0);
  assert.ok(streamError, 'the open stream ended with the server');
  // The listener is gone with the process.
  await assert.rejects(
    new Promise((resolve, reject) => {
      const s = net.connect(hs.port, '127.0.0.1', () => {
        s.destroy();
        resolve();
      });
      s.on('error', reject);
    }),
  );
});

test('a host that drops its connection does not end serving', T, async (t) => {
  const { p, hs, clients } = await serving(t);
  await healthy(clients);
  clients.close();
  // Raw connections that go away, send junk, or just stall.
  const raw = (bytes) =>
    new Promise((resolve) => {
      const s = net.connect(hs.port, '127.0.0.1', () => {
        if (bytes) s.write(bytes);
        setTimeout(() => {
          s.destroy();
          resolve();
        }, 50);
      });
      s.on('error', resolve);
    });
  await raw(null);
  await raw(Buffer.from('GET / HTTP/1.1\r\nHost: x\r\n\r\n'));
  await raw(Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00'));
  await raw(Buffer.from([0x16, 0x03, 0x01, 0x00, 0x05, 0x01]));
  await raw(Buffer.alloc(100000, 0xff));
  const staller = net.connect(hs.port, '127.0.0.1');
  staller.on('error', () => {});
  t.after(() => staller.destroy());

  const again = connect(hs.address);
  t.after(() => again.close());
  await healthy(again);
  assert.equal(p.exitStatus, undefined);
});

test('requests above 4 MiB are refused with RESOURCE_EXHAUSTED', T, async (t) => {
  const { clients } = await serving(t);
  const big = Buffer.alloc(4 * 1024 * 1024 + 16, 0x61);
  const { err } = await call(clients.provider, 'Configure', { config: { msgpack: big } }, 10000);
  assert.ok(err);
  assert.equal(err.code, 8); // RESOURCE_EXHAUSTED
  await healthy(clients);
});

test('interrupts while serving are counted and logged, and serving goes on', T, async (t) => {
  const { p, clients } = await serving(t);
  await healthy(clients); // serving, so interrupts are watched
  const message = 'plugin received interrupt signal, ignoring';
  for (const count of [1, 2, 3]) {
    // Each is logged before the next is sent: the system may merge
    // interrupts that arrive together.
    p.child.kill('SIGINT');
    const entry = await p.waitForEntry(`interrupt ${count}`, (e) => e['@message'] === message && e.count === count);
    assert.equal(entry['@level'], 'debug');
    assert.equal(typeof entry.count, 'number');
  }
  await healthy(clients);
  assert.equal(p.exitStatus, undefined);
  assert.equal(p.entries().filter((e) => e['@message'] === message).length, 3);
});

test('an interrupt before serving starts ends the process with status 2', T, async (t) => {
  // Standard output is a pipe that is already full, so the plug-in blocks
  // writing its handshake line, after its "plugin address" entry and before
  // it watches for interrupts.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'plugin-fifo-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const fifo = path.join(dir, 'stdout');
  execFileSync('mkfifo', [fifo]);
  const filler = fs.openSync(fifo, fs.constants.O_RDWR | fs.constants.O_NONBLOCK);
  t.after(() => fs.closeSync(filler));
  const chunk = Buffer.alloc(4096);
  for (;;) {
    try {
      fs.writeSync(filler, chunk);
    } catch (e) {
      if (e.code === 'EAGAIN') break;
      throw e;
    }
  }
  const out = fs.openSync(fifo, fs.constants.O_WRONLY);
  t.after(() => fs.closeSync(out));

  const p = startPlugin(t, {}, { stdio: ['ignore', out, 'pipe'] });
  await p.waitForEntry('plugin address', (e) => e['@message'] === 'plugin address');
  await new Promise((r) => setTimeout(r, 100));
  p.child.kill('SIGINT');
  const { code, signal } = await p.exited;
  assert.equal(signal, null);
  assert.equal(code, 2);
});

test('serve log format', T, async (t) => {
  const { p, hs, clients } = await serving(t);
  await healthy(clients); // serving, so interrupts are watched
  p.child.kill('SIGINT');
  await p.waitForEntry('the interrupt entry', (e) => e.count === 1);

  const lines = p.stderr.split('\n');
  assert.equal(lines.pop(), '', 'every entry ends with a line feed');
  for (const line of lines) {
    assert.ok(line.startsWith('{"@level":"'), line);
    const entry = JSON.parse(line);
    const keys = Object.keys(entry);
    // JSON.parse keeps the text's key order.
    assert.deepEqual(keys, [...keys].sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b))));
    assert.deepEqual(keys.slice(0, 3), ['@level', '@message', '@timestamp']);
    assert.match(entry['@timestamp'], TIMESTAMP);
  }
  const entries = p.entries();
  assert.deepEqual(
    entries.map((e) => [e['@level'], e['@message']]),
    [
      ['debug', 'plugin address'],
      ['debug', 'plugin received interrupt signal, ignoring'],
    ],
  );
  assert.deepEqual(Object.keys(entries[0]).slice(3), ['address', 'network']);
  assert.equal(entries[0].network, 'tcp');
  assert.equal(entries[0].address, hs.address);
  assert.equal(entries[1].count, 1);
});

test('standard output carries the handshake line and nothing after it', T, async (t) => {
  const { p, clients } = await serving(t);
  await healthy(clients);
  await call(clients.provider, 'GetSchema', {});
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(p.stdout.split('\n').length, 2);
  assert.ok(p.stdout.endsWith('|\n'));
});
