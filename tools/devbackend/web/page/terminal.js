// The terminal: xterm.js attached through the backend to a login shell on the rig. Keys and
// pastes go out as shell_input (in pieces of 64 KiB), the size follows the window (shell_resize),
// and the output is decoded by one streaming UTF-8 decoder per session, so a character split
// between two shell_output messages is drawn whole. The page tells the backend how much output it
// has drawn, so a flood waits on the rig instead of piling up here.
'use strict';

(function () {
  const kInputPiece = 64 * 1024;
  const kAckEvery = 128 * 1024;

  let term = null;
  let fit = null;
  let session = null;     // {id, decoder, ended}
  let opening = false;
  let ackPending = 0;
  let ackTimer = null;
  const encoder = new TextEncoder();

  function setState(text) { document.getElementById('term-state').textContent = text; }

  function buttons() {
    document.getElementById('term-open').disabled = opening || (session !== null && !session.ended);
    document.getElementById('term-close').disabled = session === null || session.ended;
  }

  function sendInput(text) {
    if (!session || session.ended) return;
    const bytes = encoder.encode(text);
    for (let i = 0; i < bytes.length; i += kInputPiece) {
      Kolv.send({ type: 'shell_input', session: session.id, data: Kolv.bytesToBase64(bytes.subarray(i, i + kInputPiece)) });
    }
  }

  function sendBinary(text) {
    if (!session || session.ended) return;
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i) & 0xff;
    Kolv.send({ type: 'shell_input', session: session.id, data: Kolv.bytesToBase64(bytes) });
  }

  function flushAck() {
    ackTimer = null;
    if (ackPending > 0 && session && !session.ended) Kolv.send({ type: 'ack', session: session.id, bytes: ackPending });
    ackPending = 0;
  }

  function drawn(bytes) {
    ackPending += bytes;
    if (ackPending >= kAckEvery) flushAck();
    else if (!ackTimer) ackTimer = setTimeout(flushAck, 50);
  }

  function ensureTerminal() {
    if (term) return;
    term = new Terminal({
      cursorBlink: true, scrollback: 5000, convertEol: false,
      fontFamily: 'ui-monospace, "DejaVu Sans Mono", monospace', fontSize: 13,
      theme: { background: '#000000' },
    });
    fit = new FitAddon.FitAddon();
    term.loadAddon(fit);
    term.open(document.getElementById('terminal'));
    fit.fit();
    term.onData(sendInput);
    term.onBinary(sendBinary);
    term.onResize(({ cols, rows }) => {
      if (session && !session.ended) Kolv.send({ type: 'shell_resize', session: session.id, cols, rows });
    });
    let queued = false;
    window.addEventListener('resize', () => {
      if (queued) return;
      queued = true;
      requestAnimationFrame(() => {
        queued = false;
        if (term && !document.getElementById('rig-view').hidden) fit.fit();
      });
    });
    Kolv.terminal.term = term;
  }

  function ended(why) {
    if (!session || session.ended) return;
    session.ended = true;
    const tail = session.decoder.decode();  // a character cut off by the end
    if (tail) term.write(tail);
    term.write('\r\n\x1b[33m[session ended: ' + why.replace(/[\x00-\x1f\x7f]/g, ' ') + ']\x1b[0m\r\n');
    term.options.disableStdin = true;
    setState('ended: ' + why);
    buttons();
  }

  function open() {
    const agent = Kolv.state.current;
    if (agent === null || opening || (session && !session.ended)) return;
    ensureTerminal();
    fit.fit();
    term.reset();
    term.options.disableStdin = false;
    opening = true;
    buttons();
    setState('opening…');
    Kolv.send({ type: 'shell_open', agent, cols: term.cols, rows: term.rows }, (msg) => {
      opening = false;
      if (msg.type !== 'shell_opened') {
        setState('cannot open: ' + Kolv.text(msg.error));
        buttons();
        return;
      }
      session = { id: msg.session, decoder: new TextDecoder('utf-8'), ended: false };
      Kolv.terminal.session = session.id;
      setState('session ' + session.id);
      buttons();
      term.focus();
    });
  }

  Kolv.terminal = {
    term: null,
    session: null,
    init() {
      document.getElementById('term-open').addEventListener('click', open);
      document.getElementById('term-close').addEventListener('click', () => Kolv.terminal.close());
    },
    onMessage(msg) {
      if (!session || msg.session !== session.id || session.ended) return;
      if (msg.type === 'shell_output') {
        const data = typeof msg.data === 'string' ? msg.data : '';
        const text = session.decoder.decode(Kolv.base64ToBytes(data), { stream: true });
        const size = data.length;
        term.write(text, () => drawn(size));
      } else if (msg.type === 'shell_closed') {
        ended(Kolv.text(msg.why) || 'closed');
      }
    },
    close() {
      if (session && !session.ended) {
        Kolv.send({ type: 'shell_close', session: session.id });
        ended('closed from this page');
      }
    },
    backendGone() {
      ended('the backend connection closed');
    },
    open,
  };
})();
