#!/usr/bin/python3
"""Time from navigating to a pane's page to the pane's first output shown, in
headless Chromium against the agent on loopback and a private tmux server.

The page marks the moment it first shows pane text ("kavro-first-output" in
the Performance timeline); its start time is counted from the navigation's
start. Measured with the browser cache disabled (every file fetched) and
enabled (files revalidated by their entity tags), over RUNS navigations each.

    KAVRO_AGENT_BIN=build/gcc-release/cmd/kavro-agent/kavro-agent \\
        /usr/bin/python3 bench/web/first_output.py [RUNS]

Debian's chromium, chromium-driver and python3-selenium must be installed
(scripts/install-deps.sh installs them with the test packages).
"""

import json
import os
import statistics
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "web"))
import browser_support  # noqa: E402

_MARK = """
const m = performance.getEntriesByName('kavro-first-output');
return m.length ? m[0].startTime : null;
"""


def measure(driver, url, runs):
    times = []
    for _ in range(runs):
        driver.get("about:blank")
        driver.get(url)
        times.append(browser_support.wait_until(
            lambda: driver.execute_script(_MARK), timeout=30, what="the first output"))
    return times


def main():
    missing = browser_support.missing_browser()
    if missing is not None:
        sys.exit(f"{missing} is not installed (scripts/install-deps.sh)")
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    with browser_support.bench_world() as (tmux, agent, driver):
        tmux.run("send-keys", "-t", tmux.first_pane(), "seq 1 200", "Enter")
        tmux.wait_for_text(tmux.first_pane(), "\n200\n")
        creds = browser_support.pair_over_http(agent)
        driver.get(agent.url("/"))
        driver.execute_script(
            "localStorage.setItem('kavro.device', arguments[0])",
            json.dumps({"id": creds["device_id"], "token": creds["device_token"], "name": "bench"}))
        url = agent.url("/#p=" + urllib.parse.quote(tmux.first_pane(), safe=""))
        driver.execute_cdp_cmd("Network.enable", {})
        print(f"navigation to first output shown, {runs} runs each, loopback, 360x640")
        for label, disabled in (("cache disabled", True), ("cache enabled", False)):
            driver.execute_cdp_cmd("Network.setCacheDisabled", {"cacheDisabled": disabled})
            t = sorted(measure(driver, url, runs))
            print(f"  {label:15s} median {statistics.median(t):6.1f} ms   "
                  f"min {t[0]:6.1f} ms   max {t[-1]:6.1f} ms")

if __name__ == "__main__":
    main()
