// deformhost.exe view under Wine, without a browser: it serves its page, refuses what
// the Linux tool refuses, deforms as deformhost.exe apply does, saves apply's bytes and
// ends on Quit.
//   node wine_view_test.mjs WINE_RUN DEFORMHOST.EXE WORKDIR
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { plyVertexBits, writeTube } from './browser.mjs';

const [wineRun, exe, workArg] = process.argv.slice(2);
const work = path.resolve(workArg);
fs.rmSync(work, { recursive: true, force: true });
fs.mkdirSync(work, { recursive: true });

let failures = 0;
function check(ok, what) {
  if (!ok) failures++;
  console.log((ok ? 'ok: ' : 'FAIL: ') + what);
}

function request(port, { method = 'GET', path: p = '/', headers = {}, body }) {
  return new Promise((resolve) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: p, headers, setHost: !('Host' in headers) }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks) }));
    });
    req.on('error', (e) => resolve({ status: 0, error: e }));
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// A binary reply: a uint32 length, that much JSON padded to four bytes, then the arrays.
function framed(body) {
  const n = body.readUInt32LE(0);
  const head = JSON.parse(body.subarray(4, 4 + n).toString('utf8'));
  const words = [];
  for (let at = 4 + n; at < body.length; at += 4) words.push(body.readUInt32LE(at));
  return { head, words };
}

const count = writeTube(path.join(work, 'tube.ply'), 24, 8);
// In slot order, as the command line shown lists them.
const settings = ['s_Bend_Strength=1.5', 's_Right_Taper=0.5', 's_Right_Twist=40'];
const applied = spawnSync(wineRun, [exe, 'apply', 'tube.ply', '-o', 'applied.ply', ...settings.flatMap((s) => ['--set', s])],
  { cwd: work, encoding: 'utf8' });
check(applied.status === 0, 'deformhost.exe apply writes the reference ' + applied.stderr);

const child = spawn(wineRun, ['--live', exe, 'view', 'tube.ply', '-o', 'my saved.ply', '--no-open'],
  { cwd: work, stdio: ['ignore', 'pipe', 'pipe'] });
let out = '', err = '';
child.stderr.on('data', (d) => { err += d; });
const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
const address = await new Promise((resolve) => {
  const timer = setTimeout(() => resolve(null), 60000);
  child.stdout.on('data', (d) => {
    out += d;
    const m = /open http:\/\/127\.0\.0\.1:(\d+)\/#token=([0-9a-f]{32})/.exec(out);
    if (m) clearTimeout(timer), resolve({ port: Number(m[1]), token: m[2] });
  });
  child.on('exit', () => resolve(null));
});
check(address !== null, 'deformhost.exe view prints its address ' + err);
if (address) {
  const { port, token } = address;
  const api = (name, body) => request(port, {
    method: body === undefined ? 'GET' : 'POST', path: '/api/' + name, headers: { 'X-Token': token }, body,
  });
  const page = await request(port, {});
  check(page.status === 200 && page.body.toString().includes('<html'), 'the page is served without the token');
  check((await request(port, { path: '/api/header' })).status === 403, 'no token: 403');
  check((await request(port, { path: '/api/header', headers: { 'X-Token': token, Host: 'evil.example:' + port } })).status === 403,
    'a foreign Host: 403');
  const header = await api('header');
  const params = header.status === 200 ? JSON.parse(header.body).params : [];
  check(params.length === 9, 'the header lists the nine parameters');

  const change = JSON.stringify({ settings, axis: 'x', recenter: false, normals: 'transport' });
  const deformed = await api('deform', change);
  const reference = plyVertexBits(path.join(work, 'applied.ply'), count);
  if (deformed.status === 200) {
    const { words } = framed(deformed.body);
    const pos = words.slice(0, 3 * count), nrm = words.slice(3 * count);
    check(pos.every((w, i) => w === reference.pos[i]) && pos.length === reference.pos.length,
      'the deformed positions are apply\'s bits');
    check(nrm.every((w, i) => w === reference.nrm[i]) && nrm.length === reference.nrm.length,
      'the deformed normals are apply\'s bits');
  } else {
    check(false, 'deform answers ' + deformed.status);
  }
  check((await api('deform', '{"settings": [')).status === 400, 'a malformed change: 400');
  check((await api('header')).status === 200, 'and the server keeps serving');

  const saved = await api('save', change);
  check(saved.status === 200, 'Save answers 200 ' + saved.body);
  const same = fs.existsSync(path.join(work, 'my saved.ply')) &&
    fs.readFileSync(path.join(work, 'my saved.ply')).equals(fs.readFileSync(path.join(work, 'applied.ply')));
  check(same, 'Save writes apply\'s bytes');
  if (saved.status === 200)
    check(JSON.parse(saved.body).command === 'deformhost apply tube.ply -o "my saved.ply" --set ' + settings.join(' --set '),
      'Save shows the command line, quoted for cmd');

  check((await api('quit', '{}')).status === 200, 'Quit answers');
  const code = await Promise.race([exited, new Promise((r) => setTimeout(() => r('running'), 30000))]);
  check(code === 0 && out.includes('stopped'), 'Quit ends the view with 0 (' + code + ')');
  const left = fs.readdirSync(work).filter((f) => !['tube.ply', 'applied.ply', 'my saved.ply'].includes(f));
  check(left.length === 0, 'nothing else is left in the folder: ' + left.join(', '));
}
child.kill();
process.exit(failures === 0 ? 0 : 1);
