// The web console's page: draws the board's screen from the server's
// updates, and sends the keys pressed while the screen has the focus.
'use strict';

const PALETTE = [
  '#000000', '#00007f', '#007f00', '#007f7f', '#7f0000', '#7f007f', '#7f7f00', '#bfbfbf',
  '#7f7f7f', '#0000ff', '#00ff00', '#00ffff', '#ff0000', '#ff00ff', '#ffff00', '#ffffff',
];
const MODIFIERS = ['ShiftLeft', 'ShiftRight', 'ControlLeft', 'ControlRight', 'AltLeft', 'AltRight'];

const screen = document.getElementById('screen');
const ctx = screen.getContext('2d');
const textBox = document.getElementById('screen-text');
const $ = (id) => document.getElementById(id);

let cols = 80, rows = 25, cellW = 9, cellH = 16;
let cells = new Uint8Array(80 * 25 * 2);
let cursor = { x: 0, y: 0, on: true };
let cp437 = [];
let viewOnly = true;
let socket = null;
let glyphAtlas = null;        // white glyphs on transparent, 256 in a row
const tinted = new Map();     // colour -> the atlas in that colour
const held = new Set();       // keys pressed on the screen and not yet released

function atlasIn(colour) {
  let a = tinted.get(colour);
  if (a) return a;
  a = document.createElement('canvas');
  a.width = glyphAtlas.width;
  a.height = glyphAtlas.height;
  const g = a.getContext('2d');
  g.drawImage(glyphAtlas, 0, 0);
  g.globalCompositeOperation = 'source-in';
  g.fillStyle = colour;
  g.fillRect(0, 0, a.width, a.height);
  tinted.set(colour, a);
  return a;
}

function drawCell(i) {
  const x = (i % cols) * cellW, y = Math.floor(i / cols) * cellH;
  const ch = cells[i * 2], attr = cells[i * 2 + 1];
  ctx.fillStyle = PALETTE[attr >> 4];
  ctx.fillRect(x, y, cellW, cellH);
  if (glyphAtlas) ctx.drawImage(atlasIn(PALETTE[attr & 15]), ch * cellW, 0, cellW, cellH, x, y, cellW, cellH);
  if (cursor.on && i === cursor.y * cols + cursor.x) {
    ctx.fillStyle = PALETTE[attr & 15];
    ctx.fillRect(x, y + cellH - 2, cellW, 2);
  }
}

function drawAll() {
  for (let i = 0; i < cols * rows; ++i) drawCell(i);
}

function updateText() {
  const lines = [];
  for (let r = 0; r < rows; ++r) {
    let line = '';
    for (let c = 0; c < cols; ++c) line += cp437[cells[(r * cols + c) * 2]] || ' ';
    lines.push(line);
  }
  textBox.textContent = lines.join('\n');
}

async function loadFont() {
  const res = await fetch('font', { credentials: 'same-origin' });
  if (!res.ok) return;
  const masks = new Uint8Array(await res.arrayBuffer());
  if (masks.length !== 256 * cellW * cellH) return;
  const atlas = document.createElement('canvas');
  atlas.width = 256 * cellW;
  atlas.height = cellH;
  const g = atlas.getContext('2d');
  const img = g.createImageData(atlas.width, cellH);
  for (let code = 0; code < 256; ++code)
    for (let y = 0; y < cellH; ++y)
      for (let x = 0; x < cellW; ++x) {
        const on = masks[(code * cellH + y) * cellW + x];
        const p = (y * atlas.width + code * cellW + x) * 4;
        img.data[p] = img.data[p + 1] = img.data[p + 2] = 255;
        img.data[p + 3] = on ? 255 : 0;
      }
  g.putImageData(img, 0, 0);
  glyphAtlas = atlas;
  tinted.clear();
  drawAll();
}

function fromBase64(s) {
  const bin = atob(s);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; ++i) out[i] = bin.charCodeAt(i);
  return out;
}

function onScreen(m) {
  const oldCursor = cursor.y * cols + cursor.x;
  for (const [start, data] of m.runs) {
    const bytes = fromBase64(data);
    cells.set(bytes.subarray(0, Math.min(bytes.length, cells.length - start * 2)), start * 2);
    for (let i = start; i < start + bytes.length / 2 && i < cols * rows; ++i) drawCell(i);
  }
  cursor.x = m.cx;
  cursor.y = m.cy;
  if (oldCursor < cols * rows) drawCell(oldCursor);
  if (cursor.y < rows) drawCell(cursor.y * cols + cursor.x);
  updateText();
}

function onHello(m) {
  viewOnly = m.view;
  cols = m.cols; rows = m.rows; cellW = m.cellW; cellH = m.cellH;
  cp437 = Array.from(m.cp437);
  cells = new Uint8Array(cols * rows * 2);
  screen.width = cols * cellW;
  screen.height = rows * cellH;
  $('view-only').hidden = !viewOnly;
  for (const id of ['cad', 'refresh', 'floppy-on']) $(id).disabled = viewOnly;
  const images = $('images');
  images.replaceChildren();
  for (const name of m.images) {
    const o = document.createElement('option');
    o.value = o.textContent = name;
    images.append(o);
  }
  images.hidden = $('serve').hidden = viewOnly || m.images.length === 0;
  $('last-box').hidden = !m.lastLines;
  loadFont();
}

// The lines that scrolled off the screen before the page opened: shown at
// once above the screen, the newest at the bottom.
function onScrollback(m) {
  const box = $('scrollback');
  box.textContent = m.lines.join('\n');
  box.hidden = m.lines.length === 0;
  box.scrollTop = box.scrollHeight;
}

// The board's log, its last lines, as the server reads them.
async function showLastLines() {
  const box = $('last-lines');
  try {
    const res = await fetch('lastlines?n=' + $('last-count').value, { credentials: 'same-origin' });
    box.textContent = res.ok ? await res.text() : 'The log could not be read (' + res.status + ')';
  } catch (e) {
    box.textContent = 'The log could not be read';
  }
  box.hidden = false;
  box.scrollTop = box.scrollHeight;
}

function onState(m) {
  $('state').textContent = m.state;
  $('status').textContent = m.status;
  $('kbd').textContent = m.kbd;
  $('floppy').textContent = m.floppy || 'none';
  $('floppy-on').checked = m.floppyOn;
  $('note').textContent = m.note;
  $('refresh').checked = m.refresh;
}

function send(obj) {
  if (viewOnly || !socket || socket.readyState !== WebSocket.OPEN) return false;
  socket.send(JSON.stringify(obj));
  return true;
}

function connect() {
  // The socket beside the page: /ws, or /board/NAME/ws for a lab's board.
  const dir = location.pathname.replace(/[^/]*$/, '');
  const url = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + dir + 'ws';
  socket = new WebSocket(url);
  socket.onmessage = (ev) => {
    const m = JSON.parse(ev.data);
    if (m.t === 'hello') onHello(m);
    else if (m.t === 'screen') onScreen(m);
    else if (m.t === 'state') onState(m);
    else if (m.t === 'scrollback') onScrollback(m);
  };
  socket.onclose = (ev) => {
    $('state').textContent = 'Disconnected from remotevarlo (' + ev.code + (ev.reason ? ': ' + ev.reason : '') + ')';
    socket = null;
  };
}

// ---- keys: only while the screen has the focus ----
function lockStates(ev) {
  return {
    caps: ev.getModifierState ? ev.getModifierState('CapsLock') : false,
    num: ev.getModifierState ? ev.getModifierState('NumLock') : false,
    scroll: ev.getModifierState ? ev.getModifierState('ScrollLock') : false,
  };
}

let lockSent = false;
screen.addEventListener('keydown', (ev) => {
  ev.preventDefault();
  if (viewOnly) return;
  if (!lockSent) {  // the host's locks, known from the first key on
    send(Object.assign({ t: 'focus' }, lockStates(ev)));
    lockSent = true;
  }
  held.add(ev.code);
  // key and the modifiers: what the OS console (terminal mode) takes.
  send({ t: 'key', code: ev.code, down: true, repeat: ev.repeat, key: ev.key.length <= 32 ? ev.key : '',
         shift: ev.shiftKey, alt: ev.altKey, ctrl: ev.ctrlKey });
});
screen.addEventListener('keyup', (ev) => {
  ev.preventDefault();
  held.delete(ev.code);
  send({ t: 'key', code: ev.code, down: false, repeat: false });
});
screen.addEventListener('focus', () => { lockSent = false; });
screen.addEventListener('blur', () => {
  // Releases the browser will not tell us of: let the held modifiers go.
  for (const code of held) if (MODIFIERS.includes(code)) send({ t: 'key', code, down: false, repeat: false });
  held.clear();
  send({ t: 'blur' });
});
screen.addEventListener('mousedown', () => screen.focus());
screen.addEventListener('paste', (ev) => {
  ev.preventDefault();
  const text = ev.clipboardData ? ev.clipboardData.getData('text/plain') : '';
  if (text) send({ t: 'paste', text });
});
// A canvas gets paste events only where the browser sends them to the
// focused element; the document's catches the rest while the screen has it.
document.addEventListener('paste', (ev) => {
  if (document.activeElement !== screen || ev.target === screen) return;
  ev.preventDefault();
  const text = ev.clipboardData ? ev.clipboardData.getData('text/plain') : '';
  if (text) send({ t: 'paste', text });
});

$('cad').addEventListener('click', () => { send({ t: 'reboot' }); screen.focus(); });
$('refresh').addEventListener('change', (ev) => send({ t: 'refresh', on: ev.target.checked }));
$('floppy-on').addEventListener('change', (ev) => send({ t: 'serve', on: ev.target.checked }));
$('serve').addEventListener('click', () => send({ t: 'floppy', image: $('images').value }));
$('last').addEventListener('click', showLastLines);
$('full').addEventListener('click', async () => {
  try {
    await screen.requestFullscreen();
    // Keys such as Ctrl+W go to the board where the browser allows it.
    if (navigator.keyboard && navigator.keyboard.lock) await navigator.keyboard.lock();
  } catch (e) { /* full screen refused: the page stays as it is */ }
  screen.focus();
});
document.addEventListener('fullscreenchange', () => {
  if (!document.fullscreenElement && navigator.keyboard && navigator.keyboard.unlock) navigator.keyboard.unlock();
});
setInterval(() => {  // the cursor blinks as on the board
  cursor.on = !cursor.on;
  if (cursor.y < rows) drawCell(cursor.y * cols + cursor.x);
}, 330);

// The address had the token: the server traded it for a cookie already;
// the address bar shows the page without it.
if (location.search) history.replaceState(null, '', location.pathname);
connect();
