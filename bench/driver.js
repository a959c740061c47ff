// Small pieces shared by the Node benchmark drivers: a promise around a
// unary gRPC call, a process's CPU time, percentiles, and the stored test
// the drivers plan and apply against.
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

// A stored state as a create and its closing read leave it, with every
// configurable attribute set.
const STORED = {
  basic_pass: 'secret', basic_user: 'user', branding: 1, check_rate: 300, confirmations: 2,
  contact_group: ['1234', '5678'], contact_id: null, custom_header: '{"X-Probe":"1"}', do_not_find: false,
  enable_ssl_alert: true, final_endpoint: 'https://example.com/final', find_string: 'Welcome',
  follow_redirect: true, id: '1001', logo_image: 'https://example.com/logo.png',
  node_locations: ['EU1', 'UK1', 'US1'], paused: false, ping_url: 'https://example.com/ping', port: 443,
  post_raw: 'a=b', public: 0, real_browser: 0, status: 'Up', status_codes: '500,502,503',
  test_id: '1001', test_tags: ['prod', 'web'], test_type: 'HTTP', timeout: 40, trigger_rate: 5,
  uptime: 99.98, use_jar: 0, user_agent: 'probe/1.0', virus: 0, website_host: 'example-host',
  website_name: 'Example', website_url: 'https://example.com',
};

module.exports = { unary, cpuTicks, percentile, STORED };
