// A pane's styled text in the page: one element per line, re-rendering
// only the lines whose text (or starting style, or cursor) changed, at most
// MAX_HISTORY lines above the pane's screen. Lines sit in blocks of CHUNK:
// a line scrolled out at the top then lays out one block again, not every
// line. Styles go through classes
// (cached per style) and, for 24-bit colours only, the element's CSSOM
// style; text only ever goes in as text nodes.
import {
  BOLD, CURLY_UNDERLINE, DEFAULT, DIM, DOUBLE_UNDERLINE, HIDDEN, ITALIC, OVERLINE, PLAIN,
  REVERSE, RGB, STRIKE, UNDERLINE, columnIndex, endStyle, parseLine,
} from './term.js';

export const MAX_HISTORY = 2000;

// Lines compared to find how far the text scrolled since the last change.
const ALIGN_LINES = 8;
const CHUNK = 64;
// Unchanged lines are found this many at a time where they can be.
const COMPARE_LINES = 32;
// Looks kept at most (24-bit colours make many styles).
const MAX_LOOKS = 4096;

// The 256-colour palette's fixed part (16-255), as classes f<n> (text) and
// b<n> (background); 0-15 follow the theme (style.css).
function paletteRules() {
  const level = [0, 95, 135, 175, 215, 255];
  const rules = [];
  for (let n = 16; n < 256; n++) {
    let r;
    let g;
    let b;
    if (n < 232) {
      const i = n - 16;
      r = level[Math.floor(i / 36)];
      g = level[Math.floor(i / 6) % 6];
      b = level[i % 6];
    } else {
      r = g = b = 8 + 10 * (n - 232);
    }
    const c = `rgb(${r},${g},${b})`;
    rules.push(`.f${n}{color:${c}}`, `.b${n}{background-color:${c}}`);
  }
  return rules.join('\n');
}

let paletteInstalled = false;

function installPalette(doc) {
  if (paletteInstalled) return;
  paletteInstalled = true;
  const sheet = new CSSStyleSheet();
  sheet.replaceSync(paletteRules());
  doc.adoptedStyleSheets = [...doc.adoptedStyleSheets, sheet];
}

const rgbCss = (c) => {
  const v = c - RGB;
  return `rgb(${v >> 16},${(v >> 8) & 255},${v & 255})`;
};

// How a style shows: its classes and its 24-bit colours (CSS text or '').
// fr / br: the terminal's own background as text colour, and its text
// colour as background (reverse video of the defaults).
function present(style) {
  const { flags } = style;
  const reverse = (flags & REVERSE) !== 0;
  const fg = reverse ? style.bg : style.fg;
  const bg = reverse ? style.fg : style.bg;
  const cls = [];
  let color = '';
  let background = '';
  if (fg === DEFAULT) {
    if (reverse) cls.push('fr');
  } else if (fg >= RGB) color = rgbCss(fg);
  else cls.push('f' + fg);
  if (bg === DEFAULT) {
    if (reverse) cls.push('br');
  } else if (bg >= RGB) background = rgbCss(bg);
  else cls.push('b' + bg);
  if (flags & BOLD) cls.push('sb');
  if (flags & DIM) cls.push('sd');
  if (flags & ITALIC) cls.push('si');
  if (flags & HIDDEN) cls.push('sh');
  let deco = '';
  if (flags & (UNDERLINE | DOUBLE_UNDERLINE | CURLY_UNDERLINE)) deco += 'u';
  if (flags & STRIKE) deco += 's';
  if (flags & OVERLINE) deco += 'o';
  if (deco) cls.push('t' + deco);
  if (flags & DOUBLE_UNDERLINE) cls.push('tdd');
  if (flags & CURLY_UNDERLINE) cls.push('tdc');
  return { cls: cls.join(' '), color, background };
}

// The screen facts of a styled change, or none (an agent that sends plain
// text only).
function screenFacts(change) {
  if (!change || !change.styled) return null;
  const int = (v) => (Number.isInteger(v) && v >= 0 ? v : 0);
  return {
    cols: int(change.cols), rows: int(change.rows),
    x: int(change.cursor_x), y: int(change.cursor_y),
    cursor: change.cursor_visible !== false,
  };
}

// Growable line offsets.
function grow(a, n) {
  if (a.length >= n) return a;
  const b = new Int32Array(Math.max(n, a.length * 2));
  b.set(a);
  return b;
}

export class Screen {
  constructor(root) {
    this.root = root;
    this.doc = root.ownerDocument;
    installPalette(this.doc);
    this.looks = new Map(); // style -> present(style)
    this.clear();
  }

  // Back to no text.
  clear() {
    this.root.replaceChildren();
    // The text shown and where its lines start (into `text`) and end.
    this.text = '';
    this.off = new Int32Array(256);
    this.len = new Int32Array(256);
    // The next update's line offsets: two sets of arrays take turns, so
    // that an update allocates none.
    this.nextOff = new Int32Array(256);
    this.nextLen = new Int32Array(256);
    this.count = 0;
    // Per line shown: its element, and the style it starts and ends with.
    this.nodes = [];
    this.starts = [];
    this.ends = [];
    this.cursorLine = -1;
    this.cursorX = 0;
    this.facts = null;
    // The index (in the text's lines) of the first line shown.
    this.first = 0;
  }

  get lineCount() {
    return this.nodes.length;
  }

  lineElement(i) {
    return this.nodes[i];
  }

  // A line's text as shown (no newline).
  lineText(i) {
    const t = this.nodes[i].textContent;
    return t.endsWith('\n') ? t.slice(0, -1) : t;
  }

  // The lines [start, end) of the pane's own screen (the rest is history).
  screenLines() {
    const rows = this.facts ? this.facts.rows : 0;
    const end = this.nodes.length;
    const start = rows > 0 ? Math.max(0, this.count - rows - this.first) : 0;
    return [Math.min(start, end), end];
  }

  // Splits `text` into lines (a final newline ends the last one) into
  // `off`/`len`; returns their number.
  scan(text, off, len) {
    let n = 0;
    let pos = 0;
    const end = text.length;
    while (pos < end) {
      let nl = text.indexOf('\n', pos);
      if (nl < 0) nl = end;
      if (n >= off.length) {
        off = grow(off, n + 1);
        len = grow(len, n + 1);
      }
      off[n] = pos;
      len[n] = nl - pos;
      n++;
      pos = nl + 1;
    }
    return { off, len, n };
  }

  // Shows `text` (the pane's whole text) with the facts of `change` (the
  // change that made it: cursor, size), re-rendering only what changed.
  // Returns the number of lines rendered.
  update(text, change) {
    const facts = screenFacts(change);
    const { off, len, n } = this.scan(text, this.nextOff, this.nextLen);
    const rows = facts ? facts.rows : 0;
    const first = Math.max(0, n - rows - MAX_HISTORY);
    const cursorAt = facts && facts.cursor && rows > 0 ? n - rows + facts.y : -1;
    // The empty rest of the screen below the cursor is not shown.
    let last = n;
    while (last > first && last - 1 > cursorAt && this.blank(text, off[last - 1], len[last - 1])) {
      last--;
    }
    const m = last - first;
    const sameLine = (j, i) => {
      const l = len[j];
      if (l !== this.len[i]) return false;
      if (l === 0) return true;
      const o = this.off[i];
      const at = off[j];
      return text.slice(at, at + l) === this.text.slice(o, o + l);
    };

    // Lines that scrolled out at the top since the last change.
    const old = this.nodes.length;
    const oldFirst = this.first;
    const shift = this.alignment(m, old, (j, i) => sameLine(first + j, oldFirst + i));
    for (let i = 0; i < shift; i++) this.removeLine(this.nodes[i]);
    const spare = this.nodes.splice(0, shift);
    this.starts.splice(0, shift);
    this.ends.splice(0, shift);
    const kept = old - shift;
    const oldCursor = this.cursorLine - shift;
    const cursorLine = cursorAt - first;
    const cursorX = facts ? facts.x : 0;
    const cursorMoved = oldCursor !== cursorLine || this.cursorX !== cursorX;

    let style = PLAIN;
    for (let j = 0; j < first; j++) style = endStyle(text.slice(off[j], off[j] + len[j]), style);
    // Whether the lines [i, i + count) are the old ones, compared at once.
    const sameLines = (i, count) => {
      const a = off[first + i];
      const b = off[first + i + count - 1] + len[first + i + count - 1];
      const o = oldFirst + shift + i;
      const c = this.off[o];
      const d = this.off[o + count - 1] + this.len[o + count - 1];
      return b - a === d - c && text.slice(a, b) === this.text.slice(c, d);
    };
    const touches = (i, count) => cursorMoved &&
      ((cursorLine >= i && cursorLine < i + count) || (oldCursor >= i && oldCursor < i + count));
    let rendered = 0;
    for (let i = 0; i < m; i++) {
      const j = first + i;
      // Unchanged stretches (most of a long history) are skipped whole.
      if (i % COMPARE_LINES === 0 && i + COMPARE_LINES <= kept && this.starts[i] === style &&
          !touches(i, COMPARE_LINES) && sameLines(i, COMPARE_LINES)) {
        style = this.ends[i + COMPARE_LINES - 1];
        i += COMPARE_LINES - 1;
        continue;
      }
      if (i < kept) {
        const touched = cursorMoved && (i === cursorLine || i === oldCursor);
        if (!touched && this.starts[i] === style && sameLine(j, oldFirst + shift + i)) {
          style = this.ends[i];
          continue;
        }
      }
      let node;
      if (i < kept) {
        node = this.nodes[i];
      } else {
        node = spare.pop() || this.doc.createElement('div');
        this.appendLine(node);
        this.nodes.push(node);
      }
      this.starts[i] = style;
      style = this.render(node, text.slice(off[j], off[j] + len[j]), style,
                          i === cursorLine ? cursorX : -1);
      this.ends[i] = style;
      rendered++;
    }
    for (let i = m; i < this.nodes.length; i++) this.removeLine(this.nodes[i]);
    this.nodes.length = m;
    this.starts.length = m;
    this.ends.length = m;

    this.text = text;
    this.nextOff = this.off;
    this.nextLen = this.len;
    this.off = off;
    this.len = len;
    this.count = n;
    this.first = first;
    this.cursorLine = cursorLine;
    this.cursorX = cursorX;
    this.facts = facts;
    return rendered;
  }

  appendLine(node) {
    let chunk = this.root.lastElementChild;
    if (!chunk || chunk.childElementCount >= CHUNK) {
      chunk = this.doc.createElement('div');
      this.root.append(chunk);
    }
    chunk.append(node);
  }

  removeLine(node) {
    const chunk = node.parentNode;
    node.remove();
    if (!chunk.firstChild) chunk.remove();
  }

  // How many lines scrolled out at the top: the smallest shift at which the
  // lines after the first match the old ones (the first may differ, as its
  // starting style now starts the text); 0 when none does.
  alignment(m, old, same) {
    const matchesAt = (c) => {
      const l = Math.min(ALIGN_LINES, m, old - c);
      if (l <= 1) return l === 1 && same(0, c);
      for (let j = 1; j < l; j++) {
        if (!same(j, c + j)) return false;
      }
      return true;
    };
    if (m === 0 || old === 0 || matchesAt(0)) return 0;
    for (let c = 1; c < old; c++) {
      if (matchesAt(c)) return c;
    }
    return 0;
  }

  blank(text, o, l) {
    if (l === 0) return true;
    return parseLine(text.slice(o, o + l), PLAIN).text.trim() === '';
  }

  look(style) {
    let l = this.looks.get(style);
    if (l === undefined) {
      if (this.looks.size >= MAX_LOOKS) this.looks.clear();
      l = present(style);
      this.looks.set(style, l);
    }
    return l;
  }

  // A run of `text` in `style`: a text node when the style is plain.
  piece(text, style, cursor) {
    if (style === PLAIN && !cursor) return this.doc.createTextNode(text);
    const span = this.doc.createElement('span');
    const l = this.look(style);
    span.className = cursor ? (l.cls ? l.cls + ' cur' : 'cur') : l.cls;
    if (l.color) span.style.color = l.color;
    if (l.background) span.style.backgroundColor = l.background;
    span.textContent = text;
    return span;
  }

  // Renders one line into `node` from `style`, with the cursor at column
  // `cursorX` (none when negative); returns the style it ends with.
  render(node, raw, style, cursorX) {
    const { runs, text, end } = parseLine(raw, style);
    const parts = [];
    let at = -1; // where the cursor's cell starts and ends in `text`
    let atEnd = -1;
    let pad = '';
    if (cursorX >= 0) {
      const [i, x] = columnIndex(text, cursorX);
      if (i >= text.length) {
        pad = ' '.repeat(cursorX - x);
      } else {
        at = i;
        atEnd = columnIndex(text, cursorX + 1)[0];
        if (atEnd <= at) atEnd = at + (text.codePointAt(at) > 0xffff ? 2 : 1);
      }
    }
    let pos = 0;
    for (const run of runs) {
      const runEnd = pos + run.text.length;
      if (at >= pos && at < runEnd) {
        const cutEnd = Math.min(atEnd, runEnd);
        if (at > pos) parts.push(this.piece(run.text.slice(0, at - pos), run.style, false));
        parts.push(this.piece(run.text.slice(at - pos, cutEnd - pos), run.style, true));
        if (cutEnd < runEnd) parts.push(this.piece(run.text.slice(cutEnd - pos), run.style, false));
      } else {
        parts.push(this.piece(run.text, run.style, false));
      }
      pos = runEnd;
    }
    if (cursorX >= 0 && at < 0) {
      if (pad) parts.push(this.doc.createTextNode(pad));
      parts.push(this.piece(' ', PLAIN, true));
    }
    if (parts.length === 0) {
      node.textContent = '\n';
    } else if (parts.length === 1 && parts[0].nodeType === 3) {
      node.textContent = parts[0].data + '\n';
    } else {
      parts.push(this.doc.createTextNode('\n'));
      node.replaceChildren(...parts);
    }
    return end;
  }
}
