'use strict';
// The configuration and state files of devhost (formats in docs/devhost.md).
//
// Configuration: {"provider": {ATTR: VALUE}, "resources": {NAME: {ATTR: VALUE}}}.
// State: {"version": 1, "resources": {NAME: {"type", "schema_version",
// "state", "private"}}}, where "state" holds the object's attributes as JSON
// values and "private" the plug-in's private data in base64.
//
// State files are written atomically: the new content goes to a temporary
// file in the same folder, is flushed to disk, and then renamed over the old
// file, so a reader (or a crash) sees either the old state or the new one.
const fs = require('node:fs');
const path = require('node:path');

const STATE_VERSION = 1;

class FileError extends Error {}

function readJSONFile(file, what) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (e) {
    throw new FileError(`cannot read the ${what} file ${file}: ${e.code === 'ENOENT' ?
      'no such file' : e.message}`);
  }
  try {
    return JSON.parse(text);
  } catch (e) {
    throw new FileError(`the ${what} file ${file} is not valid JSON: ${e.message}`);
  }
}

function isPlainObject(v) {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function readConfig(file) {
  const c = readJSONFile(file, 'configuration');
  if (!isPlainObject(c)) throw new FileError(`the configuration file ${file} must hold a JSON object`);
  for (const key of Object.keys(c)) {
    if (key !== 'provider' && key !== 'resources') {
      throw new FileError(`the configuration file ${file} has the unknown member "${key}" ` +
          '(expected "provider" and "resources")');
    }
  }
  const provider = c.provider === undefined ? {} : c.provider;
  const resources = c.resources === undefined ? {} : c.resources;
  if (!isPlainObject(provider)) throw new FileError(`${file}: "provider" must be a JSON object`);
  if (!isPlainObject(resources)) throw new FileError(`${file}: "resources" must be a JSON object`);
  for (const [name, attrs] of Object.entries(resources)) {
    if (!isPlainObject(attrs)) throw new FileError(`${file}: resources."${name}" must be a JSON object`);
  }
  return {provider, resources};
}

function emptyState() {
  return {version: STATE_VERSION, resources: {}};
}

// A missing state file is an empty state; anything else unreadable is an error.
function readState(file) {
  if (!fs.existsSync(file)) return emptyState();
  const s = readJSONFile(file, 'state');
  if (!isPlainObject(s) || s.version !== STATE_VERSION || !isPlainObject(s.resources)) {
    throw new FileError(`the state file ${file} is not a devhost state ` +
        `(a JSON object with "version": ${STATE_VERSION} and "resources")`);
  }
  for (const [name, r] of Object.entries(s.resources)) {
    const bad = (what) => new FileError(`the state file ${file}: resources."${name}": ${what}`);
    if (!isPlainObject(r)) throw bad('must be a JSON object');
    if (typeof r.type !== 'string' || r.type === '') throw bad('"type" must be a resource type name');
    if (!isPlainObject(r.state)) throw bad('"state" must be a JSON object');
    if (r.schema_version !== undefined && !Number.isInteger(r.schema_version)) {
      throw bad('"schema_version" must be a whole number');
    }
    if (r.private !== undefined && typeof r.private !== 'string') throw bad('"private" must be base64 text');
  }
  return s;
}

function writeState(file, state) {
  const dir = path.dirname(path.resolve(file));
  const tmp = path.join(dir, `.${path.basename(file)}.${process.pid}.tmp`);
  const text = JSON.stringify(state, null, 2) + '\n';
  let fd;
  try {
    fd = fs.openSync(tmp, 'w', 0o600);
    fs.writeSync(fd, text);
    fs.fsyncSync(fd);
    fs.closeSync(fd);
    fd = undefined;
    fs.renameSync(tmp, file);
  } catch (e) {
    if (fd !== undefined) fs.closeSync(fd);
    fs.rmSync(tmp, {force: true});
    throw new FileError(`cannot write the state file ${file}: ${e.message}`);
  }
  // Makes the rename itself durable where the platform allows it.
  try {
    const dfd = fs.openSync(dir, 'r');
    try {
      fs.fsyncSync(dfd);
    } finally {
      fs.closeSync(dfd);
    }
  } catch (e) {
    // Directories cannot be opened for syncing on every platform.
  }
}

module.exports = {FileError, readConfig, readState, writeState, emptyState, STATE_VERSION};
