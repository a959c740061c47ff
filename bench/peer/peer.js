// Several protocol-5 plug-ins side by side in one run, measured by the Go
// reference peer's load client (../shared/gopeer, bin/loadclient): for each
// round, each mode (plain, then mutual TLS) and each binary in turn (the
// order rotates from round to round), one
//
//   taskset -c CPUS loadclient -startups 21 -n 500 -c 8 -d 3s [-mtls] BINARY
//
// Then, per figure, the median over the rounds of each binary's figure and
// its ratio to the peer's (the binary named "peer", or --peer NAME, or else
// the last one):
//   idle VmRSS (the load client's median over its start-ups),
//   plug-in CPU per PlanResourceChange with 8 callers (10 ms ticks over 3 s),
//   PlanResourceChange p50 latency under that load,
//   exec to handshake line and exec to first GetSchema reply (medians over
//   the start-ups),
//   threads at idle (after the first GetSchema of the measured start).
// Every figure comes in plain and mutual-TLS form. The load client checks
// that each plan's planned state is the prior state: the Go peer echoes it,
// ours plans for real and arrives at the same bytes for that request.
//
//   node bench/peer/peer.js --loadclient GOPEER/bin/loadclient \
//     main=build/statuscake-provider peer=GOPEER/bin/gopeer [new=OTHER_BINARY]
//
// Options: --rounds N (default 3)  --cpus LIST (taskset's CPU list, default
// 0-5)  --modes plain,mtls  --peer NAME  --json FILE (every run's figures
// and the medians)  --loadclient PATH (or LOADCLIENT)  --extra "FLAGS"
// (more load-client flags, split at spaces). A binary without NAME= is
// named after its file. A load-client run that fails is reported and left
// out of the medians; one that reported its figures but ended with status 1
// (an RPC error, say a few plans failed) counts, its cells marked "*" and
// its errors listed under the table.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { execFile } = require('node:child_process');

const FIGURES = [
  // [key, label, loadclient's figure, unit, digits]
  ['rss', 'idle VmRSS', 'rss_idle_kb_median', 'MB', 2, (kb) => (kb * 1024) / 1e6],
  ['plan_cpu', 'plug-in CPU per PlanResourceChange, 8 callers', 'plan_cpu_us_per_call', 'µs', 1],
  ['plan_p50', 'PlanResourceChange p50 latency, 8 callers', 'plan_p50_us', 'µs', 0],
  ['startup', 'exec to handshake line', 'startup_ms_median', 'ms', 2],
  ['first_schema', 'exec to first GetSchema reply', 'first_schema_ms_median', 'ms', 2],
  ['threads', 'threads at idle', 'threads_idle', '', 0],
];

function parseArgs(argv) {
  const o = { rounds: 3, cpus: '0-5', modes: ['plain', 'mtls'], peer: null, json: null,
    loadclient: process.env.LOADCLIENT || null, extra: [], binaries: [] };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} wants a value`);
      return argv[++i];
    };
    if (a === '--rounds') o.rounds = Number(next());
    else if (a === '--cpus') o.cpus = next();
    else if (a === '--modes') o.modes = next().split(',');
    else if (a === '--peer') o.peer = next();
    else if (a === '--json') o.json = next();
    else if (a === '--loadclient') o.loadclient = next();
    else if (a === '--extra') o.extra = next().split(' ').filter(Boolean);
    else if (a.startsWith('--')) throw new Error(`unknown option ${a}`);
    else {
      const eq = a.indexOf('=');
      const name = eq > 0 ? a.slice(0, eq) : path.basename(a);
      o.binaries.push({ name, binary: path.resolve(eq > 0 ? a.slice(eq + 1) : a) });
    }
  }
  if (!o.loadclient) throw new Error('no load client: --loadclient PATH or LOADCLIENT');
  if (o.binaries.length === 0) throw new Error('no binaries given');
  if (!(o.rounds >= 1)) throw new Error('--rounds must be at least 1');
  o.peer = o.peer || (o.binaries.find((b) => b.name === 'peer') || o.binaries[o.binaries.length - 1]).name;
  if (!o.binaries.some((b) => b.name === o.peer)) throw new Error(`no binary named ${o.peer}`);
  return o;
}

// One load-client run; resolves with its figures ({ name: number }) and
// whether it ended well.
function runOnce(o, binary, mode) {
  const args = ['-c', o.cpus, o.loadclient, '-startups', '21', '-n', '500', '-c', '8', '-d', '3s',
    ...(mode === 'mtls' ? ['-mtls'] : []), ...o.extra, binary];
  return new Promise((resolve) => {
    execFile('taskset', args, { maxBuffer: 1 << 20, timeout: 300000 }, (err, stdout, stderr) => {
      const figures = {};
      for (const line of stdout.split('\n')) {
        const m = /^(\w+) (-?[\d.]+)$/.exec(line.trim());
        if (m) figures[m[1]] = Number(m[2]);
      }
      // The figures end with the exit status: a run that printed it measured
      // everything, whatever its own status says.
      const measured = Number.isFinite(figures.exit_status);
      resolve({ ok: measured, clean: !err, error: err ? `${err.message.split('\n')[0]} ${stderr.trim().slice(-300)}` : null, figures });
    });
  });
}

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  if (s.length === 0) return NaN;
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

async function main() {
  const o = parseArgs(process.argv.slice(2));
  const runs = []; // { round, mode, name, ok, error, figures }
  console.log(`# ${o.rounds} rounds, CPUs ${o.cpus}, load client ${o.loadclient}`);
  for (const b of o.binaries) console.log(`# ${b.name}: ${b.binary}`);
  for (let round = 0; round < o.rounds; round++) {
    for (const mode of o.modes) {
      // The binaries in turn, starting one further along each round.
      for (let k = 0; k < o.binaries.length; k++) {
        const b = o.binaries[(k + round) % o.binaries.length];
        const r = await runOnce(o, b.binary, mode);
        runs.push({ round: round + 1, mode, name: b.name, ...r });
        const f = r.figures;
        console.log(`round ${round + 1} ${mode} ${b.name}: ` + (r.ok ? (r.clean ? '' : `ERRORS (${r.error}) `) : `FAILED (${r.error}) `) +
          FIGURES.map(([, , key]) => `${key} ${f[key]}`).join(' '));
      }
    }
  }

  // Medians over the rounds, and ratios to the peer.
  const table = [];
  for (const [id, label, key, unit, digits, convert = (v) => v] of FIGURES) {
    for (const mode of o.modes) {
      const row = { figure: `${label}, ${mode === 'mtls' ? 'mutual TLS' : 'plain'}`, id: `${id}_${mode}`, unit, values: {} };
      for (const b of o.binaries) {
        const vs = runs.filter((r) => r.ok && r.mode === mode && r.name === b.name && Number.isFinite(r.figures[key]))
          .map((r) => convert(r.figures[key]));
        const unclean = runs.some((r) => r.ok && !r.clean && r.mode === mode && r.name === b.name);
        row.values[b.name] = { median: median(vs), rounds: vs.length, unclean };
      }
      const peer = row.values[o.peer].median;
      for (const b of o.binaries) row.values[b.name].ratio = row.values[b.name].median / peer;
      row.digits = digits;
      table.push(row);
    }
  }

  const names = o.binaries.map((b) => b.name);
  const others = names.filter((n) => n !== o.peer);
  console.log('');
  console.log(`| figure | ${names.join(' | ')} | ${others.map((n) => `${n} / ${o.peer}`).join(' | ')} |`);
  console.log(`|---|${names.map(() => '---').join('|')}|${others.map(() => '---').join('|')}|`);
  for (const row of table) {
    const cell = (n) => {
      const v = row.values[n];
      if (!Number.isFinite(v.median)) return 'failed';
      const text = `${v.median.toFixed(row.digits)}${row.unit ? ' ' + row.unit : ''}${v.unclean ? ' *' : ''}`;
      return v.rounds < o.rounds ? `${text} (${v.rounds} of ${o.rounds} rounds)` : text;
    };
    const ratio = (n) => (Number.isFinite(row.values[n].ratio) ? row.values[n].ratio.toFixed(2) : '');
    console.log(`| ${row.figure} | ${names.map(cell).join(' | ')} | ${others.map(ratio).join(' | ')} |`);
  }
  for (const r of runs.filter((x) => x.ok && !x.clean)) {
    console.log(`* ${r.name} ${r.mode} round ${r.round}: exit status 1, plan_errors ${r.figures.plan_errors} of ` +
      `${r.figures.plan_calls + r.figures.plan_errors}, health serving ${r.figures.health_plugin_serving}, ` +
      `plug-in exit ${r.figures.exit_status}: ${r.error}`);
  }
  const failed = runs.filter((r) => !r.ok);
  if (failed.length) console.log(`\n${failed.length} load-client runs failed: ${failed.map((r) => `${r.name} ${r.mode} round ${r.round}`).join(', ')}`);
  if (o.json) fs.writeFileSync(o.json, JSON.stringify({ options: o, runs, table }, null, 2) + '\n');
}

main().catch((e) => {
  console.error(e.message || e);
  process.exit(2);
});
