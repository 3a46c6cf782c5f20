// The rig list: every connected agent with its machine name, version, connection age and last
// report; a rig that stopped reporting is marked stale.
'use strict';

(function () {
  const kMinStaleMs = 20000;

  // The rig's reporting state: {stale, text}. A rig is stale when its last report is older than
  // three of its own report intervals (20 s at least), or when it sent none for a minute.
  Kolv.rigState = function (agent) {
    const now = Kolv.now();
    if (!agent.lastReport) {
      const waited = now - agent.connectedAt;
      return waited > 60000
        ? { stale: true, text: 'stale: no report in ' + Kolv.duration(waited) }
        : { stale: false, text: 'waiting for the first report' };
    }
    const list = Kolv.state.history.get(agent.id) || [];
    let interval = 5000;
    if (list.length >= 2) interval = Math.max(1000, list[list.length - 1].t - list[list.length - 2].t);
    const age = now - agent.lastReport;
    if (age > Math.max(kMinStaleMs, 3 * interval)) {
      return { stale: true, text: 'stale: no report for ' + Kolv.duration(age) };
    }
    return { stale: false, text: 'reporting' };
  };

  function row(agent) {
    const st = Kolv.rigState(agent);
    const now = Kolv.now();
    const tr = Kolv.el('tr', { className: st.stale ? 'stale' : '', dataset: { agent: String(agent.id) } },
      Kolv.el('td', null, String(agent.id)),
      Kolv.el('td', { className: 'machine' }, agent.machine || '(not named yet)'),
      Kolv.el('td', null, agent.version || '—'),
      Kolv.el('td', null, Kolv.text(agent.remote)),
      Kolv.el('td', null, Kolv.duration(now - agent.connectedAt)),
      Kolv.el('td', null, agent.lastReport ? Kolv.duration(now - agent.lastReport) + ' ago' : '—'),
      Kolv.el('td', { className: 'state' }, st.text));
    tr.addEventListener('click', () => { location.hash = '#rig/' + agent.id; });
    return tr;
  }

  Kolv.rigs = {
    render() {
      const body = document.querySelector('#rigs tbody');
      const rows = Kolv.state.agents.map(row);
      body.replaceChildren(...rows);
      document.getElementById('no-rigs').hidden = rows.length > 0;
    },
  };
})();
