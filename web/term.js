// Pane text with SGR escapes (as tmux's capture gives it) into lines of
// styled runs. tmux does not reset the style at a line's end, so parsing a
// line starts from the style the line before ended with. Pure: no page.
// Nothing here is markup; the text of a run is shown as text.

// Style flags.
export const BOLD = 1;
export const DIM = 2;
export const ITALIC = 4;
export const UNDERLINE = 8;
export const DOUBLE_UNDERLINE = 16;
export const CURLY_UNDERLINE = 32;
export const REVERSE = 64;
export const HIDDEN = 128;
export const STRIKE = 256;
export const OVERLINE = 512;
const ANY_UNDERLINE = UNDERLINE | DOUBLE_UNDERLINE | CURLY_UNDERLINE;

// A colour is DEFAULT, a palette index (0-255), or RGB + 0xrrggbb.
export const DEFAULT = -1;
export const RGB = 0x1000000;

// Styles are interned: equal styles are the same object while the table
// holds them, so that a line's starting style compares by identity. A table
// that grew too big (24-bit rainbows) starts again; equal styles may then
// be two objects, which costs a re-render and nothing else.
const MAX_STYLES = 4096;
let interned = new Map();

function intern(flags, fg, bg) {
  const key = flags + ',' + fg + ',' + bg;
  let s = interned.get(key);
  if (s === undefined) {
    if (interned.size >= MAX_STYLES) interned = new Map();
    s = Object.freeze({ flags, fg, bg });
    interned.set(key, s);
  }
  return s;
}

export const PLAIN = intern(0, DEFAULT, DEFAULT);

// Reads an extended colour (38/48/58) from `params` at `i` (the 38 itself):
// [colour or null, the index of its last parameter]. Both the ";" form
// (38;5;n, 38;2;r;g;b) and the ":" form (38:5:n, 38:2::r:g:b) come here,
// the latter as one parameter split into its parts.
function extendedColour(params, i) {
  const p = params[i];
  if (p.indexOf(':') >= 0) {
    const sub = p.split(':');
    if (sub[1] === '5' && sub.length >= 3) return [paletteIndex(sub[2]), i];
    if (sub[1] === '2') {
      // 38:2:r:g:b, or with a colour space id: 38:2:id:r:g:b.
      const rgb = sub.length >= 6 ? sub.slice(3, 6) : sub.slice(2, 5);
      return [rgbColour(rgb), i];
    }
    return [null, i];
  }
  const mode = params[i + 1];
  if (mode === '5') return [paletteIndex(params[i + 2]), i + 2];
  if (mode === '2') return [rgbColour(params.slice(i + 2, i + 5)), i + 4];
  return [null, i + 1];
}

function paletteIndex(s) {
  const n = Number(s);
  return Number.isInteger(n) && n >= 0 && n <= 255 ? n : null;
}

function rgbColour(parts) {
  if (parts.length !== 3) return null;
  let v = 0;
  for (const s of parts) {
    const n = Number(s || 0);
    if (!Number.isInteger(n) || n < 0 || n > 255) return null;
    v = v * 256 + n;
  }
  return RGB + v;
}

const UNDERLINE_KIND = [0, UNDERLINE, DOUBLE_UNDERLINE, CURLY_UNDERLINE, UNDERLINE, UNDERLINE];

// The style after the SGR parameters `body` (the text between "ESC[" and
// "m") applied to `style`.
export function applySgr(style, body) {
  let { flags, fg, bg } = style;
  const params = body === '' ? ['0'] : body.split(';');
  for (let i = 0; i < params.length; i++) {
    const p = params[i];
    const colon = p.indexOf(':');
    const n = colon < 0 ? Number(p || 0) : Number(p.slice(0, colon));
    if (n === 0) {
      flags = 0;
      fg = DEFAULT;
      bg = DEFAULT;
    } else if (n === 1) flags |= BOLD;
    else if (n === 2) flags |= DIM;
    else if (n === 3) flags |= ITALIC;
    else if (n === 4) {
      const kind = colon < 0 ? UNDERLINE : UNDERLINE_KIND[Number(p.slice(colon + 1))] ?? UNDERLINE;
      flags = (flags & ~ANY_UNDERLINE) | kind;
    } else if (n === 7) flags |= REVERSE;
    else if (n === 8) flags |= HIDDEN;
    else if (n === 9) flags |= STRIKE;
    else if (n === 21) flags = (flags & ~ANY_UNDERLINE) | DOUBLE_UNDERLINE;
    else if (n === 22) flags &= ~(BOLD | DIM);
    else if (n === 23) flags &= ~ITALIC;
    else if (n === 24) flags &= ~ANY_UNDERLINE;
    else if (n === 27) flags &= ~REVERSE;
    else if (n === 28) flags &= ~HIDDEN;
    else if (n === 29) flags &= ~STRIKE;
    else if (n === 53) flags |= OVERLINE;
    else if (n === 55) flags &= ~OVERLINE;
    else if (n >= 30 && n <= 37) fg = n - 30;
    else if (n >= 40 && n <= 47) bg = n - 40;
    else if (n >= 90 && n <= 97) fg = n - 90 + 8;
    else if (n >= 100 && n <= 107) bg = n - 100 + 8;
    else if (n === 39) fg = DEFAULT;
    else if (n === 49) bg = DEFAULT;
    else if (n === 38 || n === 48 || n === 58) {
      const [colour, last] = extendedColour(params, i);
      i = last;
      // The underline's colour (58) is read past and not shown.
      if (colour !== null && n === 38) fg = colour;
      else if (colour !== null && n === 48) bg = colour;
    }
    // Anything else (blink, fonts, 59 ...) changes nothing shown.
  }
  return intern(flags, fg, bg);
}

const ESC = 0x1b;

// The end of the escape sequence starting at `i` (an ESC) in `s`, and the
// SGR body when it is one: [next index, body or null].
function escapeAt(s, i) {
  const n = s.length;
  if (i + 1 >= n) return [n, null];
  const kind = s.charCodeAt(i + 1);
  if (kind === 0x5b) { // CSI: parameters, intermediates, one final byte
    let j = i + 2;
    while (j < n) {
      const c = s.charCodeAt(j);
      if (c >= 0x40 && c <= 0x7e) break;
      j++;
    }
    if (j >= n) return [n, null];
    return [j + 1, s.charCodeAt(j) === 0x6d ? s.slice(i + 2, j) : null];
  }
  if (kind === 0x5d || kind === 0x50 || kind === 0x5f) { // OSC, DCS, APC: to BEL or ST
    let j = i + 2;
    while (j < n) {
      const c = s.charCodeAt(j);
      if (c === 0x07) return [j + 1, null];
      if (c === ESC && s.charCodeAt(j + 1) === 0x5c) return [j + 2, null];
      j++;
    }
    return [n, null];
  }
  // ESC, intermediate bytes (as in "ESC ( B"), one final byte.
  let j = i + 1;
  while (j < n && s.charCodeAt(j) >= 0x20 && s.charCodeAt(j) <= 0x2f) j++;
  return [Math.min(j + 1, n), null];
}

// Whether code unit `c` is shown: not a control character but a tab.
const shown = (c) => c >= 0x20 ? c !== 0x7f : c === 0x09;

// One line (without its newline) parsed from `style`: its runs of text
// ({text, style}, no empty ones, neighbours of one style merged), its plain
// text, and the style it ends with.
export function parseLine(raw, style) {
  const runs = [];
  let text = '';
  let run = '';
  let runStyle = style;
  let i = 0;
  const n = raw.length;
  while (i < n) {
    // The next stretch of plain characters, taken whole.
    let j = i;
    while (j < n) {
      const c = raw.charCodeAt(j);
      if (c === ESC || !shown(c)) break;
      j++;
    }
    if (j > i) {
      if (style !== runStyle && run !== '') {
        runs.push({ text: run, style: runStyle });
        run = '';
      }
      runStyle = style;
      const part = raw.slice(i, j);
      run += part;
      text += part;
      i = j;
      continue;
    }
    if (raw.charCodeAt(i) === ESC) {
      const [next, body] = escapeAt(raw, i);
      if (body !== null) style = applySgr(style, body);
      i = next;
    } else {
      i++; // SO, SI (around line drawing) and other controls: dropped
    }
  }
  if (run !== '') runs.push({ text: run, style: runStyle });
  return { runs, text, end: style };
}

// The style at the end of `raw` started in `style`, without the runs.
export function endStyle(raw, style) {
  let i = raw.indexOf('\x1b');
  while (i >= 0) {
    const [next, body] = escapeAt(raw, i);
    if (body !== null) style = applySgr(style, body);
    i = raw.indexOf('\x1b', next);
  }
  return style;
}

// The cells a character takes on the screen: 0 for combining marks and
// zero-width characters, 2 for wide (East Asian, emoji) ones, else 1.
export function cellWidth(cp) {
  if (cp < 0x300) return 1;
  if ((cp >= 0x300 && cp <= 0x36f) || (cp >= 0x483 && cp <= 0x489) ||
      (cp >= 0x591 && cp <= 0x5bd) || (cp >= 0x610 && cp <= 0x61a) ||
      (cp >= 0x64b && cp <= 0x65f) || (cp >= 0x1ab0 && cp <= 0x1aff) ||
      (cp >= 0x1dc0 && cp <= 0x1dff) || (cp >= 0x200b && cp <= 0x200f) ||
      (cp >= 0x20d0 && cp <= 0x20ff) || (cp >= 0xfe00 && cp <= 0xfe0f) ||
      (cp >= 0xfe20 && cp <= 0xfe2f) || cp === 0xfeff || (cp >= 0xe0100 && cp <= 0xe01ef)) {
    return 0;
  }
  if ((cp >= 0x1100 && cp <= 0x115f) || (cp >= 0x2e80 && cp <= 0x303e) ||
      (cp >= 0x3041 && cp <= 0x33ff) || (cp >= 0x3400 && cp <= 0x4dbf) ||
      (cp >= 0x4e00 && cp <= 0x9fff) || (cp >= 0xa000 && cp <= 0xa4cf) ||
      (cp >= 0xac00 && cp <= 0xd7a3) || (cp >= 0xf900 && cp <= 0xfaff) ||
      (cp >= 0xfe30 && cp <= 0xfe4f) || (cp >= 0xff00 && cp <= 0xff60) ||
      (cp >= 0xffe0 && cp <= 0xffe6) || (cp >= 0x1f300 && cp <= 0x1f64f) ||
      (cp >= 0x1f900 && cp <= 0x1f9ff) || (cp >= 0x20000 && cp <= 0x3fffd)) {
    return 2;
  }
  return 1;
}

// The index in `text` where column `col` starts: [index, the column the
// text reaches there]. Past the text's end: [text.length, its width].
export function columnIndex(text, col) {
  let x = 0;
  let i = 0;
  while (i < text.length && x < col) {
    const cp = text.codePointAt(i);
    const w = cp === 0x09 ? 8 - (x % 8) : cellWidth(cp);
    if (x + w > col) break; // inside a wide character: its start
    x += w;
    i += cp > 0xffff ? 2 : 1;
  }
  // Combining marks belong to the character before them.
  while (i < text.length && cellWidth(text.codePointAt(i)) === 0 && i > 0) {
    i += text.codePointAt(i) > 0xffff ? 2 : 1;
  }
  return [i, x];
}
