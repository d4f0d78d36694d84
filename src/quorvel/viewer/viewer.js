// quorvel's phonon page: bands and DOS (Plotly), and the selected mode animated in
// a supercell (a 2D canvas with its own orthographic projection).
// Reads the JSON block #quorvel-data written by quorvel.viewer.page.
(function () {
  'use strict';
  const D = JSON.parse(document.getElementById('quorvel-data').textContent);
  const nq = D.nq, nb = D.nb, na = D.natoms, ne = D.elements.length;
  const AXIS = { 'THz': 'Frequency (THz)', 'meV': 'Energy (meV)', 'cm-1': 'Wavenumber (cm\u207b\u00b9)' };

  function bytes(text) {
    const bin = atob(text);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }
  function float32(text) { return new Float32Array(bytes(text).buffer); }
  async function inflate(data) {
    const stream = new Blob([data]).stream().pipeThrough(new DecompressionStream('deflate'));
    return new Int8Array(await new Response(stream).arrayBuffer());
  }

  const dist = float32(D.distance), qpts = float32(D.qpts);
  const freqs = float32(D.frequencies), vel = float32(D.velocities);
  const weights = bytes(D.weights);
  const breaks = new Set(D.breaks);
  let patterns = null;  // Int8Array (nq, nb, na, 3, 2), inflated once the plot is drawn

  function escapeHtml(text) {
    return text.replace(/[&<>"']/g, c => '&#' + c.charCodeAt(0) + ';');
  }
  function fmt(x, digits) { return (Math.abs(x) < 0.5 * Math.pow(10, -digits) ? 0 : x).toFixed(digits); }
  function qText(i) {
    return '(' + [0, 1, 2].map(c => fmt(qpts[3 * i + c], 4)).join(', ') + ')';
  }
  function speed(i, m) {
    const k = 3 * (i * nb + m);
    return Math.hypot(vel[k], vel[k + 1], vel[k + 2]);
  }
  const rowHead = D.labels.map((label, i) => (label ? escapeHtml(label) + '  ' : '') + 'q = ' + qText(i));
  function hover(i, m) {
    const k = 3 * (i * nb + m);
    return rowHead[i] + '<br>mode ' + (m + 1) + ': ' +
      fmt(freqs[i * nb + m], 4) + ' ' + D.unit + '<br>|v| = ' + speed(i, m).toFixed(0) +
      ' m/s, v = (' + [0, 1, 2].map(c => vel[k + c].toFixed(0)).join(', ') + ')';
  }

  // ------------------------------------------------------------------ bands and DOS
  // One line trace for all bands (null between bands and at breaks of the path), and
  // pointIndex -> (q-point, mode) kept beside it.
  const lineX = [], lineY = [], lineText = [], lineMap = [];
  for (let m = 0; m < nb; m++) {
    for (let i = 0; i < nq; i++) {
      if (breaks.has(i)) { lineX.push(null); lineY.push(null); lineText.push(''); lineMap.push(-1); }
      lineX.push(dist[i]); lineY.push(freqs[i * nb + m]);
      lineText.push(hover(i, m)); lineMap.push(i * nb + m);
    }
    lineX.push(null); lineY.push(null); lineText.push(''); lineMap.push(-1);
  }
  const dotMap = [];
  for (let m = 0; m < nb; m++) for (let i = 0; i < nq; i++) dotMap.push(i * nb + m);

  function colourValues(what) {
    const out = new Float32Array(nq * nb);
    const e = what.startsWith('element:') ? D.elements.indexOf(what.slice(8)) : -1;
    dotMap.forEach((k, p) => {
      const i = Math.floor(k / nb), m = k % nb;
      out[p] = e >= 0 ? weights[k * ne + e] / 255 : speed(i, m);
    });
    return Array.from(out);
  }

  function traces(colourBy) {
    const out = [{
      type: 'scatter', mode: 'lines', x: lineX, y: lineY, text: lineText,
      hoverinfo: 'text', connectgaps: false, showlegend: false, meta: 'bands',
      line: { color: colourBy === 'none' ? '#1f4e9c' : '#bbbbbb', width: 1.5 },
    }];
    if (colourBy !== 'none') {
      const element = colourBy.startsWith('element:');
      out.push({
        type: 'scatter', mode: 'markers', meta: 'dots', showlegend: false, hoverinfo: 'text',
        x: dotMap.map(k => dist[Math.floor(k / nb)]), y: dotMap.map(k => freqs[k]),
        text: dotMap.map(k => hover(Math.floor(k / nb), k % nb)),
        marker: {
          size: 5, color: colourValues(colourBy), colorscale: 'Viridis',
          cmin: element ? 0 : undefined, cmax: element ? 1 : undefined,
          colorbar: { title: { text: element ? 'share on ' + colourBy.slice(8) : '|v| (m/s)' },
                      x: 0.745, len: 0.5, y: 0.75, thickness: 12 },
        },
      });
    }
    const dosF = Array.from(float32(D.dos_frequency));
    out.push({ type: 'scatter', mode: 'lines', x: Array.from(float32(D.dos_total)), y: dosF,
               xaxis: 'x2', yaxis: 'y', name: 'total', meta: 'dos', line: { color: '#222', width: 1.5 },
               hovertemplate: '%{y:.4f} ' + D.unit + ': %{x:.4f}<extra>total</extra>' });
    const perEl = float32(D.dos_elements);
    if (ne > 1) {
      D.elements.forEach((el, e) => {
        const x = dosF.map((_, b) => perEl[b * ne + e]);
        out.push({ type: 'scatter', mode: 'lines', x: x, y: dosF, xaxis: 'x2', yaxis: 'y',
                   name: el, meta: 'dos', line: { color: D.colours[el], width: 1.2 },
                   hovertemplate: '%{y:.4f} ' + D.unit + ': %{x:.4f}<extra>' + el + '</extra>' });
      });
    }
    return out;
  }

  const layout = {
    margin: { l: 64, r: 12, t: 16, b: 40 },
    hovermode: 'closest',
    xaxis: { domain: [0, 0.74], tickvals: D.ticks, ticktext: D.tick_labels, showgrid: true,
             gridcolor: '#aaa', zeroline: false, range: [0, dist[nq - 1]], showline: true, mirror: true },
    yaxis: { title: { text: AXIS[D.unit] || D.unit }, zeroline: true, zerolinecolor: '#999',
             showline: true, mirror: true },
    xaxis2: { domain: [0.8, 1], title: { text: 'DOS (1/' + D.unit + ')' }, zeroline: false,
              rangemode: 'tozero', showline: true, mirror: true },
    legend: { x: 1, xanchor: 'right', y: 1, bgcolor: 'rgba(255,255,255,0.7)' },
  };
  const config = { responsive: true, displaylogo: false,
                   modeBarButtonsToRemove: ['lasso2d', 'select2d'] };

  document.getElementById('title').textContent = D.title + ' phonons';
  const select = document.getElementById('colour-by');
  [['none', 'nothing'], ['velocity', 'group velocity |v|']]
    .concat(D.elements.map(e => ['element:' + e, 'share on ' + e]))
    .forEach(([value, text]) => select.add(new Option(text, value)));
  select.value = D.colour_by;
  const gd = document.getElementById('bands');

  // ------------------------------------------------------------------ the mode view
  const canvas = document.getElementById('mode-canvas');
  const ctx = canvas.getContext('2d');
  const cell = D.cell, tau = D.positions;
  const reps = ['rep-a', 'rep-b', 'rep-c'].map(id => document.getElementById(id));
  const amp = document.getElementById('amplitude'), spd = document.getElementById('speed');
  const playButton = document.getElementById('play');
  reps.forEach((el, c) => { el.value = D.repeats[c]; });
  const legend = document.getElementById('legend');
  D.elements.forEach(el => {
    const dot = document.createElement('span');
    dot.className = 'dot';
    dot.style.background = D.colours[el];
    legend.appendChild(dot);
    legend.appendChild(document.createTextNode(el));
  });

  const view = {
    atoms: [],        // [n1, n2, n3, j] of each atom drawn
    r0: null,         // equilibrium Cartesian positions, flat
    re: null, im: null,  // the complex displacement of each atom (unit largest), flat
    current: null,    // positions of the last frame drawn, flat
    phase: 0, running: true, mode: null, rot: null, zoom: 1,
  };

  function cart(f) {
    return [0, 1, 2].map(c => f[0] * cell[0][c] + f[1] * cell[1][c] + f[2] * cell[2][c]);
  }
  function repeats() { return reps.map(el => Math.max(1, Math.min(8, parseInt(el.value, 10) || 1))); }

  function buildCells() {
    const [ra, rb, rc] = repeats();
    view.atoms = [];
    for (let a = 0; a < ra; a++) for (let b = 0; b < rb; b++) for (let c = 0; c < rc; c++)
      for (let j = 0; j < na; j++) view.atoms.push([a, b, c, j]);
    view.r0 = new Float64Array(3 * view.atoms.length);
    view.atoms.forEach(([a, b, c, j], k) => {
      const r = cart([a + tau[j][0], b + tau[j][1], c + tau[j][2]]);
      view.r0.set(r, 3 * k);
    });
    view.current = Float64Array.from(view.r0);
    const corners = [];
    for (let s = 0; s < 8; s++) corners.push(cart([(s & 1) ? ra : 0, (s & 2) ? rb : 0, (s & 4) ? rc : 0]));
    view.corners = corners;
    view.centre = [0, 1, 2].map(c => corners.reduce((t, p) => t + p[c], 0) / 8);
    view.extent = Math.max(...corners.map(p => Math.hypot(p[0] - view.centre[0], p[1] - view.centre[1], p[2] - view.centre[2])));
  }

  function setPattern() {
    const sel = view.mode;
    const n = view.atoms.length;
    view.re = new Float64Array(3 * n); view.im = new Float64Array(3 * n);
    if (!sel || !patterns) return;
    const base = (sel.iq * nb + sel.m) * na * 6;
    const q = [0, 1, 2].map(c => qpts[3 * sel.iq + c]);
    let largest = 0;
    view.atoms.forEach(([a, b, c, j], k) => {
      const th = 2 * Math.PI * (q[0] * (a + tau[j][0]) + q[1] * (b + tau[j][1]) + q[2] * (c + tau[j][2]));
      const cs = Math.cos(th), sn = Math.sin(th);
      let size = 0;
      for (let x = 0; x < 3; x++) {
        const wr = patterns[base + 6 * j + 2 * x], wi = patterns[base + 6 * j + 2 * x + 1];
        const re = wr * cs - wi * sn, im = wr * sn + wi * cs;
        view.re[3 * k + x] = re; view.im[3 * k + x] = im;
        size += re * re + im * im;
      }
      largest = Math.max(largest, size);
    });
    const scale = largest > 0 ? 1 / Math.sqrt(largest) : 0;
    for (let k = 0; k < 3 * n; k++) { view.re[k] *= scale; view.im[k] *= scale; }
  }

  function updatePositions() {
    const A = parseFloat(amp.value), cs = Math.cos(view.phase), sn = Math.sin(view.phase);
    const r = view.current;
    for (let k = 0; k < r.length; k++) r[k] = view.r0[k] + A * (view.re[k] * cs + view.im[k] * sn);
  }

  function resetRotation() {
    const a = -0.35, b = 0.55;  // a tilt about x, then a turn about y
    const ca = Math.cos(a), sa = Math.sin(a), cb = Math.cos(b), sb = Math.sin(b);
    view.rot = [cb, 0, sb, sa * sb, ca, -sa * cb, -ca * sb, sa, ca * cb];
    view.zoom = 1;
  }
  function turn(ax, angle) {
    const c = Math.cos(angle), s = Math.sin(angle), R = view.rot;
    const M = ax === 'x' ? [1, 0, 0, 0, c, -s, 0, s, c] : [c, 0, s, 0, 1, 0, -s, 0, c];
    const out = new Array(9).fill(0);
    for (let i = 0; i < 3; i++) for (let j = 0; j < 3; j++) for (let k = 0; k < 3; k++)
      out[3 * i + j] += M[3 * i + k] * R[3 * k + j];
    view.rot = out;
  }

  function draw() {
    const dpr = window.devicePixelRatio || 1;
    const W = canvas.clientWidth, H = canvas.clientHeight;
    if (canvas.width !== Math.round(W * dpr) || canvas.height !== Math.round(H * dpr)) {
      canvas.width = Math.round(W * dpr); canvas.height = Math.round(H * dpr);
    }
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, W, H);
    const R = view.rot, c0 = view.centre;
    const s = 0.45 * Math.min(W, H) / Math.max(view.extent, 1e-6) * view.zoom;
    const proj = p => {
      const x = p[0] - c0[0], y = p[1] - c0[1], z = p[2] - c0[2];
      return [W / 2 + s * (R[0] * x + R[1] * y + R[2] * z), H / 2 - s * (R[3] * x + R[4] * y + R[5] * z),
              R[6] * x + R[7] * y + R[8] * z];
    };
    ctx.strokeStyle = '#888'; ctx.lineWidth = 1;
    ctx.beginPath();
    const P = view.corners.map(proj);
    for (let a = 0; a < 8; a++) for (let bit = 1; bit < 8; bit <<= 1) {
      if (!(a & bit)) { ctx.moveTo(P[a][0], P[a][1]); ctx.lineTo(P[a | bit][0], P[a | bit][1]); }
    }
    ctx.stroke();
    const r = view.current, n = view.atoms.length;
    const order = [];
    for (let k = 0; k < n; k++) order.push([k, proj([r[3 * k], r[3 * k + 1], r[3 * k + 2]])]);
    order.sort((u, v) => u[1][2] - v[1][2]);
    const radius = Math.max(2, 0.3 * D.shortest * s);
    for (const [k, p] of order) {
      const colour = D.colours[D.symbols[view.atoms[k][3]]];
      const g = ctx.createRadialGradient(p[0] - radius / 3, p[1] - radius / 3, radius / 8, p[0], p[1], radius);
      g.addColorStop(0, '#ffffff'); g.addColorStop(0.35, colour); g.addColorStop(1, colour);
      ctx.fillStyle = g; ctx.strokeStyle = '#333';
      ctx.beginPath(); ctx.arc(p[0], p[1], radius, 0, 2 * Math.PI); ctx.fill(); ctx.stroke();
    }
  }

  let last = null;
  function tick(now) {
    if (last !== null && view.running && view.mode && patterns) {
      view.phase = (view.phase + 2 * Math.PI * parseFloat(spd.value) * (now - last) / 1000) % (2 * Math.PI);
      updatePositions();
      view.frame += 1;
    }
    last = now;
    draw();
    requestAnimationFrame(tick);
  }

  const info = document.getElementById('mode-info');
  function showMode(iq, m) {
    view.mode = { iq: iq, m: m };
    view.phase = 0;
    const f = freqs[iq * nb + m];
    info.dataset.iq = iq; info.dataset.mode = m;
    info.dataset.frequency = String(f);
    info.dataset.q = [0, 1, 2].map(c => String(qpts[3 * iq + c])).join(' ');
    const label = D.labels[iq] ? ' (' + escapeHtml(D.labels[iq]) + ')' : '';
    info.innerHTML = 'Mode ' + (m + 1) + ' of ' + nb + ' at q = <span id="mode-q">' + qText(iq) +
      '</span>' + label + ': <b><span id="mode-frequency">' + fmt(f, 4) + '</span> ' + D.unit +
      '</b>' + (f < 0 ? ' (imaginary)' : '') + ', |v| = ' + speed(iq, m).toFixed(0) + ' m/s';
    const start = () => { setPattern(); updatePositions(); info.dataset.animating = '1'; };
    if (patterns) start(); else (patternsReady || startPatterns()).then(start);
  }

  let patternsReady = null;
  function startPatterns() {
    patternsReady = inflate(bytes(D.patterns)).then(p => {
      patterns = p;
      window.quorvelPatternsReady = performance.now();
    });
    return patternsReady;
  }

  buildCells(); resetRotation();
  view.re = new Float64Array(view.r0.length); view.im = new Float64Array(view.r0.length);
  view.frame = 0;
  requestAnimationFrame(tick);

  reps.forEach(el => el.addEventListener('change', () => { buildCells(); setPattern(); updatePositions(); }));
  const showValues = () => {
    document.getElementById('amplitude-value').textContent = parseFloat(amp.value).toFixed(2) + ' \u00c5';
    document.getElementById('speed-value').textContent = parseFloat(spd.value).toFixed(2) + ' cycles/s';
  };
  amp.addEventListener('input', () => { showValues(); updatePositions(); });
  spd.addEventListener('input', showValues);
  showValues();
  playButton.addEventListener('click', () => {
    view.running = !view.running;
    playButton.textContent = view.running ? 'pause' : 'play';
  });
  document.getElementById('reset-view').addEventListener('click', resetRotation);
  let drag = null;
  canvas.addEventListener('pointerdown', ev => { drag = [ev.clientX, ev.clientY]; canvas.setPointerCapture(ev.pointerId); });
  canvas.addEventListener('pointerup', () => { drag = null; });
  canvas.addEventListener('pointermove', ev => {
    if (!drag) return;
    turn('y', 0.01 * (ev.clientX - drag[0])); turn('x', 0.01 * (ev.clientY - drag[1]));
    drag = [ev.clientX, ev.clientY];
  });
  canvas.addEventListener('wheel', ev => {
    ev.preventDefault();
    view.zoom = Math.max(0.1, Math.min(20, view.zoom * Math.exp(-0.001 * ev.deltaY)));
  }, { passive: false });

  // ------------------------------------------------------------------ start
  function onClick(ev) {
    const p = ev.points && ev.points[0];
    if (!p || (p.data.meta !== 'bands' && p.data.meta !== 'dots')) return;
    const k = (p.data.meta === 'bands' ? lineMap : dotMap)[p.pointIndex];
    if (k >= 0) showMode(Math.floor(k / nb), k % nb);
  }
  function plot() {
    return Plotly.react(gd, traces(select.value), layout, config);
  }
  select.addEventListener('change', plot);
  plot().then(() => {
    gd.on('plotly_click', onClick);
    window.quorvelReady = performance.now();
    document.body.dataset.ready = '1';
    return patternsReady || startPatterns();
  });

  // For scripts and tests: what is drawn, and the choice of a mode.
  window.quorvelView = {
    showMode: showMode,
    positions: () => Array.from(view.current),
    equilibrium: () => Array.from(view.r0),
    atoms: () => view.atoms.map(a => a.slice()),
    state: () => ({ phase: view.phase, frame: view.frame, amplitude: parseFloat(amp.value),
                    mode: view.mode, running: view.running }),
    pointOf: (iq, m) => lineMap.indexOf(iq * nb + m),
    nq: nq,
    nb: nb,
  };
})();
