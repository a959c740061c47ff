// What the demo (tools/devhost/demo.js) prints when its story comes true
// against the StatusCake stand-in: the steps in order, every check the demo
// makes of the service, and the plans devhost shows on the way.
'use strict';

const assert = require('node:assert/strict');

const STEPS = [
  'plan a new HTTP test',
  'apply it',
  "the service's view of test 1001",
  'change its check rate and contact groups, and apply in place',
  'import a test that was made outside devhost',
  'destroy everything',
];

const CHECKS = [
  'WebsiteName is "Example homepage"',
  'CheckRate is 300',
  'ContactGroups is [10]',
  'the test identifier after the update is "1001"',
  'CheckRate is 60',
  'ContactGroups is [10,20]',
  'the imported identifier is "1002"',
  'objects left in the state is []',
  'test 1001 no longer exists in the service',
  'test 1002 no longer exists in the service',
];

// Asserts that `stdout`, the demo's standard output, tells the whole story.
function assertDemoStory(stdout) {
  const steps = [...stdout.matchAll(/^=== Step (\d): (.*)$/gm)].map((m) => m[2]);
  assert.deepEqual(steps, STEPS);
  const checks = [...stdout.matchAll(/^ {2}ok: (.*)$/gm)].map((m) => m[1]);
  assert.deepEqual(checks, CHECKS);
  assert.match(stdout, /Plan: 1 to add, 0 to change, 0 to destroy\./);
  assert.match(stdout, /~ update in-place statuscake_test\.homepage \(id 1001\)\n    ~ check_rate    = 300 -> 60\n    ~ contact_group = \["10"\] -> \["10", "20"\]\n/);
  assert.match(stdout, /Plan: 0 to add, 0 to change, 2 to destroy\./);
  assert.doesNotMatch(stdout, /Cleaning up/);
  assert.match(stdout, /\nThe demo ran through: created, changed in place, imported and destroyed\.\n$/);
}

module.exports = { assertDemoStory };
