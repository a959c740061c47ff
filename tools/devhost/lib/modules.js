'use strict';
// Resolves the npm packages devhost uses from tests/host/node_modules, so the
// development host and the host-side test suite share one installation.
const path = require('node:path');
const {createRequire} = require('node:module');

const REPO_ROOT = path.resolve(__dirname, '..', '..', '..');
const HOST_DIR = path.join(REPO_ROOT, 'tests', 'host');
// Where the build puts the plug-in executable (the top of the build folder,
// see src/CMakeLists.txt); devhost and the demo start it from there unless
// told otherwise.
const DEFAULT_BINARY = path.join(REPO_ROOT, 'build', 'statuscake-provider');
const hostRequire = createRequire(path.join(HOST_DIR, 'package.json'));

// Loads an npm package installed for the host-side tests, with a message that
// says how to install it when it is missing.
function requirePackage(name) {
  try {
    return hostRequire(name);
  } catch (e) {
    if (e.code === 'MODULE_NOT_FOUND') {
      throw new Error(`the npm package ${name} is not installed; run "bash scripts/setup" ` +
          `(it runs "npm ci" in tests/host)`);
    }
    throw e;
  }
}

module.exports = {REPO_ROOT, HOST_DIR, DEFAULT_BINARY, requirePackage};
