'use strict';
// Starting the plug-in and calling it, on the host-side client code that the
// test suite uses (tests/host/lib): the handshake environment and line, the
// client certificate for mutual TLS and the gRPC clients all come from there.
const fs = require('node:fs');
const path = require('node:path');

const {HOST_DIR} = require('./modules');

const hostLib = (name) => require(path.join(HOST_DIR, 'lib', name));

class StartError extends Error {}
class CallError extends Error {}

// Protocol versions devhost can drive; the rest are refused before the
// binary is started.
const AVAILABLE = new Set([4, 5]);

// How long the plug-in may take to print its handshake line.
const HANDSHAKE_MS = 20000;
// How long one call may take. A call may wait for the monitoring service,
// and the plug-in bounds each of its requests itself: 30 s to connect, then
// 120 s without a reply byte (docs/provider.md, "Requests to the service").
// A create makes two requests, so devhost waits for both at their longest,
// and a margin more: when the service stalls, the plug-in's own diagnostic
// ("no reply byte for 120 s") is what the user reads, not devhost's deadline.
const PLUGIN_CONNECT_MS = 30000;
const PLUGIN_NO_PROGRESS_MS = 120000;
const CALL_MS = 2 * (PLUGIN_CONNECT_MS + PLUGIN_NO_PROGRESS_MS) + 30000;
// A call still running prints a line this often, on standard error.
const PROGRESS_MS = 10000;
// After an interrupt, how long the plug-in may take to exit after Shutdown
// (or Control.Quit) before it is killed.
const STOP_GRACE_MS = 1000;

function checkBinary(binary) {
  let st;
  try {
    st = fs.statSync(binary);
  } catch (e) {
    throw new StartError(`the plug-in binary ${binary} does not exist; build it with ` +
        '"cmake -S . -B build && cmake --build build --target statuscake-provider" or name another one with --binary PATH');
  }
  if (!st.isFile()) throw new StartError(`the plug-in binary ${binary} is not a file`);
  try {
    fs.accessSync(binary, fs.constants.X_OK);
  } catch (e) {
    throw new StartError(`the plug-in binary ${binary} is not executable`);
  }
}

// Starts `binary` with the handshake environment (on top of `env`), with a
// fresh client certificate for mutual TLS, and connects to it. Resolves to
// {call(method, request), close()}. With `log`, the plug-in's standard error
// goes to `err` as it comes; otherwise it is shown only when the plug-in
// fails to start.
async function start({binary, protocol, log, env, err}) {
  if (!AVAILABLE.has(protocol)) {
    throw new StartError(`protocol ${protocol} is not available yet in devhost; use --protocol 5`);
  }
  checkBinary(binary);
  const {PluginProcess, parseHandshake} = hostLib('plugin');
  const {connect, call} = hostLib('grpc');
  const {makeClientCertificate, serverCertificate} = hostLib('certs');

  let client;
  try {
    client = makeClientCertificate();
  } catch (e) {
    throw new StartError(`cannot make a client certificate for mutual TLS: ${e.message}`);
  }
  const childEnv = {...env, PLUGIN_PROTOCOL_VERSIONS: String(protocol), PLUGIN_CLIENT_CERT: client.cert};
  const p = new PluginProcess(childEnv, {binary});
  const spawnFailed = new Promise((resolve, reject) => p.child.once('error', reject));
  if (log) p.child.stderr.on('data', (d) => err(d.toString()));

  let hs;
  try {
    hs = await Promise.race([handshake(p, parseHandshake), spawnFailed]);
    if (hs.version !== String(protocol) || hs.protocol !== (protocol === 4 ? 'netrpc' : 'grpc')) {
      throw new Error(`it answered with protocol ${hs.version} (${hs.protocol}), not ${protocol}`);
    }
    if (!hs.cert) throw new Error('its handshake line carries no server certificate for mutual TLS');
  } catch (e) {
    const reason = startFailure(e, p);
    await p.kill();
    // A process the plug-in left behind may hold its output pipes open.
    p.child.stdout.destroy();
    p.child.stderr.destroy();
    throw new StartError(`the plug-in ${binary} did not start: ${reason}` +
        (!log && p.stderr.trim() ? `\nits standard error:\n${p.stderr.trimEnd()}` : ''));
  }

  const tls = {serverCertPem: serverCertificate(hs.cert).pem, key: client.key, cert: client.cert};
  if (protocol === 4) return startProtocol4(p, hs, tls, err);
  const clients = connect(hs.address, tls);
  return session(p, err, {
    async call(method, request) {
      const {err: e, reply} = await call(clients.provider, method, request, CALL_MS);
      if (e) throw new CallError(`the plug-in's ${method} failed: ${e.details || e.message}`);
      return reply;
    },
    // Shutdown is never answered: the plug-in closes the connection.
    stop: (ms) => call(clients.controller, 'Shutdown', {}, ms),
    release: () => clients.close(),
  });
}

// What devhost holds of a started plug-in, on a protocol's `call`, `stop`
// (Shutdown or Control.Quit, resolving when sent or given up after `ms`) and
// `release` (closes the connection):
//   call(method, request, what)  one call; while it runs, a line
//       "still WHAT (N s)" goes to `err` every 10 s (`what` defaults to
//       "waiting for METHOD"). `current` names the call in progress.
//   close()  the normal end: stop, up to 5 s for the process to exit, else
//       it is killed.
//   interrupt()  the end after Ctrl-C or SIGTERM: stop, up to 1 s for the
//       process to exit, else it is killed; resolves once it is gone.
//   kill()  ends the process at once (a second Ctrl-C); resolves once it is
//       gone.
function session(p, err, proto) {
  let ending = null;
  const gone = () => Promise.race([p.exited, new Promise((r) => setTimeout(r, 2000).unref())]);
  const end = async (graceMs) => {
    const deadline = new Promise((r) => setTimeout(r, graceMs).unref());
    const stopped = proto.stop(graceMs).catch(() => {});
    const ended = await Promise.race([p.exited, Promise.all([stopped, deadline]).then(() => false)]);
    if (!ended) await p.kill();
    proto.release();
    p.child.stdout.destroy();
    p.child.stderr.destroy();
  };
  const s = {
    current: null,
    async call(method, request, what = `waiting for ${method}`) {
      const started = Date.now();
      const timer = setInterval(() => {
        err(`still ${what} (${Math.round((Date.now() - started) / 1000)} s)\n`);
      }, PROGRESS_MS);
      s.current = {method, what};
      try {
        return await proto.call(method, request);
      } finally {
        clearInterval(timer);
        s.current = null;
      }
    },
    close() {
      if (!ending) ending = end(5000);
      return ending;
    },
    interrupt() {
      if (!ending) ending = end(STOP_GRACE_MS);
      return ending;
    },
    async kill() {
      p.child.kill('SIGKILL');
      await gone();
    },
  };
  return s;
}

// Protocol 4: one connection, one dispensed provider, and the protocol-5
// calls carried out on it (protocol4.js).
async function startProtocol4(p, hs, tls, err) {
  const {connectNetRPC} = hostLib('netrpc-client');
  const {Protocol4Provider} = require('./protocol4');
  let conn;
  let provider;
  try {
    conn = await connectNetRPC(hs.address, tls);
    const {rpc} = await conn.provider();
    provider = new Protocol4Provider({call: (method, arg) => rpc.call(method, arg, CALL_MS)});
  } catch (e) {
    if (conn) conn.close();
    await p.kill();
    throw new StartError(`cannot connect to the plug-in over protocol 4: ${e.message}`);
  }
  return session(p, err, {
    async call(method, request) {
      try {
        return await provider.call(method, request);
      } catch (e) {
        throw new CallError(`the plug-in's ${method} failed: ${e.message}`);
      }
    },
    stop: (ms) => conn.quit(ms),
    release: () => conn.close(),
  });
}

// The handshake line, parsed; a first line that is no handshake line fails
// the wait instead of being waited past.
async function handshake(p, parseHandshake) {
  const line = await p.waitFor('the handshake line', () => {
    const nl = p.stdout.indexOf('\n');
    return nl < 0 ? undefined : p.stdout.slice(0, nl + 1);
  }, HANDSHAKE_MS);
  try {
    return parseHandshake(line);
  } catch (e) {
    throw new Error(`its first line of output is not a handshake line: ${JSON.stringify(line.slice(0, 200))}`);
  }
}

// Why the handshake did not come, in one line.
function startFailure(e, p) {
  if (/^timed out/.test(e.message)) return `no handshake line within ${HANDSHAKE_MS / 1000} s`;
  const status = p.exitStatus;
  if (status && status.code !== null && !p.stdout.includes('\n')) {
    return `it exited with status ${status.code} before printing its handshake line`;
  }
  if (status && status.signal && !p.stdout.includes('\n')) {
    return `it was ended by ${status.signal} before printing its handshake line`;
  }
  if (e && e.code) return e.message;
  return String(e.message).split('\n')[0];
}

// Kills every plug-in process that is still starting (an interrupt before
// the handshake); resolves at once.
function killStarting() {
  hostLib('plugin').killAll('SIGKILL');
  return Promise.resolve();
}

module.exports = {start, killStarting, StartError, CallError, CALL_MS, PROGRESS_MS};
