// Keys mode: what a key pressed on the page sends to the pane. Pure (events
// in, items of the agent's "keys" message out; the clock injected), so that
// the mapping and the batching can be tested case by case.
//
// An item is {text: '…'} (typed as it stands) or {key: '…'} (a tmux key
// name).

// The tmux names of the keys a keyboard reports by name.
const NAMED = new Map([
  ['Enter', 'Enter'], ['Tab', 'Tab'], ['Backspace', 'BSpace'], ['Escape', 'Escape'],
  ['ArrowUp', 'Up'], ['ArrowDown', 'Down'], ['ArrowLeft', 'Left'], ['ArrowRight', 'Right'],
  ['Home', 'Home'], ['End', 'End'], ['PageUp', 'PPage'], ['PageDown', 'NPage'],
  ['Delete', 'DC'], ['Insert', 'IC'],
  ...Array.from({ length: 12 }, (_, i) => ['F' + (i + 1), 'F' + (i + 1)]),
]);

// One character (a whole code point, which may be two UTF-16 units).
function isOneCharacter(s) {
  return typeof s === 'string' && s.length > 0 && [...s].length === 1;
}

// The tmux name of Ctrl with the character `ch`, or null when there is none.
function ctrlKey(ch) {
  const c = ch.toLowerCase();
  if (/^[a-z]$/.test(c)) return 'C-' + c;
  if (c === ' ') return 'C-Space';
  if ('@[\\]^_'.includes(c)) return 'C-' + c;
  return null;
}

// The character a key stands for without Alt: on macOS Option changes the
// character (Option-b is "∫"), so a letter or digit is read from its place.
function baseCharacter(ev) {
  const m = /^(?:Key([A-Z])|Digit([0-9]))$/.exec(ev.code || '');
  if (!m) return ev.key;
  if (m[2]) return m[2];
  return ev.shiftKey ? m[1] : m[1].toLowerCase();
}

// The item for a keydown event ({key, code, ctrlKey, altKey, metaKey,
// shiftKey, isComposing, keyCode}), with `sticky` ({ctrl, alt}) the key
// bar's armed modifiers; null when the key is left to the browser: a
// modifier alone, Meta/Cmd shortcuts (copy, paste), composition, and the
// keyCode 229 of soft keyboards (their text comes through beforeinput).
export function keyItem(ev, sticky = {}) {
  if (ev.isComposing || ev.keyCode === 229 || ev.metaKey) return null;
  const ctrl = Boolean(ev.ctrlKey || sticky.ctrl);
  const alt = Boolean(ev.altKey || sticky.alt);
  const named = NAMED.get(ev.key);
  if (named) {
    if (named === 'Tab' && ev.shiftKey && !ctrl && !alt) return { key: 'BTab' };
    const mods = (ctrl ? 'C-' : '') + (alt ? 'M-' : '') + (ev.shiftKey ? 'S-' : '');
    return { key: mods + named };
  }
  if (!isOneCharacter(ev.key)) return null;  // Shift, Control, Dead, Unidentified, …
  return typed(alt ? baseCharacter(ev) : ev.key, ctrl, alt);
}

// A character typed with the modifiers given: text alone, else a key.
function typed(ch, ctrl, alt) {
  if (!ctrl && !alt) return { text: ch };
  let name = ch === ' ' ? 'Space' : ch;
  if (ctrl) {
    const c = ctrlKey(ch);
    if (c === null) return alt ? { key: 'M-' + name } : { text: ch };
    name = c;
  }
  return { key: (alt ? 'M-' : '') + name };
}

// The items for a beforeinput event ({inputType, data}) in keys mode, with
// the key bar's armed modifiers applied to a single typed character.
export function inputItems(ev, sticky = {}) {
  switch (ev.inputType) {
    case 'insertText':
    case 'insertReplacementText':
    case 'insertFromPaste':
    case 'insertFromDrop':
    case 'insertCompositionText': {
      const data = ev.data || '';
      if (!data) return [];
      if ((sticky.ctrl || sticky.alt) && isOneCharacter(data)) {
        return [typed(data, Boolean(sticky.ctrl), Boolean(sticky.alt))];
      }
      return textItems(data);
    }
    case 'insertLineBreak':
    case 'insertParagraph':
      return [{ key: 'Enter' }];
    case 'deleteContentBackward':
      return [{ key: 'BSpace' }];
    case 'deleteContentForward':
      return [{ key: 'DC' }];
    default:
      return [];
  }
}

// Text with its line breaks pressed as Enter (a pasted text's CR LF is one).
function textItems(text) {
  const items = [];
  const lines = String(text).split(/\r\n|\r|\n/);
  lines.forEach((line, i) => {
    if (i > 0) items.push({ key: 'Enter' });
    if (line) items.push({ text: line });
  });
  return items;
}

// Gathers the items typed within `delayMs` of the first into one message,
// so that fast typing makes few messages while no key waits longer than
// that. Adjacent texts join; a message holds at most `maxItems` items.
export class Batcher {
  constructor(send, { delayMs = 4, maxItems = 256, setTimer = setTimeout, clearTimer = clearTimeout } = {}) {
    this.send = send;
    this.delayMs = delayMs;
    this.maxItems = maxItems;
    // Called bare: the browser's timers refuse another `this`.
    this.setTimer = (f, ms) => setTimer(f, ms);
    this.clearTimer = (t) => clearTimer(t);
    this.items = [];
    this.timer = null;
  }

  push(...items) {
    for (const item of items) {
      const last = this.items[this.items.length - 1];
      if (item.text !== undefined && last && last.text !== undefined) {
        last.text += item.text;
        continue;
      }
      this.items.push({ ...item });
      if (this.items.length >= this.maxItems) this.flush();
    }
    if (this.items.length > 0 && this.timer === null) {
      this.timer = this.setTimer(() => {
        this.timer = null;
        this.flush();
      }, this.delayMs);
    }
  }

  flush() {
    if (this.timer !== null) {
      this.clearTimer(this.timer);
      this.timer = null;
    }
    if (this.items.length === 0) return;
    const items = this.items;
    this.items = [];
    this.send(items);
  }
}
