"""The page served by the agent loads in a real browser: every file it names
comes from the agent, and the browser reports no error (a file refused by
the Content-Security-Policy or missing would be one).

The page's own logic runs case by case in the same browser, its modules
imported from the agent (modules do not load from file://): applying
numbered changes across restarts, resyncs, duplicates and gaps, the live
connection's retries, with a fake socket and timer in place of the
browser's, and keys mode's mapping of keys to tmux key names and its
batching."""

import browser_support

# The files the page itself names, with the status the browser saw.
_FETCHED = """
const named = [...document.querySelectorAll("script[src], link[href]")]
    .map((e) => new URL(e.src || e.href, document.baseURI).href);
const seen = new Map(performance.getEntriesByType("resource")
    .map((r) => [r.name, r.responseStatus]));
return named.map((url) => [url, seen.has(url) ? seen.get(url) : null]);
"""

# Runs each case's steps through changes.js: what each change asked for,
# and the text and last number at the end.
_RUN_CHANGES = """
const [cases, done] = arguments;
import('/changes.js').then((m) => done(cases.map((steps) => {
  let state = m.initialState();
  const actions = [];
  for (const [op, seq, full, data] of steps) {
    if (op === 'subscribed') {
      state = m.subscribed(state);
      continue;
    }
    const r = m.applyChange(state, {seq, full, data});
    state = r.state;
    const a = r.action;
    actions.push(a.kind === 'resync' ? 'resync ' + a.why
                 : a.kind === 'show' && a.restarted ? 'show restarted' : a.kind);
  }
  return {actions, text: state.text, last: state.last};
})), (e) => done(String(e)));
"""

# Runs each case's steps against live.js's connection with fake sockets and
# a fake timer: "open" and "drop" (its close event) act on the newest
# socket, or on the one numbered by the step; "recv" delivers events as one
# message; "fire" runs the pending retry; "send" tries to send input. A
# refused device is dropped and the connection revoked, as the page does.
_RUN_LIVE = """
const [cases, done] = arguments;
import('/live.js').then((m) => done(cases.map((steps) => {
  const rec = {events: [], waits: [], sent: [], roles: []};
  const sockets = [];
  let timer = null;
  class FakeSocket {
    static OPEN = 1;
    constructor() {
      this.readyState = 0;
      this.closedByPage = false;
      sockets.push(this);
    }
    send(s) {
      const msg = JSON.parse(s);
      rec.sent.push(msg.type === 'subscribe'
                    ? 'subscribe ' + msg.payload.from_seq + (msg.payload.styled ? ' styled' : '')
                    : msg.type === 'auth' ? 'auth ' + msg.payload.device_id : msg.type);
    }
    close() {
      this.closedByPage = true;
    }
  }
  const deps = {
    WebSocket: FakeSocket,
    setTimeout: (f, ms) => {
      rec.waits.push(ms);
      timer = f;
      return 1;
    },
    clearTimeout: () => {
      timer = null;
    },
  };
  let device = {id: 'dev-1', token: 'secret'};
  const live = new m.Live('main:0.0', {url: 'ws://agent/ws', credentials: () => device, deps, hooks: {
    onState: (s, wait) => rec.events.push(wait === undefined ? s : s + ' ' + wait),
    onText: (t) => rec.events.push('text ' + t),
    onRestarted: () => rec.events.push('restarted'),
    onResync: (why) => rec.events.push('resync ' + why),
    onStatus: (p) => rec.events.push('status ' + p.reason),
    onBlocked: (p) => rec.events.push('blocked ' + p.rule),
    onRateLimited: () => rec.events.push('rate limited'),
    onPanes: (list) => rec.events.push('panes ' + list.length),
    onRole: (r) => rec.roles.push(r),
    onRevoked: () => {
      rec.events.push('revoked');
      device = null;
      live.revoke();
    },
  }});
  live.connect();
  for (const [op, arg] of steps) {
    const ws = sockets[typeof arg === 'number' ? arg : sockets.length - 1];
    if (op === 'open') {
      ws.readyState = 1;
      ws.onopen();
    } else if (op === 'drop') {
      ws.readyState = 3;
      ws.onclose();
    } else if (op === 'recv') {
      ws.onmessage({data: arg.map((e) => JSON.stringify(e)).join('\\n')});
    } else if (op === 'fire') {
      const f = timer;
      timer = null;
      if (f) f();
      else rec.events.push('nothing to fire');
    } else if (op === 'send') {
      rec.events.push('sent ' + live.send({type: 'input', payload: {}}));
    }
  }
  rec.sockets = sockets.length;
  rec.closed_by_page = sockets.map((s) => s.closedByPage);
  return rec;
})), (e) => done(String(e)));
"""

# Runs keys.js: each key event and input event of the tables through
# keyItem and inputItems, and each batching case's steps through a Batcher
# with a fake timer ("push" items, "fire" the timer).
_RUN_KEYS = """
const [tables, done] = arguments;
import('/keys.js').then((m) => {
  const keys = tables.keys.map(([ev, sticky]) => m.keyItem(ev, sticky));
  const inputs = tables.inputs.map(([ev, sticky]) => m.inputItems(ev, sticky));
  const batches = tables.batches.map((steps) => {
    const rec = {sent: [], waits: []};
    let timer = null;
    const b = new m.Batcher((items) => rec.sent.push(items), {
      setTimer: (f, ms) => { rec.waits.push(ms); timer = f; return 1; },
      clearTimer: () => { timer = null; },
    });
    for (const [op, items] of steps) {
      if (op === 'push') b.push(...items);
      else if (timer) { const f = timer; timer = null; f(); }
    }
    return rec;
  });
  done({keys, inputs, batches});
}, (e) => done(String(e)));
"""


def key(k, code="", **mods):
    ev = {"key": k, "code": code, "ctrlKey": False, "altKey": False, "metaKey": False,
          "shiftKey": False, "isComposing": False, "keyCode": 0}
    ev.update(mods)
    return ev


# (what, keydown event, the key bar's armed modifiers, the item or None)
KEY_CASES = [
    ("a letter is text", key("a", "KeyA"), {}, {"text": "a"}),
    ("shift is in the character", key("A", "KeyA", shiftKey=True), {}, {"text": "A"}),
    ("any one character is text", key("\u00e9"), {}, {"text": "\u00e9"}),
    ("a character beyond 16 bits is one", key("\U0001F600"), {}, {"text": "\U0001F600"}),
    ("Enter", key("Enter"), {}, {"key": "Enter"}),
    ("Backspace", key("Backspace"), {}, {"key": "BSpace"}),
    ("Delete", key("Delete"), {}, {"key": "DC"}),
    ("PageDown", key("PageDown"), {}, {"key": "NPage"}),
    ("F5", key("F5"), {}, {"key": "F5"}),
    ("Shift-Tab", key("Tab", shiftKey=True), {}, {"key": "BTab"}),
    ("Ctrl-Up", key("ArrowUp", ctrlKey=True), {}, {"key": "C-Up"}),
    ("Alt-Shift-Left", key("ArrowLeft", altKey=True, shiftKey=True), {}, {"key": "M-S-Left"}),
    ("Ctrl-C", key("c", "KeyC", ctrlKey=True), {}, {"key": "C-c"}),
    ("Ctrl-Shift-C is Ctrl-C", key("C", "KeyC", ctrlKey=True, shiftKey=True), {}, {"key": "C-c"}),
    ("Ctrl-Space", key(" ", "Space", ctrlKey=True), {}, {"key": "C-Space"}),
    ("Alt-x", key("x", "KeyX", altKey=True), {}, {"key": "M-x"}),
    ("macOS Option-b gives its letter, not its symbol", key("\u222b", "KeyB", altKey=True), {},
     {"key": "M-b"}),
    ("Ctrl-Alt-a", key("a", "KeyA", ctrlKey=True, altKey=True), {}, {"key": "M-C-a"}),
    ("the key bar's Ctrl with a letter", key("d", "KeyD"), {"ctrl": True}, {"key": "C-d"}),
    ("the key bar's Alt with an arrow", key("ArrowRight"), {"alt": True}, {"key": "M-Right"}),
    ("Ctrl with a digit types the digit", key("1", "Digit1", ctrlKey=True), {}, {"text": "1"}),
    ("Cmd shortcuts are the browser's", key("c", "KeyC", metaKey=True), {}, None),
    ("a modifier alone", key("Shift", "ShiftLeft", shiftKey=True), {}, None),
    ("a dead key", key("Dead", "Quote"), {}, None),
    ("a soft keyboard's keydown", key("Unidentified", keyCode=229), {}, None),
    ("composition", key("a", "KeyA", isComposing=True), {}, None),
]


def typed(kind, data=None):
    return {"inputType": kind, "data": data}


# (what, beforeinput event, the key bar's armed modifiers, the items)
INPUT_CASES = [
    ("typed text", typed("insertText", "hello"), {}, [{"text": "hello"}]),
    ("a finished composition", typed("insertCompositionText", "\u65e5\u672c"), {},
     [{"text": "\u65e5\u672c"}]),
    ("the key bar's Ctrl with a soft keyboard's letter", typed("insertText", "c"), {"ctrl": True},
     [{"key": "C-c"}]),
    ("Enter from a soft keyboard", typed("insertLineBreak"), {}, [{"key": "Enter"}]),
    ("Backspace from a soft keyboard", typed("deleteContentBackward"), {}, [{"key": "BSpace"}]),
    ("a paste's line breaks press Enter", typed("insertFromPaste", "ls\r\npwd\n"), {},
     [{"text": "ls"}, {"key": "Enter"}, {"text": "pwd"}, {"key": "Enter"}]),
    ("formatting is nothing", typed("formatBold"), {}, []),
]

# (what, steps, the messages' items and the timer's waits)
BATCH_CASES = [
    ("fast typing goes out as one text after at most 4 ms",
     [("push", [{"text": "a"}]), ("push", [{"text": "b"}]), ("push", [{"text": "c"}]), ("fire",)],
     {"sent": [[{"text": "abc"}]], "waits": [4]}),
    ("keys keep their order among texts",
     [("push", [{"text": "ls"}, {"key": "Tab"}, {"text": "x"}, {"key": "Enter"}]), ("fire",)],
     {"sent": [[{"text": "ls"}, {"key": "Tab"}, {"text": "x"}, {"key": "Enter"}]], "waits": [4]}),
    ("what comes after a message starts the next",
     [("push", [{"text": "a"}]), ("fire",), ("push", [{"key": "Up"}]), ("fire",), ("fire",)],
     {"sent": [[{"text": "a"}], [{"key": "Up"}]], "waits": [4, 4]}),
    ("a message holds at most 256 items",
     [("push", [{"key": "Up"}] * 300), ("fire",)],
     {"sent": [[{"key": "Up"}] * 256, [{"key": "Up"}] * 44], "waits": [4]}),
]

SUB = ("subscribed",)


def full(seq, data):
    return ("change", seq, True, data)


def tail(seq, data):
    return ("change", seq, False, data)


# (what, steps, the action of each change, text and last number at the end)
CHANGE_CASES = [
    ("a whole text replaces, a tail appends",
     [SUB, full(1, "a\n"), tail(2, "b\n"), full(3, "c\n"), tail(4, "d\n")],
     ["show", "show", "show", "show"], "c\nd\n", 4),
    ("a change already applied is skipped",
     [SUB, full(1, "a"), tail(2, "b"), tail(2, "b"), full(1, "a")],
     ["show", "show", "skip", "skip"], "ab", 2),
    ("a new connection goes on from the last change",
     [SUB, full(1, "a"), tail(2, "b"), SUB, tail(3, "c")],
     ["show", "show", "show"], "abc", 3),
    ("a gap bridged by a whole text is no gap",
     [SUB, full(1, "a"), full(5, "e")],
     ["show", "show"], "e", 5),
    ("a tail after a gap starts over from 0",
     [SUB, full(1, "a"), tail(3, "c")],
     ["show", "resync missed"], "a", 0),
    ("a tail whose base the page never had starts over from 0",
     [SUB, tail(7, "g")],
     ["resync missed"], "", 0),
    ("starting over, the oldest kept change is whole text",
     [SUB, full(1, "a"), tail(3, "c"), SUB, full(2, "abc"), tail(3, "d")],
     ["show", "resync missed", "show", "show"], "abcd", 3),
    ("a restarted agent counting anew from a whole text is followed",
     [SUB, full(1, "a"), tail(2, "b"), tail(3, "c"), SUB, full(1, "new"), tail(2, "er")],
     ["show", "show", "show", "show restarted", "show"], "newer", 2),
    ("a restarted agent whose first change is a tail starts over from 0",
     [SUB, full(1, "a"), tail(2, "b"), tail(3, "c"), SUB, tail(2, "x")],
     ["show", "show", "show", "resync restarted"], "abc", 0),
    ("only the first change on a new connection can show a restart",
     [SUB, full(1, "a"), tail(2, "b"), SUB, tail(3, "c"), full(2, "old")],
     ["show", "show", "show", "skip"], "abc", 3),
    ("a change numbered 0 is never applied",
     [SUB, full(0, "zero"), full(1, "a"), SUB, full(0, "zero")],
     ["skip", "show", "skip"], "a", 1),
]


def output(seq, data, whole):
    return {"type": "output", "session_id": "main:0.0",
            "payload": {"seq": seq, "full": whole, "data": data}}


AUTH_OK = {"type": "auth_ok", "payload": ""}

# (what, steps, the fields of the record expected)
LIVE_CASES = [
    ("a lost connection is retried after 0.5 s, doubling up to 10 s, until one is authenticated",
     [("drop",), ("fire",)] * 7 + [("open",), ("recv", [AUTH_OK]), ("drop",)],
     {"waits": [500, 1000, 2000, 4000, 8000, 10000, 10000, 500], "sockets": 8}),
    ("a new connection subscribes from the last change applied",
     [("open",), ("recv", [AUTH_OK, output(1, "a", True), output(2, "b", False)]),
      ("drop",), ("fire",), ("open",), ("recv", [AUTH_OK])],
     {"sent": ["auth dev-1", "subscribe 0 styled", "auth dev-1", "subscribe 2 styled"],
      "events": ["connecting", "connected", "text a", "text ab", "disconnected 500",
                 "connecting", "connected"]}),
    ("a gap reconnects at once and subscribes from 0; the old socket's close is ignored",
     [("open",), ("recv", [AUTH_OK, output(1, "a", True), output(3, "c", False)]),
      ("drop", 0), ("open",), ("recv", [AUTH_OK, output(2, "abc", True)])],
     {"sent": ["auth dev-1", "subscribe 0 styled", "auth dev-1", "subscribe 0 styled"], "waits": [],
      "closed_by_page": [True, False],
      "events": ["connecting", "connected", "text a", "resync missed", "connecting",
                 "connected", "text abc"]}),
    ("a restarted agent's tail first reconnects and subscribes from 0",
     [("open",), ("recv", [AUTH_OK, output(1, "a", True), output(2, "b", False)]),
      ("drop",), ("fire",), ("open",), ("recv", [AUTH_OK, output(1, "x", False)]),
      ("open",), ("recv", [AUTH_OK])],
     {"sent": ["auth dev-1", "subscribe 0 styled", "auth dev-1", "subscribe 2 styled", "auth dev-1",
               "subscribe 0 styled"],
      "closed_by_page": [False, True, False],
      "events": ["connecting", "connected", "text a", "text ab", "disconnected 500",
                 "connecting", "connected", "resync restarted", "connecting", "connected"]}),
    ("an auth refused for a rate limit keeps the credentials and tries again after the wait",
     [("open",), ("recv", [{"type": "auth_error", "payload": {"code": "rate_limited"}},
                           {"type": "status", "payload": {"reason": "too many attempts",
                                                          "code": "rate_limited"}}]),
      ("drop",), ("fire",), ("open",), ("recv", [AUTH_OK])],
     {"sent": ["auth dev-1", "auth dev-1", "subscribe 0 styled"], "closed_by_page": [True, False],
      "events": ["connecting", "rate limited", "disconnected 500", "connecting", "connected"]}),
    ("an auth refused for its credentials stops for good, told by the code alone",
     [("open",), ("recv", [{"type": "auth_error", "payload": {"code": "invalid_credentials"}}]),
      ("drop",), ("fire",)],
     {"waits": [], "sockets": 1, "closed_by_page": [True],
      "events": ["connecting", "revoked", "nothing to fire"]}),
    ("input goes out only while authenticated and subscribed; refusals are reported",
     [("send",), ("open",), ("send",), ("recv", [AUTH_OK]), ("send",),
      ("recv", [{"type": "status", "payload": {"reason": "tmux error", "code": "tmux_error"}},
                {"type": "command_blocked", "payload": {"rule": "denylist", "command": "x"}}]),
      ("drop",), ("send",)],
     {"events": ["connecting", "sent false", "sent false", "connected", "sent true",
                 "status tmux error", "blocked denylist", "disconnected 500", "sent false"]}),
    ("the role comes with the auth and with each change; an agent without roles drives",
     [("open",), ("recv", [AUTH_OK, {"type": "role", "payload": {"role": "watch"}}]), ("drop",),
      ("fire",), ("open",),
      ("recv", [{"type": "auth_ok", "payload": {"role": "watch"}},
                {"type": "role", "payload": {"role": "drive"}}])],
     {"roles": ["drive", "watch", "watch", "drive"]}),
]


class PageLoadTest(browser_support.BrowserTest):
    def world(self):
        _, agent, driver = self.shared_world()
        return agent, driver

    def test_page_and_its_files_load_from_the_agent(self):
        agent, driver = self.world()
        # Whatever an earlier test left in the log is not this page's.
        driver.get_log("browser")

        driver.get(agent.url("/"))
        self.wait(driver, lambda d: d.execute_script("return document.readyState") == "complete")

        self.assertEqual(driver.current_url, agent.url("/"))
        self.assertEqual(driver.execute_script("return document.contentType"), "text/html")
        self.assertNotEqual(driver.title, "")
        fetched = driver.execute_script(_FETCHED)
        self.assertTrue(any(url.endswith(".js") for url, _ in fetched), fetched)
        for url, status in fetched:
            self.assertTrue(url.startswith(agent.url("/")), url)
            self.assertEqual(status, 200, url)
        errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
        self.assertEqual(errors, [])

    def run_cases(self, script, cases):
        agent, driver = self.world()
        driver.get(agent.url("/"))
        results = driver.execute_async_script(script, [c[1] for c in cases])
        self.assertIsInstance(results, list, results)
        return results

    def test_changes_are_applied_by_number(self):
        results = self.run_cases(_RUN_CHANGES, CHANGE_CASES)
        for (what, _, actions, text, last), got in zip(CHANGE_CASES, results):
            with self.subTest(what):
                self.assertEqual(got, {"actions": actions, "text": text, "last": last})

    def test_keys_become_tmux_key_names_in_few_messages(self):
        agent, driver = self.world()
        driver.get(agent.url("/"))
        got = driver.execute_async_script(_RUN_KEYS, {
            "keys": [[ev, sticky] for _, ev, sticky, _ in KEY_CASES],
            "inputs": [[ev, sticky] for _, ev, sticky, _ in INPUT_CASES],
            "batches": [steps for _, steps, _ in BATCH_CASES],
        })
        self.assertIsInstance(got, dict, got)
        for (what, _, _, expected), item in zip(KEY_CASES, got["keys"]):
            with self.subTest(what):
                self.assertEqual(item, expected)
        for (what, _, _, expected), items in zip(INPUT_CASES, got["inputs"]):
            with self.subTest(what):
                self.assertEqual(items, expected)
        for (what, _, expected), rec in zip(BATCH_CASES, got["batches"]):
            with self.subTest(what):
                self.assertEqual(rec, expected)

    def test_live_connection_retries_and_resumes(self):
        results = self.run_cases(_RUN_LIVE, LIVE_CASES)
        for (what, _, expected), got in zip(LIVE_CASES, results):
            with self.subTest(what):
                self.assertEqual({k: got[k] for k in expected}, expected, got)


if __name__ == "__main__":
    browser_support.main()
