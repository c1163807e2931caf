"""What the browser tests share: a private tmux server, the real agent on a
loopback port, a headless Chromium driven through ChromeDriver, and a
deadline for the whole test.

Every test builds its world in a BrowserTest (a unittest.TestCase):

    class PageTest(browser_support.BrowserTest):
        def test_page_loads(self):
            tmux = self.start_tmux()
            agent = self.start_agent(tmux)
            driver = self.new_driver()
            driver.get(agent.url("/"))

Whatever a test starts is stopped when the test ends, failed or not: the
browser, the agent, the tmux server, and their scratch directories. A test
that runs past TEST_DEADLINE_S is interrupted (and cleaned up) before the
runner's own timeout could kill it with its children still alive.

Runs only with Debian's /usr/bin/python3, whose selenium package talks to
Debian's chromium and chromium-driver; without them the test exits with
SKIP_EXIT_CODE, which CTest reports as skipped.
"""

import contextlib
import itertools
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
# CTest's SKIP_RETURN_CODE for these tests.
SKIP_EXIT_CODE = 77
# Below the CTest timeout, so that cleanup runs before the runner kills us.
TEST_DEADLINE_S = 150

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:  # reported by main()
    webdriver = None


def missing_browser():
    """What is missing to drive the browser, or None."""
    if webdriver is None:
        return "python3-selenium"
    for path in (CHROMIUM, CHROMEDRIVER):
        if not os.access(path, os.X_OK):
            return path
    return None


def wait_until(condition, timeout=10.0, interval=0.05, what="condition"):
    """Polls condition() until it returns a true value, which is returned;
    raises AssertionError naming `what` on timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


_REAPER_SH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support",
                          "reaper.sh")
_reaper = None
_reaper_ids = itertools.count(1)


def end_with_this_process(what):
    """Puts `what` ("pid PID", or "tmux PID SOCKET_DIR" for a tmux server) on
    the list of the guard (tests/support/reaper.sh) that ends it should this
    process end without doing so itself (a crash, SIGKILL at a ctest
    timeout); returns the number to forget it by."""
    global _reaper
    if _reaper is None:
        # os.pipe's ends are not inherited by children: only this process
        # holds the write end, so the guard sees its end when this one ends.
        r, w = os.pipe()
        subprocess.run(["sh", _REAPER_SH], stdin=r, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        os.close(r)
        _reaper = os.fdopen(w, "w", buffering=1)
    n = next(_reaper_ids)
    _reaper.write(f"+{n} {what}\n")
    return n


def forget(n):
    """Takes `n` off the guard's list: this process ended it itself."""
    _reaper.write(f"-{n}\n")


class TmuxServer:
    """A tmux server on a private socket directory with one detached
    session, "main", whose panes run /bin/sh with the prompt "$ ". Ended by
    close(), or by the guard should the test process end first; it carries
    @kavro_test_run, by which the check after the tests finds it."""

    def __init__(self, session="main", cols=120, rows=40):
        self.dir = tempfile.mkdtemp(prefix="kavro-web-tmux-")
        self.session = session
        self.program = shutil.which("tmux")
        if self.program is None:
            raise AssertionError("tmux is not installed")
        self.env = dict(os.environ, TMUX_TMPDIR=self.dir)
        self.env.pop("TMUX", None)
        self._started = False
        # -f /dev/null: the user's ~/.tmux.conf must not shape the server.
        self.run("-f", "/dev/null",
                 "set-option", "-g", "default-shell", "/bin/sh", ";",
                 "set-option", "-g", "default-command", "exec env PS1='$ ' /bin/sh", ";",
                 "set-option", "-g", "@kavro_test_run", os.environ.get("KAVRO_TEST_RUN", ""), ";",
                 "new-session", "-d", "-s", session, "-x", str(cols), "-y", str(rows))
        self._started = True
        self._pid = int(self.run("display-message", "-p", "#{pid}"))
        self._guard = end_with_this_process(f"tmux {self._pid} {self.dir}")
        self.wait_for_text(self.first_pane(), "$")

    def first_pane(self):
        return self.session + ":0.0"

    def run(self, *args):
        """Runs the tmux client against this server; its output, or
        AssertionError when it fails."""
        r = subprocess.run([self.program, *args], env=self.env, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise AssertionError(f"tmux {' '.join(args)} failed ({r.returncode}): "
                                 f"{r.stdout}{r.stderr}")
        return r.stdout

    def capture(self, pane):
        return self.run("capture-pane", "-p", "-t", pane)

    def wait_for_text(self, pane, text, timeout=10.0):
        wait_until(lambda: text in self.capture(pane), timeout, interval=0.1,
                   what=f"{text!r} in pane {pane}")

    def close(self):
        if self._started:
            try:
                subprocess.run([self.program, "kill-server"], env=self.env,
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
            except subprocess.TimeoutExpired:
                pass
            # A server that does not leave within a few seconds is killed.
            deadline = time.monotonic() + 5
            while _alive(self._pid) and time.monotonic() < deadline:
                time.sleep(0.02)
            if _alive(self._pid):
                os.kill(self._pid, signal.SIGKILL)
            forget(self._guard)
            self._started = False
        shutil.rmtree(self.dir, ignore_errors=True)


def _alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


_LISTENING = re.compile(r"kavro-agent listening on \S* \(\S+ \S*:(\d+)\)")


class Agent:
    """The agent (KAVRO_AGENT_BIN) as a child process on a loopback port,
    talking to `tmux`'s server, with its state in a scratch home directory.
    `env` adds or overrides KAVRO_ settings. The first start takes a free
    port; restart() keeps it, as a page that reconnects expects."""

    def __init__(self, tmux, pair_code="246810", admin_token="web-test-admin", env=None,
                 policy=None):
        self.binary = os.environ.get("KAVRO_AGENT_BIN", "kavro-agent")
        self.home = tempfile.mkdtemp(prefix="kavro-web-agent-")
        self.pair_code = pair_code
        self.admin_token = admin_token
        self.port = 0
        # The agent's files: devices.json, audit.log, ...
        self.data_dir = os.path.join(self.home, "data")
        self.env = dict(tmux.env)
        self.env.update({
            "HOME": self.home,
            "KAVRO_DATA_DIR": self.data_dir,
            "KAVRO_PAIR_CODE": pair_code,
            "KAVRO_ADMIN_TOKEN": admin_token,
            "KAVRO_READ_INTERVAL_MS": "100",
        })
        self.env.update(env or {})
        self.data_dir = self.env["KAVRO_DATA_DIR"]
        if policy is not None:
            # The agent reads its policy once, at start.
            os.makedirs(self.data_dir, mode=0o700, exist_ok=True)
            with open(os.path.join(self.data_dir, "policy.yaml"), "w", encoding="utf-8") as f:
                f.write(policy)
        self._proc = None
        self._log_path = os.path.join(self.home, "agent.log")
        self.start()

    def start(self, timeout=15.0):
        env = dict(self.env, KAVRO_ADDR=f"127.0.0.1:{self.port}")
        # The log keeps every run's lines; only this run's listening line
        # counts.
        with open(self._log_path, "ab") as log:
            offset = log.tell()
            self._proc = subprocess.Popen([self.binary], env=env, stdin=subprocess.DEVNULL,
                                          stdout=log, stderr=subprocess.STDOUT)
        self._guard = end_with_this_process(f"pid {self._proc.pid}")

        def listening():
            m = _LISTENING.search(self.log()[offset:])
            if m:
                return int(m.group(1))
            if self._proc.poll() is not None:
                raise AssertionError(f"agent exited ({self._proc.returncode}):\n{self.log()}")
            return None

        self.port = wait_until(listening, timeout, what="the agent's listening line")

    def stop(self, timeout=10.0):
        if self._proc is None:
            return
        self._proc.send_signal(signal.SIGTERM)
        try:
            self._proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait()
        forget(self._guard)
        self._proc = None

    def restart(self):
        """Stops the agent and starts it again on the same port; the agent
        may take a moment to bind it again."""
        self.stop()
        self.start()

    def log(self):
        with open(self._log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"

    def close(self):
        self.stop()
        shutil.rmtree(self.home, ignore_errors=True)


def pair_over_http(agent):
    """Pairs a device with `agent` over its API: the pairing answer
    (device_id, device_token, ...)."""
    req = urllib.request.Request(
        agent.url("/api/v1/pair/start"), method="POST",
        data=json.dumps({"pair_code": agent.pair_code}).encode(),
        headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.load(r)


@contextlib.contextmanager
def bench_world(agent_env=None):
    """For benchmarks: a tmux server, an agent talking to it (with
    `agent_env` on top of its settings) and a browser, all ended on leaving
    the block."""
    with contextlib.ExitStack() as stack:
        tmux = TmuxServer()
        stack.callback(tmux.close)
        agent = Agent(tmux, env=agent_env)
        stack.callback(agent.close)
        driver = new_driver()
        stack.callback(driver.quit)
        yield tmux, agent, driver


def new_driver(width=360, height=640, args=(), prefs=None):
    """A headless Chromium of the given window size, extra command-line
    `args` and profile `prefs` (such as a minimum font size), with its
    console log readable through driver.get_log("browser")."""
    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu",
              f"--window-size={width},{height}", *args):
        opts.add_argument(a)
    if prefs:
        opts.add_experimental_option("prefs", prefs)
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=opts)
    # Headless windows have a minimum width above a phone's; the page is
    # laid out at exactly the asked size, as a phone's screen (touch
    # included) below 600 pixels.
    phone = width < 600
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": width, "height": height, "deviceScaleFactor": 1, "mobile": phone})
    driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": phone})
    driver.set_page_load_timeout(30)
    driver.set_script_timeout(30)
    return driver


class _Deadline(Exception):
    pass


class BrowserTest(unittest.TestCase):
    """A test case whose tmux servers, agents and browsers are stopped when
    each test ends, within TEST_DEADLINE_S."""

    def setUp(self):
        def expire(signum, frame):
            raise _Deadline(f"test ran past {TEST_DEADLINE_S} s")
        signal.signal(signal.SIGALRM, expire)
        signal.alarm(TEST_DEADLINE_S)
        # Cleanups run last in, first out: browsers, then agents, then tmux.
        self.addCleanup(signal.alarm, 0)

    @classmethod
    def shared_world(cls):
        """The tmux server, agent and browser that all tests of the class
        share (a browser start each would cost more than the tests): made by
        the first test that asks, within its deadline, and stopped after the
        last test of the class."""
        if cls.__dict__.get("_shared") is None:
            tmux = TmuxServer()
            cls.addClassCleanup(tmux.close)
            agent = Agent(tmux)
            cls.addClassCleanup(agent.close)
            driver = new_driver()
            cls.addClassCleanup(driver.quit)
            cls._shared = (tmux, agent, driver)
        return cls._shared

    def start_tmux(self, **kwargs):
        tmux = TmuxServer(**kwargs)
        self.addCleanup(tmux.close)
        return tmux

    def start_agent(self, tmux, **kwargs):
        agent = Agent(tmux, **kwargs)
        self.addCleanup(agent.close)
        return agent

    def new_driver(self, **kwargs):
        driver = new_driver(**kwargs)
        self.addCleanup(driver.quit)
        return driver

    def wait(self, driver, condition, timeout=15.0):
        """WebDriverWait for condition(driver)."""
        return WebDriverWait(driver, timeout).until(condition)


def main():
    """Runs the calling module's tests, or skips them all when the browser
    is not installed."""
    missing = missing_browser()
    if missing is not None:
        print(f"skipped: {missing} is not installed (scripts/install-deps.sh)")
        sys.exit(SKIP_EXIT_CODE)
    unittest.main(module="__main__", verbosity=2)
