#!/usr/bin/python3
"""The pane view applying changes to a big coloured pane: a 200x50 pane with
2,000 lines of history, in headless Chromium against the agent on
loopback and a private tmux server. Each change is one new coloured line
(written to a `cat` in the pane through a fifo): it scrolls the screen into
the history, which tmux keeps between 1,800 and 2,000 lines (it drops a
tenth of a full history at once, and the page then gets the whole text).

Times the page's handling of each output message: the JSON parsed, the
change applied, the lines rendered and the view laid out (the view sticks
to the bottom, which lays it out at once). Reports p50 and p99 over the
first TIMED changes, and the page's element count after CHANGES changes.

    KAVRO_AGENT_BIN=build/gcc/cmd/kavro-agent/kavro-agent \\
        /usr/bin/python3 bench/web/view_render.py [TIMED [CHANGES]]
"""

import json
import os
import shutil
import statistics
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "web"))
import browser_support  # noqa: E402

COLS, ROWS, HISTORY = 200, 50, 2000

# Wraps the page's WebSocket so that each output message's handler is
# timed; installed before the page's own scripts run.
_TIME_MESSAGES = """
(() => {
  const Base = WebSocket;
  window.kavroApply = [];
  window.kavroBytes = 0;
  class Timed extends Base {
    set onmessage(f) {
      super.onmessage = (e) => {
        const t0 = performance.now();
        f.call(this, e);
        const took = performance.now() - t0;
        if (typeof e.data === 'string' && e.data.slice(0, 80).includes('"output"')) {
          window.kavroApply.push(took);
          window.kavroLast = e.data;
        }
      };
    }
    get onmessage() {
      return super.onmessage;
    }
  }
  window.WebSocket = Timed;
})();
"""


def coloured_line(i):
    """A 200-column line of ten coloured stretches (16, 256 and 24-bit)."""
    parts = []
    for k in range(10):
        if k % 3 == 0:
            sgr = f"3{(i + k) % 8}"
        elif k % 3 == 1:
            sgr = f"38;5;{(i * 7 + k) % 256}"
        else:
            sgr = f"38;2;{(i * 3) % 256};{(k * 40) % 256};{(i + k) % 256}"
        parts.append(f"\x1b[{sgr}m" + f"{i}:{k} ".ljust(20, "."))
    return "".join(parts) + "\x1b[0m\n"


def main():
    missing = browser_support.missing_browser()
    if missing is not None:
        sys.exit(f"{missing} is not installed (scripts/install-deps.sh)")
    timed = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    changes = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    scratch = tempfile.mkdtemp(prefix="kavro-bench-view-")
    fifo = os.path.join(scratch, "lines")
    os.mkfifo(fifo)
    # Read and write: opening does not wait for the pane's reader.
    writer = os.open(fifo, os.O_RDWR | os.O_CLOEXEC)
    try:
        with browser_support.bench_world() as (tmux, agent, driver):
            pane = tmux.first_pane()
            tmux.run("resize-window", "-t", pane, "-x", str(COLS), "-y", str(ROWS))
            tmux.run("send-keys", "-t", pane, "-l", f"clear; exec cat {fifo}")
            tmux.run("send-keys", "-t", pane, "Enter")
            os.write(writer, "".join(coloured_line(i) for i in range(HISTORY + ROWS)).encode())
            # tmux drops a tenth of a full history at once: it stays
            # between 1,800 and 2,000 lines from now on.
            last = f"{HISTORY + ROWS - 1}:9 "
            browser_support.wait_until(lambda: last in tmux.capture(pane), timeout=60,
                                       what="the history written")

            creds = browser_support.pair_over_http(agent)
            driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument",
                                   {"source": _TIME_MESSAGES})
            driver.get(agent.url("/"))
            driver.execute_script(
                "localStorage.setItem('kavro.device', arguments[0]);",
                json.dumps({"id": creds["device_id"], "token": creds["device_token"],
                            "name": "bench"}))
            driver.get("about:blank")
            driver.get(agent.url("/#p=" + urllib.parse.quote(pane, safe="")))
            count = lambda: driver.execute_script("return window.kavroApply.length")  # noqa: E731
            browser_support.wait_until(lambda: count() > 0, timeout=30, what="the pane shown")
            # The first (whole) text is not a change to time.
            time.sleep(1)
            seen = count()
            for i in range(changes):
                os.write(writer, coloured_line(HISTORY + ROWS + i).encode())
                browser_support.wait_until(lambda: count() > seen, timeout=10,
                                           interval=0.01, what="the change shown")
                seen = count()
            times = driver.execute_script("return window.kavroApply")
            sample = sorted(times[-changes:][:timed])
            p99 = sample[min(len(sample) - 1, int(round(0.99 * len(sample))) - 1)]
            dom = driver.execute_script(
                "return [document.getElementsByTagName('*').length,"
                " document.querySelectorAll('#screen > div > div').length,"
                " window.kavroLast.length]")
            # What the message's size alone costs: parsing its JSON.
            parse = driver.execute_script("""
                const t = [];
                for (let i = 0; i < 21; i++) {
                  const t0 = performance.now();
                  JSON.parse(window.kavroLast);
                  t.push(performance.now() - t0);
                }
                return t.sort((a, b) => a - b)[10];""")
            print(f"pane view, {COLS}x{ROWS} coloured pane with {HISTORY} history lines, "
                  f"one new line per change, loopback")
            print(f"  apply one change ({len(sample)} changes): p50 "
                  f"{statistics.median(sample):6.2f} ms   p99 {p99:6.2f} ms   "
                  f"max {sample[-1]:6.2f} ms")
            print(f"  of which parsing the message's JSON ({dom[2] / 1e3:.0f} kB): {parse:.2f} ms")
            print(f"  after {len(times)} output messages: {dom[0]} elements in the page, "
                  f"{dom[1]} lines")
    finally:
        os.close(writer)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
