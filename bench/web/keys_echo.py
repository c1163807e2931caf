#!/usr/bin/python3
"""Keys mode: time from a key pressed in the page to its echo shown in the
page, in headless Chromium against the agent on loopback and a private tmux
server whose pane runs `cat` (the terminal echoes each key as it comes).

Each key is a real key event (WebDriver); the page notes the moment its
keydown handler runs and the first frame after the pane's text shows one
more "x" than before. Reports p50 and p99 over KEYS keystrokes.

    KAVRO_AGENT_BIN=build/gcc-release/cmd/kavro-agent/kavro-agent \\
        /usr/bin/python3 bench/web/keys_echo.py [KEYS]

Settings such as KAVRO_OUTPUT_WAKE or KAVRO_READ_INTERVAL_MS in the
environment reach the agent.
"""

import json
import os
import statistics
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "web"))
import browser_support  # noqa: E402

# Arms the measurement of the next key: when it is pressed, and when the
# view first shows one more "x" than now.
_ARM = """
const out = document.getElementById('out');
const count = () => (out.textContent.match(/x/g) || []).length;
const want = count() + 1;
window.keyEcho = {down: null, shown: null};
document.getElementById('line').addEventListener('keydown', () => {
  window.keyEcho.down = performance.now();
}, {capture: true, once: true});
const seen = new MutationObserver(() => {
  if (count() < want) return;
  seen.disconnect();
  requestAnimationFrame(() => { window.keyEcho.shown = performance.now(); });
});
seen.observe(out, {childList: true, subtree: true, characterData: true});
"""

_RESULT = """
const e = window.keyEcho;
return e && e.down !== null && e.shown !== null ? e.shown - e.down : null;
"""


def main():
    missing = browser_support.missing_browser()
    if missing is not None:
        sys.exit(f"{missing} is not installed (scripts/install-deps.sh)")
    keys = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    settings = {k: v for k, v in os.environ.items() if k.startswith("KAVRO_")
                and k not in ("KAVRO_AGENT_BIN", "KAVRO_TEST_RUN")}
    with browser_support.bench_world(settings) as (tmux, agent, driver):
        pane = tmux.first_pane()
        tmux.run("send-keys", "-t", pane, "-l", "clear; exec cat")
        tmux.run("send-keys", "-t", pane, "Enter")
        creds = browser_support.pair_over_http(agent)
        driver.get(agent.url("/"))
        driver.execute_script(
            "localStorage.setItem('kavro.device', arguments[0]);"
            "localStorage.setItem('kavro.keysMode', '1');",
            json.dumps({"id": creds["device_id"], "token": creds["device_token"], "name": "bench"}))
        # A new document, which reads the credentials just stored.
        driver.get("about:blank")
        driver.get(agent.url("/#p=" + urllib.parse.quote(pane, safe="")))
        browser_support.wait_until(
            lambda: driver.execute_script(
                "return document.getElementById('conn').dataset.state") == "connected",
            timeout=15, what="the pane connected")
        line = driver.find_element("id", "line")
        line.click()
        times = []
        for i in range(keys):
            if i > 0 and i % 100 == 0:
                # A new line keeps the pane's text short.
                tmux.run("send-keys", "-t", pane, "Enter")
            driver.execute_script(_ARM)
            line.send_keys("x")
            times.append(browser_support.wait_until(
                lambda: driver.execute_script(_RESULT), timeout=10, what="the echo"))
        times.sort()
        p99 = times[min(len(times) - 1, int(round(0.99 * len(times))) - 1)]
        print(f"keys mode, key pressed -> echo shown, {keys} keys, loopback, "
              f"{agent.env.get('KAVRO_READ_INTERVAL_MS', 'default')} ms read interval")
        print(f"  p50 {statistics.median(times):6.1f} ms   p99 {p99:6.1f} ms   "
              f"min {times[0]:6.1f} ms   max {times[-1]:6.1f} ms")

if __name__ == "__main__":
    main()
