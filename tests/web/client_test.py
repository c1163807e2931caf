"""The browser client against a real agent and a real tmux: pairing through
the page and the pane list."""

import browser_support
from client_page import PANE, PageTest


class ClientTest(PageTest):
    def test_pairs_through_the_page_and_keeps_the_token_out_of_sight(self):
        page = self.page()
        # A wrong code is refused, and nothing is stored.
        page.driver.get(self.agent.url("/") + "#code=13579")
        page.wait(lambda: page.by_id("pair").is_displayed())
        page.by_id("pair-form").find_element("css selector", "button").click()
        page.wait(lambda: "Wrong pair code" in page.text("pair-msg"))
        self.assertIsNone(page.credentials())

        page.pair("my phone")

        creds = page.credentials()
        self.assertTrue(creds["id"])
        self.assertTrue(creds["token"])
        self.assertEqual(creds["name"], "my phone")
        # The fragment with the code is gone from the address bar.
        self.assertNotIn("#code", page.driver.current_url)
        self.assertNotIn(self.agent.pair_code, page.driver.current_url)
        self.assertEqual(page.pane_buttons(), [PANE])
        self.assertIn("my phone", page.text("device"))

        page.open_pane()
        token = creds["token"]
        self.assertNotIn(token, page.driver.current_url)
        self.assertNotIn(token, page.driver.execute_script(
            "return document.documentElement.outerHTML"))
        for entry in page.driver.get_log("browser"):
            self.assertNotIn(token, entry["message"])

    def test_lists_panes_by_session_and_window(self):
        tmux = self.start_tmux()
        tmux.run("rename-window", "-t", "main:0", "editor")
        tmux.run("split-window", "-t", PANE)
        tmux.run("new-window", "-t", "main", "-n", "logs")
        tmux.run("new-session", "-d", "-s", "other")
        page = self.page(tmux)
        page.pair()
        page.wait(lambda: len(page.pane_buttons()) == 4)

        groups = page.driver.execute_script("""
            return [...document.querySelectorAll('#sessions > section')].map((s) => [
              s.querySelector('h2').textContent,
              [...s.querySelectorAll('h3')].map((h) => h.textContent),
              [...s.querySelectorAll('button[data-pane]')].map((b) => b.dataset.pane)]);
        """)
        self.assertEqual(groups, [
            ["main", ["0: editor", "1: logs"], ["main:0.0", "main:0.1", "main:1.0"]],
            ["other", ["0: sh"], ["other:0.0"]],
        ])

        # New windows show after Refresh, and on coming back to the page.
        tmux.run("new-window", "-t", "other", "-n", "added")
        page.by_id("refresh").click()
        page.wait(lambda: "other:1.0" in page.pane_buttons())
        tmux.run("new-window", "-t", "other", "-n", "more")
        page.driver.execute_script("document.dispatchEvent(new Event('visibilitychange'))")
        page.wait(lambda: "other:2.0" in page.pane_buttons())



if __name__ == "__main__":
    browser_support.main()
