// Small pieces shared by the Node benchmark drivers: a promise around a
// unary gRPC call, a process's CPU time, and percentiles.
'use strict';

const fs = require('node:fs');

// Resolves with the reply of `client[method](request)`.
function unary(client, method, request) {
  return new Promise((resolve, reject) => {
    client[method](request, (err, reply) => (err ? reject(err) : resolve(reply)));
  });
}

// The CPU time process `pid` has used so far, in clock ticks (utime + stime).
function cpuTicks(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

// The p-th percentile of an ascending array.
function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

module.exports = { unary, cpuTicks, percentile };
