"""The pane view's input against a real agent and a real tmux: the input
line, a multi-line paste, and the key bar with its Ctrl toggle."""

import json
import os

import browser_support
from client_page import PageTest

KEYS_ALLOWED = r"""
allowlist:
  - '^(Escape|Tab|C-[a-z]|(C-)?(Up|Down|Left|Right))$'
  - '^sleep 1000\n?$'
"""


class InputTest(PageTest):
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

        # Ctrl armed, then a letter typed in the line, from a keyboard or as
        # a soft keyboard inserts it: the key goes out instead of the letter.
        typings = (("key", lambda: page.by_id("line").send_keys("c")),
                   ("soft keyboard", lambda: page.driver.execute_cdp_cmd(
                       "Input.insertText", {"text": "c"})))
        for how, type_c in typings:
            with self.subTest(how=how):
                page.type_line("sleep 1000")
                page.wait(lambda: self.current_command() == "sleep")
                page.press_key("Ctrl")
                self.assertEqual(page.by_id("ctrl").get_attribute("aria-pressed"), "true")
                type_c()
                page.wait(lambda: self.current_command() == "sh")
                self.assertEqual(page.by_id("line").get_attribute("value"), "")
                self.assertEqual(page.by_id("ctrl").get_attribute("aria-pressed"), "false")

    def test_multi_line_paste_types_each_line(self):
        page = self.page()
        page.pair()
        page.open_pane()

        page.by_id("line").click()
        # Inserted at once, as a paste is: the line break does not send.
        page.driver.execute_cdp_cmd("Input.insertText",
                                    {"text": "echo one-$((0+1))\necho two-$((1+1))"})
        self.assertEqual(page.by_id("line").get_attribute("value"),
                         "echo one-$((0+1))\necho two-$((1+1))")
        page.type_line("")
        page.wait_out_line("two-2")
        self.assertIn("one-1", page.out_lines())


    def test_key_bar_sends_tmux_key_names(self):
        # The allowlist the README suggests for the key bar lets every key by.
        page = self.page(policy=KEYS_ALLOWED)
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


if __name__ == "__main__":
    browser_support.main()
