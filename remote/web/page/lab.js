// The lab page: a row for every board the lab serves, with a miniature of
// its screen, kept up to date from the server's WebSocket; each row opens
// the board's console page.
'use strict';

const PALETTE = [
  [0, 0, 0], [0, 0, 127], [0, 127, 0], [0, 127, 127], [127, 0, 0], [127, 0, 127], [127, 127, 0], [191, 191, 191],
  [127, 127, 127], [0, 0, 255], [0, 255, 0], [0, 255, 255], [255, 0, 0], [255, 0, 255], [255, 255, 0], [255, 255, 255],
];
const CELL_W = 2, CELL_H = 4;  // a cell of the miniature, in pixels
const $ = (id) => document.getElementById(id);
const rows = new Map();  // board name -> its table row
let cols = 80, lines = 25;

function fromBase64(s) {
  const bin = atob(s);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; ++i) out[i] = bin.charCodeAt(i);
  return out;
}

// Each cell in its background colour, with a block in its foreground
// colour where it shows a character.
function drawMiniature(canvas, cells) {
  const g = canvas.getContext('2d');
  const img = g.createImageData(canvas.width, canvas.height);
  for (let i = 0; i < cols * lines && i * 2 + 1 < cells.length; ++i) {
    const ch = cells[i * 2], attr = cells[i * 2 + 1];
    const lit = ch !== 0 && ch !== 32 && ch !== 255;
    const x0 = (i % cols) * CELL_W, y0 = Math.floor(i / cols) * CELL_H;
    for (let y = 0; y < CELL_H; ++y)
      for (let x = 0; x < CELL_W; ++x) {
        const c = PALETTE[lit && y > 0 && y < CELL_H - 1 ? attr & 15 : attr >> 4];
        const p = ((y0 + y) * canvas.width + x0 + x) * 4;
        img.data[p] = c[0]; img.data[p + 1] = c[1]; img.data[p + 2] = c[2]; img.data[p + 3] = 255;
      }
  }
  g.putImageData(img, 0, 0);
}

function cell(row, cls) {
  const td = document.createElement('td');
  td.className = cls;
  row.append(td);
  return td;
}

function rowOf(name) {
  let row = rows.get(name);
  if (row) return row;
  row = document.createElement('tr');
  row.dataset.board = name;
  const link = document.createElement('a');
  link.href = 'board/' + encodeURIComponent(name) + '/';
  link.textContent = name;
  cell(row, 'name').append(link);
  for (const cls of ['state', 'port', 'floppy', 'line']) cell(row, cls);
  const canvas = document.createElement('canvas');
  canvas.width = cols * CELL_W;
  canvas.height = lines * CELL_H;
  const shot = document.createElement('a');
  shot.href = link.href;
  shot.append(canvas);
  cell(row, 'screen').append(shot);
  // Rows in the order of the names.
  const body = $('boards').tBodies[0];
  const after = Array.from(body.rows).find((r) => r.dataset.board > name);
  body.insertBefore(row, after || null);
  rows.set(name, row);
  return row;
}

function onBoard(m) {
  const row = rowOf(m.name);
  row.querySelector('.state').textContent = m.state;
  row.querySelector('.port').textContent = m.port;
  row.querySelector('.floppy').textContent = m.floppy || 'none';
  row.querySelector('.line').textContent = m.line;
  drawMiniature(row.querySelector('canvas'), fromBase64(m.cells));
}

function onGone(m) {
  const row = rows.get(m.name);
  if (row) row.remove();
  rows.delete(m.name);
}

function connect() {
  const url = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws';
  const socket = new WebSocket(url);
  socket.onmessage = (ev) => {
    const m = JSON.parse(ev.data);
    if (m.t === 'lab') {
      cols = m.cols; lines = m.rows;
      $('view-only').hidden = !m.view;
      $('state').textContent = 'Boards of this lab';
    } else if (m.t === 'board') {
      onBoard(m);
    } else if (m.t === 'gone') {
      onGone(m);
    }
  };
  socket.onclose = (ev) => {
    $('state').textContent = 'Disconnected from remotevarlo (' + ev.code + (ev.reason ? ': ' + ev.reason : '') + ')';
  };
}

if (location.search) history.replaceState(null, '', location.pathname);
connect();
