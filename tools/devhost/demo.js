#!/usr/bin/env node
'use strict';
// The demo: the whole life of a statuscake_test driven through devhost and
// the real plug-in binary, against the local StatusCake stand-in (default)
// or, with --live, against the real service.
//
//   node tools/devhost/demo.js [--live] [--binary PATH]
//
// Steps: plan and apply a new HTTP test; show the service's view of it;
// change its check rate and contact groups and apply in place; import a test
// made outside devhost; destroy everything. Each step checks what the
// service then holds, so the demo fails (exit status 1) when the story does
// not come true. Whatever the demo created is destroyed at the end, also
// after a failure.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {spawn} = require('node:child_process');
const {parseArgs} = require('node:util');

const {REPO_ROOT, HOST_DIR, DEFAULT_BINARY} = require('./lib/modules');

const DEVHOST = path.join(__dirname, 'devhost.js');
const EXAMPLES = path.join(REPO_ROOT, 'examples');
const DEMO_USER = 'demo-user';
const DEMO_KEY = 'demo-key-0123456789';
const LIVE_URL = 'https://app.statuscake.com/API';

class DemoFailure extends Error {}

function say(text) {
  process.stdout.write(text);
}

function step(n, title) {
  say(`\n=== Step ${n}: ${title}\n`);
}

// Runs devhost with `args` in the work folder `cwd`, its output shown as it
// comes. Resolves to its exit status.
function devhost(args, {env, cwd, binary}) {
  say(`\n$ devhost ${args.join(' ')}\n`);
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [DEVHOST, ...args, '--binary', binary],
        {env, cwd, stdio: ['ignore', 'inherit', 'inherit']});
    child.on('error', reject);
    child.on('exit', (code, signal) => resolve(code === null ? `signal ${signal}` : code));
  });
}

async function mustSucceed(args, run) {
  const status = await devhost(args, run);
  if (status !== 0) throw new DemoFailure(`devhost ${args[0]} ended with status ${status}`);
}

// The service's API, called directly (as its web interface or another tool
// would), to show and check what the plug-in did.
class Service {
  constructor(baseURL, username, apikey) {
    this.baseURL = baseURL;
    this.headers = {Username: username, API: apikey};
  }

  async request(method, route, {query, form} = {}) {
    const url = new URL(this.baseURL + route);
    if (query) for (const [k, v] of Object.entries(query)) url.searchParams.set(k, String(v));
    const init = {method, headers: {...this.headers}};
    if (form) {
      init.body = new URLSearchParams(form).toString();
      init.headers['Content-Type'] = 'application/x-www-form-urlencoded';
    }
    const res = await fetch(url, init);
    const text = await res.text();
    if (!res.ok) throw new DemoFailure(`${method} ${route}: HTTP ${res.status}: ${text.slice(0, 200)}`);
    try {
      return JSON.parse(text);
    } catch (e) {
      throw new DemoFailure(`${method} ${route}: the reply is not JSON: ${text.slice(0, 200)}`);
    }
  }

  detail(id) {
    return this.request('GET', '/Tests/Details', {query: {TestID: id}});
  }

  async create(form) {
    const reply = await this.request('PUT', '/Tests/Update', {form});
    if (!reply.Success) throw new DemoFailure(`the service refused the test: ${JSON.stringify(reply)}`);
    return reply.InsertID;
  }

  // Whether the service still has test `id`; a refusal or an error object
  // means it has not.
  async exists(id) {
    try {
      const t = await this.detail(id);
      return Number(t.TestID) === Number(id);
    } catch (e) {
      if (e instanceof DemoFailure) return false;
      throw e;
    }
  }

  async remove(id) {
    await this.request('DELETE', '/Tests/Details', {query: {TestID: id}});
  }
}

function showTest(t) {
  const groups = (t.ContactGroups || []).map((g) => g.ID).join(', ') || '(none)';
  say(`  TestID        ${t.TestID}\n  WebsiteName   ${t.WebsiteName}\n  URI           ${t.URI}\n` +
      `  TestType      ${t.TestType}\n  CheckRate     ${t.CheckRate}\n  ContactGroups ${groups}\n` +
      `  Status        ${t.Status}\n`);
}

function expect(what, actual, wanted) {
  const a = JSON.stringify(actual);
  const w = JSON.stringify(wanted);
  if (a !== w) throw new DemoFailure(`${what}: the service holds ${a}, the demo expected ${w}`);
  say(`  ok: ${what} is ${a}\n`);
}

function readState(file) {
  return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : {resources: {}};
}

function idOf(stateFile, name) {
  const r = readState(stateFile).resources[name];
  if (!r || !r.state.id) throw new DemoFailure(`the state holds no object "${name}"`);
  return r.state.id;
}

// The example configurations, copied into the work folder (where devhost
// runs, so that the commands read as a user would type them). Live, the
// contact groups come from STATUSCAKE_DEMO_CONTACT_GROUPS ("A,B": the
// first configuration uses A, the change A and B), or are left out.
function prepareConfigs(dir, live) {
  const groups = live ? (process.env.STATUSCAKE_DEMO_CONTACT_GROUPS || '').split(',').filter(Boolean) : null;
  for (const name of fs.readdirSync(EXAMPLES).filter((f) => f.endsWith('.json')).sort()) {
    const config = JSON.parse(fs.readFileSync(path.join(EXAMPLES, name), 'utf8'));
    if (groups) {
      for (const r of Object.values(config.resources)) {
        if (!r.contact_group) continue;
        if (groups.length === 0) delete r.contact_group;
        else r.contact_group = r.contact_group.length > 1 ? groups : groups.slice(0, 1);
      }
    }
    fs.writeFileSync(path.join(dir, name), JSON.stringify(config, null, 2) + '\n');
  }
}

async function story({env, service, binary, dir, live}) {
  const state = path.join(dir, 'state.json');
  prepareConfigs(dir, live);
  const create = '01-new-http-test.json';
  const change = '02-change-check-rate-and-contacts.json';
  const withImport = '03-import-existing-test.json';
  const common = ['-s', 'state.json'];
  const run = {env, cwd: dir, binary};
  const wantedGroups = (file) => (JSON.parse(fs.readFileSync(path.join(dir, file), 'utf8')).resources.homepage.contact_group || [])
      .map(Number).sort((a, b) => a - b);
  const groupsOf = (t) => (t.ContactGroups || []).map((g) => g.ID).sort((a, b) => a - b);
  let existing = null;

  try {
    step(1, 'plan a new HTTP test');
    await mustSucceed(['plan', '-c', create, ...common], run);

    step(2, 'apply it');
    await mustSucceed(['apply', '-c', create, ...common], run);
    const id = idOf(state, 'homepage');

    step(3, `the service's view of test ${id}`);
    let t = await service.detail(id);
    showTest(t);
    expect('WebsiteName', t.WebsiteName, 'Example homepage');
    expect('CheckRate', t.CheckRate, 300);
    expect('ContactGroups', groupsOf(t), wantedGroups(create));

    step(4, 'change its check rate and contact groups, and apply in place');
    await mustSucceed(['plan', '-c', change, ...common], run);
    await mustSucceed(['apply', '-c', change, ...common], run);
    expect('the test identifier after the update', idOf(state, 'homepage'), id);
    t = await service.detail(id);
    showTest(t);
    expect('CheckRate', t.CheckRate, 60);
    expect('ContactGroups', groupsOf(t), wantedGroups(change));

    step(5, 'import a test that was made outside devhost');
    existing = await service.create({WebsiteName: 'Example mail relay', WebsiteURL: 'mail.example.com',
      TestType: 'TCP', Port: '25', CheckRate: '600'});
    say(`  made test ${existing} directly through the service's API\n`);
    await mustSucceed(['import', '-c', withImport, ...common, 'mail', String(existing)], run);
    expect('the imported identifier', idOf(state, 'mail'), String(existing));
    await mustSucceed(['plan', '-c', withImport, ...common], run);

    step(6, 'destroy everything');
    await mustSucceed(['destroy', '-c', withImport, ...common], run);
    expect('objects left in the state', Object.keys(readState(state).resources), []);
    for (const gone of [id, String(existing)]) {
      if (await service.exists(gone)) throw new DemoFailure(`test ${gone} still exists in the service`);
      say(`  ok: test ${gone} no longer exists in the service\n`);
    }
    existing = null;
  } finally {
    // After a failure, nothing the demo made is left behind.
    if (Object.keys(readState(state).resources).length > 0) {
      say('\n=== Cleaning up what the demo created\n');
      await devhost(['destroy', '-c', withImport, ...common], run);
    } else if (existing !== null) {
      await service.remove(existing).catch(() => {});
    }
  }
}

async function main() {
  let opts;
  try {
    opts = parseArgs({options: {live: {type: 'boolean'}, binary: {type: 'string'}}}).values;
  } catch (e) {
    process.stderr.write(`demo: ${e.message.split('\n')[0]}\nUsage: demo.js [--live] [--binary PATH]\n`);
    return 2;
  }
  const binary = path.resolve(opts.binary || DEFAULT_BINARY);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'devhost-demo-'));
  let standin = null;
  try {
    let env;
    let service;
    if (opts.live) {
      const {STATUSCAKE_USERNAME: user, STATUSCAKE_APIKEY: key} = process.env;
      if (!user || !key) {
        process.stderr.write('demo: --live needs STATUSCAKE_USERNAME and STATUSCAKE_APIKEY in the environment\n');
        return 2;
      }
      const url = process.env.STATUSCAKE_API_URL || LIVE_URL;
      say(`Running the demo against the StatusCake service at ${url}\n`);
      env = {...process.env};
      service = new Service(url, user, key);
    } else {
      const {start} = require(path.join(HOST_DIR, 'statuscake-standin', 'server.js'));
      standin = await start({username: DEMO_USER, apikey: DEMO_KEY, port: 0});
      const url = `http://127.0.0.1:${standin.port}/API`;
      say(`Started the StatusCake stand-in at ${url} (user ${DEMO_USER})\n`);
      env = {...process.env, STATUSCAKE_API_URL: url, STATUSCAKE_USERNAME: DEMO_USER, STATUSCAKE_APIKEY: DEMO_KEY};
      service = new Service(url, DEMO_USER, DEMO_KEY);
    }
    say(`The plug-in: ${binary}\nThe configurations (from examples/) and the state: ${dir}\n`);
    await story({env, service, binary, dir, live: Boolean(opts.live)});
    say('\nThe demo ran through: created, changed in place, imported and destroyed.\n');
    return 0;
  } catch (e) {
    if (!(e instanceof DemoFailure)) throw e;
    process.stderr.write(`\ndemo: ${e.message}\n`);
    return 1;
  } finally {
    if (standin) await standin.close();
    fs.rmSync(dir, {recursive: true, force: true});
  }
}

if (require.main === module) {
  main().then((code) => {
    process.exitCode = code;
  }, (e) => {
    process.stderr.write(`demo: internal error: ${e.stack}\n`);
    process.exitCode = 1;
  });
}
