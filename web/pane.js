// The pane view: a pane's live text with its colours and cursor, its size,
// find and copy, the input line (a line at a time, or in keys mode every
// key as typed), the key bar with its sticky Ctrl and Alt, and the pane
// actions.
import { currentDevice, paneAction, sendCommand } from './api.js';
import { Batcher, inputItems, keyItem } from './keys.js';
import { Live } from './live.js';
import { Screen } from './screen.js';
import { ViewCtl } from './viewctl.js';
import { $, dialog, el, note, panes, paneTitle, secs, setConn, showOnly } from './views.js';

let view = null; // the open pane: {id, live, stick}
let screen = null; // the pane's lines (screen.js)
let viewCtl = null; // size, find and copy (viewctl.js)
let firstOutputMarked = false;
let onRevoked = () => {};
// The key bar's sticky modifiers, for the next key.
const armed = { ctrl: false, alt: false };
// Keys mode: every key goes to the pane as typed (kept per browser).
let keysMode = false;
const batcher = new Batcher((keys) => sendKeys(keys));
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
    onText: (text, change) => showPane(text, change, v),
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

function stickToBottom() {
  const out = $('out');
  out.scrollTop = out.scrollHeight;
}

function showPane(text, change, v) {
  screen.update(text, change);
  if (change && change.styled) viewCtl.setColumns(Number(change.cols) || 0);
  viewCtl.refresh();
  if (v.stick) stickToBottom();
  // How long the page took to show a pane, for anyone measuring it.
  if (!firstOutputMarked && text) {
    firstOutputMarked = true;
    performance.mark('kavro-first-output');
  }
}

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
  screen.clear();
  viewCtl.closeFind();
  $('copy-box').hidden = true;
  note('');
  disarm();
  setRole(role);
  showOnly('pane');
  viewCtl.shown();
  fitLine();
}

// A watch device's pane view has no input line, key bar or actions: the
// agent would refuse all of them.
function setRole(r) {
  role = r;
  const watch = r === 'watch';
  for (const id of ['keys', 'input-form', 'actions']) $(id).hidden = watch;
  if (watch) {
    $('more-keys').hidden = true;
    $('more').setAttribute('aria-expanded', 'false');
  }
  $('watch-only').hidden = !watch;
  if (watch && document.activeElement === $('line')) $('line').blur();
}

export function closePane() {
  if (!view) return;
  batcher.flush();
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

// ---- Keys mode and the key bar

const MODE_STORE = 'kavro.keysMode';
const BAR_STORE = 'kavro.keyBar';

// What the bar can show: tmux key names (the names an allowlist must let
// by), the sticky modifiers, and their labels.
const BAR_KEYS = new Map([
  ['Escape', 'Esc'], ['Tab', 'Tab'], ['BTab', '\u21e4'], ['Ctrl', 'Ctrl'], ['Alt', 'Alt'],
  ['C-c', '^C'], ['C-d', '^D'], ['C-z', '^Z'], ['C-l', '^L'], ['C-r', '^R'],
  ['Left', '\u2190'], ['Up', '\u2191'], ['Down', '\u2193'], ['Right', '\u2192'],
  ['PPage', 'PgUp'], ['NPage', 'PgDn'], ['Home', 'Home'], ['End', 'End'],
  ['IC', 'Ins'], ['DC', 'Del'], ['Enter', '\u23ce'], ['BSpace', '\u232b'], ['Space', '\u2423'],
  ...Array.from({ length: 12 }, (_, i) => ['F' + (i + 1), 'F' + (i + 1)]),
]);
const ARROW_NAMES = { Left: 'Left', Up: 'Up', Down: 'Down', Right: 'Right' };
const DEFAULT_BAR = ['Escape', 'Tab', 'Ctrl', 'Alt', 'C-c', 'C-d', 'C-z', 'Left', 'Up', 'Down', 'Right'];
const MORE_BAR = ['PPage', 'NPage', 'Home', 'End',
  ...Array.from({ length: 12 }, (_, i) => 'F' + (i + 1))];

function storedBar() {
  try {
    const list = JSON.parse(localStorage.getItem(BAR_STORE));
    if (Array.isArray(list) && list.length > 0 && list.every((k) => BAR_KEYS.has(k))) return list;
  } catch (e) {
    // unreadable: the default
  }
  return DEFAULT_BAR;
}

function barButton(name) {
  const b = el('button', '', BAR_KEYS.get(name));
  b.type = 'button';
  if (name === 'Ctrl' || name === 'Alt') {
    b.id = name.toLowerCase();
    b.setAttribute('aria-pressed', String(armed[b.id]));
  } else {
    b.dataset.key = name;
    if (ARROW_NAMES[name]) b.setAttribute('aria-label', ARROW_NAMES[name]);
  }
  return b;
}

// Lays the bar out from the chosen keys, a "more" key last; the rest of
// the keys behind it.
function buildBar() {
  const more = el('button', '', '\u22ef');
  more.type = 'button';
  more.id = 'more';
  more.setAttribute('aria-label', 'More keys');
  more.setAttribute('aria-expanded', String(!$('more-keys').hidden));
  $('keys').replaceChildren(...storedBar().map(barButton), more);
  const choose = el('button', '', 'Choose\u2026');
  choose.type = 'button';
  choose.id = 'choose-keys';
  $('more-keys').replaceChildren(...MORE_BAR.map(barButton), choose);
}

async function chooseKeys() {
  const names = [...BAR_KEYS.keys()].join(' ');
  const answer = await dialog('Keys of the bar, in order, separated by spaces (empty: the ' +
                              'default). Known: ' + names, storedBar().join(' '), 'Save');
  if (answer === null) return;
  const list = answer.split(/\s+/).filter(Boolean);
  const unknown = list.filter((k) => !BAR_KEYS.has(k));
  if (unknown.length > 0) {
    note('Not a key of the bar: ' + unknown.join(' '), 'err');
    return;
  }
  if (list.length === 0) localStorage.removeItem(BAR_STORE);
  else localStorage.setItem(BAR_STORE, JSON.stringify(list));
  buildBar();
  note('');
}

function disarm() {
  armed.ctrl = false;
  armed.alt = false;
  for (const id of ['ctrl', 'alt']) {
    const b = document.getElementById(id);
    if (b) b.setAttribute('aria-pressed', 'false');
  }
}

function toggleArmed(id) {
  armed[id] = !armed[id];
  $(id).setAttribute('aria-pressed', String(armed[id]));
}

function sendKeys(keys) {
  send({ type: 'keys', payload: { session_id: view ? view.id : '', keys } }, 'keys');
}

// A bar key with the sticky modifiers it does not carry already.
function withArmed(name) {
  let key = name;
  if (armed.alt && !/^(C-)?M-/.test(key)) key = 'M-' + key;
  if (armed.ctrl && !/^(M-)?C-/.test(key)) key = 'C-' + key;
  return key;
}

function pressBarKey(name) {
  const key = withArmed(name);
  disarm();
  if (keysMode) batcher.push({ key });
  else sendInput(key, 'key');
}

function setKeysMode(on) {
  batcher.flush();
  keysMode = on;
  if (on) localStorage.setItem(MODE_STORE, '1');
  else localStorage.removeItem(MODE_STORE);
  const line = $('line');
  line.value = '';
  fitLine();
  line.placeholder = on ? 'Keys mode: each key goes to the pane' : 'Type here, Enter sends';
  line.setAttribute('enterkeyhint', on ? 'enter' : 'send');
  $('keys-mode').setAttribute('aria-pressed', String(on));
  $('keys-badge').hidden = !on;
  $('send').hidden = on;
  $('pane').classList.toggle('keys-on', on);
}

// A character typed with Ctrl or Alt armed goes out as that key.
function armedTyped(ev) {
  const item = keyItem(ev, armed);
  disarm();
  if (!item || !item.key) return false;
  sendInput(item.key, 'key');
  return true;
}

function onLineKey(e) {
  if (keysMode) {
    const item = keyItem(e, armed);
    if (!item) return; // left to the browser, or to beforeinput
    e.preventDefault();
    disarm();
    batcher.push(item);
    return;
  }
  if (e.key === 'Enter' && !e.isComposing) {
    breakAllowed = e.shiftKey;
    if (!e.shiftKey) {
      e.preventDefault();
      submitLine();
    }
    return;
  }
  if ((armed.ctrl || armed.alt) && e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) {
    if (armedTyped(e)) e.preventDefault();
  }
}

// Soft keyboards often report no key in keydown; beforeinput says what
// they do.
function onLineInput(e) {
  if (keysMode) {
    // A composition (IME) cannot be cancelled: its text goes at its end.
    if (e.inputType === 'insertCompositionText') return;
    e.preventDefault();
    const items = inputItems(e, armed);
    if (items.length > 0) disarm();
    batcher.push(...items);
    return;
  }
  if (e.inputType === 'insertLineBreak' || e.inputType === 'insertParagraph') {
    if (!breakAllowed) {
      e.preventDefault();
      submitLine();
    }
    breakAllowed = false;
    return;
  }
  if ((armed.ctrl || armed.alt) && e.inputType === 'insertText' && e.data && e.data.length === 1) {
    const item = inputItems(e, armed)[0];
    if (item && item.key) {
      e.preventDefault();
      disarm();
      sendInput(item.key, 'key');
    }
  }
}

function onCompositionEnd(e) {
  if (!keysMode) return;
  if (e.data) batcher.push({ text: e.data });
  $('line').value = '';
}

function onKeyBar(e) {
  const b = e.target.closest('button');
  if (!b) return;
  if (b.id === 'ctrl' || b.id === 'alt') {
    toggleArmed(b.id);
  } else if (b.id === 'more') {
    const more = $('more-keys');
    more.hidden = !more.hidden;
    b.setAttribute('aria-expanded', String(!more.hidden));
  } else if (b.id === 'choose-keys') {
    chooseKeys();
  } else if (b.dataset.key) {
    pressBarKey(b.dataset.key);
  }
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

// The size of the output area in characters of the text's font, at the
// size it is shown.
function screenSize() {
  const out = $('out');
  const probe = el('span', 'probe', '0'.repeat(100));
  $('screen').append(probe);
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
  screen = new Screen($('screen'));
  const ids = {
    out: 'out', sizer: 'sizer', screen: 'screen', fit: 'fit', zoomIn: 'zoom-in',
    zoomOut: 'zoom-out', findForm: 'find-form', find: 'find', findCount: 'find-count',
    findPrev: 'find-prev', findNext: 'find-next', findClose: 'find-close',
    findOpen: 'find-open', copy: 'copy', copyBox: 'copy-box', copyText: 'copy-text',
    copyDone: 'copy-done',
  };
  const els = Object.fromEntries(Object.entries(ids).map(([k, id]) => [k, $(id)]));
  viewCtl = new ViewCtl(els, screen, {
    note,
    onResized: () => {
      if (view && view.stick) stickToBottom();
    },
  });
  out.addEventListener('scroll', () => {
    if (view) view.stick = out.scrollTop + out.clientHeight >= out.scrollHeight - 16;
  });
  // Tapping the text opens the keyboard, unless the tap made a selection.
  out.addEventListener('click', () => {
    if (getSelection().isCollapsed) $('line').focus({ preventScroll: true });
  });
  buildBar();
  for (const id of ['keys', 'more-keys']) {
    const bar = $(id);
    // Keeps the focus (and the soft keyboard) in the input line.
    bar.addEventListener('mousedown', (e) => e.preventDefault());
    bar.addEventListener('click', onKeyBar);
  }
  const line = $('line');
  line.addEventListener('keydown', onLineKey);
  line.addEventListener('beforeinput', onLineInput);
  line.addEventListener('compositionend', onCompositionEnd);
  line.addEventListener('input', fitLine);
  const mode = $('keys-mode');
  mode.addEventListener('mousedown', (e) => e.preventDefault());
  mode.addEventListener('click', () => setKeysMode(!keysMode));
  setKeysMode(localStorage.getItem(MODE_STORE) === '1');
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
