// What the view's test and benchmark share: Debian's Chromium started headless as the
// tests start it, deformhost view started and its address read, the page's controls.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const chromium = ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find((p) => fs.existsSync(p));

// puppeteer-core, or null where it is not installed.
export async function loadPuppeteer() {
  try {
    return (await import('puppeteer-core')).default;
  } catch {
    return null;
  }
}

export function startView(tool, cwd, args) {
  const child = spawn(tool, ['view', '--no-open', ...args], { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '', err = '';
  child.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal, out, err })));
  const url = new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d;
      const m = /open (http:\/\/127\.0\.0\.1:(\d+)\/#token=([0-9a-f]+))/.exec(out);
      if (m) resolve({ url: m[1], port: Number(m[2]), token: m[3] });
    });
    child.on('exit', () => reject(new Error('view ended before it served: ' + err)));
  });
  return { child, exited, url };
}

export async function launch(puppeteer) {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'deformhost-view-chromium-'));
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--use-angle=swiftshader', '--enable-unsafe-swiftshader',
    '--window-size=1400,820'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath: chromium, headless: true, userDataDir, args,
    defaultViewport: { width: 1400, height: 820 } });
  return { browser, userDataDir };
}

export async function idle(page, timeout = 30000) {
  await page.waitForFunction(() => document.body.dataset.state === 'idle' || document.body.dataset.state === 'error',
    { timeout });
  return page.evaluate(() => document.body.dataset.state);
}

// Types text into the named control as a user would: the number box, or the select.
export async function setControl(page, name, value) {
  await page.evaluate((name, value) => {
    const el = document.querySelector('[name="' + name + '"]');
    if (el.type === 'checkbox') el.checked = value === 'true';
    else el.value = value;
    el.dispatchEvent(new Event(el.tagName === 'SELECT' || el.type === 'checkbox' ? 'change' : 'input'));
  }, name, value);
}

// The bits of the positions and normals the page draws for an object.
export function drawnBits(page, object) {
  return page.evaluate((i) => {
    const g = window.view.meshes[i].geometry;
    const bits = (a) => Array.from(new Uint32Array(a.buffer, a.byteOffset, a.length));
    return { pos: bits(g.attributes.position.array), nrm: bits(g.attributes.normal.array) };
  }, object);
}


// A tube along x, slices rings of ring vertices, with per-vertex normals: binary PLY.
// Returns its vertex count.
export function writeTube(file, slices, ring) {
  const vertices = slices * ring, faces = 2 * (slices - 1) * ring;
  const header = 'ply\nformat binary_little_endian 1.0\nelement vertex ' + vertices +
    '\nproperty float x\nproperty float y\nproperty float z\nproperty float nx\nproperty float ny\nproperty float nz\n' +
    'element face ' + faces + '\nproperty list uchar int vertex_indices\nend_header\n';
  const body = Buffer.alloc(vertices * 24 + faces * 13);
  let at = 0;
  for (let i = 0; i < slices; ++i)
    for (let k = 0; k < ring; ++k) {
      const a = (2 * Math.PI * k) / ring, c = Math.cos(a), s = Math.sin(a);
      for (const x of [-1 + (2 * i) / (slices - 1), 0.2 * c, 0.2 * s, 0, c, s]) at = body.writeFloatLE(x, at);
    }
  for (let i = 0; i + 1 < slices; ++i)
    for (let k = 0; k < ring; ++k) {
      const a = i * ring + k, b = i * ring + ((k + 1) % ring);
      for (const f of [[a, b, b + ring], [a, b + ring, a + ring]]) {
        at = body.writeUInt8(3, at);
        for (const x of f) at = body.writeInt32LE(x, at);
      }
    }
  fs.writeFileSync(file, Buffer.concat([Buffer.from(header, 'latin1'), body]));
  return vertices;
}

// The vertex floats of a binary PLY of that layout, as uint32 bits.
export function plyVertexBits(file, count) {
  const bytes = fs.readFileSync(file);
  const start = bytes.indexOf('end_header\n') + 'end_header\n'.length;
  const pos = [], nrm = [];
  for (let v = 0; v < count; ++v) {
    for (let c = 0; c < 3; ++c) pos.push(bytes.readUInt32LE(start + v * 24 + c * 4));
    for (let c = 0; c < 3; ++c) nrm.push(bytes.readUInt32LE(start + v * 24 + 12 + c * 4));
  }
  return { pos, nrm };
}


// A glTF of two meshes (each a strip of 2 x columns vertices with normals, the second
// longer and off the origin), each at its own node, its buffer in a data URI.
export function writeTwoMeshes(file, columns) {
  const meshes = [{ x0: -1, x1: 1, y: 0 }, { x0: 0.5, x1: 4, y: 1 }];
  const chunks = [], accessors = [], views = [], gltfMeshes = [];
  let offset = 0;
  const add = (array, type, target, minmax) => {
    const bytes = Buffer.from(array.buffer, array.byteOffset, array.byteLength);
    views.push({ buffer: 0, byteOffset: offset, byteLength: bytes.length, target });
    const a = { bufferView: views.length - 1, componentType: array instanceof Float32Array ? 5126 : 5125,
      count: array.length / (type === 'VEC3' ? 3 : 1), type };
    if (minmax) Object.assign(a, minmax);
    accessors.push(a);
    chunks.push(bytes);
    offset += bytes.length;
    return accessors.length - 1;
  };
  for (const m of meshes) {
    const pos = [], nrm = [], idx = [];
    for (let c = 0; c < columns; ++c)
      for (const y of [m.y, m.y + 0.3]) {
        pos.push(m.x0 + ((m.x1 - m.x0) * c) / (columns - 1), y, 0);
        nrm.push(0, 0, 1);
      }
    for (let c = 0; c + 1 < columns; ++c) idx.push(2 * c, 2 * c + 2, 2 * c + 1, 2 * c + 1, 2 * c + 2, 2 * c + 3);
    const p = new Float32Array(pos);
    const lo = [0, 1, 2].map((k) => Math.min(...pos.filter((_, i) => i % 3 === k)));
    const hi = [0, 1, 2].map((k) => Math.max(...pos.filter((_, i) => i % 3 === k)));
    const ap = add(p, 'VEC3', 34962, { min: lo, max: hi });
    const an = add(new Float32Array(nrm), 'VEC3', 34962);
    const ai = add(new Uint32Array(idx), 'SCALAR', 34963);
    gltfMeshes.push({ primitives: [{ attributes: { POSITION: ap, NORMAL: an }, indices: ai }] });
  }
  const buffer = Buffer.concat(chunks);
  const gltf = {
    asset: { version: '2.0' },
    scene: 0,
    scenes: [{ nodes: [0, 1] }],
    nodes: [{ mesh: 0 }, { mesh: 1, translation: [0, 0, 0.5] }],
    meshes: gltfMeshes,
    accessors,
    bufferViews: views,
    buffers: [{ byteLength: buffer.length, uri: 'data:application/octet-stream;base64,' + buffer.toString('base64') }],
  };
  fs.writeFileSync(file, JSON.stringify(gltf));
}

// Each mesh's POSITION and NORMAL floats of a glTF whose buffer is a data URI or a file
// beside it, as uint32 bits.
export function gltfMeshBits(file) {
  const gltf = JSON.parse(fs.readFileSync(file, 'utf8'));
  const buffers = gltf.buffers.map((b) => (b.uri.startsWith('data:')
    ? Buffer.from(b.uri.slice(b.uri.indexOf(',') + 1), 'base64') : fs.readFileSync(path.join(path.dirname(file), b.uri))));
  const bits = (a) => {
    const acc = gltf.accessors[a], view = gltf.bufferViews[acc.bufferView];
    const at = (view.byteOffset || 0) + (acc.byteOffset || 0), out = [];
    for (let i = 0; i < acc.count * 3; ++i) out.push(buffers[view.buffer].readUInt32LE(at + i * 4));
    return out;
  };
  return gltf.meshes.map((m) => ({ pos: bits(m.primitives[0].attributes.POSITION), nrm: bits(m.primitives[0].attributes.NORMAL) }));
}
