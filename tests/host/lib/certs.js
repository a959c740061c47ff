// Client certificates for mutual TLS, made with the openssl command-line
// tool (Node's crypto reads certificates but cannot make them), and the
// reading of the plug-in's server certificate from the handshake line.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

// A self-signed client certificate and its key, both PEM text, as a host
// makes one for each plug-in it starts; `curve` names the key's curve
// ("P-256", "P-384", "P-521").
function makeClientCertificate(commonName = 'localhost', curve = 'P-256') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'plugin-client-cert-'));
  try {
    const key = path.join(dir, 'key.pem');
    const cert = path.join(dir, 'cert.pem');
    execFileSync(
      'openssl',
      [
        'req', '-x509', '-newkey', 'ec', '-pkeyopt', `ec_paramgen_curve:${curve}`, '-nodes',
        '-keyout', key, '-out', cert, '-days', '1', '-subj', `/O=Host/CN=${commonName}`,
        '-addext', 'keyUsage=critical,digitalSignature,keyEncipherment,keyAgreement,keyCertSign',
        '-addext', 'extendedKeyUsage=clientAuth,serverAuth',
        '-addext', 'basicConstraints=critical,CA:TRUE',
        '-addext', 'subjectAltName=DNS:localhost',
      ],
      { stdio: ['ignore', 'ignore', 'pipe'] },
    );
    return { key: fs.readFileSync(key, 'utf8'), cert: fs.readFileSync(cert, 'utf8') };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The handshake's certificate field (base64 DER without padding) as DER
// bytes, an X509Certificate and PEM text.
function serverCertificate(field) {
  const padded = field + '='.repeat((4 - (field.length % 4)) % 4);
  const der = Buffer.from(padded, 'base64');
  const x509 = new crypto.X509Certificate(der);
  return { der, x509, pem: x509.toString() };
}

// The certificate as the openssl tool prints it, for the fields Node does
// not expose (key usage bits, signature algorithm, criticality).
function describeCertificate(der) {
  return execFileSync('openssl', ['x509', '-inform', 'DER', '-noout', '-text'], { input: der }).toString();
}

module.exports = { makeClientCertificate, serverCertificate, describeCertificate };
