// deformhost view in Debian's headless Chromium, driven by puppeteer-core: the page's
// controls against `deformhost info`, the bits it draws and the file it saves against
// `deformhost apply`, the server's refusals, and the ways it stops.
//   node view_test.mjs DEFORMHOST WORKDIR [SCREENSHOT.png]
// Exits 77 (skipped) where there is no Chromium or no puppeteer-core.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';

import {
  chromium, drawnBits, gltfMeshBits, idle, launch, loadPuppeteer, plyVertexBits, setControl, startView, writeTube, writeTwoMeshes,
} from './browser.mjs';

const [toolArg, workArg, screenshot] = process.argv.slice(2);
const tool = path.resolve(toolArg);
const puppeteer = await loadPuppeteer();
if (!puppeteer) {
  console.log('skipped: no puppeteer-core (scripts/install-deps.sh test)');
  process.exit(77);
}
if (!chromium) {
  console.log('skipped: no Chromium (scripts/install-deps.sh test)');
  process.exit(77);
}

let failures = 0;
function check(ok, what) {
  if (!ok) {
    failures++;
    console.log('FAIL: ' + what);
  } else {
    console.log('ok: ' + what);
  }
}

const work = path.resolve(workArg);
fs.rmSync(work, { recursive: true, force: true });
fs.mkdirSync(work, { recursive: true });

function run(args, options = {}) {
  const r = spawnSync(tool, args, { cwd: work, encoding: 'utf8', ...options });
  if (r.status !== 0) console.log('deformhost ' + args.join(' ') + ': ' + r.status + '\n' + r.stderr);
  return r;
}

// The parameters as `deformhost info` lists them: slot, kind, name, default, the rest.
function infoParameters() {
  const text = run(['info']).stdout;
  const rows = [];
  for (const line of text.split('\n')) {
    const m = /^(\d+)\s+(int|float|angle|point)\s+(\S+)\s+(\S+)\s+(.*)$/.exec(line);
    if (m) rows.push({ kind: m[2], name: m[3], default: m[4], rest: m[5] });
  }
  return rows;
}

// A raw request, so that Host and the body can be anything.
function request(port, { method = 'GET', path: p = '/', headers = {}, body }) {
  return new Promise((resolve) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: p, headers, setHost: !('Host' in headers) }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', (e) => resolve({ status: 0, error: e }));
    if (body) req.write(body);
    req.end();
  });
}

function rawRequest(port, text) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1', () => s.write(text));
    let got = '';
    s.on('data', (d) => { got += d; });
    s.on('close', () => resolve(got));
    s.on('error', () => resolve(got));
    setTimeout(() => s.destroy(), 3000);
  });
}

const same = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);

const { browser, userDataDir } = await launch(puppeteer);
try {
  // ---- a PLY with normals: controls, bits, Save, Picture, refusals, Ctrl-C ----
  const count = writeTube(path.join(work, 'tube.ply'), 24, 8);
  const view = startView(tool, work, ['tube.ply']);
  const { url, port, token } = await view.url;
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (process.env.VIEW_TEST_LOG) page.on('console', (m) => console.log('page: ' + m.text()));
  let corsSeen = false;
  page.on('response', (r) => { if (r.headers()['access-control-allow-origin']) corsSeen = true; });
  await page.goto(url);
  const loaded = await idle(page).catch((e) => String(e));
  check(loaded === 'idle', 'the page loads and draws the mesh ' + errors.join('; '));
  check(errors.length === 0, 'the page runs without script errors ' + errors.join('; '));

  // The controls against the module's header as `info` prints it.
  const controls = await page.evaluate(() => Array.from(document.querySelectorAll('#params [name]')).map((el) => ({
    name: el.name, tag: el.tagName, type: el.type, value: el.value,
    options: el.tagName === 'SELECT' ? Array.from(el.options).map((o) => o.textContent) : [],
    min: el.parentNode.querySelector('input[type=range]')?.min, max: el.parentNode.querySelector('input[type=range]')?.max,
    title: el.title,
  })));
  const rows = infoParameters();
  check(rows.length === 9, 'info lists the nine parameters');
  for (const row of rows) {
    const mine = controls.filter((c) => c.name === row.name);
    if (row.kind === 'int') {
      const labels = row.rest.split(' | ');
      check(mine.length === 1 && mine[0].tag === 'SELECT' && same(mine[0].options, labels),
        row.name + ': a list of the labels ' + labels.join(', '));
      check(mine.length === 1 && labels[Number(row.default)].split(' ')[1] === mine[0].value,
        row.name + ': the default label is chosen');
    } else {
      const n = row.kind === 'point' ? 3 : 1;
      check(mine.length === n && mine.every((c) => c.type === 'number' && Number(c.value) === Number(row.default)),
        row.name + ': ' + n + ' number box(es) at the default ' + row.default);
      const r = /\[(\S+), (\S+)\](?: within, usual \[(\S+), (\S+)\])?/.exec(row.rest);
      if (row.kind !== 'point') {
        if (r) {
          const [lo, hi] = r[3] !== undefined ? [r[3], r[4]] : [r[1], r[2]];
          check(Number(mine[0].min) === Number(lo) && Number(mine[0].max) === Number(hi),
            row.name + ': the slider spans the usual range [' + lo + ', ' + hi + ']');
          check(mine[0].title.includes('[' + r[1] + ', ' + r[2] + ']'), row.name + ': the box names the hard range');
        } else {
          check(mine[0].min !== undefined && mine[0].title === '', row.name + ': a slider, and no hard range');
        }
      }
    }
  }
  check(same(await page.evaluate(() => ['axis', 'recenter', 'normals'].map((n) => document.querySelectorAll('[name=' + n + ']').length)), [1, 1, 1]),
    'axis, recenter and normals have a control each');

  // Settings as the page's controls take them, and as --set takes them.
  const cases = [
    { controls: [['s_Bend_Strength', '2.5'], ['s_Left_Twist', '30']], set: ['s_Bend_Strength=2.5', 's_Left_Twist=30'], extra: [] },
    { controls: [['s_Bend_Mode', 'Spatial'], ['s_Right_Taper', '-1.25'], ['axis', 'y'], ['recenter', 'true']],
      set: ['s_Bend_Mode=Spatial', 's_Right_Taper=-1.25'], extra: ['--axis', 'y', '--recenter'] },
    { controls: [['normals', 'recompute'], ['s_Left_Taper', '1'], ['s_Center_Offset', '0.25']],
      set: ['s_Left_Taper=1', 's_Center_Offset=0.25,0,0'], extra: ['--normals', 'recompute'] },
  ];
  const applied = [];
  for (const [i, c] of cases.entries()) {
    if (i > 0) await page.click('#resetall');
    for (const n of ['axis', 'recenter', 'normals']) await setControl(page, n, { axis: 'x', recenter: 'false', normals: 'transport' }[n]);
    for (const [name, value] of c.controls) {
      if (name === 's_Center_Offset') {
        await page.evaluate((v) => { const b = document.querySelector('[name=s_Center_Offset]'); b.value = v; b.dispatchEvent(new Event('input')); }, value);
      } else await setControl(page, name, value);
    }
    await idle(page);
    const drawn = await drawnBits(page, 0);
    const out = 'apply' + i + '.ply';
    const args = ['apply', 'tube.ply', '-o', out, ...c.set.flatMap((s) => ['--set', s]), ...c.extra];
    run(args);
    const want = plyVertexBits(path.join(work, out), count);
    check(same(drawn.pos, want.pos), 'case ' + i + ': the positions drawn are apply\'s bits');
    check(same(drawn.nrm, want.nrm), 'case ' + i + ': the normals drawn are apply\'s bits');
    check(!same(want.pos, plyVertexBits(path.join(work, 'tube.ply'), count).pos), 'case ' + i + ': the settings move the mesh');
    applied.push(out);
  }

  // Save, the command it shows, Picture: the last case's settings.
  await page.click('#save');
  await page.waitForFunction(() => window.view.saved, { timeout: 30000 });
  const saved = await page.evaluate(() => window.view.saved);
  const outPath = path.join(work, 'tube_deformed.ply');
  check(saved.written === 'tube_deformed.ply' && fs.existsSync(outPath), 'Save writes IN with _deformed');
  const savedBytes = fs.readFileSync(outPath);
  check(savedBytes.equals(fs.readFileSync(path.join(work, applied[2]))), 'Save\'s bytes are apply\'s');
  const shown = await page.$eval('#command', (e) => e.textContent);
  check(shown === saved.command && shown.startsWith('deformhost apply tube.ply -o tube_deformed.ply'), 'the command is shown: ' + shown);
  fs.rmSync(outPath);
  const again = spawnSync('sh', ['-c', shown.replace(/^deformhost /, '"$0" '), tool], { cwd: work });
  check(again.status === 0 && fs.existsSync(outPath) && fs.readFileSync(outPath).equals(savedBytes), 'the command shown writes the same bytes');

  await page.evaluate(() => { window.view.saved = null; });
  await page.click('#picture');
  await page.waitForFunction(() => window.view.saved, { timeout: 60000 });
  run(['apply', 'tube.ply', '--preview', 'want.png', '--set', 's_Left_Taper=1', '--set', 's_Center_Offset=0.25,0,0',
    '--normals', 'recompute']);
  const pngPath = path.join(work, 'tube_deformed.png');
  check(fs.existsSync(pngPath) && fs.readFileSync(pngPath).equals(fs.readFileSync(path.join(work, 'want.png'))),
    'Picture writes apply\'s preview beside OUT');
  check(!corsSeen, 'no reply carries a CORS header');

  // A burst of changes while one deformation runs: the first is sent, the rest wait as one,
  // and the page ends on the last value's result.
  await page.click('#resetall');
  await idle(page);
  const sent = await page.evaluate(() => {
    const before = window.view.requests;
    const box = document.querySelector('[name=s_Bend_Strength]');
    for (let v = 1; v <= 50; ++v) {
      box.value = String(v / 10);
      box.dispatchEvent(new Event('input'));
    }
    return before;
  });
  await idle(page);
  check((await page.evaluate(() => window.view.requests)) - sent === 2, 'fifty changes at once make two requests');
  run(['apply', 'tube.ply', '-o', 'burst.ply', '--set', 's_Bend_Strength=5', '--normals', 'recompute']);
  const burst = await drawnBits(page, 0), wantBurst = plyVertexBits(path.join(work, 'burst.ply'), count);
  check(same(burst.pos, wantBurst.pos) && same(burst.nrm, wantBurst.nrm), 'the page ends on the last value\'s bits');

  // What the server refuses, and that it serves on after each.
  const body = JSON.stringify({ settings: [], axis: 'x', recenter: false, normals: 'transport' });
  const t = { 'X-Token': token, 'Content-Type': 'application/json' };
  const refusals = [
    ['no token', { path: '/api/header' }, 403],
    ['a wrong token', { path: '/api/mesh', headers: { 'X-Token': '0'.repeat(32) } }, 403],
    ['a change without the token', { method: 'POST', path: '/api/save', body }, 403],
    ['a foreign Host', { path: '/api/header', headers: { ...t, Host: 'attacker.example:' + port } }, 403],
    ['a foreign Host for the page', { path: '/', headers: { Host: 'attacker.example' } }, 403],
    ['a change by GET', { path: '/api/save', headers: t }, 404],
    ['malformed JSON', { method: 'POST', path: '/api/deform', headers: t, body: '{"settings": [' }, 400],
    ['a bad setting', { method: 'POST', path: '/api/deform', headers: t,
      body: JSON.stringify({ settings: ['s_Nothing=1'], axis: 'x', recenter: false, normals: 'transport' }) }, 400],
    ['a path for Save', { method: 'POST', path: '/api/save', headers: t,
      body: JSON.stringify({ settings: [], axis: 'x', recenter: false, normals: 'transport', output: '/tmp/x.ply' }) }, 200],
    ['an oversized body', { method: 'POST', path: '/api/deform', headers: { ...t, 'Content-Length': 2 << 20 },
      body: 'x'.repeat(2 << 20) }, 413],
    ['an oversized chunked body', { method: 'POST', path: '/api/deform', headers: t, body: 'x'.repeat(2 << 20) }, 400],
    ['a file from the disk', { path: '/../../etc/passwd' }, 404],
  ];
  for (const [what, req, status] of refusals) {
    const r = await request(port, req);
    check(r.status === status, what + ' gets ' + status + ' (got ' + r.status + ')');
    if (what === 'a path for Save') check(!fs.existsSync('/tmp/x.ply') || fs.statSync('/tmp/x.ply').mtimeMs < Date.now() - 60000,
      'Save writes no path the request names');
  }
  const garbage = await rawRequest(port, 'NOT HTTP AT ALL\r\n\r\n');
  check(/^HTTP\/1\.1 400/.test(garbage), 'a malformed request gets 400');
  check((await request(port, { path: '/api/header', headers: t })).status === 200, 'the server serves on after every refusal');

  // Ctrl-C: exit 0, nothing left behind.
  const before = fs.readdirSync(work).sort();
  view.child.kill('SIGINT');
  const end = await view.exited;
  check(end.code === 0, 'Ctrl-C stops it with exit 0 (got ' + end.code + ' ' + end.signal + ')');
  check(same(fs.readdirSync(work).sort(), before), 'Ctrl-C leaves no file behind');
  await page.close();

  // ---- a glTF of two meshes: both drawn, each deformed in its own space, y up ----
  writeTwoMeshes(path.join(work, 'two.gltf'), 9);
  const two = startView(tool, work, ['two.gltf']);
  const page3 = await browser.newPage();
  await page3.goto((await two.url).url);
  await idle(page3);
  check(await page3.evaluate(() => window.view.header.up === 'y' && window.view.meshes.length === 2),
    'a glTF\'s two meshes are drawn, y up');
  await setControl(page3, 's_Bend_Strength', '4');
  await setControl(page3, 's_Left_Twist', '25');
  await idle(page3);
  run(['apply', 'two.gltf', '-o', 'two_apply.gltf', '--set', 's_Bend_Strength=4', '--set', 's_Left_Twist=25']);
  const wantTwo = gltfMeshBits(path.join(work, 'two_apply.gltf'));
  for (const i of [0, 1]) {
    const d = await drawnBits(page3, i);
    check(same(d.pos, wantTwo[i].pos) && same(d.nrm, wantTwo[i].nrm), 'mesh ' + i + ': apply\'s bits, in its own space');
  }
  check(!same(wantTwo[1].pos, gltfMeshBits(path.join(work, 'two.gltf'))[1].pos), 'the settings move the second mesh');
  await page3.close();
  two.child.kill('SIGINT');
  check((await two.exited).code === 0, 'the glTF view stops with exit 0');

  // ---- --only: the picked OBJ object alone moves, live as saved, and the command says so ----
  const box = (x) => [0, 1].flatMap((i) => [0, 1].flatMap((j) => [0, 1].map((k) => `v ${x + 3 * i} ${j} ${k}`)));
  fs.writeFileSync(path.join(work, 'two.obj'), [...box(0), ...box(4), 'o A', 'f 1 2 4 3', 'f 5 7 8 6', 'o B',
    'f 9 10 12 11', 'f 13 15 16 14', ''].join('\n'));
  const picked = startView(tool, work, ['two.obj', '--only', 'B', '-o', 'two_view.obj']);
  const pv = await picked.url;
  const change = JSON.stringify({ settings: ['s_Right_Twist=45'], axis: 'x', recenter: false, normals: 'transport' });
  const pt = { 'X-Token': pv.token, 'Content-Type': 'application/json' };
  const live = await request(pv.port, { method: 'POST', path: '/api/deform', headers: pt, body: change });
  const savedOnly = await request(pv.port, { method: 'POST', path: '/api/save', headers: pt, body: change });
  run(['apply', 'two.obj', '--only', 'B', '-o', 'two_apply.obj', '--set', 's_Right_Twist=45']);
  const objFloats = (text) => text.split('\n').filter((l) => l.startsWith('v ')).flatMap((l) => l.split(' ').slice(1).map(Number));
  const n = live.body.readUInt32LE(0);
  const drawn = Array.from({ length: 48 }, (_, i) => live.body.readFloatLE(4 + n + 4 * i));
  const want = objFloats(fs.readFileSync(path.join(work, 'two_apply.obj'), 'utf8'));
  check(drawn.every((x, i) => Math.fround(want[i]) === x) && want.slice(0, 24).join() === objFloats(box(0).join('\n')).join(),
    '--only B: B moves, A stays, live as apply writes it');
  check(fs.readFileSync(path.join(work, 'two_view.obj')).equals(fs.readFileSync(path.join(work, 'two_apply.obj'))) &&
    JSON.parse(savedOnly.body).command.includes(' --only B'), '--only: Save writes apply\'s bytes, the command names --only');
  picked.child.kill('SIGINT');
  await picked.exited;

  // ---- the sample, saved as glTF (a conversion apply makes too): the screenshot, and Quit ----
  const sample = startView(tool, work, ['-o', 'sample.glb']);
  const s = await sample.url;
  const page2 = await browser.newPage();
  await page2.goto(s.url);
  await idle(page2);
  await setControl(page2, 's_Bend_Strength', '3');
  await setControl(page2, 's_Left_Twist', '40');
  await idle(page2);
  check((await page2.$eval('#stats', (e) => e.textContent)).startsWith('4,130 vertices, 1 object'), 'the counts are shown');
  if (screenshot) await page2.screenshot({ path: screenshot });
  await page2.click('#save');
  await page2.waitForFunction(() => window.view.saved, { timeout: 30000 });
  run(['apply', '-o', 'sample_apply.glb', '--set', 's_Bend_Strength=3', '--set', 's_Left_Twist=40']);
  check(fs.existsSync(path.join(work, 'sample.glb')) &&
    fs.readFileSync(path.join(work, 'sample.glb')).equals(fs.readFileSync(path.join(work, 'sample_apply.glb'))),
  'Save converts to glTF as apply does, byte for byte');
  await page2.click('#quit');
  const quit = await sample.exited;
  check(quit.code === 0, 'Quit stops it with exit 0');
} finally {
  await browser.close();
  fs.rmSync(userDataDir, { recursive: true, force: true });
}
console.log(failures ? failures + ' failed' : 'all passed');
process.exit(failures ? 1 : 0);
