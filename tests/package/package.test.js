// The release artefacts that scripts/package made into DIST, checked as a
// user would take them: SHA256SUMS verifies (and fails on a changed byte),
// each archive's name carries the provider name, the version of project()
// in CMakeLists.txt and the platform, it unpacks to the stripped binary with
// LICENSE and CHANGELOG.md, and the binary answers the handshake and a
// GetSchema call and stops on Shutdown (the Windows one under Wine). The .exe
// carries the version in its version resource.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const REPO = path.resolve(__dirname, '..', '..');
const HOST_LIB = path.join(REPO, 'tests', 'host', 'lib');
const { PluginProcess } = require(path.join(HOST_LIB, 'plugin'));
const { connect, call } = require(path.join(HOST_LIB, 'grpc'));

const DIST = process.env.DIST;
if (!DIST) throw new Error('DIST must name the folder that scripts/package wrote');

const VERSION = (() => {
  const m = /project\(statuscake_provider VERSION (\d+\.\d+\.\d+)\b/.exec(
      fs.readFileSync(path.join(REPO, 'CMakeLists.txt'), 'utf8'));
  if (!m) throw new Error('no project() VERSION in CMakeLists.txt');
  return m[1];
})();

const ARTEFACTS = [
  { file: `statuscake-provider-${VERSION}-linux-x86_64.tar.gz`, binary: 'statuscake-provider', windows: false },
  { file: `statuscake-provider-${VERSION}-windows-x86.zip`, binary: 'statuscake-provider.exe', windows: true },
];

function tempDir(t, prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

test('dist holds the two archives and SHA256SUMS, and the sums verify', (t) => {
  assert.deepEqual(fs.readdirSync(DIST).sort(), [...ARTEFACTS.map((a) => a.file), 'SHA256SUMS'].sort());
  const lines = fs.readFileSync(path.join(DIST, 'SHA256SUMS'), 'utf8').trimEnd().split('\n');
  assert.deepEqual(lines.map((l) => l.replace(/^[0-9a-f]{64}  /, '')).sort(), ARTEFACTS.map((a) => a.file).sort());
  // The command docs/provider.md gives the user.
  const ok = spawnSync('sha256sum', ['-c', 'SHA256SUMS'], { cwd: DIST, encoding: 'utf8' });
  assert.equal(ok.status, 0, ok.stdout + ok.stderr);
  for (const a of ARTEFACTS) assert.match(ok.stdout, new RegExp(`^${a.file.replace(/\./g, '\\.')}: OK$`, 'm'));

  // One archive downloaded alone, checked as the docs say.
  const one = tempDir(t, 'package-one-');
  fs.copyFileSync(path.join(DIST, 'SHA256SUMS'), path.join(one, 'SHA256SUMS'));
  fs.copyFileSync(path.join(DIST, ARTEFACTS[0].file), path.join(one, ARTEFACTS[0].file));
  const alone = spawnSync('sha256sum', ['-c', '--ignore-missing', 'SHA256SUMS'], { cwd: one, encoding: 'utf8' });
  assert.equal(alone.status, 0, alone.stdout + alone.stderr);
  assert.equal(alone.stdout, `${ARTEFACTS[0].file}: OK\n`);

  // A copy with one byte changed fails the check.
  const copy = tempDir(t, 'package-sums-');
  for (const f of fs.readdirSync(DIST)) fs.copyFileSync(path.join(DIST, f), path.join(copy, f));
  const victim = path.join(copy, ARTEFACTS[1].file);
  const bytes = fs.readFileSync(victim);
  bytes[bytes.length >> 1] ^= 1;
  fs.writeFileSync(victim, bytes);
  const bad = spawnSync('sha256sum', ['-c', 'SHA256SUMS'], { cwd: copy, encoding: 'utf8' });
  assert.notEqual(bad.status, 0);
  assert.match(bad.stdout, new RegExp(`^${ARTEFACTS[1].file.replace(/\./g, '\\.')}: FAILED$`, 'm'));
});

// Unpacks an archive as a user would, with CMake's tar (zip and tar.gz).
function unpack(t, a) {
  const dir = tempDir(t, 'package-unpack-');
  execFileSync('cmake', ['-E', 'tar', 'xf', path.join(DIST, a.file)], { cwd: dir });
  return dir;
}

// Starts the binary as a host does (protocol 5, no TLS), and checks the
// handshake line, a GetSchema reply and the end after Shutdown.
async function assertServes(t, binary, windows) {
  const p = new PluginProcess({}, windows ? { binary: 'wine', args: [binary] } : { binary });
  t.after(() => p.kill());
  const hs = await p.handshake(windows ? 60000 : 10000);
  assert.equal(hs.core, '1');
  assert.equal(hs.version, '5');
  assert.equal(hs.protocol, 'grpc');
  assert.match(hs.address, /^127\.0\.0\.1:\d+$/);
  const clients = connect(hs.address, null);
  t.after(() => clients.close());
  const schema = await call(clients.provider, 'GetSchema', {}, 30000);
  assert.ifError(schema.err);
  assert.deepEqual(Object.keys(schema.reply.resource_schemas), ['statuscake_test']);
  await call(clients.controller, 'Shutdown', {}, 10000);
  const status = await Promise.race([
    new Promise((resolve) => p.child.once('exit', (code, signal) => resolve({ code, signal }))),
    new Promise((resolve) => setTimeout(() => resolve('still running'), 30000).unref()),
  ]);
  assert.deepEqual(p.exitStatus || status, { code: 0, signal: null });
}

// The section headers of an ELF file (readelf), or the COFF symbol count and
// section table of a PE file, show whether it was stripped.
function assertStripped(file, windows) {
  const bytes = fs.readFileSync(file);
  if (windows) {
    const pe = bytes.readUInt32LE(0x3c);
    assert.equal(bytes.toString('latin1', pe, pe + 4), 'PE\0\0');
    assert.equal(bytes.readUInt16LE(pe + 4), 0x14c, 'a 32-bit x86 executable');
    assert.equal(bytes.readUInt32LE(pe + 16), 0, 'no COFF symbols');
    // Section names: a name longer than 8 bytes (".debug_info",
    // ".eh_frame") is written as "/" and its offset in the string table,
    // which follows the symbol table.
    const count = bytes.readUInt16LE(pe + 6);
    const table = pe + 24 + bytes.readUInt16LE(pe + 20);
    const strings = bytes.readUInt32LE(pe + 12);
    const names = [];
    for (let i = 0; i < count; i++) {
      let name = bytes.toString('latin1', table + 40 * i, table + 40 * i + 8).replace(/\0+$/, '');
      if (name.startsWith('/')) {
        const at = strings + Number(name.slice(1));
        name = bytes.toString('latin1', at, bytes.indexOf(0, at));
      }
      names.push(name);
    }
    assert.ok(names.includes('.text') && names.includes('.rsrc'), names.join(' '));
    assert.deepEqual(names.filter((n) => n.startsWith('.debug')), []);
  } else {
    assert.equal(bytes.toString('latin1', 0, 4), '\x7fELF');
    assert.equal(bytes[4], 2, 'a 64-bit ELF file');
    assert.equal(bytes.readUInt16LE(18), 62, 'an x86-64 executable');
    const sections = execFileSync('readelf', ['-S', '-W', file], { encoding: 'utf8' });
    assert.doesNotMatch(sections, /\.symtab|\.debug_/);
  }
}

for (const a of ARTEFACTS) {
  test(`${a.file} unpacks to the stripped binary with the licence and changelog, and it serves`,
    { timeout: 180000 }, async (t) => {
      const dir = unpack(t, a);
      assert.deepEqual(fs.readdirSync(dir).sort(), ['CHANGELOG.md', 'LICENSE', a.binary].sort());
      assert.match(fs.readFileSync(path.join(dir, 'LICENSE'), 'utf8'), /Apache License\s+Version 2\.0, January 2004/);
      assert.match(fs.readFileSync(path.join(dir, 'CHANGELOG.md'), 'utf8'), new RegExp(`^## ${VERSION.replace(/\./g, '\\.')} `, 'm'));
      const binary = path.join(dir, a.binary);
      assertStripped(binary, a.windows);
      if (!a.windows) assert.ok(fs.statSync(binary).mode & 0o100, 'executable');
      await assertServes(t, binary, a.windows);
    });
}

// The UTF-16 value of `key` in the version resource's string table: a
// String structure is its lengths and type (three 16-bit words), the key,
// padding to 32 bits, then the value.
function versionString(bytes, key) {
  const k = Buffer.from(`${key}\0`, 'utf16le');
  const at = bytes.indexOf(k);
  if (at < 6) return undefined;
  const valueWords = bytes.readUInt16LE(at - 4);
  let v = at + k.length;
  v += (v - (at - 6)) % 4;
  return bytes.toString('utf16le', v, v + valueWords * 2).replace(/\0+$/, '');
}

test('the .exe carries the version in its version resource', (t) => {
  const a = ARTEFACTS.find((x) => x.windows);
  const bytes = fs.readFileSync(path.join(unpack(t, a), a.binary));
  // VS_FIXEDFILEINFO: the signature, the structure version, then the file
  // and product versions as major << 16 | minor, patch << 16 | build.
  const fixed = bytes.indexOf(Buffer.from([0xbd, 0x04, 0xef, 0xfe]));
  assert.ok(fixed > 0, 'VS_FIXEDFILEINFO');
  const [major, minor, patch] = VERSION.split('.').map(Number);
  for (const offset of [8, 16]) {
    assert.equal(bytes.readUInt32LE(fixed + offset), ((major << 16) | minor) >>> 0);
    assert.equal(bytes.readUInt32LE(fixed + offset + 4), (patch << 16) >>> 0);
  }
  assert.equal(versionString(bytes, 'ProductName'), 'statuscake-provider');
  assert.equal(versionString(bytes, 'ProductVersion'), VERSION);
  assert.equal(versionString(bytes, 'FileVersion'), VERSION);
  assert.equal(versionString(bytes, 'OriginalFilename'), 'statuscake-provider.exe');
  assert.match(versionString(bytes, 'FileDescription'), /^StatusCake provider plug-in/);
});
