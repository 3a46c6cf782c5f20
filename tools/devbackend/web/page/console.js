// The web console's page: one WebSocket to the development backend ("/ws"), the rig list, one rig's
// page (figures, charts, commands, terminal) and the agent log panel.
'use strict';

(function () {
  const state = Kolv.state = {
    socket: null,
    agents: [],            // as the backend lists them
    reports: new Map(),    // agent id -> {at, payload}
    history: new Map(),    // agent id -> [{t, gpu: [{tempC, powerW, hashrate}]}]
    sources: {},           // "0" / "cpu" -> hashrate source from the agent log
    clockSkew: 0,          // backend time minus this page's time
    historyMs: 30 * 60 * 1000,
    current: null,         // the rig shown (agent id), or null for the list
    nextRequest: 1,
    waiting: new Map(),    // request number -> function(message)
  };

  Kolv.now = function () { return Date.now() + state.clockSkew; };

  // Sends a message to the backend; with a callback, the answer to it (a result, an error,
  // shell_opened) goes there.
  Kolv.send = function (message, onAnswer) {
    if (onAnswer) {
      message.request = state.nextRequest++;
      state.waiting.set(message.request, onAnswer);
    }
    if (state.socket && state.socket.readyState === WebSocket.OPEN) {
      state.socket.send(JSON.stringify(message));
      return true;
    }
    if (onAnswer) {
      state.waiting.delete(message.request);
      onAnswer({ type: 'error', error: 'not connected to the backend' });
    }
    return false;
  };

  function answer(msg) {
    const fn = state.waiting.get(msg.request);
    if (!fn) return false;
    state.waiting.delete(msg.request);
    fn(msg);
    return true;
  }

  function addPoint(agent, point) {
    let list = state.history.get(agent);
    if (!list) state.history.set(agent, (list = []));
    list.push(point);
    const oldest = Kolv.now() - state.historyMs;
    while (list.length && list[0].t < oldest) list.shift();
  }

  function chartPointOf(at, payload) {
    const gpus = payload && Array.isArray(payload.gpu) ? payload.gpu : [];
    return {
      t: at,
      gpu: gpus.map((g) => ({ tempC: g && g.tempC, powerW: g && g.powerW, hashrate: g && g.hashrate })),
    };
  }

  function onMessage(msg) {
    switch (msg.type) {
      case 'welcome':
        state.clockSkew = msg.serverTime - Date.now();
        state.historyMs = (msg.historyMinutes || 30) * 60 * 1000;
        state.agents = msg.agents || [];
        state.sources = msg.sources || {};
        Kolv.agentLog.reset(msg.log || [], msg.agentLog);
        Kolv.rigs.render();
        Kolv.route();
        break;
      case 'agents':
        state.agents = msg.agents || [];
        Kolv.rigs.render();
        Kolv.rigPage.agentsChanged();
        break;
      case 'report':
        state.reports.set(msg.agent, { at: msg.at, payload: msg.payload });
        addPoint(msg.agent, chartPointOf(msg.at, msg.payload));
        if (state.current === msg.agent) Kolv.rigPage.render();
        break;
      case 'history':
        state.history.set(msg.agent, msg.points || []);
        if (state.current === msg.agent) Kolv.rigPage.render();
        break;
      case 'sources':
        state.sources = msg.sources || {};
        if (state.current !== null) Kolv.rigPage.render();
        break;
      case 'log':
        Kolv.agentLog.add(msg.line);
        break;
      case 'shell_output':
      case 'shell_closed':
        Kolv.terminal.onMessage(msg);
        break;
      case 'result':
      case 'shell_opened':
      case 'error':
        if (!answer(msg) && msg.type === 'error') console.warn('backend:', msg.error);
        break;
    }
  }

  function connect() {
    const link = document.getElementById('link-state');
    const socket = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws');
    state.socket = socket;
    socket.onopen = () => {
      link.textContent = 'connected';
      link.classList.remove('down');
    };
    socket.onmessage = (ev) => {
      let msg;
      try {
        msg = JSON.parse(ev.data);
      } catch (e) {
        return;
      }
      if (msg && typeof msg === 'object') onMessage(msg);
    };
    socket.onclose = () => {
      link.textContent = 'backend gone: reconnecting…';
      link.classList.add('down');
      state.socket = null;
      for (const [, fn] of state.waiting) fn({ type: 'error', error: 'the backend connection closed' });
      state.waiting.clear();
      Kolv.terminal.backendGone();
      setTimeout(connect, 1000);
    };
  }

  // "#rig/3" shows rig 3, anything else the list.
  Kolv.route = function () {
    const m = /^#rig\/(\d+)$/.exec(location.hash);
    const id = m ? Number(m[1]) : null;
    if (id !== state.current) Kolv.terminal.close();
    state.current = id;
    document.getElementById('rigs-view').hidden = id !== null;
    document.getElementById('rig-view').hidden = id === null;
    if (id !== null) {
      Kolv.send({ type: 'watch', agent: id });
      Kolv.rigPage.show(id);
    }
  };

  Kolv.agentLog = {
    reset(lines, followed) {
      const list = document.getElementById('agent-log');
      list.textContent = '';
      document.getElementById('agent-log-state').textContent = followed
        ? 'hashrate sources and watchdog decisions'
        : '(not followed: start the backend with -agent-log FILE)';
      for (const l of lines) this.add(l);
    },
    add(line) {
      const list = document.getElementById('agent-log');
      const text = Kolv.text(line);
      list.appendChild(Kolv.el('li', { className: text.includes('watchdog: ') ? 'watchdog' : '' }, text));
      while (list.childNodes.length > 200) list.removeChild(list.firstChild);
      list.scrollTop = list.scrollHeight;
    },
  };

  window.addEventListener('hashchange', Kolv.route);
  setInterval(() => {
    Kolv.rigs.render();
    if (state.current !== null) Kolv.rigPage.renderState();
  }, 1000);
  Kolv.rigPage.init();
  Kolv.terminal.init();
  connect();
})();
