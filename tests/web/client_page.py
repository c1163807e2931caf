"""The browser client's page as the tests drive it: pairing through the page,
the pane list, the pane view, its input line, key bar, actions and dialog.
Every wait is for the thing the caller then looks at."""

import shutil
import tempfile

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

import browser_support

# The pane a fresh tmux server of the tests has.
PANE = "main:0.0"

# A pane's text as the view shows it (each line ends with its line break).
_OUT_TEXT = "return document.getElementById('out').textContent.replace(/\\n$/, '')"


def _visible(driver, element_id):
    return driver.execute_script(
        "const e = document.getElementById(arguments[0]); return !!e && !e.closest('[hidden]')",
        element_id)


class ClientPage:
    def __init__(self, test, driver, agent):
        self.test = test
        self.driver = driver
        self.agent = agent

    def wait(self, condition, timeout=15.0):
        return self.test.wait(self.driver, lambda d: condition(), timeout)

    def by_id(self, element_id):
        return self.driver.find_element(By.ID, element_id)

    def text(self, element_id):
        return self.driver.execute_script(
            "return document.getElementById(arguments[0]).textContent", element_id)

    # ---- pairing and the list

    def pair(self, name="test phone", code=None):
        """Opens the page with the pair code (the agent's drive code unless
        given) in the fragment, pairs, and waits for the pane list."""
        code = code or self.agent.pair_code
        self.driver.get(self.agent.url("/") + "#code=" + code)
        self.wait(lambda: _visible(self.driver, "pair"))
        self.test.assertEqual(self.by_id("pair-code").get_attribute("value"), code)
        self.by_id("pair-name").send_keys(name)
        self.by_id("pair-form").find_element(By.CSS_SELECTOR, "button").click()
        self.wait_pane_listed()

    def visible(self, element_id):
        return _visible(self.driver, element_id)

    def credentials(self):
        return self.driver.execute_script("return JSON.parse(localStorage.getItem('kavro.device'))")

    def pane_buttons(self):
        return self.driver.execute_script(
            "return [...document.querySelectorAll('#sessions button[data-pane]')]"
            ".map((b) => b.dataset.pane)")

    def wait_pane_listed(self, pane="main:0.0"):
        self.wait(lambda: _visible(self.driver, "list") and pane in self.pane_buttons())

    # ---- the pane view

    def open_pane(self, pane="main:0.0"):
        """Opens `pane` from the list and waits until it is connected and
        shows the shell's prompt."""
        self.driver.find_element(By.CSS_SELECTOR, f'#sessions button[data-pane="{pane}"]').click()
        self.wait(lambda: _visible(self.driver, "pane"))
        self.wait_state("connected")
        self.wait(lambda: "$" in self.out_text())

    def out_text(self):
        return self.driver.execute_script(_OUT_TEXT)

    def out_lines(self):
        return [line.rstrip() for line in self.out_text().split("\n")]

    def wait_out_line(self, line, timeout=15.0):
        """Waits until the view shows a line that is exactly `line`."""
        self.wait(lambda: line in self.out_lines(), timeout)

    def state(self):
        return self.by_id("conn").get_attribute("data-state")

    def wait_state(self, state, timeout=15.0):
        self.wait(lambda: self.state() == state, timeout)

    def message(self):
        return self.text("pane-msg")

    def wait_message(self, fragment, timeout=15.0):
        self.wait(lambda: fragment in self.message(), timeout)

    def type_line(self, text):
        """Types `text` into the input line and presses Enter."""
        line = self.by_id("line")
        line.send_keys(text)
        line.send_keys(Keys.ENTER)

    def press_key(self, label):
        """Presses the key bar button labelled `label` (Esc, ^C, ...)."""
        for b in self.by_id("keys").find_elements(By.TAG_NAME, "button"):
            if b.text == label:
                b.click()
                return
        raise AssertionError(f"no key {label!r} in the key bar")

    def action(self, element_id):
        """Opens the pane actions and presses one."""
        details = self.by_id("actions")
        if details.get_attribute("open") is None:
            details.find_element(By.TAG_NAME, "summary").click()
        self.by_id(element_id).click()

    # ---- the dialog

    def dialog_text(self):
        """Waits for the dialog to be open and returns its question."""
        self.wait(lambda: self.by_id("dlg").get_attribute("open") is not None)
        return self.text("dlg-text")

    def answer(self, ok=True, value=None):
        """Answers the open dialog, typing `value` into its field first (and
        then Enter for OK)."""
        question = self.dialog_text()
        if value is not None:
            field = self.by_id("dlg-input")
            field.clear()
            field.send_keys(value)
        if value is not None and ok:
            # Enter in the field answers OK.
            self.by_id("dlg-input").send_keys(Keys.ENTER)
        else:
            buttons = self.by_id("dlg").find_elements(By.TAG_NAME, "button")
            [b for b in buttons if (b.get_attribute("value") == "ok") == ok][0].click()
        # Closed, or already asking the next question.
        self.wait(lambda: self.by_id("dlg").get_attribute("open") is None
                  or self.text("dlg-text") != question)


class SharedPageTest(browser_support.BrowserTest):
    """Tests that share one tmux server, agent, browser and paired page
    (made by the first test that asks), with a scratch folder `files`."""
    _page = None
    files_prefix = "kavro-web-"

    def shared_page(self, prepare=None):
        """The class's page, paired and its pane open (then `prepare(page)`,
        once); sets `self.tmux` and `self.agent`."""
        cls = type(self)
        tmux, agent, driver = self.shared_world()
        if cls._page is None:
            cls.files = tempfile.mkdtemp(prefix=cls.files_prefix)
            cls.addClassCleanup(shutil.rmtree, cls.files, True)
            page = ClientPage(self, driver, agent)
            page.pair()
            page.open_pane()
            if prepare is not None:
                prepare(page)
            cls._page = page
        page = cls._page
        page.test = self
        self.tmux = tmux
        self.agent = agent
        return page


class PageTest(browser_support.BrowserTest):
    """A test with a private tmux server, an agent talking to it and the
    page in a phone-sized browser."""

    def page(self, tmux=None, **agent_args):
        self.tmux = tmux or self.start_tmux()
        self.agent = self.start_agent(self.tmux, **agent_args)
        return ClientPage(self, self.new_driver(), self.agent)

    def current_command(self, pane=PANE):
        """The program running in the foreground of `pane`."""
        return self.tmux.run("display-message", "-p", "-t", pane,
                             "#{pane_current_command}").strip()
