// The suites' handle on a started process (lib/plugin.js): what a test reads
// after the process has ended is everything the process wrote, including
// output that reaches the pipe after the process itself is gone. The
// processes here are small shell scripts, not the plug-in.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');

const { startPlugin } = require('./lib/plugin');

const T = { timeout: 30000 };

// A shell that exits at once with status 3 and leaves a child holding its
// standard streams; the child runs `write` (a shell command whose output
// goes to standard error) only once the shell is gone.
function exitsBeforeItsOutput(t, write) {
  const script = `(while kill -0 $$ 2>/dev/null; do sleep 0.01; done; ${write}) >&2 & exit 3`;
  return startPlugin(t, {}, { binary: '/bin/sh', args: ['-c', script] });
}

test('exited resolves once the process has ended and all its output is read', T, async (t) => {
  const cases = [
    // [name, what the child writes, the text the test must see]
    ['a short line', "echo 'after the exit'", 'after the exit\n'],
    ['more than a pipe holds', "head -c 300000 /dev/zero | tr '\\0' x", 'x'.repeat(300000)],
    ['text in several scripts', "printf 'caf\\303\\251 \\344\\270\\255'", 'caf\u00e9 \u4e2d'],
    ['a character cut short at the end', "printf 'caf\\303'", 'caf\ufffd'],
  ];
  for (const [name, write, text] of cases) {
    await t.test(name, async (t) => {
      const p = exitsBeforeItsOutput(t, write);
      assert.deepEqual(await p.exited, { code: 3, signal: null });
      assert.equal(p.stderr, text);
    });
  }
});

test('a wait is answered by output read after the process ended, and fails only once all is read', T, async (t) => {
  const entry = JSON.stringify({ '@level': 'info', '@message': 'late entry' });
  const late = exitsBeforeItsOutput(t, `echo '${entry}'`);
  const got = await late.waitForEntry('the late entry', (e) => e['@message'] === 'late entry');
  assert.equal(got.raw, entry);

  const other = exitsBeforeItsOutput(t, `echo '${entry}'`);
  await assert.rejects(
    other.waitForEntry('an entry never written', (e) => e['@message'] === 'never'),
    (err) => err.message.startsWith('process ended ({"code":3,"signal":null}) before an entry never written') &&
      err.message.includes(entry),
  );
});
