'use strict';
// The demo: starts the StatusCake stand-in on a free loopback port, runs the
// API client demo program against it (create, read back, delete one test),
// and shows the program's output and the requests the stand-in received.
// Exits non-zero when any step fails.
//
//   node tests/host/demo.js [path/to/apiclient-demo]
// The program defaults to build/tools/apiclient-demo/apiclient-demo.

const path = require('node:path');
const fs = require('node:fs');
const {spawn} = require('node:child_process');
const {start} = require('./statuscake-standin/server.js');

const repoRoot = path.resolve(__dirname, '..', '..');
const program = path.resolve(process.argv[2] ||
    path.join(repoRoot, 'build', 'tools', 'apiclient-demo', 'apiclient-demo'));
const credentials = {username: 'demo-user', apikey: 'demo-key'};
const kLimitMs = 60000;

function run(file, env) {
  return new Promise((resolve) => {
    const child = spawn(file, [], {env, stdio: ['ignore', 'inherit', 'inherit']});
    const timer = setTimeout(() => child.kill('SIGKILL'), kLimitMs);
    child.on('error', (e) => {
      clearTimeout(timer);
      resolve({code: null, error: e.message});
    });
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({code, signal});
    });
  });
}

function check(failures, ok, what) {
  if (!ok) failures.push(what);
}

async function main() {
  if (!fs.existsSync(program)) {
    console.error(`demo: ${program} does not exist; build it first (cmake --build build)`);
    return 2;
  }
  const standin = await start({...credentials, port: 0});
  const base = `http://127.0.0.1:${standin.port}/API`;
  console.log(`StatusCake stand-in listening on 127.0.0.1:${standin.port}`);
  console.log(`running ${path.relative(repoRoot, program)} with STATUSCAKE_API_URL=${base}\n`);
  let result;
  try {
    result = await run(program, {
      ...process.env,
      STATUSCAKE_API_URL: base,
      STATUSCAKE_USERNAME: credentials.username,
      STATUSCAKE_APIKEY: credentials.apikey,
    });
  } finally {
    await standin.close();
  }

  const requests = standin.requests();
  console.log('\n== what the stand-in received');
  for (const r of requests) {
    const auth = r.headers.username === credentials.username && r.headers.api === credentials.apikey;
    console.log(`${r.method} ${r.url}  (connection ${r.connection}, credentials ${auth ? 'right' : 'WRONG'}` +
        `${r.body ? `, ${r.body.length}-byte ${r.headers['content-type']} body` : ''})`);
  }
  console.log(`tests left in the stand-in: ${standin.tests().size}`);

  const failures = [];
  check(failures, result.code === 0,
      `the demo program ended with ${result.error || (result.signal ? `signal ${result.signal}` : `status ${result.code}`)}`);
  const shape = requests.map((r) => `${r.method} ${r.path}`);
  const want = ['PUT /API/Tests/Update', 'GET /API/Tests/Details', 'DELETE /API/Tests/Details'];
  check(failures, JSON.stringify(shape) === JSON.stringify(want),
      `the requests were ${JSON.stringify(shape)}, not ${JSON.stringify(want)}`);
  check(failures, requests.every((r) => r.headers.username === credentials.username &&
      r.headers.api === credentials.apikey), 'a request lacked the credentials');
  check(failures, standin.tests().size === 0, 'the created test was not deleted');
  if (failures.length > 0) {
    console.log(`\ndemo FAILED:\n  ${failures.join('\n  ')}`);
    return 1;
  }
  console.log('\ndemo passed: one test created, read back and deleted through the API client');
  return 0;
}

main().then((code) => process.exit(code), (e) => {
  console.error(`demo: ${e.stack}`);
  process.exit(1);
});
