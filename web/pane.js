// The pane view: a pane's live text, the input line, the key bar with its
// Ctrl toggle, and the pane actions.
import { currentDevice, paneAction, sendCommand } from './api.js';
import { Live } from './live.js';
import { $, dialog, el, note, panes, paneTitle, secs, setConn, showOnly, showText } from './views.js';

let view = null; // the open pane: {id, live, stick}
let onRevoked = () => {};
let ctrlNext = false;
// What the agent last said this device may do; kept across panes so that a
// watch device's next pane opens without its input controls.
let role = 'drive';
let breakAllowed = false;

const RESYNC_NOTES = {
  restarted: 'The agent was restarted; reloading the pane.',
  missed: 'Changes were missed; reloading the pane.',
};

function liveHooks(v) {
  return {
    onState(state, wait) {
      if (state === 'connecting') setConn('connecting', 'connecting…');
      else if (state === 'connected') setConn('connected', 'connected');
      else setConn('disconnected', 'reconnecting in ' + secs(wait));
    },
    onText: (text) => showText(text, v.stick),
    onRestarted: () => note('The agent was restarted; following its new change numbers.'),
    onResync: (why) => note(RESYNC_NOTES[why]),
    onStatus: (p) => note('The agent says: ' + p.reason, 'err'),
    onBlocked: (p) => note('Input refused by the ' + p.rule + ' rule: ' + p.command, 'err'),
    onPanes(list) {
      for (const x of list) panes.set(x.id, x);
      $('pane-name').textContent = paneTitle(v.id);
      if (!list.some((x) => x.id === v.id)) {
        note('This pane does not exist (any more); waiting for it.', 'err');
      }
    },
    onRole: (r) => setRole(r),
    onRevoked: () => onRevoked(),
    // Strangers guessing from this address (behind the same NAT or tunnel)
    // say nothing about this device: it keeps its credentials.
    onRateLimited: () =>
      note('Too many failed attempts from this address; trying again shortly.', 'err'),
  };
}

export const openPaneId = () => (view ? view.id : null);

export function openPane(id) {
  closePane();
  const v = { id, live: null, stick: true };
  const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
  const url = scheme + location.host + '/ws';
  v.live = new Live(id, { url, credentials: currentDevice, hooks: liveHooks(v) });
  view = v;
  // The connection first: laying out the view can wait for it.
  v.live.connect();
  $('pane-name').textContent = paneTitle(id);
  $('out').textContent = '';
  note('');
  setCtrl(false);
  setRole(role);
  showOnly('pane');
  fitLine();
}

// A watch device's pane view has no input line, key bar or actions: the
// agent would refuse all of them.
function setRole(r) {
  role = r;
  const watch = r === 'watch';
  for (const id of ['keys', 'input-form', 'actions']) $(id).hidden = watch;
  $('watch-only').hidden = !watch;
  if (watch && document.activeElement === $('line')) $('line').blur();
}

export function closePane() {
  if (!view) return;
  view.live.stop();
  view = null;
  setConn('');
}

// The credentials are gone: the open pane keeps its text but never
// reconnects. False when no pane is open.
export function revokePane(text) {
  if (!view) return false;
  view.live.revoke();
  setConn('revoked', 'revoked');
  note(text + ' Go back to pair again.', 'err');
  return true;
}

export function reconnectNow() {
  if (view) view.live.retryNow();
}

// ---- Input

function send(msg, what) {
  if (!view || !view.live.send(msg)) {
    note('Not connected: ' + what + ' not sent.', 'err');
    return false;
  }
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
  else if (currentDevice()) note('Failed: ' + r.error, 'err');
}

async function runCommand() {
  note('');
  const id = view && view.id;
  const command = await dialog('Command to run in this pane (Enter is pressed after it):', '', 'Run');
  if (!command || !view || view.id !== id) return;
  let r = await sendCommand(id, command, false);
  if (r.status === 409 && r.data.reason === 'confirm_required') {
    const question = 'This command needs confirmation before it runs:\n\n' + command;
    const ok = await dialog(question, null, 'Run it');
    if (!ok) {
      note('Not run.');
      return;
    }
    r = await sendCommand(id, command, true);
  }
  reportAction(r, 'Command sent.');
}

async function split(direction) {
  note('');
  const r = await paneAction(view.id, 'split', { direction });
  reportAction(r, r.ok && r.data.pane ? 'New pane ' + r.data.pane.id + '.' : '');
}

async function newWindow() {
  note('');
  const id = view.id;
  const name = await dialog('Name of the new window (empty: the default):', '', 'Create');
  if (name === null) return;
  const r = await paneAction(id, 'new_window', { name });
  reportAction(r, r.ok && r.data.pane ? 'New window with pane ' + r.data.pane.id + '.' : '');
}

async function renameWindow() {
  note('');
  const id = view.id;
  const p = panes.get(id);
  const name = await dialog('New name of this window:', p ? p.window_name : '', 'Rename');
  if (name === null) return;
  const r = await paneAction(id, 'rename_window', { name });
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
  const r = await paneAction(id, 'close', { require_confirm: true });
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

// `revoked` runs when the live channel refuses the credentials.
export function initPane(revoked) {
  onRevoked = revoked;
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
}
