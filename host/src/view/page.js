// The page of deformhost view: builds one control per parameter from the module's header
// the tool sends, asks the tool to deform on every change (one request at a time, only
// the latest change waiting) and draws the positions and normals it answers as they are.
'use strict';

const token = new URLSearchParams(location.hash.slice(1)).get('token') || '';
const $ = (id) => document.getElementById(id);
const view = { meshes: [], ghosts: [], objects: [], latencies: [], phases: [], deformations: 0, requests: 0, header: null };
window.view = view;

function api(name, body) {
  const init = { headers: { 'X-Token': token } };
  if (body !== undefined) {
    init.method = 'POST';
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  return fetch('api/' + name, init);
}

// A binary reply: a uint32 length, that much JSON, then the arrays it lists.
function unframe(buffer) {
  const n = new DataView(buffer).getUint32(0, true);
  const head = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 4, n)));
  return { head, at: 4 + n };
}

// ---- the scene ----
const renderer = new THREE.WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
renderer.setPixelRatio(window.devicePixelRatio);
$('scene').appendChild(renderer.domElement);
const scene = new THREE.Scene();
scene.background = new THREE.Color(1, 1, 1);
const camera = new THREE.PerspectiveCamera(35, 1, 0.001, 1000);
const controls = new THREE.OrbitControls(camera, renderer.domElement);
// Lit as the previews are: a key light from the upper left and a dimmer fill from the
// right, both moving with the eye, on whichever side faces it.
scene.add(new THREE.AmbientLight(0xffffff, 0.25));
const key = new THREE.DirectionalLight(0xffffff, 0.7), fill = new THREE.DirectionalLight(0xffffff, 0.3);
key.position.set(-0.6, 0.8, 1);
fill.position.set(1, 0, 0.6);
camera.add(key, fill);
scene.add(camera);
const afterMaterial = new THREE.MeshLambertMaterial({ color: new THREE.Color(0.9, 0.55, 0.25), side: THREE.DoubleSide });
const ghostMaterial = new THREE.MeshLambertMaterial({
  color: new THREE.Color(0.62, 0.66, 0.72), transparent: true, opacity: 0.22, depthWrite: false, side: THREE.DoubleSide,
  // Behind the deformed mesh where the two coincide, so the parts the settings leave in place do not flicker.
  polygonOffset: true, polygonOffsetFactor: 2, polygonOffsetUnits: 2,
});
const axes = new THREE.Group();
scene.add(axes);
let bounds = new THREE.Box3();

function resize() {
  const el = $('scene');
  renderer.setSize(el.clientWidth, el.clientHeight, false);
  camera.aspect = el.clientWidth / Math.max(1, el.clientHeight);
  camera.updateProjectionMatrix();
  draw();
}

let drawQueued = false;
const afterDraw = [];
function draw(then) {
  if (then) afterDraw.push(then);
  if (drawQueued) return;
  drawQueued = true;
  requestAnimationFrame(() => {
    drawQueued = false;
    renderer.render(scene, camera);
    // A benchmark times the frame to its last pixel, not to the commands' queueing.
    if (view.measure) renderer.getContext().finish();
    const done = afterDraw.splice(0);
    for (const f of done) f();
  });
}
controls.addEventListener('change', () => draw());
window.addEventListener('resize', resize);

function frameAll() {
  if (bounds.isEmpty()) return;
  const sphere = bounds.getBoundingSphere(new THREE.Sphere());
  const r = Math.max(sphere.radius, 1e-6);
  const dist = r / Math.sin((camera.fov * Math.PI) / 360);
  const up = view.header.up === 'z' ? new THREE.Vector3(0, 0, 1) : new THREE.Vector3(0, 1, 0);
  const side = view.header.up === 'z' ? new THREE.Vector3(0.55, -1, 0.45) : new THREE.Vector3(0.55, 0.45, 1);
  camera.up.copy(up);
  camera.position.copy(sphere.center).addScaledVector(side.normalize(), dist * 1.05);
  camera.near = dist / 100;
  camera.far = dist * 100;
  camera.updateProjectionMatrix();
  controls.target.copy(sphere.center);
  controls.update();
  draw();
}

// x, y, z from the box's low corner, the deform axis drawn bold.
function drawAxes() {
  while (axes.children.length) axes.remove(axes.children[0]);
  if (bounds.isEmpty()) return;
  const size = bounds.getSize(new THREE.Vector3());
  const len = Math.max(size.x, size.y, size.z) * 0.25 || 1;
  const colours = [0xd03030, 0x30a030, 0x3050d0];
  const deform = 'xyz'.indexOf(document.querySelector('[name=axis]').value);
  for (let a = 0; a < 3; ++a) {
    const radius = len * (a === deform ? 0.05 : 0.012);
    const g = new THREE.CylinderGeometry(radius, radius, len, 12);
    const m = new THREE.Mesh(g, new THREE.MeshBasicMaterial({ color: colours[a] }));
    const dir = new THREE.Vector3(a === 0 ? 1 : 0, a === 1 ? 1 : 0, a === 2 ? 1 : 0);
    m.quaternion.setFromUnitVectors(new THREE.Vector3(0, 1, 0), dir);
    m.position.copy(bounds.min).addScaledVector(dir, len / 2);
    axes.add(m);
  }
}

// ---- the controls ----
const controlsOf = [];  // per parameter: { decl, text(), set(text) }

function rangeOf(d) {
  if (d.ranges.length === 4) return [d.ranges[2], d.ranges[3]];
  if (d.ranges.length >= 2) return [d.ranges[0], d.ranges[1]];
  const v = Math.abs(parseFloat(d.default)) || 0;
  return d.kind === 'angle' ? [-360, 360] : [-(v + 10), v + 10];
}

function numberBox(name, value) {
  const box = document.createElement('input');
  box.type = 'number';
  box.name = name;
  box.step = 'any';
  box.value = value;
  return box;
}

function buildControl(d) {
  const div = document.createElement('div');
  div.className = 'param';
  const label = document.createElement('label');
  label.className = 'name';
  label.textContent = d.identifier;
  const row = document.createElement('div');
  row.className = 'row';
  const warn = document.createElement('div');
  warn.className = 'warn';
  const reset = document.createElement('button');
  reset.className = 'reset';
  reset.textContent = 'reset';
  let c;
  if (d.kind === 'int') {
    const sel = document.createElement('select');
    sel.name = d.identifier;
    d.labels.forEach((l, i) => {
      const o = document.createElement('option');
      o.value = l;
      o.textContent = i + ' ' + d.titles[i];
      sel.appendChild(o);
    });
    // A value with no label (outside the list, a fraction) is kept as its number.
    const set = (t) => {
      if (!d.labels.includes(t)) {
        const o = document.createElement('option');
        o.value = t;
        o.textContent = t;
        sel.appendChild(o);
      }
      sel.value = t;
    };
    set(d.value);
    sel.addEventListener('change', changed);
    row.appendChild(sel);
    c = { text: () => sel.value, set };
  } else if (d.kind === 'point') {
    const parts = d.value.split(',');
    const boxes = [0, 1, 2].map((i) => {
      const b = numberBox(d.identifier, parts[i]);
      b.dataset.index = i;
      b.addEventListener('input', changed);
      row.appendChild(b);
      return b;
    });
    c = {
      text: () => boxes.map((b) => b.value).join(','),
      set: (t) => { const p = t.split(','); boxes.forEach((b, i) => { b.value = p[i]; }); },
    };
  } else {
    const [lo, hi] = rangeOf(d);
    const slider = document.createElement('input');
    slider.type = 'range';
    slider.min = lo;
    slider.max = hi;
    slider.step = (hi - lo) / 1000;
    slider.value = d.value;
    const box = numberBox(d.identifier, d.value);
    if (d.ranges.length >= 2) box.title = 'accepted: [' + d.ranges[0] + ', ' + d.ranges[1] + ']';
    slider.addEventListener('input', () => { box.value = slider.value; changed(); });
    box.addEventListener('input', () => { slider.value = box.value; changed(); });
    row.appendChild(slider);
    row.appendChild(box);
    c = { text: () => box.value, set: (t) => { box.value = t; slider.value = t; } };
  }
  row.appendChild(reset);
  reset.addEventListener('click', () => { c.set(d.default); changed(); });
  div.append(label, row, warn);
  c.decl = d;
  c.warn = warn;
  controlsOf.push(c);
  return div;
}

function settings() {
  return {
    settings: controlsOf.map((c) => c.decl.identifier + '=' + c.text()),
    axis: document.querySelector('[name=axis]').value,
    recenter: document.querySelector('[name=recenter]').checked,
    normals: document.querySelector('[name=normals]').value,
  };
}

// ---- deforming: one request at a time; a change made meanwhile waits, the latest only ----
let inFlight = false, waiting = false, changedAt = 0;

function changed() {
  if (!changedAt) changedAt = performance.now();
  document.body.dataset.state = 'busy';
  if (inFlight) { waiting = true; return; }
  send();
}

async function send() {
  inFlight = true;
  waiting = false;
  const startedAt = changedAt;
  changedAt = 0;
  const request = settings();
  view.requests++;
  let reply, headersAt = 0, receivedAt = 0;
  try {
    const res = await api('deform', request);
    if (!res.ok) {
      const e = await res.json().catch(() => ({ error: res.statusText }));
      $('error').textContent = e.error;
      reply = null;
    } else {
      headersAt = performance.now();
      reply = await receive(res);
      $('error').textContent = '';
      receivedAt = performance.now();
    }
  } catch (e) {
    $('error').textContent = 'the tool does not answer: ' + e;
  }
  if (reply) show(reply, startedAt);
  const shownAt = performance.now();
  drawAxes();
  draw(() => {
    if (reply && startedAt) {
      const drawnAt = performance.now();
      view.latencies.push(drawnAt - startedAt);
      // For the benchmark: the tool's answer begins, its arrays arrive, the geometry is
      // updated, the frame is drawn.
      view.phases.push({
        answered: headersAt - startedAt, received: receivedAt - headersAt, shown: shownAt - receivedAt, drawn: drawnAt - shownAt,
      });
    }
    inFlight = false;
    if (waiting) send();
    else if (!changedAt) document.body.dataset.state = 'idle';
  });
}

// A change's answer, read as it arrives: the head, then each object's positions and (where
// it stores them) normals, copied straight into the geometry's arrays, a million vertices'
// 24 MB never held a second time. Returns the head.
async function receive(res) {
  const reader = res.body.getReader();
  let start = new Uint8Array(0), head = null, targets = [], t = 0, at = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    let chunk = value;
    if (!head) {
      const joined = new Uint8Array(start.length + chunk.length);
      joined.set(start);
      joined.set(chunk, start.length);
      start = joined;
      const n = start.length >= 4 ? new DataView(start.buffer).getUint32(0, true) : Infinity;
      if (start.length < 4 + n) continue;
      head = JSON.parse(new TextDecoder().decode(start.subarray(4, 4 + n)));
      targets = view.objects.flatMap((o, i) => {
        const a = view.meshes[i].geometry.attributes;
        return (o.normals ? [a.position.array, a.normal.array] : [a.position.array])
          .map((x) => new Uint8Array(x.buffer, x.byteOffset, x.byteLength));
      });
      chunk = start.subarray(4 + n);
    }
    while (chunk.length > 0) {
      if (t === targets.length) throw new Error('the answer is longer than the mesh');
      const k = Math.min(targets[t].length - at, chunk.length);
      targets[t].set(chunk.subarray(0, k), at);
      chunk = chunk.subarray(k);
      at += k;
      if (at === targets[t].length) t++, at = 0;
    }
  }
  if (!head || t !== targets.length) throw new Error('the answer was cut short');
  return head;
}

function show(head, startedAt) {
  view.objects.forEach((o, i) => {
    const geometry = view.meshes[i].geometry;
    geometry.attributes.position.needsUpdate = true;
    if (o.normals) geometry.attributes.normal.needsUpdate = true;
    else geometry.computeVertexNormals();
  });
  view.deformations++;
  view.last = head;
  const byControl = new Map();
  const rest = [];
  for (const w of head.warnings) {
    const c = controlsOf.find((c) => w.startsWith(c.decl.identifier + '=') || w.startsWith(c.decl.identifier + ' '));
    if (c) byControl.set(c, (byControl.get(c) ? byControl.get(c) + '; ' : '') + w);
    else rest.push(w);
  }
  for (const c of controlsOf) c.warn.textContent = byControl.get(c) || '';
  const list = $('warnings');
  list.replaceChildren(...head.warnings.map((w) => { const li = document.createElement('li'); li.textContent = w; return li; }));
  const total = view.objects.reduce((s, o) => s + o.vertices, 0);
  $('stats').textContent = total.toLocaleString('en') + ' vertices, ' + view.objects.length + ' object' +
    (view.objects.length === 1 ? '' : 's') + '; moved ' + head.moved.toLocaleString('en') + '; deformed in ' +
    head.milliseconds.toFixed(1) + ' ms' + (startedAt ? ', shown in ' + (performance.now() - startedAt).toFixed(1) + ' ms' : '');
  $('command').textContent = head.command;
}

async function write(name) {
  document.body.dataset.state = 'busy';
  $('message').textContent = 'writing…';
  const res = await api(name, settings());
  const r = await res.json().catch(() => ({ error: res.statusText }));
  $('message').textContent = res.ok ? 'wrote ' + r.written : '';
  $('error').textContent = res.ok ? '' : (r.messages || [r.error]).join('\n');
  if (r.command) $('command').textContent = r.command;
  view.saved = r;
  document.body.dataset.state = inFlight ? 'busy' : 'idle';
}

async function start() {
  let res = await api('header');
  if (!res.ok) {
    $('error').textContent = 'the tool refused the page (' + res.status + '): open the address it printed';
    document.body.dataset.state = 'error';
    return;
  }
  const h = await res.json();
  view.header = h;
  $('file').textContent = h.input + ' (' + h.format + ') → Save writes ' + h.output + '; ' + h.module;
  document.querySelector('[name=axis]').value = h.axis;
  document.querySelector('[name=recenter]').checked = h.recenter;
  document.querySelector('[name=normals]').value = h.normals;
  for (const d of h.params) $('params').appendChild(buildControl(d));
  for (const n of ['axis', 'recenter', 'normals']) document.querySelector('[name=' + n + ']').addEventListener('change', changed);
  $('resetall').addEventListener('click', () => { for (const c of controlsOf) c.set(c.decl.default); changed(); });
  $('ghost').addEventListener('change', () => { for (const g of view.ghosts) g.visible = $('ghost').checked; draw(); });
  $('wireframe').addEventListener('change', () => { afterMaterial.wireframe = $('wireframe').checked; draw(); });
  $('frame').addEventListener('click', frameAll);
  $('save').addEventListener('click', () => write('save'));
  $('picture').addEventListener('click', () => write('picture'));
  $('quit').addEventListener('click', async () => { await api('quit', {}); $('message').textContent = 'the tool has stopped'; });

  res = await api('mesh');
  const buffer = await res.arrayBuffer();
  const { head, at } = unframe(buffer);
  view.objects = head.objects;
  let p = at;
  const geometries = head.objects.map((o) => {
    const pos = new Float32Array(buffer.slice(p, p + o.vertices * 12));
    p += o.vertices * 12;
    const index = new Uint32Array(buffer.slice(p, p + o.triangles * 12));
    p += o.triangles * 12;
    const g = new THREE.BufferGeometry();
    const ghost = new THREE.BufferGeometry();
    g.setAttribute('position', new THREE.BufferAttribute(pos.slice(), 3));
    ghost.setAttribute('position', new THREE.BufferAttribute(pos, 3));
    g.setIndex(new THREE.BufferAttribute(index, 1));
    ghost.setIndex(new THREE.BufferAttribute(index, 1));
    if (o.normals) {
      const nrm = new Float32Array(buffer.slice(p, p + o.vertices * 12));
      p += o.vertices * 12;
      g.setAttribute('normal', new THREE.BufferAttribute(nrm.slice(), 3));
      ghost.setAttribute('normal', new THREE.BufferAttribute(nrm, 3));
    } else {
      g.computeVertexNormals();
      ghost.computeVertexNormals();
    }
    return [g, ghost];
  });
  // Each object once, or each placed copy of it where the file places them.
  const placed = head.instances.length ? head.instances : head.objects.map((o, i) => ({ object: i }));
  view.meshes = geometries.map(([g]) => new THREE.Mesh(g, afterMaterial));
  for (const inst of placed) {
    const [g, ghost] = geometries[inst.object];
    const m = new THREE.Mesh(g, afterMaterial), gm = new THREE.Mesh(ghost, ghostMaterial);
    // Always drawn: a deformed mesh's bounds would have to be measured again on every change.
    m.frustumCulled = false;
    if (inst.matrix) {
      const mat = new THREE.Matrix4().fromArray(inst.matrix);
      for (const x of [m, gm]) { x.matrixAutoUpdate = false; x.matrix.copy(mat); }
    }
    gm.renderOrder = 1;
    scene.add(m, gm);
    view.ghosts.push(gm);
    m.updateMatrixWorld(true);
    g.computeBoundingBox();
    bounds.union(g.boundingBox.clone().applyMatrix4(m.matrixWorld));
  }
  resize();
  frameAll();
  changed();
}

start();
