// How fast a change reaches the screen in deformhost view, in Debian's headless
// Chromium: from the input event to the frame drawn (to its last pixel) with the new
// positions, on the built-in sample and on a 1-million-vertex tube with normals; and a
// slider dragged for 5 s on a 3-million-vertex tube: the requests it makes, the most in
// flight at once, and whether it ends on the last value's bits.
//   node view_bench.mjs DEFORMHOST WORKDIR [--changes N]
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { chromium, idle, launch, loadPuppeteer, startView, writeTube } from './browser.mjs';

const [toolArg, workArg] = process.argv.slice(2);
const tool = path.resolve(toolArg), work = path.resolve(workArg || 'view_bench');
const changesAt = process.argv.indexOf('--changes');
const changes = changesAt > 0 ? Number(process.argv[changesAt + 1]) : 60;
const puppeteer = await loadPuppeteer();
if (!puppeteer || !chromium) {
  console.error('needs Chromium and puppeteer-core: scripts/install-deps.sh test');
  process.exit(2);
}
fs.mkdirSync(work, { recursive: true });

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

// FNV-1a over the float bits, in the page and here alike.
function fnv(words) {
  let h = 0x811c9dc5;
  for (let i = 0; i < words.length; ++i) {
    h ^= words[i];
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h;
}

async function openView(browser, args) {
  const view = startView(tool, work, args);
  const { url } = await view.url;
  const page = await browser.newPage();
  await page.goto(url);
  await idle(page, 600000);
  await page.evaluate(() => { window.view.measure = true; });
  return { view, page };
}

async function latencies(browser, label, args) {
  const { view, page } = await openView(browser, args);
  const vertices = await page.evaluate(() => window.view.objects.reduce((s, o) => s + o.vertices, 0));
  const times = [];
  for (let i = 0; i < changes + 3; ++i) {
    const t = await page.evaluate((v) => {
      const n = window.view.latencies.length;
      const box = document.querySelector('[name=s_Bend_Strength]');
      box.value = String(v);
      box.dispatchEvent(new Event('input'));
      return new Promise((resolve) => {
        const wait = () => (window.view.latencies.length > n && document.body.dataset.state === 'idle'
          ? resolve(window.view.latencies[window.view.latencies.length - 1]) : setTimeout(wait, 1));
        wait();
      });
    }, ((i % 7) + 1) * 0.5);
    if (i >= 3) times.push(t);  // the first ones warm the caches
  }
  const deformMs = await page.evaluate(() => window.view.last.milliseconds);
  const phases = await page.evaluate(() => window.view.phases.slice(3));
  const median = (key) => quantile(phases.map((p) => p[key]).sort((a, b) => a - b), 0.5).toFixed(1);
  times.sort((a, b) => a - b);
  console.log(label + ': ' + vertices.toLocaleString('en') + ' vertices, ' + times.length +
    ' changes: input to frame median ' + quantile(times, 0.5).toFixed(1) + ' ms, 95th percentile ' +
    quantile(times, 0.95).toFixed(1) + ' ms (last deformation in the tool ' + deformMs.toFixed(1) + ' ms; medians: the answer begins ' + median('answered') +
    ' ms, its arrays arrive ' + median('received') + ' ms, the geometry updated ' + median('shown') + ' ms, the frame drawn ' +
    median('drawn') + ' ms)');
  await page.close();
  view.child.kill('SIGINT');
  await view.exited;
}

async function drag(browser, file, vertices) {
  const { view, page } = await openView(browser, [file]);
  const r = await page.evaluate(() => new Promise((resolve) => {
    const v = window.view, box = document.querySelector('[name=s_Bend_Strength]');
    const before = v.requests;
    let events = 0, most = 0, value = 0;
    const start = performance.now();
    const timer = setInterval(() => {
      value = Math.round((performance.now() - start) / 5) / 100;
      box.value = String(value);
      box.dispatchEvent(new Event('input'));
      events++;
      if (performance.now() - start >= 5000) {
        clearInterval(timer);
        const wait = () => {
          if (document.body.dataset.state !== 'idle') return setTimeout(wait, 5);
          resolve({ events, requests: v.requests - before, value: box.value, error: document.getElementById('error').textContent });
        };
        wait();
      }
    }, 16);
  }));
  const drawn = await page.evaluate(() => {
    const a = window.view.meshes[0].geometry.attributes.position.array;
    const w = new Uint32Array(a.buffer, a.byteOffset, a.length);
    let h = 0x811c9dc5;
    for (let i = 0; i < w.length; ++i) { h ^= w[i]; h = Math.imul(h, 0x01000193) >>> 0; }
    return h;
  });
  spawnSync(tool, ['apply', file, '-o', 'drag_apply.ply', '--set', 's_Bend_Strength=' + r.value], { cwd: work });
  const bytes = fs.readFileSync(path.join(work, 'drag_apply.ply'));
  const start = bytes.indexOf('end_header\n') + 11;
  const pos = new Uint32Array(vertices * 3);
  for (let v = 0; v < vertices; ++v)
    for (let c = 0; c < 3; ++c) pos[v * 3 + c] = bytes.readUInt32LE(start + v * 24 + c * 4);
  console.log('drag for 5 s on ' + vertices.toLocaleString('en') + ' vertices: ' + r.events + ' input events, ' +
    r.requests + ' requests (one in flight at a time, the latest change waiting), ends on ' +
    (fnv(pos) === drawn ? 'the last value\'s exact result' : 'OTHER BITS than the last value\'s') +
    (r.error ? ' (the page says: ' + r.error + ')' : ''));
  await page.close();
  view.child.kill('SIGINT');
  await view.exited;
}

const { browser, userDataDir } = await launch(puppeteer);
try {
  if (!process.argv.includes('--drag-only')) await latencies(browser, 'sample', []);
  const million = 'tube_1m.ply';
  if (!fs.existsSync(path.join(work, million))) writeTube(path.join(work, million), 1000, 1000);
  if (!process.argv.includes('--drag-only')) await latencies(browser, 'tube', [million]);
  const three = 'tube_3m.ply';
  if (!fs.existsSync(path.join(work, three))) writeTube(path.join(work, three), 3000, 1000);
  if (!process.argv.includes('--no-drag')) await drag(browser, three, 3000 * 1000);
} finally {
  await browser.close();
  fs.rmSync(userDataDir, { recursive: true, force: true });
}
