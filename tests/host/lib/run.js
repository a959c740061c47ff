// Running a command to its end and collecting what it wrote.
'use strict';

const { spawn } = require('node:child_process');

// Resolves to { status, stdout, stderr } when `file` has ended and closed
// its output; rejects when it cannot be started.
function runToEnd(file, args, { env = process.env, cwd } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(file, args, { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('error', reject);
    child.on('close', (status) => resolve({ status, stdout, stderr }));
  });
}

module.exports = { runToEnd };
