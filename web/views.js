// What the page shows: its three views, messages, the connection dot, the
// pane list and the dialog. Every text from the agent is set as text
// (textContent), never parsed as markup.

export const $ = (id) => document.getElementById(id);

export function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

export function say(target, text, kind) {
  target.textContent = text || '';
  target.className = kind ? 'msg ' + kind : 'msg';
}

export function note(text, kind) {
  say($('pane-msg'), text, kind);
}

export function setConn(state, text) {
  const c = $('conn');
  c.hidden = !state;
  c.dataset.state = state || '';
  c.className = 'conn ' + (state || '');
  c.textContent = text || state || '';
}

export function secs(ms) {
  return (ms / 1000).toFixed(ms % 1000 ? 1 : 0) + ' s';
}

export function showOnly(id) {
  for (const s of ['pair', 'list', 'pane']) $(s).hidden = s !== id;
}

// ---- The pane list

// The pane records of the last listing (and of the live channel's), by id.
export const panes = new Map();

export function paneTitle(id) {
  const p = panes.get(id);
  return p ? p.session_name + ' › ' + p.window_name + ' › ' + id : id;
}

// "session:window.pane" -> [window, pane]
function place(id) {
  const m = /:([^:.]*)\.([^:.]*)$/.exec(id);
  return m ? [m[1], m[2]] : ['', id];
}

export function renderList(list) {
  panes.clear();
  for (const p of list) panes.set(p.id, p);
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
          location.hash = '#p=' + encodeURIComponent(p.id);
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

// ---- Dialog

// A modal question. With `value` null it asks yes or no and resolves to a
// boolean; otherwise it asks for a text and resolves to it (null when
// cancelled).
export function dialog(text, value, okLabel) {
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
