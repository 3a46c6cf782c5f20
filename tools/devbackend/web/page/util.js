// Shared helpers of the web console's page. Everything a rig sends is put on the page as text
// (text nodes, textContent), never as markup.
'use strict';

window.Kolv = window.Kolv || {};

// el('td', {className: 'num'}, 'text', childNode...): an element with properties and children;
// strings become text nodes.
Kolv.el = function (tag, props, ...children) {
  const node = document.createElement(tag);
  if (props) {
    for (const [k, v] of Object.entries(props)) {
      if (k === 'dataset') Object.assign(node.dataset, v);
      else node[k] = v;
    }
  }
  for (const c of children) {
    if (c === null || c === undefined) continue;
    node.appendChild(typeof c === 'string' || typeof c === 'number' ? document.createTextNode(String(c)) : c);
  }
  return node;
};

Kolv.text = function (v) {
  return v === null || v === undefined ? '' : String(v);
};

// A number as people read it: at most one decimal.
Kolv.figure = function (v, unit) {
  if (typeof v !== 'number' || !isFinite(v)) return '—';
  const r = Math.round(v * 10) / 10;
  return (Number.isInteger(r) ? String(r) : r.toFixed(1)) + (unit || '');
};

// "3m 05s", "2h 10m", "12s".
Kolv.duration = function (ms) {
  if (typeof ms !== 'number' || !isFinite(ms) || ms < 0) ms = 0;
  const s = Math.floor(ms / 1000);
  if (s < 60) return s + 's';
  const m = Math.floor(s / 60);
  if (m < 60) return m + 'm ' + String(s % 60).padStart(2, '0') + 's';
  const h = Math.floor(m / 60);
  if (h < 48) return h + 'h ' + String(m % 60).padStart(2, '0') + 'm';
  return Math.floor(h / 24) + 'd ' + (h % 24) + 'h';
};

const kHashUnits = { '': 1, k: 1e3, m: 1e6, g: 1e9, t: 1e12, p: 1e15, e: 1e18 };

// "61.2 MH/s" -> 61200000 (per second, whatever the unit of work); null when it is no rate.
Kolv.parseHashrate = function (text) {
  if (typeof text !== 'string') return null;
  const m = /^\s*([0-9]+(?:\.[0-9]+)?)\s*([kKmMgGtTpPeE]?)[A-Za-z]*\/s\s*$/.exec(text);
  if (!m) return null;
  return parseFloat(m[1]) * kHashUnits[m[2].toLowerCase()];
};

Kolv.formatRate = function (v) {
  if (typeof v !== 'number' || !isFinite(v)) return '';
  const units = [['E', 1e18], ['P', 1e15], ['T', 1e12], ['G', 1e9], ['M', 1e6], ['k', 1e3]];
  for (const [u, f] of units) if (Math.abs(v) >= f) return Kolv.figure(v / f) + ' ' + u + 'H/s';
  return Kolv.figure(v) + ' H/s';
};

// Standard base64 of bytes, and back.
Kolv.bytesToBase64 = function (bytes) {
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(bin);
};

Kolv.base64ToBytes = function (text) {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
};
