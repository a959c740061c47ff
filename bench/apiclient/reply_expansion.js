// What one detail reply holding many node locations costs the plug-in: a
// test in the StatusCake stand-in with ELEMENTS node locations (default
// 600,000: a reply of about 3.6 MB), refreshed READS times one after another
// and then by CALLERS callers at once. Prints the time per refresh, what the
// refreshes answered, and the plug-in's resident memory (VmRSS) and peak
// (VmHWM) from /proc before and after.
//
//   PLUGIN_BINARY=build/statuscake-provider node bench/apiclient/reply_expansion.js
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

const HOST = path.join(__dirname, '..', '..', 'tests', 'host');
const { resourceSession } = require(path.join(HOST, 'lib', 'resource_session'));

const ELEMENTS = Number(process.env.ELEMENTS || 600000);
const READS = Number(process.env.READS || 5);
const CALLERS = Number(process.env.CALLERS || 16);

function memory(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB$`, 'm').exec(status)[1]);
  return `VmRSS ${(kb('VmRSS') / 1024).toFixed(1)} MiB, VmHWM ${(kb('VmHWM') / 1024).toFixed(1)} MiB`;
}

test(`refreshes of a test with ${ELEMENTS} node locations`, { timeout: 600000 }, async (t) => {
  const s = await resourceSession(t, { callTimeout: 300000 });
  const pid = s.plugin.child.pid;
  await s.changeTest(1001, {
    WebsiteName: 'big', URI: 'https://big.example', TestType: 'HTTP',
    NodeLocations: Array.from({ length: ELEMENTS }, () => 'UK1'),
  });
  const current = s.object({ id: '1001' });
  const answer = (read) =>
    read.diagnostics.length ? read.diagnostics[0].summary : `${read.new_state.msgpack.length} bytes of state`;
  console.log(`before: ${memory(pid)}`);

  let start = process.hrtime.bigint();
  let last;
  for (let i = 0; i < READS; i++) last = await s.read(current);
  const sequential = Number(process.hrtime.bigint() - start) / 1e6 / READS;
  console.log(`${READS} refreshes one after another: ${sequential.toFixed(1)} ms each; answer: ${answer(last)}`);
  console.log(`after them: ${memory(pid)}`);

  start = process.hrtime.bigint();
  const all = await Promise.all(Array.from({ length: CALLERS }, () => s.read(current)));
  const together = Number(process.hrtime.bigint() - start) / 1e6;
  console.log(`${CALLERS} refreshes at once: ${together.toFixed(1)} ms in all; answer: ${answer(all[0])}`);
  console.log(`after them: ${memory(pid)}`);
});
