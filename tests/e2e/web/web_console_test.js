// The web console in headless chromium, against the real agent and backend (run by
// tests/e2e/web_console_test.sh, which passes the addresses and files in the environment).
'use strict';

const { chromium } = require('playwright-core');
const crypto = require('crypto');
const fs = require('fs');

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error('missing ' + name);
  return v;
};
const WEB_URL = env('WEB_URL');
const AGENT_WS = env('AGENT_WS');
const WAIT = 45000;

function ok(what) { console.log('ok: ' + what); }
function expect(what, cond, detail) {
  if (!cond) throw new Error(what + (detail === undefined ? '' : ': ' + detail));
}

// Waits for a condition in the page, evaluated every 100 ms.
function until(page, fn, arg, what, timeout = WAIT) {
  return page.waitForFunction(fn, arg, { timeout, polling: 100 }).catch((e) => {
    throw new Error('timed out waiting for ' + what + ' (' + e.message.split('\n')[0] + ')');
  });
}

// The terminal's whole buffer as text, wrapped rows joined.
function termText(page) {
  return page.evaluate(() => {
    const b = Kolv.terminal.term.buffer.active;
    let out = '';
    for (let i = 0; i < b.length; i++) {
      const l = b.getLine(i);
      if (l) out += (i > 0 && !l.isWrapped ? '\n' : '') + l.translateToString(true);
    }
    return out;
  });
}

function untilTerm(page, pattern, what, timeout = WAIT) {
  return until(page, ({ src, flags }) => {
    const b = Kolv.terminal.term.buffer.active;
    let out = '';
    for (let i = 0; i < b.length; i++) {
      const l = b.getLine(i);
      if (l) out += (i > 0 && !l.isWrapped ? '\n' : '') + l.translateToString(true);
    }
    return new RegExp(src, flags).test(out);
  }, { src: pattern.source, flags: pattern.flags }, what, timeout);
}

function typeLine(page, line) {
  return page.evaluate((l) => Kolv.terminal.term.input(l + '\r', true), line);
}

function untilFile(file, pattern, what, timeout = WAIT) {
  const end = Date.now() + timeout;
  return new Promise((resolve, reject) => {
    const look = () => {
      const text = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
      const m = pattern.exec(text);
      if (m) return resolve(m);
      if (Date.now() > end) return reject(new Error('timed out waiting for ' + what + ' in ' + file));
      setTimeout(look, 100);
    };
    look();
  });
}

async function rigPage(page) {
  await page.goto(WEB_URL);
  await until(page, () => [...document.querySelectorAll('#rigs tbody td.machine')].some((td) => td.textContent === 'e2e-rig'),
    null, 'the rig in the list');
  ok('the rig appears in the list');
  await page.click('#rigs tbody tr:has(td.machine:text-is("e2e-rig"))');
  await until(page, () => document.querySelectorAll('#gpu-table tbody tr').length === 2, null, 'two GPU rows', 120000);
}

async function checkFigures(page) {
  const names = fs.readFileSync(env('GPU_NAMES_FILE'), 'utf8').trim().split('\n');
  const stats = fs.readFileSync(env('GPU_STATS_FILE'), 'utf8').trim().split('\n').map((l) => l.split(',').map((s) => s.trim()));
  // A tick that ran out of time on a busy machine leaves figures out; a whole report is looked at.
  const rows = await (await until(page, () => {
    const rows = [...document.querySelectorAll('#gpu-table tbody tr')].map((tr) => [...tr.cells].map((td) => td.textContent));
    return rows.length === 2 && rows.every((r) => r[6] !== '—') && rows;
  }, null, 'a report with both GPUs\' hashrates', 120000)).jsonValue();
  for (let i = 0; i < 2; i++) {
    const [load, temp, power, fan] = stats[i];
    const want = (v, unit) => {
      const r = Math.round(parseFloat(v) * 10) / 10;
      return (Number.isInteger(r) ? String(r) : r.toFixed(1)) + unit;
    };
    expect('GPU ' + i + ' name', rows[i][1] === names[i], rows[i][1]);
    expect('GPU ' + i + ' temperature', rows[i][2] === want(temp, ' °C'), rows[i][2]);
    expect('GPU ' + i + ' load', rows[i][3] === want(load, '%'), rows[i][3]);
    expect('GPU ' + i + ' power', rows[i][4] === want(power, ' W'), rows[i][4]);
    expect('GPU ' + i + ' fan', rows[i][5] === (fan === '[N/A]' ? '—' : want(fan, '%')), rows[i][5]);
    expect('GPU ' + i + ' hashrate', / TH\/s$/.test(rows[i][6]), rows[i][6]);
    expect('GPU ' + i + ' source before any source line', rows[i][7] === 'log', rows[i][7]);
  }
  ok('the GPU table shows the rig\'s figures');
  await until(page, () => Number(document.getElementById('charts').dataset.points) >= 3 &&
    document.querySelectorAll('#charts .chart canvas').length === 3, null, 'three charts with points');
  const drawn = await page.evaluate(() => {
    const first = Kolv.state.history.get(Kolv.state.current);
    return first.filter((p) => p.gpu.length === 2 && typeof p.gpu[0].tempC === 'number').length;
  });
  expect('chart points with GPU temperatures', drawn >= 3, drawn);
  ok('the charts have points');
}

async function checkAgentLog(page) {
  const file = env('AGENT_LOG_FILE');
  fs.appendFileSync(file, '2026/12/15 10:00:00 INFO: hashrate source: gpu 1 = api lolminer 127.0.0.1:4444\n' +
    '2026/12/15 10:00:01 watchdog: GPU 1 hashrate 0 for 5 minutes: restarting alpha-miner\n');
  await until(page, () => {
    const cells = document.querySelectorAll('#gpu-table tbody td.source');
    return cells.length === 2 && cells[1].textContent === 'api lolminer 127.0.0.1:4444' && cells[0].textContent === 'log';
  }, null, 'the source column from the agent log');
  await until(page, () => [...document.querySelectorAll('#agent-log li')].some((li) => li.textContent.includes('watchdog: GPU 1 hashrate 0')),
    null, 'the watchdog line in the Agent log panel');
  await untilFile(env('BACKEND_LOG_FILE'), /agent log: .*watchdog: GPU 1 hashrate 0/, 'the watchdog line on the console');
  expect('lines from before the start are not surfaced',
    !fs.readFileSync(env('BACKEND_LOG_FILE'), 'utf8').includes('before the start'));
  fs.truncateSync(file, 0);
  fs.appendFileSync(file, '2026/12/15 10:00:02 watchdog: after the truncation\n');
  await until(page, () => [...document.querySelectorAll('#agent-log li')].some((li) => li.textContent.includes('after the truncation')),
    null, 'a line written after the log was truncated');
  ok('agent log lines reach the console, the panel and the source column');
}

async function checkCommands(page) {
  await page.fill('#exec-cmd', 'echo web-$((6*7)); printf "\\x3cb\\x3ebold\\x3c/b\\x3e\\n"');
  await page.click('#exec-form button[type=submit]');
  await until(page, () => [...document.querySelectorAll('#results pre.stdout')].some((p) => p.textContent === 'web-42\n<b>bold</b>\n'),
    null, 'the command\'s output');
  const raw = await page.$eval('#results .result pre.json', (p) => JSON.parse(p.textContent));
  expect('the result JSON as it came', raw.type === 'command_result' && raw.stdout === 'web-42\n<b>bold</b>\n', JSON.stringify(raw));
  expect('output stays text', (await page.$$('#results b')).length === 0);
  await page.click('#logs-form button[type=submit]');
  await until(page, () => [...document.querySelectorAll('#results pre.logs')].some((p) => p.textContent.includes('hashrate_th_s=')),
    null, 'the miner log lines');
  ok('commands run and their results show as they came');
}

async function sizeSeen(page, marker) {
  // The size the shell sees against the size the page drew, asked again until they meet (a
  // resize and the next line are in flight together).
  for (let attempt = 0; ; attempt++) {
    const { cols, rows } = await page.evaluate(() => ({ cols: Kolv.terminal.term.cols, rows: Kolv.terminal.term.rows }));
    const tag = marker + attempt;
    await typeLine(page, `echo "${tag}-$((1+1)) $(stty size)"`);
    await untilTerm(page, new RegExp(tag + '-2 \\d+ \\d+'), 'stty size');
    const m = new RegExp(tag + '-2 (\\d+) (\\d+)').exec(await termText(page));
    if (Number(m[1]) === rows && Number(m[2]) === cols) return { cols, rows };
    expect('stty size matches the window', attempt < 5, m[0] + ' vs ' + rows + ' ' + cols);
  }
}

async function checkTerminal(page) {
  await page.click('#term-open');
  await until(page, () => Kolv.terminal.session && !document.getElementById('term-close').disabled, null, 'the terminal session');
  await untilTerm(page, /[$#] *$/m, 'the shell prompt');

  const before = await sizeSeen(page, 'S');
  ok('stty size matches the terminal (' + before.rows + ' ' + before.cols + ')');
  await page.setViewportSize({ width: 1100, height: 900 });
  await until(page, (b) => Kolv.terminal.term.cols !== b.cols || Kolv.terminal.term.rows !== b.rows, before, 'a new size');
  const after = await sizeSeen(page, 'R');
  expect('the size changed', after.cols !== before.cols || after.rows !== before.rows);
  ok('a resize reaches the shell (' + after.rows + ' ' + after.cols + ')');

  // A 4-byte character at every offset around the agent's 4096-byte reads.
  await typeLine(page, 'for n in 4089 4090 4091 4092 4093 4094 4095; do printf "E$((2*3))%${n}s\\360\\237\\230\\200Z\\n" | tr " " a; done; echo "F$((3*3))"');
  await untilTerm(page, /^F9$/m, 'the emoji lines');
  const text = await termText(page);
  for (const n of [4089, 4090, 4091, 4092, 4093, 4094, 4095]) {
    expect('emoji after ' + n + ' bytes drawn whole', text.includes('E6' + 'a'.repeat(n) + '\u{1F600}Z'));
  }
  expect('no replacement character', !text.includes('\uFFFD'));
  ok('a 4-byte character split across output messages is drawn whole');

  // A 1 MiB paste, checked by its digest on the rig.
  const line = 'abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-_';
  let paste = '';
  for (let i = 0; paste.length < 1024 * 1024; i++) paste += (String(i).padStart(6, '0') + line).slice(0, 63) + '\n';
  paste = paste.slice(0, 1024 * 1024);
  const digest = crypto.createHash('sha256').update(paste).digest('hex');
  await typeLine(page, 'stty -echo; head -c 1048576 | sha256sum | sed "s/^/P$((3+4))-/"; stty echo');
  await page.waitForTimeout(0);
  await page.evaluate((p) => Kolv.terminal.term.paste(p), paste);
  await untilTerm(page, /P7-[0-9a-f]{64}/, 'the paste\'s digest', 60000);
  const got = /P7-([0-9a-f]{64})/.exec(await termText(page))[1];
  expect('the 1 MiB paste arrived intact', got === digest, got + ' vs ' + digest);
  ok('a 1 MiB paste arrives intact');

  // A flood interrupted with Ctrl-C: the rest of the line never runs.
  await typeLine(page, 'yes | head -c 50M; echo "Q$((1+1))-finished"');
  await untilTerm(page, /(^y\n){20}/m, 'the flood');
  await page.evaluate(() => Kolv.terminal.term.focus());
  await page.keyboard.press('Control+C');
  const end = Date.now() + 90000;
  for (;;) {
    await typeLine(page, 'echo "C$((4+5))-done"');
    try {
      await untilTerm(page, /^C9-done$/m, 'the prompt after Ctrl-C', 5000);
      break;
    } catch (e) {
      if (Date.now() > end) throw e;
    }
  }
  expect('the flood was interrupted', !(await termText(page)).includes('Q2-finished'));
  ok('a flood is interrupted by Ctrl-C');
}

async function checkTabClose(context) {
  const page = await context.newPage();
  await rigPage(page);
  await page.click('#term-open');
  await until(page, () => Kolv.terminal.session, null, 'the second tab\'s terminal');
  const sid = await page.evaluate(() => Kolv.terminal.session);
  await page.close();
  await untilFile(env('BACKEND_LOG_FILE'), new RegExp('web: terminal ' + sid + ' closed: its page went away'),
    'the closed tab\'s terminal closed');
  ok('closing the tab closes its terminal');
}

async function checkEndedSession(page) {
  await typeLine(page, 'exit');
  await until(page, () => document.getElementById('term-state').textContent.startsWith('ended'), null, 'the ended session');
  await untilTerm(page, /\[session ended: the shell ended\]/, 'the end shown in the terminal');
  ok('an ended session shows it');
}

// A rig whose every text is markup: an agent connection of this test's own (node's WebSocket).
const kHostile = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>';

function hostileAgent() {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(AGENT_WS);
    const h = kHostile;
    const auth = { token: 'anon-auth' };
    ws.onerror = () => reject(new Error('the hostile agent could not connect'));
    ws.onopen = () => {
      ws.send(JSON.stringify({ type: 'heartbeat', machine: h, ts: 1, auth }));
      ws.send(JSON.stringify({
        type: 'metrics', machine: h, ts: 2, auth,
        payload: {
          cpu: { name: h, hashrate: h, loadPct: 1, topProcess: { name: h, cpuPct: 2 } },
          gpu: [{ name: h, hashrate: h, tempC: 40, powerW: 100, process: { name: h } }],
          agent: { version: h, label: h },
        },
      }));
      resolve(ws);
    };
    ws.onmessage = (ev) => {
      const m = JSON.parse(ev.data);
      if (m.type === 'command') {
        ws.send(JSON.stringify({ type: 'command_result', id: m.id, success: true, stdout: h, stderr: h, extra: h }));
      }
    };
  });
}

async function checkHostileRig(page) {
  const fake = await hostileAgent();
  fs.appendFileSync(env('AGENT_LOG_FILE'), '2026/12/15 10:00:02 watchdog: ' + kHostile + '\n' +
    '2026/12/15 10:00:03 INFO: hashrate source: gpu 0 = ' + kHostile + '\n');

  await page.goto(WEB_URL + '#');
  await until(page, (h) => [...document.querySelectorAll('#rigs tbody td.machine')].some((td) => td.textContent === h),
    kHostile, 'the hostile rig in the list');
  await page.click('#rigs tbody tr:last-child');
  await until(page, (h) => document.querySelector('#gpu-table tbody td.gpu-name')?.textContent === h &&
    document.getElementById('rig-title').textContent === h, kHostile, 'the hostile rig\'s page');
  await page.fill('#exec-cmd', 'true');
  await page.click('#exec-form button[type=submit]');
  await until(page, (h) => [...document.querySelectorAll('#results pre.stdout')].some((p) => p.textContent === h),
    kHostile, 'the hostile result');
  await until(page, (h) => [...document.querySelectorAll('#agent-log li')].some((li) => li.textContent.includes(h)) &&
    document.querySelector('#gpu-table tbody td.source')?.textContent === h, kHostile, 'the hostile log lines');
  const damage = await page.evaluate(() => ({
    pwned: window.__pwned,
    images: document.querySelectorAll('img').length,
    inlineScripts: [...document.scripts].filter((s) => !s.src).length,
  }));
  expect('markup from a rig executes nothing', damage.pwned === undefined && damage.images === 0 && damage.inlineScripts === 0,
    JSON.stringify(damage));
  ok('a rig\'s markup in every text field is shown as text and runs nothing');

  // That rig reported once and then fell silent: the list marks it stale, the live rig stays fresh.
  await page.goto(WEB_URL + '#');
  await until(page, (h) => {
    const rows = [...document.querySelectorAll('#rigs tbody tr')];
    const silent = rows.find((tr) => tr.querySelector('td.machine').textContent === h);
    const live = rows.find((tr) => tr.querySelector('td.machine').textContent === 'e2e-rig');
    return silent && live && silent.classList.contains('stale') && silent.querySelector('td.state').textContent.startsWith('stale') &&
      !live.classList.contains('stale');
  }, kHostile, 'the silent rig marked stale', 60000);
  fake.close();
  ok('a rig that stopped reporting is marked stale');
}

(async () => {
  const args = ['--disable-gpu', '--disable-dev-shm-usage', '--no-first-run'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args });
  const dialogs = [];
  try {
    const context = await browser.newContext({ viewport: { width: 1400, height: 1000 } });
    context.on('page', (p) => p.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); }));
    const page = await context.newPage();
    page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
    page.on('pageerror', (e) => console.log('page error: ' + e.message));
    await rigPage(page);
    await checkFigures(page);
    await checkAgentLog(page);
    await checkCommands(page);
    await checkTerminal(page);
    // The screenshot at the first size, once the shell has taken it.
    const small = await page.evaluate(() => Kolv.terminal.term.cols);
    await page.setViewportSize({ width: 1400, height: 1000 });
    await until(page, (c) => Kolv.terminal.term.cols !== c, small, 'the first size again');
    await sizeSeen(page, 'B');
    await page.evaluate(() => Kolv.terminal.term.clear());
    await typeLine(page, 'echo "kernel $(uname -sr), $(nproc) CPUs, shell $((1+1))"; uptime');
    await untilTerm(page, /shell 2\n.*load average/, 'the terminal output for the screenshot');
    await until(page, () => [...document.querySelectorAll('#gpu-table tbody tr')].every((tr) => tr.cells[6].textContent !== '—'),
      null, 'a whole report for the screenshot', 120000);
    await page.screenshot({ path: env('SCREENSHOT'), fullPage: true });
    ok('screenshot kept at ' + env('SCREENSHOT'));
    await checkTabClose(context);
    await checkEndedSession(page);
    await checkHostileRig(page);
    expect('no dialog opened', dialogs.length === 0, dialogs.join(', '));
  } catch (e) {
    // What the page showed, for the failure's report.
    for (const p of browser.contexts().flatMap((c) => c.pages())) {
      const text = await p.evaluate(() => {
        const t = window.Kolv && Kolv.terminal && Kolv.terminal.term;
        if (!t) return '';
        const b = t.buffer.active;
        const out = [];
        for (let i = Math.max(0, b.length - 40); i < b.length; i++) out.push(b.getLine(i).translateToString(true));
        return out.join('\n');
      }).catch(() => '');
      if (text) console.log('----- terminal (last 40 rows)\n' + text.slice(-6000));
      await p.screenshot({ path: env('SCREENSHOT').replace(/\.png$/, '-failed.png'), fullPage: true }).catch(() => {});
    }
    throw e;
  } finally {
    await browser.close();
  }
  console.log('PASS: web console in chromium');
})().catch((e) => {
  console.error('FAIL: ' + e.message);
  process.exit(1);
});
