"""The browser client against a real agent and a real tmux: pairing, the
pane list, the pane view and its input line and key bar, hostile pane text
and names, and the page at phone size (with a screenshot for a person to
look at)."""

import json
import os

import browser_support
from client_page import PANE, PageTest


class ClientTest(PageTest):
    def test_pairs_through_the_page_and_keeps_the_token_out_of_sight(self):
        page = self.page()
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
        self.assertNotIn(token, page.driver.execute_script("return document.documentElement.outerHTML"))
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

        # A new window shows after Refresh.
        tmux.run("new-window", "-t", "other", "-n", "added")
        page.by_id("refresh").click()
        page.wait(lambda: "other:1.0" in page.pane_buttons())

    def test_input_line_and_key_bar_drive_the_pane(self):
        page = self.page()
        page.pair()
        page.open_pane()

        page.type_line("echo hello")
        page.wait_out_line("hello")
        self.assertEqual(page.by_id("line").get_attribute("value"), "")

        page.type_line("sleep 1000")
        page.wait(lambda: self.current_command() == "sleep")
        page.press_key("^C")
        page.wait(lambda: self.current_command() == "sh")

        # Ctrl armed, then a letter typed in the line: the key goes out
        # instead of the letter.
        page.type_line("sleep 1000")
        page.wait(lambda: self.current_command() == "sleep")
        page.press_key("Ctrl")
        page.by_id("line").send_keys("c")
        page.wait(lambda: self.current_command() == "sh")
        self.assertEqual(page.by_id("line").get_attribute("value"), "")
        self.assertEqual(page.by_id("ctrl").get_attribute("aria-pressed"), "false")

    def test_key_bar_sends_tmux_key_names(self):
        page = self.page()
        page.pair()
        page.open_pane()
        # Under a running sleep none of the keys reaches the shell's line.
        page.type_line("sleep 1000")
        page.wait(lambda: self.current_command() == "sleep")

        presses = (("Esc", "Escape"), ("Tab", "Tab"), ("↑", "Up"), ("↓", "Down"),
                   ("←", "Left"), ("→", "Right"), ("^D", "C-d"), ("Ctrl", None),
                   ("←", "C-Left"), ("^Z", "C-z"), ("^C", "C-c"))
        for label, _ in presses:
            page.press_key(label)
        sent = [key for _, key in presses if key]

        def typed():
            with open(os.path.join(self.agent.data_dir, "audit.log"), encoding="utf-8") as f:
                entries = [json.loads(line) for line in f if line.strip()]
            return [e["command"] for e in entries
                    if e["action"] == "input" and e["result"] == "sent"]
        page.wait(lambda: len(typed()) >= len(sent) + 1)
        self.assertEqual(typed(), ["sleep 1000\n"] + sent)

    def test_multi_line_paste_types_each_line(self):
        page = self.page()
        page.pair()
        page.open_pane()

        page.by_id("line").click()
        # Inserted at once, as a paste is: the line break does not send.
        page.driver.execute_cdp_cmd("Input.insertText", {"text": "echo one-$((0+1))\necho two-$((1+1))"})
        self.assertEqual(page.by_id("line").get_attribute("value"),
                         "echo one-$((0+1))\necho two-$((1+1))")
        page.type_line("")
        page.wait_out_line("two-2")
        self.assertIn("one-1", page.out_lines())

    def test_pane_text_and_names_are_shown_as_text(self):
        tmux = self.start_tmux()
        window_name = "<script>window.kavroPwned = 2</script>"
        tmux.run("rename-window", "-t", "main:0", window_name)
        img = '<img src=x onerror="window.kavroPwned = 1">'
        tmux.run("send-keys", "-t", PANE, "-l", f"printf '%s\\n' '{img}'")
        tmux.run("send-keys", "-t", PANE, "Enter")
        tmux.wait_for_text(PANE, "\n" + img)
        page = self.page(tmux)
        page.pair()

        self.assertEqual(page.driver.execute_script(
            "return document.querySelector('#sessions h3').textContent"), "0: " + window_name)
        page.open_pane()
        page.wait_out_line(img)
        self.assertIn(window_name, page.text("pane-name"))
        self.assertEqual(page.driver.execute_script("""
            return [document.querySelectorAll('img').length,
                    document.querySelectorAll('script').length,
                    typeof window.kavroPwned]"""), [0, 1, "undefined"])

    def test_phone_size_layout_and_screenshot(self):
        page = self.page()
        page.pair()
        page.open_pane()
        page.type_line("ls -la /")
        page.wait_out_line("$ ls -la /")

        layout = page.driver.execute_script("""
            const inView = (id) => {
              const r = document.getElementById(id).getBoundingClientRect();
              return r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
            };
            return {width: innerWidth, height: innerHeight,
                    overflow: document.documentElement.scrollWidth > innerWidth,
                    out: inView('out'), keys: inView('keys'), line: inView('line')};
        """)
        self.assertEqual((layout["width"], layout["height"]), (360, 640), layout)
        self.assertEqual(layout, dict(layout, overflow=False, out=True, keys=True, line=True))

        path = os.path.abspath("screenshot-360x640.png")
        self.assertTrue(page.driver.save_screenshot(path))
        print(f"screenshot: {path}")


if __name__ == "__main__":
    browser_support.main()
