'use strict';
// What the protocol-4 suites share: starting the plug-in as a protocol-4
// host does, connecting to it, and reading its plain log lines.

const { startPlugin, binaryPath } = require('./plugin');
const { connectNetRPC } = require('./netrpc-client');

// A plug-in started as a protocol-4 host starts it: no
// PLUGIN_PROTOCOL_VERSIONS at all. With `shell`, a shell command (run with
// the plug-in's path as $0) starts it, for limits set with ulimit.
async function startV4(t, env = {}, shell) {
  const options = shell ? { binary: '/bin/sh', args: ['-c', `${shell} && exec "$0"`, binaryPath()] } : {};
  const p = startPlugin(t, { PLUGIN_PROTOCOL_VERSIONS: undefined, ...env }, options);
  const hs = await p.handshake();
  return { p, hs };
}

async function connected(t, hs, tlsOptions) {
  const c = await connectNetRPC(hs.address, tlsOptions);
  t.after(() => c.close());
  return c;
}

// The plain log lines of standard error (not the JSON entries).
function logLines(p) {
  return p.stderr.split('\n').filter((l) => /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d \[/.test(l));
}

function waitForLogLine(p, fragment, ms = 15000) {
  return p.waitFor(`a log line with ${JSON.stringify(fragment)}`, () => logLines(p).find((l) => l.includes(fragment)), ms);
}

module.exports = { startV4, connected, logLines, waitForLogLine };
