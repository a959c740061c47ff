// Starting the plug-in binary as the host does: the handshake environment,
// the handshake line on standard output, the log on standard error, and
// clean-up of every process a test started.
'use strict';

const { spawn } = require('node:child_process');
const { StringDecoder } = require('node:string_decoder');

const COOKIE_KEY = 'GN_PLUGIN_MAGIC_COOKIE';
const COOKIE_VALUE = 'b81c22a6bdc6105377fd6c3880be06c2337f8d352fb9b718a6d81af9a99b6935';

function binaryPath() {
  const p = process.env.PLUGIN_BINARY;
  if (!p) throw new Error('PLUGIN_BINARY must name the plug-in executable');
  return p;
}

// Every process started and not yet known to be gone.
const running = new Set();

function killAll(signal = 'SIGKILL') {
  for (const child of running) {
    try {
      child.kill(signal);
    } catch {
      // already gone
    }
  }
}
process.on('exit', () => killAll());

// The environment a host gives the plug-in: the cookie, version 5, any
// free port; `env` entries override these (undefined removes one).
function hostEnv(env = {}) {
  const out = { ...process.env };
  for (const k of [COOKIE_KEY, 'PLUGIN_PROTOCOL_VERSIONS', 'PLUGIN_MIN_PORT', 'PLUGIN_MAX_PORT', 'PLUGIN_CLIENT_CERT']) {
    delete out[k];
  }
  Object.assign(out, {
    [COOKIE_KEY]: COOKIE_VALUE,
    PLUGIN_PROTOCOL_VERSIONS: '5',
    PLUGIN_MIN_PORT: '0',
    PLUGIN_MAX_PORT: '0',
  });
  for (const [k, v] of Object.entries(env)) {
    if (v === undefined) delete out[k];
    else out[k] = v;
  }
  return out;
}

// A started plug-in process. `stdout` and `stderr` collect everything the
// process wrote (as UTF-8 text); `exitStatus` is { code, signal } once the
// process has ended, and `exited` resolves to it once, besides, everything
// the process wrote has been read (the pipes may still hold output when the
// process ends).
// `options.binary` and `options.args` start another program instead (say, a
// shell that sets limits and then runs the plug-in).
class PluginProcess {
  constructor(env, options = {}) {
    this.child = spawn(options.binary || binaryPath(), options.args || [], {
      env: hostEnv(env),
      stdio: options.stdio || ['ignore', 'pipe', 'pipe'],
    });
    running.add(this.child);
    this.stdout = '';
    this.stderr = '';
    this.decoders = { stdout: new StringDecoder('utf8'), stderr: new StringDecoder('utf8') };
    this.waiters = [];
    if (this.child.stdout) this.child.stdout.on('data', (d) => this.onData('stdout', d));
    if (this.child.stderr) this.child.stderr.on('data', (d) => this.onData('stderr', d));
    this.child.on('exit', (code, signal) => {
      running.delete(this.child);
      this.exitStatus = { code, signal };
    });
    // 'close' follows 'exit' once the process's pipes have ended.
    this.exited = new Promise((resolve) => {
      this.child.on('close', (code, signal) => {
        for (const stream of ['stdout', 'stderr']) this[stream] += this.decoders[stream].end();
        this.exitStatus = this.exitStatus || { code, signal };
        this.outputEnded = true;
        resolve(this.exitStatus);
        this.check();
      });
    });
  }

  onData(stream, data) {
    this[stream] += this.decoders[stream].write(data);
    this.check();
  }

  check() {
    this.waiters = this.waiters.filter((w) => !w());
  }

  // Resolves with the value `probe()` returns once it is neither undefined
  // nor false (so a probe may be a plain test or a search); rejects when the process ends first (and all its output is read without
  // the value) or `ms` pass.
  waitFor(what, probe, ms = 10000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        done();
        reject(new Error(`timed out waiting for ${what}; stderr so far:\n${this.stderr}`));
      }, ms);
      const done = () => clearTimeout(timer);
      this.waiters.push(() => {
        let v;
        try {
          v = probe();
        } catch (err) {
          // A probe that finds malformed output (say, a bad handshake line)
          // fails this wait, not the whole host process.
          done();
          reject(err);
          return true;
        }
        if (v !== undefined && v !== false) {
          done();
          resolve(v);
          return true;
        }
        if (this.outputEnded) {
          done();
          reject(new Error(`process ended (${JSON.stringify(this.exitStatus)}) before ${what}; stderr:\n${this.stderr}`));
          return true;
        }
        return false;
      });
      this.check();
    });
  }

  // The handshake line, parsed.
  handshake(ms) {
    return this.waitFor(
      'the handshake line',
      () => {
        const nl = this.stdout.indexOf('\n');
        return nl < 0 ? undefined : parseHandshake(this.stdout.slice(0, nl + 1));
      },
      ms,
    );
  }

  // The log entries (JSON lines of standard error) written so far.
  entries() {
    return logEntries(this.stderr);
  }

  // Resolves with the first entry for which `match(entry)` holds.
  waitForEntry(what, match, ms) {
    return this.waitFor(what, () => this.entries().find(match), ms);
  }

  kill(signal = 'SIGKILL') {
    if (!this.exitStatus) this.child.kill(signal);
    return this.exited;
  }
}

function parseHandshake(line) {
  if (!line.endsWith('\n')) throw new Error(`handshake line without line feed: ${JSON.stringify(line)}`);
  const fields = line.slice(0, -1).split('|');
  if (fields.length !== 6) throw new Error(`handshake line with ${fields.length} fields: ${JSON.stringify(line)}`);
  const [core, version, network, address, protocol, cert] = fields;
  return { line, core, version, network, address, protocol, cert, port: Number(address.split(':')[1]) };
}

// Every JSON object of the log; an entry may follow text on its line (the
// invalid-version report has no line end), so each line is searched from
// its first "{".
function logEntries(stderr) {
  const out = [];
  for (const line of stderr.split('\n')) {
    const at = line.indexOf('{"@level"');
    if (at < 0) continue;
    try {
      const entry = JSON.parse(line.slice(at));
      Object.defineProperty(entry, 'raw', { value: line.slice(at), enumerable: false });
      out.push(entry);
    } catch {
      // not an entry
    }
  }
  return out;
}

// Starts the plug-in; `t` (a node:test context) kills it when the test ends.
function startPlugin(t, env = {}, options = {}) {
  const p = new PluginProcess(env, options);
  t.after(() => p.kill());
  return p;
}

module.exports = { COOKIE_KEY, COOKIE_VALUE, PluginProcess, startPlugin, parseHandshake, logEntries, killAll, binaryPath };
