"""The pane view as a terminal shows it, in a real headless Chromium against
the real agent and a private tmux server: the pane's colours and cursor,
the text fitted to a phone's width, find and copy.

The parser of styled text (term.js) and the line renderer (screen.js) run
case by case in the same browser, imported from the agent. The tests share
one tmux server, agent and browser; each starts at a clear shell prompt."""

import json
import os

from selenium.webdriver.common.keys import Keys

import browser_support
from client_page import PANE, ClientPage, SharedPageTest

ESC = "\x1b"

# (what, lines of one text, each line's runs as [text, style]). A style
# reads as its attributes, then fg=/bg= (a palette index or #rrggbb).
PARSE_CASES = [
    ("16 colours, reset by 0 and by an empty SGR",
     [f"{ESC}[31mred{ESC}[0m plain {ESC}[32mgreen{ESC}[m end"],
     [[["red", "fg=1"], [" plain ", ""], ["green", "fg=2"], [" end", ""]]]),
    ("bright colours as 9x and 10x",
     [f"{ESC}[91mA{ESC}[104mB{ESC}[39;49mC"],
     [[["A", "fg=9"], ["B", "fg=9 bg=12"], ["C", ""]]]),
    ("256 colours",
     [f"{ESC}[38;5;196mX{ESC}[48;5;21mY{ESC}[38;5;300mZ"],
     [[["X", "fg=196"], ["YZ", "fg=196 bg=21"]]]),
    ("24-bit colours, with semicolons and with colons",
     [f"{ESC}[38;2;1;2;3mA{ESC}[38:2::10:20:30mB{ESC}[48:2:255:0:128mC"],
     [[["A", "fg=#010203"], ["B", "fg=#0a141e"], ["C", "fg=#0a141e bg=#ff0080"]]]),
    ("attributes on and off",
     [f"{ESC}[1;2;3;4;7;8;9;53mX{ESC}[22;23;24;27;28;29;55mY"],
     [[["X", "bold dim italic underline reverse hidden strike overline"], ["Y", ""]]]),
    ("underline kinds: 4:2 double, 4:3 curly, 4:0 none, 21 double",
     [f"{ESC}[4:2mA{ESC}[4:3mB{ESC}[4:0mC{ESC}[21mD{ESC}[4mE"],
     [[["A", "double-underline"], ["B", "curly-underline"], ["C", ""],
       ["D", "double-underline"], ["E", "underline"]]]),
    ("an underline colour is read past, whatever its form",
     [f"{ESC}[58;5;3mA{ESC}[58:2::1:2:3mB{ESC}[58;2;1;2;3;31mC{ESC}[59mD"],
     [[["AB", ""], ["CD", "fg=1"]]]),
    ("blink and unknown parameters change nothing shown",
     [f"{ESC}[5mA{ESC}[6;73;1mB"],
     [[["A", ""], ["B", "bold"]]]),
    ("an empty parameter resets",
     [f"{ESC}[1m{ESC}[;3mX"],
     [[["X", "italic"]]]),
    ("SO and SI around line drawing are dropped",
     ["\x0eqqqq\x0f x \x0elqk\x0f"],
     [[["qqqq x lqk", ""]]]),
    ("other sequences and controls are skipped, not shown",
     [f"a{ESC}[2Kb{ESC}]8;;http://x/\x07link{ESC}]8;;{ESC}\\c{ESC}(Bd\x07e\x7ff"],
     [[["ablinkcdef", ""]]]),
    ("a sequence cut at the end of the text",
     [f"abc{ESC}[31"],
     [[["abc", ""]]]),
    ("markup is text",
     ['<img src=x onerror="window.kavroPwned=1">&amp;'],
     [[['<img src=x onerror="window.kavroPwned=1">&amp;', ""]]]),
    ("neighbours of one style are one run",
     [f"{ESC}[31ma{ESC}[31mb{ESC}[1m{ESC}[22mc"],
     [[["abc", "fg=1"]]]),
    ("the style carries from one line to the next",
     [f"plain {ESC}[31;1mred", "still red", f"{ESC}[0mplain", f"{ESC}[7m", "reversed"],
     [[["plain ", ""], ["red", "bold fg=1"]], [["still red", "bold fg=1"]], [["plain", ""]],
      [], [["reversed", "reverse"]]]),
]

# (what, text, column, [index in the text, column reached]).
COLUMN_CASES = [
    ("ASCII", "abc", 2, [2, 2]),
    ("past the end", "ab", 5, [2, 2]),
    ("after a wide character", "a\u65e5b", 3, [2, 3]),
    ("inside a wide character: its start", "a\u65e5b", 2, [1, 1]),
    ("combining marks go with the character before", "e\u0301x", 1, [2, 1]),
    ("a tab reaches the next multiple of 8", "\tx", 8, [1, 8]),
    ("an emoji (two code units) takes two columns", "\U0001F600z", 2, [2, 2]),
]

_RUN_TERM = """
const [parse, columns, done] = arguments;
import('/term.js').then((t) => {
  const names = [[t.BOLD, 'bold'], [t.DIM, 'dim'], [t.ITALIC, 'italic'], [t.UNDERLINE, 'underline'],
                 [t.DOUBLE_UNDERLINE, 'double-underline'], [t.CURLY_UNDERLINE, 'curly-underline'],
                 [t.REVERSE, 'reverse'], [t.HIDDEN, 'hidden'], [t.STRIKE, 'strike'],
                 [t.OVERLINE, 'overline']];
  const colour = (c) => c >= t.RGB ? '#' + (c - t.RGB).toString(16).padStart(6, '0') : String(c);
  const describe = (s) => [...names.filter(([f]) => s.flags & f).map(([, n]) => n),
                           ...(s.fg === t.DEFAULT ? [] : ['fg=' + colour(s.fg)]),
                           ...(s.bg === t.DEFAULT ? [] : ['bg=' + colour(s.bg)])].join(' ');
  done({
    parse: parse.map((lines) => {
      let style = t.PLAIN;
      return lines.map((line) => {
        const r = t.parseLine(line, style);
        if (t.endStyle(line, style) !== r.end) return 'endStyle differs';
        if (r.text !== r.runs.map((x) => x.text).join('')) return 'text differs';
        style = r.end;
        return r.runs.map((x) => [x.text, describe(x.style)]);
      });
    }),
    columns: columns.map(([text, col]) => t.columnIndex(text, col)),
  });
}, (e) => done(String(e)));
"""

# Runs each case's steps through a Screen on a detached element. A step
# is [text, facts or null]; what each step rendered, and at the end the
# lines' text, the cursor's line and text, and which line elements are
# the ones the step before had (kept: not created again).
_RUN_SCREEN = """
const [cases, done] = arguments;
import('/screen.js').then((m) => done(cases.map((steps) => {
  const root = document.createElement('div');
  const screen = new m.Screen(root);
  const rendered = [];
  let kept = [];
  const all = () => [...root.querySelectorAll(':scope > div > div')];
  for (const [text, facts] of steps) {
    const before = new Set(all());
    rendered.push(screen.update(text, facts));
    kept = all().map((e) => before.has(e));
  }
  const lines = all();
  const cur = root.querySelectorAll('.cur');
  const [start, end] = screen.screenLines();
  return {
    rendered,
    count: lines.length,
    text: root.textContent,
    head: lines.slice(0, 3).map((e) => e.textContent),
    tail: lines.slice(-3).map((e) => e.textContent),
    cursor: cur.length === 0 ? null
      : [cur.length, lines.indexOf(cur[0].closest('div')), cur[0].textContent],
    kept: kept.filter(Boolean).length,
    screen: [start, end],
    classes: [...root.querySelectorAll('span')].map((s) => [s.className, s.style.color,
                                                           s.style.backgroundColor]),
    children: [...root.querySelectorAll('*')].map((e) => e.tagName).filter((t) => t !== 'DIV' && t !== 'SPAN'),
  };
})), (e) => done(String(e)));
"""


def lines(*ls, end="\n"):
    return "\n".join(ls) + end


def facts(rows, x=0, y=0, visible=True, cols=80):
    return {"styled": True, "cols": cols, "rows": rows, "cursor_x": x, "cursor_y": y,
            "cursor_visible": visible, "alt_screen": False}


_HISTORY = [f"{ESC}[3{i % 8}mline {i}" for i in range(2100)]
_NO_CURSOR = facts(50, visible=False)
_LONG = [f"{ESC}[1mline{ESC}[0m {i}" for i in range(100)]

# (what, steps, expected subset of the result).
SCREEN_CASES = [
    ("a changed line is the only one rendered again; the others are kept",
     [[lines("a", "b", "c", "d"), None], [lines("a", "b", "C", "d"), None]],
     {"rendered": [4, 1], "count": 4, "kept": 4, "tail": ["b\n", "C\n", "d\n"]}),
    ("a change amid a long text is found and rendered alone",
     [[lines(*_LONG), None], [lines(*_LONG[:40], "changed", *_LONG[41:]), None]],
     {"rendered": [100, 1],
      "text": "".join("changed\n" if i == 40 else f"line {i}\n" for i in range(100))}),
    ("a line whose starting style changed is rendered again",
     [[lines(f"{ESC}[31ma", "b"), None], [lines(f"{ESC}[32ma", "b"), None]],
     {"rendered": [2, 2], "classes": [["f2", "", ""], ["f2", "", ""]]}),
    ("24-bit colours through the element's style, others through classes",
     [[lines(f"{ESC}[38;2;10;200;30;48;5;17mx{ESC}[7my{ESC}[31mz{ESC}[0;7mw"), None]],
     {"classes": [["b17", "rgb(10, 200, 30)", ""], ["f17", "", "rgb(10, 200, 30)"],
                  ["f17 b1", "", ""], ["fr br", "", ""]]}),
    # The new first line starts from the plain style now, and the element
    # that scrolled out is the new line's.
    ("scrolling at the history bound renders the new line and the new first",
     [[lines(*_HISTORY[:2050]), _NO_CURSOR], [lines(*_HISTORY[1:2051]), _NO_CURSOR]],
     {"rendered": [2050, 2], "count": 2050, "kept": 2050,
      "head": ["line 1\n", "line 2\n", "line 3\n"]}),
    ("at most 2000 lines above the screen",
     [[lines(*_HISTORY[:2100]), _NO_CURSOR]],
     {"count": 2050, "head": ["line 50\n", "line 51\n", "line 52\n"], "screen": [2000, 2050]}),
    ("the cursor on a character",
     [[lines("one", "two", "three"), facts(3, x=1, y=1)]],
     {"cursor": [1, 1, "w"]}),
    ("the cursor on a wide character",
     [[lines("one", "a\u65e5b", "three"), facts(3, x=2, y=1)]],
     {"cursor": [1, 1, "\u65e5"]}),
    ("the cursor past the text",
     [[lines("$", ""), facts(2, x=2, y=0)]],
     {"cursor": [1, 0, " "], "head": ["$  \n"]}),
    ("the cursor moves: the lines it left and reached are rendered again",
     [[lines("one", "two", "three"), facts(3, x=0, y=0)],
      [lines("one", "two", "three"), facts(3, x=2, y=2)]],
     {"rendered": [3, 2], "cursor": [1, 2, "r"]}),
    ("a hidden cursor is not shown",
     [[lines("one", "two"), facts(2, x=0, y=0, visible=False)]],
     {"cursor": None}),
    ("empty lines below the cursor are not shown; those above it are",
     [[lines("$ ls", "", "$", "", "", ""), facts(6, x=2, y=2)]],
     {"count": 3, "tail": ["$ ls\n", "\n", "$  \n"]}),
    ("the text is text",
     [[lines('<img src=x onerror="window.kavroPwned=1">', f"{ESC}[31m<b>x</b>"), None]],
     {"children": [], "head": ['<img src=x onerror="window.kavroPwned=1">\n', "<b>x</b>\n"]}),
]

# Where in the view an element's box is, and the view's scroll state.
_OUT_STATE = """
const out = document.getElementById('out');
return {scrollWidth: out.scrollWidth, clientWidth: out.clientWidth,
        scrollHeight: out.scrollHeight, clientHeight: out.clientHeight,
        transform: getComputedStyle(document.getElementById('screen')).transform,
        fontSize: parseFloat(getComputedStyle(document.getElementById('screen')).fontSize),
        stored: localStorage.getItem('kavro.view')};
"""

# The computed colours of the first span whose text is arguments[0], and
# what the theme's variables and the view's defaults compute to.
_COLOURS = """
const span = [...document.querySelectorAll('#screen span')]
    .find((s) => s.textContent === arguments[0]);
if (!span) return null;
const probe = document.createElement('span');
document.getElementById('screen').append(probe);
const computed = (v) => { probe.style.color = v; return getComputedStyle(probe).color; };
const cs = getComputedStyle(span);
const r = {color: cs.color, background: cs.backgroundColor, c1: computed('var(--c1)'),
           fg: computed('var(--fg)'), term: computed('var(--term)')};
probe.remove();
return r;
"""

# The cursor's line (its text) and the text before it on that line.
_CURSOR = """
const cur = document.querySelectorAll('#screen .cur');
if (cur.length !== 1) return null;
const line = cur[0].closest('#screen > div > div');
const lines = [...document.querySelectorAll('#screen > div > div')];
const range = document.createRange();
range.setStart(line, 0);
range.setEndBefore(cur[0]);
return {line: line.textContent.replace(/\\n$/, ''), before: range.toString(),
        under: cur[0].textContent, fromEnd: lines.length - lines.indexOf(line)};
"""

_FOUND = """
const all = CSS.highlights.get('kavro-find');
const now = CSS.highlights.get('kavro-find-current');
return {all: all ? all.size : 0, now: now ? [...now][0].toString() : null,
        count: document.getElementById('find-count').textContent};
"""

_READ_CLIPBOARD = """
const done = arguments[0];
navigator.clipboard.readText().then(done, (e) => done('refused: ' + e));
"""


class ViewTest(SharedPageTest):
    files_prefix = "kavro-web-view-"

    def world(self):
        """The shared tmux server, agent and browser, with a paired page
        whose pane is open, at a clear prompt."""
        page = self.shared_page()
        tmux = self.tmux
        self.shell("clear")
        tmux.run("clear-history", "-t", PANE)
        page.wait(lambda: [x for x in page.out_lines() if x] == ["$"])
        return page

    def shell(self, line):
        self.tmux.run("send-keys", "-t", PANE, "-l", line)
        self.tmux.run("send-keys", "-t", PANE, "Enter")

    def run_script(self, script, *args):
        _, agent, driver = self.shared_world()
        if not driver.current_url.startswith(agent.url("/")):
            driver.get(agent.url("/"))
        result = driver.execute_async_script(script, *args)
        self.assertNotIsInstance(result, str, result)
        return result

    def tmux_facts(self):
        out = self.tmux.run("display-message", "-p", "-t", PANE,
                            "#{cursor_x} #{cursor_y} #{pane_height} #{alternate_on}")
        return [int(v) for v in out.split()]

    # ---- the modules' tables

    def test_styled_text_parses_into_runs(self):
        got = self.run_script(_RUN_TERM, [c[1] for c in PARSE_CASES],
                              [[c[1], c[2]] for c in COLUMN_CASES])
        for (what, _, expected), result in zip(PARSE_CASES, got["parse"]):
            with self.subTest(what):
                self.assertEqual(result, expected)
        for (what, _, _, expected), result in zip(COLUMN_CASES, got["columns"]):
            with self.subTest(what):
                self.assertEqual(result, expected)

    def test_screen_renders_only_what_changed(self):
        got = self.run_script(_RUN_SCREEN, [c[1] for c in SCREEN_CASES])
        for (what, _, expected), result in zip(SCREEN_CASES, got):
            with self.subTest(what):
                self.assertEqual({k: result[k] for k in expected}, expected)

    # ---- against the agent and tmux

    def test_colours_show_in_both_themes(self):
        page = self.world()
        self.shell(r"printf '\033[31mRED\033[0m \033[38;5;196mC256\033[0m "
                   r"\033[38;2;10;200;30mRGB\033[0m \033[7mREV\033[0m\n'")
        page.wait(lambda: page.driver.execute_script(_COLOURS, "REV"))
        driver = page.driver
        try:
            for theme in ("light", "dark"):
                with self.subTest(theme):
                    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
                        "features": [{"name": "prefers-color-scheme", "value": theme}]})
                    red = driver.execute_script(_COLOURS, "RED")
                    self.assertEqual(red["color"], red["c1"])
                    self.assertEqual(driver.execute_script(_COLOURS, "C256")["color"],
                                     "rgb(255, 0, 0)")
                    self.assertEqual(driver.execute_script(_COLOURS, "RGB")["color"],
                                     "rgb(10, 200, 30)")
                    rev = driver.execute_script(_COLOURS, "REV")
                    self.assertEqual((rev["color"], rev["background"]),
                                     (rev["term"], rev["fg"]))
                    if theme == "light":
                        light_red = red["c1"]
                    else:
                        self.assertNotEqual(red["c1"], light_red)
        finally:
            driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
        # Nothing the page did was refused by its Content-Security-Policy.
        self.assertEqual([e for e in driver.get_log("browser") if e["level"] == "SEVERE"], [])

    def test_cursor_is_where_tmux_has_it(self):
        page = self.world()
        path = os.path.join(self.files, "long.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.writelines(f"line {i:03d} of a long file\n" for i in range(300))

        def check(program):
            def placed():
                x, y, rows, _ = self.tmux_facts()
                cur = page.driver.execute_script(_CURSOR)
                screen = self.tmux.capture(PANE).split("\n")[:rows]
                return cur if cur and cur["before"] == screen[y][:x] and \
                    cur["fromEnd"] == rows - y else None
            with self.subTest(program):
                page.wait(placed)

        try:
            self.shell(f"vim.tiny -u NONE -N {path}")
            browser_support.wait_until(lambda: self.tmux_facts()[3] == 1, what="vi's screen")
            self.tmux.run("send-keys", "-t", PANE, "-l", "3j5l")
            browser_support.wait_until(lambda: self.tmux_facts()[:2] == [5, 3],
                                       what="the cursor moved in vi")
            check("vi")
            self.tmux.run("send-keys", "-t", PANE, "-l", ":q!")
            self.tmux.run("send-keys", "-t", PANE, "Enter")
            browser_support.wait_until(lambda: self.tmux_facts()[3] == 0, what="vi gone")

            self.shell(f"less {path}")
            browser_support.wait_until(lambda: self.tmux_facts()[3] == 1, what="less's screen")
            check("less")
        finally:
            # Back at the shell, whatever still runs.
            command = self.tmux.run("display-message", "-p", "-t", PANE,
                                    "#{pane_current_command}").strip()
            if command == "less":
                self.tmux.run("send-keys", "-t", PANE, "q")
            elif command.startswith("vi"):
                self.tmux.run("send-keys", "-t", PANE, "Escape")
                self.tmux.run("send-keys", "-t", PANE, "-l", ":q!")
                self.tmux.run("send-keys", "-t", PANE, "Enter")
            browser_support.wait_until(lambda: self.tmux_facts()[3] == 0, what="the shell")

    def test_fit_width_and_zoom(self):
        page = self.world()
        self.shell("printf '%0120d\\n' 0")
        page.wait_out_line("0" * 120)
        driver = page.driver
        # At the stylesheet's size, 120 columns are wider than a phone.
        self.assertGreater(driver.execute_script(_OUT_STATE)["scrollWidth"],
                           driver.execute_script(_OUT_STATE)["clientWidth"])
        page.by_id("fit").click()
        state = driver.execute_script(_OUT_STATE)
        self.assertLessEqual(state["scrollWidth"], state["clientWidth"], state)
        self.assertEqual(page.by_id("fit").get_attribute("aria-pressed"), "true")
        # The pane's width fills the view's.
        line_width = driver.execute_script(
            "return [...document.querySelectorAll('#screen > div > div')]"
            ".find((d) => d.textContent.startsWith('000')).getBoundingClientRect().width")
        self.assertGreater(line_width, 0.95 * state["clientWidth"] - 16)

        # Zoomed in, the text is larger and scrolls sideways; remembered.
        page.by_id("zoom-in").click()
        page.by_id("zoom-in").click()
        zoomed = driver.execute_script(_OUT_STATE)
        self.assertGreater(zoomed["scrollWidth"], zoomed["clientWidth"])
        self.assertEqual(json.loads(zoomed["stored"])["fit"], False)
        driver.refresh()
        page.wait(lambda: page.visible("pane") and page.state() == "connected")
        page.wait_out_line("0" * 120)
        again = driver.execute_script(_OUT_STATE)
        self.assertEqual(again["stored"], zoomed["stored"])
        self.assertEqual((again["scrollWidth"], again["fontSize"]),
                         (zoomed["scrollWidth"], zoomed["fontSize"]))
        page.by_id("fit").click()

    def test_fit_width_survives_a_minimum_font_size(self):
        _, agent, _ = self.shared_world()
        self.world()
        driver = self.new_driver(prefs={"webkit.webprefs.minimum_font_size": 12,
                                        "webkit.webprefs.minimum_logical_font_size": 12})
        page = ClientPage(self, driver, agent)
        page.pair("small screen")
        page.open_pane()
        self.shell("printf '%0120d\\n' 0")
        page.wait_out_line("0" * 120)
        page.by_id("fit").click()
        state = driver.execute_script(_OUT_STATE)
        self.assertLessEqual(state["scrollWidth"], state["clientWidth"], state)
        # The browser kept the font at its minimum: the text is scaled.
        self.assertGreaterEqual(state["fontSize"], 12)
        self.assertNotEqual(state["transform"], "none")

    def test_find_highlights_matches(self):
        page = self.world()
        self.shell("printf 'alpha needle one\\nbeta\\ngamma NEEDLE two\\n'")
        page.wait_out_line("gamma NEEDLE two")
        page.by_id("find-open").click()
        page.by_id("find").send_keys("needle")
        found = page.driver.execute_script(_FOUND)
        # Every match, case aside (the command line's two and the output's),
        # the newest the current one.
        self.assertEqual(found, {"all": 4, "now": "NEEDLE", "count": "4/4"})
        page.by_id("find-prev").click()
        self.assertEqual(page.driver.execute_script(_FOUND)["now"], "needle")
        page.by_id("find").send_keys(Keys.ENTER)
        self.assertEqual(page.driver.execute_script(_FOUND)["count"], "4/4")
        # New text keeps the highlights on it.
        self.shell("echo needle-again")
        page.wait_out_line("needle-again")
        page.wait(lambda: page.driver.execute_script(_FOUND)["all"] == 6)
        page.by_id("find-close").click()
        self.assertEqual(page.driver.execute_script(_FOUND)["all"], 0)

    def test_copy_the_selection_or_the_screen(self):
        page = self.world()
        self.shell("printf 'copy \\033[32mthis part\\033[0m please\\n'")
        page.wait_out_line("copy this part please")
        driver = page.driver
        driver.execute_cdp_cmd("Browser.grantPermissions", {
            "origin": self.agent.url("/").rstrip("/"),
            "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
        driver.execute_script("""
            const line = [...document.querySelectorAll('#screen > div > div')]
                .find((d) => d.textContent.startsWith('copy this'));
            const r = document.createRange();
            r.setStart(line.firstChild, 2);
            r.setEnd(line.querySelector('span').firstChild, 6);
            getSelection().removeAllRanges();
            getSelection().addRange(r);""")
        page.by_id("copy").click()
        page.wait_message("Copied the selection")
        self.assertEqual(driver.execute_async_script(_READ_CLIPBOARD), "py this p")
        self.assertFalse(page.visible("copy-box"))

        # Where the browser has no clipboard (plain HTTP), the screen's text
        # is offered in a box, selected.
        driver.execute_script("getSelection().removeAllRanges();"
                              "Object.defineProperty(navigator, 'clipboard', {value: undefined,"
                              " configurable: true})")
        try:
            page.by_id("copy").click()
            page.wait(lambda: page.visible("copy-box"))
            text = driver.execute_script("return document.getElementById('copy-text').value")
            screen = "\n".join(x.rstrip() for x in self.tmux.capture(PANE).split("\n"))
            self.assertEqual(text, screen.rstrip("\n") + "\n")
            self.assertEqual(driver.execute_script(
                "const t = document.getElementById('copy-text');"
                "return [t.selectionStart, t.selectionEnd]"), [0, len(text)])
            self.assertIn("box below", page.message())
            page.by_id("copy-done").click()
            self.assertFalse(page.visible("copy-box"))
        finally:
            driver.execute_script("delete navigator.clipboard")

    def test_screenshot_of_a_coloured_screen(self):
        page = self.world()
        self.shell("for c in 31 32 33 34 35 36; do printf '\\033[%sm colour %s \\033[1mbold\\033[0m "
                   "\\033[%sm reverse \\033[0m\\n' $c $c \"7;$c\"; done; "
                   "printf '\\033[38;5;208morange-256 \\033[38;2;120;80;255mviolet-rgb "
                   "\\033[4munder\\033[24m \\033[9mstruck\\033[0m\\n'")
        page.wait(lambda: any("violet-rgb" in x for x in page.out_lines()))
        # At the stylesheet's size, and fitted to the width.
        page.driver.execute_script("localStorage.removeItem('kavro.view')")
        page.driver.refresh()
        page.wait(lambda: page.visible("pane") and page.state() == "connected")
        page.wait(lambda: any("violet-rgb" in x for x in page.out_lines()))
        for name in ("", "-fit"):
            if name:
                page.by_id("fit").click()
            path = os.path.join(os.environ.get("KAVRO_TEST_RUN", "."),
                                f"view-colours-360x640{name}.png")
            self.assertTrue(page.driver.save_screenshot(path))
            print(f"screenshot: {path}")


if __name__ == "__main__":
    browser_support.main()
