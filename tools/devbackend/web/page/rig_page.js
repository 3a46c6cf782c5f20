// One rig's page: its CPU and GPU figures from the last report, charts of the last 30 minutes of
// GPU temperature, power and hashrate, and commands with their results as they came.
'use strict';

(function () {
  const S = () => Kolv.state;
  const kColors = ['#58a6ff', '#3fb950', '#d29922', '#f85149', '#bc8cff', '#39c5cf', '#ff7b72', '#e3b341'];
  const kCharts = [
    { key: 'tempC', title: 'GPU temperature (°C)', value: (g) => num(g.tempC), unit: '°C' },
    { key: 'powerW', title: 'GPU power (W)', value: (g) => num(g.powerW), unit: 'W' },
    { key: 'hashrate', title: 'GPU hashrate', value: (g) => Kolv.parseHashrate(g.hashrate), rate: true },
  ];
  let charts = [];       // {spec, plot, gpus}
  let chartsFor = null;  // "agent:gpuCount" the charts were made for

  // A time axis label: the time of day alone ("22:57:50").
  function clock(seconds) {
    return new Date(seconds * 1000).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false });
  }

  function num(v) { return typeof v === 'number' && isFinite(v) ? v : null; }

  function agent(id) { return S().agents.find((a) => a.id === id) || null; }

  function td(text, cls) { return Kolv.el('td', cls ? { className: cls } : null, text); }

  // Where a GPU's hashrate comes from: the agent log's latest "hashrate source" line for its index;
  // before any, "log" when the GPU has a hashrate (the miner's log is the agent's own way).
  function sourceOf(key, hashrate) {
    const s = S().sources[key];
    if (typeof s === 'string' && s !== '') return s;
    return hashrate ? 'log' : '—';
  }

  function renderCpu(payload) {
    const cpu = payload && payload.cpu && typeof payload.cpu === 'object' ? payload.cpu : {};
    const top = cpu.topProcess && typeof cpu.topProcess === 'object' ? cpu.topProcess : null;
    const body = document.querySelector('#cpu-table tbody');
    body.replaceChildren(Kolv.el('tr', null,
      td(Kolv.text(cpu.name) || '—'),
      td(Kolv.figure(cpu.loadPct, '%'), 'num'),
      td(Kolv.figure(cpu.tempC, ' °C'), 'num'),
      td(Kolv.figure(cpu.powerW, ' W'), 'num'),
      td(Kolv.text(cpu.hashrate) || '—', 'num'),
      td(sourceOf('cpu', cpu.hashrate)),
      td(top ? Kolv.text(top.name) + ' ' + Kolv.figure(top.cpuPct, '%') : '—')));
  }

  function renderGpus(payload) {
    const gpus = payload && Array.isArray(payload.gpu) ? payload.gpu : [];
    const rows = gpus.map((g, i) => {
      g = g && typeof g === 'object' ? g : {};
      const proc = g.process && typeof g.process === 'object' ? Kolv.text(g.process.name) : '';
      return Kolv.el('tr', null,
        td(String(i)),
        td(Kolv.text(g.name) || '—', 'gpu-name'),
        td(Kolv.figure(g.tempC, ' °C'), 'num'),
        td(Kolv.figure(g.loadPct, '%'), 'num'),
        td(Kolv.figure(g.powerW, ' W'), 'num'),
        td(Kolv.figure(g.fanPct, '%'), 'num'),
        td(Kolv.text(g.hashrate) || '—', 'num'),
        td(sourceOf(String(i), g.hashrate), 'source'),
        td(proc || '—'));
    });
    document.querySelector('#gpu-table tbody').replaceChildren(...rows);
    document.getElementById('no-gpus').hidden = rows.length > 0;
  }

  function chartData(spec, points, gpuCount) {
    const xs = [];
    const ys = Array.from({ length: gpuCount }, () => []);
    for (const p of points) {
      xs.push(p.t / 1000);
      for (let i = 0; i < gpuCount; i++) {
        const g = p.gpu && p.gpu[i];
        ys[i].push(g ? spec.value(g) : null);
      }
    }
    return [xs, ...ys];
  }

  function makeCharts(id, gpuCount) {
    const box = document.getElementById('charts');
    for (const c of charts) if (c.plot) c.plot.destroy();
    charts = [];
    box.replaceChildren();
    chartsFor = id + ':' + gpuCount;
    const width = Math.max(240, Math.floor((box.clientWidth || 900) / (window.innerWidth > 1000 ? 3 : 1)) - 12);
    for (const spec of kCharts) {
      const holder = Kolv.el('div', { className: 'chart', dataset: { chart: spec.key } }, Kolv.el('h4', null, spec.title));
      box.appendChild(holder);
      if (gpuCount === 0) {
        holder.appendChild(Kolv.el('div', { className: 'empty' }, 'no GPU'));
        charts.push({ spec, plot: null });
        continue;
      }
      const series = [{}];
      for (let i = 0; i < gpuCount; i++) {
        series.push({
          label: 'GPU ' + i, stroke: kColors[i % kColors.length], width: 1.5, spanGaps: false,
          value: (u, v) => (v === null ? '—' : spec.rate ? Kolv.formatRate(v) : Kolv.figure(v, spec.unit)),
        });
      }
      const axis = { stroke: '#8a97a3', grid: { stroke: '#2a3642', width: 1 }, ticks: { stroke: '#2a3642' } };
      const opts = {
        width, height: 180, series, legend: { show: true },
        scales: { x: { time: true } },
        axes: [
          Object.assign({}, axis, { space: 70, values: (u, vals) => vals.map(clock) }),
          Object.assign({}, axis, spec.rate ? { values: (u, vals) => vals.map(Kolv.formatRate), size: 70 } : {}),
        ],
        cursor: { drag: { x: false, y: false } },
      };
      const plot = new uPlot(opts, [[], ...series.slice(1).map(() => [])], holder);
      charts.push({ spec, plot });
    }
  }

  function renderCharts(id, payload) {
    const points = S().history.get(id) || [];
    let gpuCount = payload && Array.isArray(payload.gpu) ? payload.gpu.length : 0;
    for (const p of points) gpuCount = Math.max(gpuCount, (p.gpu || []).length);
    if (chartsFor !== id + ':' + gpuCount) makeCharts(id, gpuCount);
    for (const c of charts) {
      if (!c.plot) continue;
      c.plot.setData(chartData(c.spec, points, gpuCount));
    }
    document.getElementById('charts').dataset.points = String(points.length);
  }

  function renderState() {
    const id = S().current;
    const a = agent(id);
    const badge = document.getElementById('rig-state');
    const facts = document.getElementById('rig-facts');
    if (!a) {
      badge.className = 'badge gone';
      badge.textContent = 'disconnected';
      facts.textContent = 'This rig is not connected (any more).';
      return;
    }
    const st = Kolv.rigState(a);
    badge.className = 'badge' + (st.stale ? ' stale' : '');
    badge.textContent = st.text;
    const now = Kolv.now();
    facts.textContent = [
      'agent ' + (a.version || '?'),
      'from ' + Kolv.text(a.remote),
      'connected for ' + Kolv.duration(now - a.connectedAt),
      a.lastReport ? 'last report ' + Kolv.duration(now - a.lastReport) + ' ago' : 'no report yet',
    ].join(' · ');
  }

  function render() {
    const id = S().current;
    if (id === null) return;
    const a = agent(id);
    document.getElementById('rig-title').textContent = a ? a.machine || '(not named yet)' : 'rig #' + id;
    const report = S().reports.get(id);
    const payload = report ? report.payload : null;
    renderCpu(payload);
    renderGpus(payload);
    renderCharts(id, payload);
    renderState();
  }

  // A result block: the head line, the output when there is some, and the whole result as the
  // agent sent it.
  function showResult(title, msg) {
    const list = document.getElementById('results');
    const head = Kolv.el('div', { className: 'head' });
    const block = Kolv.el('div', { className: 'result' }, head);
    head.appendChild(document.createTextNode(new Date().toLocaleTimeString() + ' ' + title + ' '));
    if (msg.type === 'error') {
      head.appendChild(Kolv.el('span', { className: 'failed' }, 'not sent: ' + Kolv.text(msg.error)));
    } else {
      const r = msg.result && typeof msg.result === 'object' ? msg.result : {};
      const ok = r.success === true;
      head.appendChild(Kolv.el('span', { className: ok ? 'ok' : 'failed' }, ok ? 'ok' : 'failed'));
      if (typeof r.duration === 'number') head.appendChild(document.createTextNode(' in ' + r.duration + ' ms'));
      if (typeof r.stdout === 'string' && r.stdout !== '') block.appendChild(Kolv.el('pre', { className: 'stdout' }, r.stdout));
      if (typeof r.stderr === 'string' && r.stderr !== '') block.appendChild(Kolv.el('pre', { className: 'stderr' }, r.stderr));
      if (Array.isArray(r.logs)) block.appendChild(Kolv.el('pre', { className: 'logs' }, r.logs.map(Kolv.text).join('\n')));
      let raw = Kolv.text(msg.raw);
      try { raw = JSON.stringify(JSON.parse(raw), null, 2); } catch (e) { /* shown as it came */ }
      block.appendChild(Kolv.el('details', null, Kolv.el('summary', null, 'result JSON'), Kolv.el('pre', { className: 'json' }, raw)));
    }
    list.prepend(block);
    while (list.childNodes.length > 30) list.removeChild(list.lastChild);
  }

  function command(name, params, title) {
    const pending = Kolv.el('div', { className: 'result pending' }, Kolv.el('div', { className: 'head' }, title + ' … waiting for the rig'));
    document.getElementById('results').prepend(pending);
    Kolv.send({ type: 'command', agent: S().current, command: name, params }, (msg) => {
      pending.remove();
      showResult(title, msg);
    });
  }

  function init() {
    document.getElementById('exec-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const cmd = document.getElementById('exec-cmd').value;
      const timeout = Number(document.getElementById('exec-timeout').value) || 30;
      command('execute_command', { cmd, timeout }, 'run: ' + cmd);
    });
    document.getElementById('service-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const action = ev.submitter ? ev.submitter.value : 'status';
      const name = document.getElementById('service-name').value.trim();
      const params = { action, processType: document.getElementById('service-type').value };
      if (name) params.serviceName = name;
      command('service_control', params, 'service ' + action + ' ' + (name || params.processType + ' miner'));
    });
    document.getElementById('logs-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const processType = document.getElementById('logs-type').value;
      const limit = Number(document.getElementById('logs-limit').value) || 100;
      command('get_logs', { processType, limit }, 'logs ' + processType + ' (' + limit + ')');
    });
    window.addEventListener('resize', () => { chartsFor = null; if (S().current !== null) render(); });
  }

  Kolv.rigPage = {
    init,
    render,
    renderState,
    show(id) {
      chartsFor = null;
      document.getElementById('results').replaceChildren();
      render();
    },
    agentsChanged() {
      if (S().current !== null) render();
    },
  };
})();
