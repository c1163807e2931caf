// The browser client: pairing, the pane list, and a live pane view with
// input. Plain script, no framework; every text from the agent is set as
// text (textContent), never parsed as markup.
'use strict';
(() => {
  const $ = (id) => document.getElementById(id);
  const STORE = 'kavro.device';
  const BACKOFF_FIRST_MS = 500;
  const BACKOFF_MAX_MS = 10000;

  let device = loadDevice(); // {id, token, name} or null
  let view = null; // the open pane's connection and text
  let panes = new Map(); // pane id -> pane record of the last listing
  let ctrlNext = false;
  let firstOutputMarked = false;

  function loadDevice() {
    try {
      const d = JSON.parse(localStorage.getItem(STORE));
      return d && d.id && d.token ? d : null;
    } catch {
      return null;
    }
  }

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function say(target, text, kind) {
    target.textContent = text || '';
    target.className = kind ? 'msg ' + kind : 'msg';
  }

  function note(text, kind) {
    say($('pane-msg'), text, kind);
  }

  function setConn(state, text) {
    const c = $('conn');
    c.hidden = !state;
    c.dataset.state = state || '';
    c.className = 'conn ' + (state || '');
    c.textContent = text || state || '';
  }

  function secs(ms) {
    return (ms / 1000).toFixed(ms % 1000 ? 1 : 0) + ' s';
  }

  // ---- Views

  function showOnly(id) {
    for (const s of ['pair', 'list', 'pane']) $(s).hidden = s !== id;
  }

  // The pair code comes in the fragment, which never reaches the server;
  // take it out of the address bar and the history once read.
  function takeCode() {
    const m = /^#code=(.*)$/.exec(location.hash);
    if (!m) return;
    try {
      $('pair-code').value = decodeURIComponent(m[1]);
    } catch {}
    history.replaceState(null, '', location.pathname + location.search);
  }

  function route() {
    takeCode();
    const h = location.hash;
    if (!device) {
      closePane();
      showOnly('pair');
      return;
    }
    if (h.startsWith('#p=')) {
      let id = '';
      try {
        id = decodeURIComponent(h.slice(3));
      } catch {}
      if (id) {
        if (!view || view.id !== id) openPane(id);
        return;
      }
    }
    closePane();
    showOnly('list');
    $('device').textContent = device.name ? 'This device: ' + device.name : '';
    refreshList();
  }

  // The credentials are useless now: drop them and say why. An open pane
  // keeps its text but never reconnects.
  function lost(text) {
    device = null;
    localStorage.removeItem(STORE);
    say($('pair-msg'), text, 'err');
    if (view) {
      view.revoked = true;
      clearTimeout(view.timer);
      if (view.ws) view.ws.close();
      view.ws = null;
      view.ready = false;
      setConn('revoked', 'revoked');
      note(text + ' Go back to pair again.', 'err');
      return;
    }
    route();
  }

  const REVOKED =
    'This device was revoked on the agent (or its pairing is no longer valid); it will not reconnect.';

  // ---- HTTP

  async function api(method, path, body) {
    if (!device) return { ok: false, status: 401, data: {}, error: 'this device is not paired' };
    const headers = { 'X-Device-Id': device.id, Authorization: 'Bearer ' + device.token };
    const init = { method, headers, cache: 'no-store', credentials: 'omit' };
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    let res;
    try {
      res = await fetch(path, init);
    } catch {
      return { ok: false, status: 0, data: {}, error: 'the agent cannot be reached' };
    }
    let data = {};
    try {
      data = await res.json();
    } catch {}
    if (res.status === 401 && device) lost(REVOKED);
    return {
      ok: res.ok,
      status: res.status,
      data,
      error: data.error || data.reason || 'HTTP ' + res.status,
    };
  }

  const enc = encodeURIComponent;
  const paneUrl = (id, action) => '/api/v1/panes/' + enc(id) + '/' + action;

  // ---- Pairing

  async function pair(e) {
    e.preventDefault();
    const code = $('pair-code').value;
    const name = $('pair-name').value.trim();
    say($('pair-msg'), 'Pairing…');
    let res;
    try {
      res = await fetch('/api/v1/pair/start', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ pair_code: code }),
        cache: 'no-store',
        credentials: 'omit',
      });
    } catch {
      say($('pair-msg'), 'The agent cannot be reached.', 'err');
      return;
    }
    let data = {};
    try {
      data = await res.json();
    } catch {}
    if (!res.ok || !data.device_id || !data.device_token) {
      let why = 'Pairing failed: ' + (data.error || 'HTTP ' + res.status);
      if (res.status === 401) why = 'Wrong pair code, or pairing is closed on the agent.';
      if (res.status === 429) {
        why = 'Too many attempts; try again in ' + (res.headers.get('Retry-After') || 'a few') + ' s.';
      }
      say($('pair-msg'), why, 'err');
      return;
    }
    device = { id: data.device_id, token: data.device_token, name };
    localStorage.setItem(STORE, JSON.stringify(device));
    $('pair-code').value = '';
    say($('pair-msg'), '');
    route();
  }

  async function forget() {
    const ok = await dialog(
      'Forget this device? The agent revokes it, and pairing again needs the pair code.',
      null,
      'Forget',
    );
    if (!ok || !device) return;
    const r = await api('POST', '/api/v1/devices/self/revoke');
    if (!device) return; // answered 401: already dropped
    if (!r.ok) {
      say($('list-msg'), 'Could not revoke this device: ' + r.error, 'err');
      return;
    }
    device = null;
    localStorage.removeItem(STORE);
    say($('pair-msg'), 'This device was forgotten.');
    route();
  }

  // ---- Pane list

  async function refreshList() {
    if (!device || $('list').hidden) return;
    say($('list-msg'), 'Loading…');
    const r = await api('GET', '/api/v1/sessions');
    if (!device) return;
    if (!r.ok) {
      say($('list-msg'), 'Could not list the panes: ' + r.error, 'err');
      return;
    }
    const list = Array.isArray(r.data.sessions) ? r.data.sessions : [];
    say($('list-msg'), list.length ? '' : 'No tmux panes are running on the agent.');
    renderList(list);
  }

  // "session:window.pane" -> [window, pane]
  function place(id) {
    const m = /:([^:.]*)\.([^:.]*)$/.exec(id);
    return m ? [m[1], m[2]] : ['', id];
  }

  function renderList(list) {
    panes = new Map(list.map((p) => [p.id, p]));
    const bySession = new Map();
    for (const p of list) {
      const [win, idx] = place(p.id);
      if (!bySession.has(p.session_name)) bySession.set(p.session_name, new Map());
      const wins = bySession.get(p.session_name);
      if (!wins.has(win)) wins.set(win, { name: p.window_name, panes: [] });
      wins.get(win).panes.push([p, idx]);
    }
    const root = $('sessions');
    root.replaceChildren();
    for (const [session, wins] of bySession) {
      const box = el('section', 'session');
      box.append(el('h2', '', session));
      for (const [win, w] of wins) {
        box.append(el('h3', '', win + ': ' + w.name));
        const ul = el('ul');
        for (const [p, idx] of w.panes) {
          const b = el('button', 'pane-link', 'Pane ' + idx + (p.pane_title ? ' · ' + p.pane_title : ''));
          b.type = 'button';
          b.dataset.pane = p.id;
          b.addEventListener('click', () => {
            location.hash = '#p=' + enc(p.id);
          });
          const li = el('li');
          li.append(b);
          ul.append(li);
        }
        box.append(ul);
      }
      root.append(box);
    }
  }

  // ---- Pane view

  function paneTitle(id) {
    const p = panes.get(id);
    return p ? p.session_name + ' › ' + p.window_name + ' › ' + id : id;
  }

  function openPane(id) {
    closePane();
    view = {
      id,
      text: '',
      last: 0, // number of the last change applied
      fresh: false, // subscribed on a new connection, no output yet
      ws: null,
      ready: false, // authenticated and subscribed: input may go out
      authRefused: false,
      revoked: false,
      closed: false,
      stick: true, // keep the view at the bottom
      backoff: BACKOFF_FIRST_MS,
      timer: 0,
    };
    // The connection first: laying out the view can wait for it.
    connect(view);
    $('pane-name').textContent = paneTitle(id);
    $('out').textContent = '';
    note('');
    setCtrl(false);
    showOnly('pane');
    fitLine();
  }

  function closePane() {
    if (!view) return;
    view.closed = true;
    clearTimeout(view.timer);
    if (view.ws) view.ws.close();
    view = null;
    setConn('');
  }

  function connect(v) {
    if (v.closed || v.revoked || !device) return;
    clearTimeout(v.timer);
    v.timer = 0;
    setConn('connecting', 'connecting…');
    const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
    const ws = new WebSocket(scheme + location.host + '/ws');
    v.ws = ws;
    v.ready = false;
    v.authRefused = false;
    ws.onopen = () => {
      if (v.ws !== ws || !device) return;
      const auth = { device_id: device.id, device_token: device.token };
      ws.send(JSON.stringify({ type: 'auth', payload: auth }));
    };
    ws.onmessage = (e) => {
      if (v.ws !== ws) return;
      for (const line of String(e.data).split('\n')) {
        if (line && v.ws === ws) onEvent(v, ws, line);
      }
    };
    ws.onclose = () => {
      if (v.ws !== ws) return;
      v.ws = null;
      v.ready = false;
      if (v.closed || v.revoked) return;
      const wait = v.backoff;
      v.backoff = Math.min(v.backoff * 2, BACKOFF_MAX_MS);
      setConn('disconnected', 'reconnecting in ' + secs(wait));
      v.timer = setTimeout(() => connect(v), wait);
    };
  }

  // Starts over from the agent's oldest kept change (always whole text) on
  // a new connection.
  function resync(v, why) {
    note(why);
    v.last = 0;
    const ws = v.ws;
    v.ws = null;
    v.ready = false;
    if (ws) ws.close();
    connect(v);
  }

  function onEvent(v, ws, line) {
    let ev;
    try {
      ev = JSON.parse(line);
    } catch {
      return;
    }
    const p = ev.payload || {};
    switch (ev.type) {
      case 'output':
        if (ev.session_id === v.id) applyOutput(v, p);
        break;
      case 'auth_ok':
        v.backoff = BACKOFF_FIRST_MS;
        v.fresh = true;
        ws.send(JSON.stringify({ type: 'subscribe', payload: { session_id: v.id, from_seq: v.last } }));
        v.ready = true;
        setConn('connected', 'connected');
        break;
      case 'auth_error':
        v.authRefused = true;
        if (p.code === 'rate_limited') {
          // Strangers guessing from this address (behind the same NAT or
          // tunnel) say nothing about this device: keep it, try again later.
          note('Too many failed attempts from this address; trying again shortly.', 'err');
          ws.close();
        } else {
          lost(REVOKED);
        }
        break;
      case 'status':
        // The status after an auth_error repeats it.
        if (!v.authRefused) note('The agent says: ' + p.reason, 'err');
        break;
      case 'command_blocked':
        note('Input refused by the ' + p.rule + ' rule: ' + p.command, 'err');
        break;
      case 'session_list':
        if (Array.isArray(p)) {
          for (const x of p) panes.set(x.id, x);
          $('pane-name').textContent = paneTitle(v.id);
          if (!p.some((x) => x.id === v.id)) {
            note('This pane does not exist (any more); waiting for it.', 'err');
          }
        }
        break;
    }
  }

  // Changes arrive numbered: a whole text replaces, a tail appends. A number
  // already applied is skipped, so a replay never shows a change twice; a
  // lower number on a new connection means the agent restarted and counts
  // anew.
  function applyOutput(v, p) {
    const seq = Number(p.seq);
    const fresh = v.fresh;
    v.fresh = false;
    let restarted = false;
    if (seq <= v.last) {
      if (!fresh || seq === 0) return;
      restarted = true;
      v.last = 0;
    }
    if (!p.full && (restarted || seq !== v.last + 1)) {
      // A tail whose base this page does not have.
      resync(v, restarted ? 'The agent was restarted; reloading the pane.'
                          : 'Changes were missed; reloading the pane.');
      return;
    }
    if (restarted) note('The agent was restarted; following its new change numbers.');
    v.text = p.full ? String(p.data) : v.text + p.data;
    v.last = seq;
    show(v);
  }

  function show(v) {
    const out = $('out');
    // The blank lines at the end are the empty rest of the screen.
    out.textContent = v.text.replace(/(\n[ \t\r]*)+$/, '');
    if (v.stick) out.scrollTop = out.scrollHeight;
    // How long the page took to show a pane, for anyone measuring it.
    if (!firstOutputMarked && v.text) {
      firstOutputMarked = true;
      performance.mark('kavro-first-output');
    }
  }

  // ---- Input

  function send(msg, what) {
    const v = view;
    if (!v || !v.ready || !v.ws || v.ws.readyState !== WebSocket.OPEN) {
      note('Not connected: ' + what + ' not sent.', 'err');
      return false;
    }
    v.ws.send(JSON.stringify(msg));
    return true;
  }

  function sendInput(data, what) {
    return send({ type: 'input', payload: { session_id: view ? view.id : '', data } }, what);
  }

  function submitLine() {
    const line = $('line');
    if (sendInput(line.value.replace(/\r\n?/g, '\n') + '\n', 'input')) {
      line.value = '';
      fitLine();
      note('');
    }
  }

  // The input line grows with what it holds, up to a few lines.
  function fitLine() {
    const line = $('line');
    line.style.height = 'auto';
    const h = line.scrollHeight + line.offsetHeight - line.clientHeight;
    line.style.height = Math.min(h, 160) + 'px';
    line.style.overflowY = h > 160 ? 'auto' : 'hidden';
  }

  function setCtrl(on) {
    ctrlNext = on;
    $('ctrl').setAttribute('aria-pressed', String(on));
  }

  // The tmux name of Ctrl with `ch`, or null when there is none.
  function ctrlKey(ch) {
    const c = ch.toLowerCase();
    if (/^[a-z]$/.test(c)) return 'C-' + c;
    if (c === ' ') return 'C-Space';
    if ('@[\\]^_'.includes(c)) return 'C-' + c;
    return null;
  }

  // With Ctrl armed, the next character typed goes out as a key instead.
  function ctrlTyped(ch) {
    const key = ctrlKey(ch);
    setCtrl(false);
    if (key) sendInput(key, 'key');
    return key !== null;
  }

  let breakAllowed = false;

  function onLineKey(e) {
    if (e.key === 'Enter' && !e.isComposing) {
      breakAllowed = e.shiftKey;
      if (!e.shiftKey) {
        e.preventDefault();
        submitLine();
      }
      return;
    }
    if (ctrlNext && e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) {
      if (ctrlTyped(e.key)) e.preventDefault();
    }
  }

  // Soft keyboards often report no key in keydown; beforeinput says what
  // they do.
  function onLineInput(e) {
    if (e.inputType === 'insertLineBreak' || e.inputType === 'insertParagraph') {
      if (!breakAllowed) {
        e.preventDefault();
        submitLine();
      }
      breakAllowed = false;
      return;
    }
    if (ctrlNext && e.inputType === 'insertText' && e.data && e.data.length === 1) {
      if (ctrlTyped(e.data)) e.preventDefault();
    }
  }

  function onKeyBar(e) {
    const b = e.target.closest('button');
    if (!b) return;
    if (b.id === 'ctrl') {
      setCtrl(!ctrlNext);
      return;
    }
    let key = b.dataset.key;
    if (!key) return;
    if (ctrlNext && ['Up', 'Down', 'Left', 'Right'].includes(key)) key = 'C-' + key;
    setCtrl(false);
    sendInput(key, 'key');
  }

  // ---- Pane actions over HTTP

  function reportAction(r, done) {
    if (r.ok) note(done);
    else if (r.status === 409) note('Refused by the ' + r.data.reason + ' rule.', 'err');
    else if (device) note('Failed: ' + r.error, 'err');
  }

  async function runCommand() {
    note('');
    const id = view && view.id;
    const command = await dialog('Command to run in this pane (Enter is pressed after it):', '', 'Run');
    if (!command || !view || view.id !== id) return;
    const url = '/api/v1/sessions/' + enc(id) + '/command';
    let r = await api('POST', url, { command });
    if (r.status === 409 && r.data.reason === 'confirm_required') {
      const question = 'This command needs confirmation before it runs:\n\n' + command;
      const ok = await dialog(question, null, 'Run it');
      if (!ok) {
        note('Not run.');
        return;
      }
      r = await api('POST', url, { command, require_confirm: true });
    }
    reportAction(r, 'Command sent.');
  }

  async function split(direction) {
    note('');
    const r = await api('POST', paneUrl(view.id, 'split'), { direction });
    reportAction(r, r.ok && r.data.pane ? 'New pane ' + r.data.pane.id + '.' : '');
  }

  async function newWindow() {
    note('');
    const id = view.id;
    const name = await dialog('Name of the new window (empty: the default):', '', 'Create');
    if (name === null) return;
    const r = await api('POST', paneUrl(id, 'new_window'), { name });
    reportAction(r, r.ok && r.data.pane ? 'New window with pane ' + r.data.pane.id + '.' : '');
  }

  async function renameWindow() {
    note('');
    const id = view.id;
    const p = panes.get(id);
    const name = await dialog('New name of this window:', p ? p.window_name : '', 'Rename');
    if (name === null) return;
    const r = await api('POST', paneUrl(id, 'rename_window'), { name });
    if (r.ok && p) {
      p.window_name = name.trim();
      if (view && view.id === id) $('pane-name').textContent = paneTitle(id);
    }
    reportAction(r, 'Window renamed.');
  }

  async function closeThisPane() {
    note('');
    const id = view.id;
    const ok = await dialog('Close this pane? Whatever runs in it is ended.', null, 'Close pane');
    if (!ok) return;
    const r = await api('POST', paneUrl(id, 'close'), { require_confirm: true });
    if (r.ok) {
      location.hash = '';
      return;
    }
    reportAction(r, '');
  }

  // The size of the output area in characters of its font.
  function screenSize() {
    const out = $('out');
    const probe = el('span', 'probe', '0'.repeat(100));
    out.append(probe);
    const box = probe.getBoundingClientRect();
    probe.remove();
    const cs = getComputedStyle(out);
    const w = out.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
    const h = out.clientHeight - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom);
    return { cols: Math.floor(w / (box.width / 100)), rows: Math.floor(h / box.height) };
  }

  function resize() {
    const { cols, rows } = screenSize();
    const msg = { type: 'resize', payload: { session_id: view.id, cols, rows } };
    if (send(msg, 'resize')) {
      note('Asked for ' + cols + '×' + rows + ' (the window changes on the desktop too).');
    }
  }

  // ---- Dialog

  // A modal question. With `value` null it asks yes or no and resolves to a
  // boolean; otherwise it asks for a text and resolves to it (null when
  // cancelled).
  function dialog(text, value, okLabel) {
    return new Promise((resolve) => {
      const d = $('dlg');
      const input = $('dlg-input');
      $('dlg-text').textContent = text;
      $('dlg-ok').textContent = okLabel || 'OK';
      input.hidden = value === null;
      input.value = value === null ? '' : value;
      d.returnValue = '';
      d.onclose = () => {
        const ok = d.returnValue === 'ok';
        resolve(value === null ? ok : ok ? input.value : null);
      };
      d.showModal();
      if (!input.hidden) input.focus();
    });
  }

  // ---- Start

  function init() {
    const host = location.hostname;
    const loopback = host === 'localhost' || host === '[::1]' || /^127(\.\d+){3}$/.test(host);
    $('insecure').hidden = location.protocol !== 'http:' || loopback;

    $('pair-form').addEventListener('submit', pair);
    $('refresh').addEventListener('click', refreshList);
    $('forget').addEventListener('click', forget);
    $('back').addEventListener('click', () => {
      location.hash = '';
    });
    const out = $('out');
    out.addEventListener('scroll', () => {
      if (view) view.stick = out.scrollTop + out.clientHeight >= out.scrollHeight - 16;
    });
    // Tapping the text opens the keyboard, unless the tap made a selection.
    out.addEventListener('click', () => {
      if (getSelection().isCollapsed) $('line').focus({ preventScroll: true });
    });
    const keys = $('keys');
    // Keeps the focus (and the soft keyboard) in the input line.
    keys.addEventListener('mousedown', (e) => e.preventDefault());
    keys.addEventListener('click', onKeyBar);
    const line = $('line');
    line.addEventListener('keydown', onLineKey);
    line.addEventListener('beforeinput', onLineInput);
    line.addEventListener('input', fitLine);
    $('input-form').addEventListener('submit', (e) => {
      e.preventDefault();
      submitLine();
    });
    $('run').addEventListener('click', runCommand);
    $('split-h').addEventListener('click', () => split('h'));
    $('split-v').addEventListener('click', () => split('v'));
    $('new-window').addEventListener('click', newWindow);
    $('rename').addEventListener('click', renameWindow);
    $('close').addEventListener('click', closeThisPane);
    $('resize').addEventListener('click', resize);

    window.addEventListener('hashchange', route);
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState !== 'visible') return;
      if (!$('list').hidden) refreshList();
      // Back on the page: reconnect now rather than at the end of the backoff.
      if (view && !view.ws) connect(view);
    });
    window.addEventListener('online', () => {
      if (view && !view.ws) connect(view);
    });
    route();
  }

  init();
})();
