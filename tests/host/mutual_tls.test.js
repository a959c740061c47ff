// Mutual TLS under protocol 5 with the client certificates hosts make: an
// ECDSA key on P-256, P-384 or P-521, over TLS 1.2 and TLS 1.3. A client
// whose certificate is in the pool is answered whatever its curve and
// version; one whose certificate is not is refused.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { startPlugin } = require('./lib/plugin');
const { connect, call } = require('./lib/grpc');
const { makeClientCertificate, serverCertificate } = require('./lib/certs');

const T = { timeout: 120000 };
const CURVES = ['P-256', 'P-384', 'P-521'];
const VERSIONS = ['TLSv1.2', 'TLSv1.3'];

// One plug-in whose pool holds a trusted certificate per curve, and an
// untrusted certificate per curve that no pool holds.
async function plugin(t) {
  const trusted = Object.fromEntries(CURVES.map((c) => [c, makeClientCertificate('localhost', c)]));
  const untrusted = Object.fromEntries(CURVES.map((c) => [c, makeClientCertificate('localhost', c)]));
  const pool = CURVES.map((c) => trusted[c].cert).join('\n');
  const p = startPlugin(t, { PLUGIN_CLIENT_CERT: pool });
  const hs = await p.handshake();
  return { p, hs, server: serverCertificate(hs.cert), trusted, untrusted };
}

test('mutual TLS: every trusted client certificate is answered over TLS 1.2 and 1.3; untrusted ones are refused', T, async (t) => {
  const { p, hs, server, trusted, untrusted } = await plugin(t);
  for (const version of VERSIONS) {
    for (const curve of CURVES) {
      await t.test(`${version} ${curve}`, async (t) => {
        const ok = connect(hs.address, { serverCertPem: server.pem, ...trusted[curve], version });
        t.after(() => ok.close());
        const answered = await call(ok.health, 'Check', { service: 'plugin' }, 10000);
        assert.equal(answered.err, null, `trusted: ${answered.err && answered.err.message}`);
        assert.equal(answered.reply.status, 'SERVING');

        const bad = connect(hs.address, { serverCertPem: server.pem, ...untrusted[curve], version });
        t.after(() => bad.close());
        const refused = await call(bad.health, 'Check', { service: 'plugin' }, 10000);
        assert.ok(refused.err, 'untrusted certificate answered');
        assert.equal(refused.err.code, 14, refused.err.message);
      });
    }
  }
  assert.equal(p.exitStatus, undefined, 'still serving');
});

// What the openssl tool sees: after the handshake with a P-521 certificate
// under TLS 1.2 the server speaks HTTP/2 (its SETTINGS frame arrives)
// instead of closing the connection.
test('mutual TLS: openssl s_client with a P-521 certificate over TLS 1.2 gets the server\'s HTTP/2 settings', T, async (t) => {
  const { hs, server, trusted } = await plugin(t);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'plugin-s-client-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const file = (name, text) => {
    const f = path.join(dir, name);
    fs.writeFileSync(f, text);
    return f;
  };
  const args = [
    's_client', '-connect', hs.address, '-tls1_2', '-alpn', 'h2', '-quiet', '-verify_return_error',
    '-CAfile', file('server.pem', server.pem), '-servername', 'localhost',
    '-cert', file('cert.pem', trusted['P-521'].cert), '-key', file('key.pem', trusted['P-521'].key),
  ];
  const out = await new Promise((resolve) => {
    const child = execFile('openssl', args, { encoding: 'buffer', timeout: 10000 }, (err, stdout, stderr) =>
      resolve({ stdout, stderr: stderr.toString() }),
    );
    // The client preface and an empty SETTINGS frame; then the input stays
    // open until the server's reply has had time to arrive.
    child.stdin.write(Buffer.concat([Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n'), Buffer.from([0, 0, 0, 4, 0, 0, 0, 0, 0])]));
    setTimeout(() => child.stdin.end(), 2000);
  });
  // A frame header: 24-bit length, type 4 (SETTINGS), flags, stream 0.
  assert.ok(out.stdout.length >= 9, `no HTTP/2 frame from the server; openssl said:\n${out.stderr}`);
  assert.equal(out.stdout[3], 4, `first frame is not SETTINGS: ${out.stdout.subarray(0, 9).toString('hex')}`);
});
