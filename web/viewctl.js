// The pane view's controls: the text's size (fit the pane's width to the
// screen, zoom in and out, pinch), remembered per device; find in the
// pane's text with the matches highlighted; and copy (the selection, or
// the pane's screen without one), with a box to copy from by hand where
// the browser offers no clipboard (plain HTTP).

const STORE = 'kavro.view';
const MIN_SIZE = 2;
const MAX_SIZE = 48;
const ZOOM_STEP = 1.2;
// A character's advance is measured at a size no minimum font size raises.
const MEASURE_SIZE = 50;
const PROBE_CHARS = 100;
// Highlighting every match of a short query in a long history costs more
// than it shows.
const MAX_MATCHES = 2000;

export class ViewCtl {
  // els: {out, sizer, screen: the lines' element, fit, zoomIn, zoomOut,
  // findForm, find, findCount, findPrev, findNext, findClose, findOpen,
  // copy, copyBox, copyText, copyDone}; screen: the Screen; note(text,
  // kind); onResized(): the text's height changed outside an update.
  constructor(els, screen, { note, onResized, storage = localStorage }) {
    this.els = els;
    this.screen = screen;
    this.note = note;
    this.onResized = onResized;
    this.storage = storage;
    this.advance = 0; // a character's width per pixel of font size
    this.cols = 0;
    this.scale = 1;
    this.pinch = null;
    this.matches = [];
    this.current = -1;
    const saved = this.load();
    this.fit = saved.fit;
    this.size = saved.size; // px, 0: the stylesheet's
    this.wire();
  }

  load() {
    try {
      const v = JSON.parse(this.storage.getItem(STORE));
      if (v && typeof v.fit === 'boolean' && typeof v.size === 'number' &&
          v.size >= 0 && v.size <= MAX_SIZE) {
        return { fit: v.fit, size: v.size };
      }
    } catch {
      // unreadable: the default
    }
    return { fit: false, size: 0 };
  }

  save() {
    this.storage.setItem(STORE, JSON.stringify({ fit: this.fit, size: this.size }));
  }

  wire() {
    const e = this.els;
    const keepFocus = (b) => b.addEventListener('mousedown', (ev) => ev.preventDefault());
    for (const b of [e.fit, e.zoomIn, e.zoomOut, e.copy, e.findOpen]) keepFocus(b);
    e.fit.addEventListener('click', () => this.setFit());
    e.zoomIn.addEventListener('click', () => this.zoomBy(ZOOM_STEP));
    e.zoomOut.addEventListener('click', () => this.zoomBy(1 / ZOOM_STEP));
    e.findOpen.addEventListener('click', () => this.openFind());
    e.findClose.addEventListener('click', () => this.closeFind());
    e.findNext.addEventListener('click', () => this.step(1));
    e.findPrev.addEventListener('click', () => this.step(-1));
    e.find.addEventListener('input', () => this.search(true));
    e.find.addEventListener('keydown', (ev) => {
      if (ev.key === 'Escape') this.closeFind();
    });
    e.findForm.addEventListener('submit', (ev) => {
      ev.preventDefault();
      this.step(1);
    });
    e.copy.addEventListener('click', () => this.copy());
    e.copyDone.addEventListener('click', () => {
      e.copyBox.hidden = true;
    });
    // Two fingers size the text; one scrolls as usual.
    e.out.addEventListener('touchstart', (ev) => this.pinchStart(ev), { passive: true });
    e.out.addEventListener('touchmove', (ev) => this.pinchMove(ev), { passive: false });
    e.out.addEventListener('touchend', (ev) => this.pinchEnd(ev));
    e.out.addEventListener('touchcancel', (ev) => this.pinchEnd(ev));
    // The transformed text's box follows its height (see apply()).
    new ResizeObserver(() => this.fitSizer()).observe(e.screen);
    new ResizeObserver(() => {
      if (this.fit) this.apply();
    }).observe(e.out);
  }

  // ---- Size

  // The pane's width in columns changed (or is first known).
  setColumns(cols) {
    if (cols === this.cols) return;
    this.cols = cols;
    if (this.fit) this.apply();
  }

  // The view is laid out again (the pane view was opened).
  shown() {
    this.apply();
  }

  setFit() {
    this.fit = true;
    this.apply();
    this.save();
  }

  zoomBy(factor) {
    this.setSize(this.currentSize() * factor);
    this.save();
  }

  setSize(size) {
    this.fit = false;
    this.size = Math.min(MAX_SIZE, Math.max(MIN_SIZE, size));
    this.apply();
  }

  currentSize() {
    if (this.size > 0 || this.fit) return this.size;
    return parseFloat(getComputedStyle(this.els.screen).fontSize);
  }

  // Width of `PROBE_CHARS` characters in the lines' font, at `size` px or
  // at the lines' size now.
  probe(size) {
    const p = document.createElement('span');
    p.className = 'probe';
    p.textContent = '0'.repeat(PROBE_CHARS);
    if (size) p.style.fontSize = size + 'px';
    this.els.screen.append(p);
    const w = p.offsetWidth;
    p.remove();
    return w;
  }

  measureAdvance() {
    if (this.advance > 0) return this.advance;
    const w = this.probe(MEASURE_SIZE);
    if (w > 0) this.advance = w / PROBE_CHARS / MEASURE_SIZE;
    return this.advance;
  }

  // The size at which the pane's columns fill the view's width.
  fitSize() {
    const out = this.els.out;
    const cs = getComputedStyle(out);
    const width = out.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
    const advance = this.measureAdvance();
    if (!(width > 0) || !(advance > 0)) return 0;
    const cols = this.cols > 0 ? this.cols : 80;
    // A hair under, so that rounding never adds a sideways scroll.
    return Math.floor((width / (cols * advance)) * 0.995 * 100) / 100;
  }

  // Sets the font size; where the browser keeps text above a minimum size
  // (Android's setting), the text is scaled down by a transform instead,
  // in a box of the scaled size so that the scroll range matches.
  apply() {
    const e = this.els;
    e.fit.setAttribute('aria-pressed', String(this.fit));
    if (e.out.offsetParent === null) return; // not laid out: at shown()
    if (this.fit) {
      const size = this.fitSize();
      if (size <= 0) return;
      this.size = Math.min(MAX_SIZE, Math.max(MIN_SIZE / 2, size));
    }
    if (this.size <= 0) return; // the stylesheet's size
    e.screen.style.fontSize = this.size + 'px';
    const want = this.size * this.measureAdvance() * PROBE_CHARS;
    const got = this.probe();
    const scale = got > want * 1.01 ? want / got : 1;
    if (scale !== this.scale) {
      this.scale = scale;
      e.screen.style.transform = scale === 1 ? '' : `scale(${scale})`;
      e.sizer.classList.toggle('scaled', scale !== 1);
    }
    this.fitSizer();
  }

  fitSizer() {
    const e = this.els;
    if (this.scale === 1) {
      e.sizer.style.width = '';
      e.sizer.style.height = '';
    } else {
      e.sizer.style.width = e.screen.offsetWidth * this.scale + 'px';
      e.sizer.style.height = e.screen.offsetHeight * this.scale + 'px';
    }
    this.onResized();
  }

  pinchStart(ev) {
    if (ev.touches.length !== 2) return;
    const out = this.els.out;
    const [a, b] = ev.touches;
    const box = out.getBoundingClientRect();
    const mx = (a.clientX + b.clientX) / 2 - box.left;
    const my = (a.clientY + b.clientY) / 2 - box.top;
    const size = this.currentSize();
    this.pinch = {
      dist: Math.hypot(a.clientX - b.clientX, a.clientY - b.clientY) || 1,
      size, mx, my,
      // The text's point under the fingers, in units of the size.
      x: (out.scrollLeft + mx) / size,
      y: (out.scrollTop + my) / size,
    };
  }

  pinchMove(ev) {
    const p = this.pinch;
    if (!p || ev.touches.length !== 2) return;
    ev.preventDefault();
    const [a, b] = ev.touches;
    const dist = Math.hypot(a.clientX - b.clientX, a.clientY - b.clientY);
    this.setSize(p.size * (dist / p.dist));
    // The point under the fingers stays under them.
    const out = this.els.out;
    out.scrollLeft = p.x * this.size - p.mx;
    out.scrollTop = p.y * this.size - p.my;
  }

  pinchEnd(ev) {
    if (!this.pinch || ev.touches.length >= 2) return;
    this.pinch = null;
    this.save();
  }

  // ---- Find

  openFind() {
    const e = this.els;
    e.findForm.hidden = false;
    e.findOpen.setAttribute('aria-expanded', 'true');
    e.find.focus();
    e.find.select();
    this.search(true);
  }

  closeFind() {
    const e = this.els;
    e.findForm.hidden = true;
    e.findOpen.setAttribute('aria-expanded', 'false');
    this.matches = [];
    this.current = -1;
    this.highlight(false);
    e.findCount.textContent = '';
  }

  // Finds the query in the lines shown. `fresh`: a new query, whose
  // current match is the last one (the newest text); otherwise the text
  // changed and the current match keeps its place counted from the end.
  search(fresh) {
    const e = this.els;
    const query = e.find.value.toLowerCase();
    const fromEnd = this.matches.length - 1 - this.current;
    this.matches = [];
    if (query) {
      const n = this.screen.lineCount;
      for (let i = n - 1; i >= 0 && this.matches.length < MAX_MATCHES; i--) {
        const text = this.screen.lineText(i).toLowerCase();
        const found = [];
        for (let at = text.indexOf(query); at >= 0; at = text.indexOf(query, at + query.length)) {
          found.push({ line: i, start: at, end: at + query.length });
        }
        for (let k = found.length - 1; k >= 0 && this.matches.length < MAX_MATCHES; k--) {
          this.matches.push(found[k]);
        }
      }
      this.matches.reverse();
    }
    const last = this.matches.length - 1;
    this.current = fresh || fromEnd < 0 ? last : Math.max(0, last - fromEnd);
    this.highlight(fresh);
  }

  step(by) {
    const n = this.matches.length;
    if (n === 0) return;
    this.current = (this.current + by + n) % n;
    this.highlight(true);
  }

  // The text after an update: the matches follow it.
  refresh() {
    if (!this.els.findForm.hidden && this.els.find.value) this.search(false);
  }

  rangeOf(match) {
    const line = this.screen.lineElement(match.line);
    const range = document.createRange();
    let pos = 0;
    let started = false;
    const walker = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
    for (let t = walker.nextNode(); t; t = walker.nextNode()) {
      const end = pos + t.data.length;
      if (!started && match.start < end) {
        range.setStart(t, match.start - pos);
        started = true;
      }
      if (started && match.end <= end) {
        range.setEnd(t, match.end - pos);
        return range;
      }
      pos = end;
    }
    return null;
  }

  // Shows the matches: all of them highlighted, the current one apart (and
  // scrolled to when `reveal`).
  highlight(reveal) {
    const e = this.els;
    const n = this.matches.length;
    e.findCount.textContent = e.find.value ? (n ? `${this.current + 1}/${n}` : '0/0') : '';
    const current = n ? this.rangeOf(this.matches[this.current]) : null;
    if (typeof CSS !== 'undefined' && CSS.highlights) {
      CSS.highlights.delete('kavro-find');
      CSS.highlights.delete('kavro-find-current');
      if (n) {
        const all = new Highlight();
        for (const m of this.matches) {
          const r = this.rangeOf(m);
          if (r) all.add(r);
        }
        CSS.highlights.set('kavro-find', all);
        if (current) CSS.highlights.set('kavro-find-current', new Highlight(current));
      }
    } else if (current && reveal) {
      // No highlights in this browser: the current match is selected.
      const sel = getSelection();
      sel.removeAllRanges();
      sel.addRange(current);
    }
    if (current && reveal) this.reveal(current);
  }

  reveal(range) {
    const out = this.els.out;
    const r = range.getBoundingClientRect();
    const box = out.getBoundingClientRect();
    if (r.top < box.top || r.bottom > box.bottom) {
      out.scrollTop += r.top - box.top - box.height / 3;
    }
    if (r.left < box.left || r.right > box.right) {
      out.scrollLeft += r.left - box.left - box.width / 3;
    }
  }

  // ---- Copy

  // The selection when it is in the pane's text; else the pane's screen.
  copyText() {
    const sel = getSelection();
    if (sel && !sel.isCollapsed && this.els.out.contains(sel.anchorNode) &&
        this.els.out.contains(sel.focusNode)) {
      return { text: sel.toString(), what: 'the selection' };
    }
    const [start, end] = this.screen.screenLines();
    const lines = [];
    for (let i = start; i < end; i++) lines.push(this.screen.lineText(i).trimEnd());
    while (lines.length > 0 && lines[lines.length - 1] === '') lines.pop();
    return { text: lines.join('\n') + '\n', what: 'the screen' };
  }

  async copy() {
    const { text, what } = this.copyText();
    const clip = navigator.clipboard;
    if (clip && clip.writeText && window.isSecureContext) {
      try {
        await clip.writeText(text);
        this.els.copyBox.hidden = true;
        this.note('Copied ' + what + '.');
        return;
      } catch {
        // refused (no permission, not focused): the box
      }
    }
    this.copyByHand(text, what);
  }

  // Where no clipboard is offered: the text in a box, selected, copied the
  // old way if the browser still allows it.
  copyByHand(text, what) {
    const e = this.els;
    e.copyText.value = text;
    e.copyBox.hidden = false;
    e.copyText.focus();
    e.copyText.select();
    let copied = false;
    try {
      copied = document.execCommand('copy');
    } catch {
      copied = false;
    }
    this.note(copied ? 'Copied ' + what + ' (it is also in the box below).'
      : 'This browser offers no clipboard here: copy ' + what + ' from the box below.');
  }
}
