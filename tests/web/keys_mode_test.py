"""Keys mode in the pane view against a real agent and a real tmux: every
key goes to the pane as typed, so a pager, an editor and Ctrl/Alt keys work
from the page, soft keyboards' text arrives through beforeinput, fast typing
arrives whole, and the policy still judges the shell line the keys make.
The tests share one tmux server, agent and browser (a browser start each
would cost more than the tests); each starts and ends at the shell's
prompt."""

import os

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

import browser_support
from client_page import PANE, SharedPageTest

class KeysModeTest(SharedPageTest):
    files_prefix = "kavro-web-keys-"

    def world(self):
        """The shared tmux server, agent and browser, with a paired page
        whose pane is open in keys mode, made by the first test."""
        page = self.shared_page(lambda p: p.by_id("keys-mode").click())
        tmux = self.tmux
        # A clear screen with only the prompt, whatever the test before did.
        tmux.run("send-keys", "-t", PANE, "-l", "clear")
        tmux.run("send-keys", "-t", PANE, "Enter")
        tmux.run("clear-history", "-t", PANE)
        browser_support.wait_until(lambda: self.screen() == ["$"], what="a clear screen")
        page.by_id("line").click()
        return page

    def screen(self):
        """The pane's lines, trailing blanks and empty lines left out."""
        return [line.rstrip() for line in self.tmux.capture(PANE).split("\n") if line.strip()]

    def top_line(self):
        return self.tmux.capture(PANE).split("\n")[0].rstrip()

    def current_command(self):
        return self.tmux.run("display-message", "-p", "-t", PANE,
                             "#{pane_current_command}").strip()

    def wait_command(self, name):
        browser_support.wait_until(lambda: self.current_command() == name,
                                   what=f"{name} in the foreground")

    def type_keys(self, page, *keys):
        page.by_id("line").send_keys(*keys)

    def test_keys_mode_is_shown_and_remembered(self):
        page = self.world()
        self.assertEqual(page.by_id("keys-mode").get_attribute("aria-pressed"), "true")
        self.assertTrue(page.visible("keys-badge"))
        self.assertFalse(page.visible("send"))
        # Tapping the view opens the keyboard: the focus goes to the keys.
        page.by_id("out").click()
        self.assertEqual(page.driver.execute_script("return document.activeElement.id"), "line")
        page.driver.refresh()
        page.wait(lambda: page.visible("pane"))
        page.wait_state("connected")
        self.assertEqual(page.by_id("keys-mode").get_attribute("aria-pressed"), "true")

    def test_pager_scrolls_and_quits_without_enter(self):
        page = self.world()
        path = os.path.join(self.files, "long.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.writelines(f"line-{i:03d}\n" for i in range(1, 301))
        self.type_keys(page, f"less {path}", Keys.ENTER)
        self.tmux.wait_for_text(PANE, "line-001")
        self.wait_command("less")
        self.type_keys(page, Keys.DOWN)
        browser_support.wait_until(lambda: self.top_line() == "line-002", what="one line down")
        self.type_keys(page, Keys.PAGE_DOWN)
        browser_support.wait_until(lambda: self.top_line() not in ("line-001", "line-002"),
                                   what="a page down")
        top = int(self.top_line().split("-")[1])
        self.assertGreater(top, 30)
        self.type_keys(page, "q")
        self.wait_command("sh")
        # No Enter reached the shell: its prompt shows once, after the
        # command line.
        browser_support.wait_until(lambda: self.screen()[-1] == "$", what="the prompt")
        self.assertEqual(self.screen(), [f"$ less {path}", "$"])

    def test_editor_takes_insert_text_escape_and_commands(self):
        page = self.world()
        # (file, how vi is left, what the file holds then)
        for name, leave, kept in (("written.txt", ":wq", "typed in keys mode\n"),
                                  ("dropped.txt", ":q!", None)):
            with self.subTest(leave):
                path = os.path.join(self.files, name)
                self.type_keys(page, f"vi {path}", Keys.ENTER)
                self.wait_command("vi")
                browser_support.wait_until(lambda: "~" in self.screen(), what="vi's empty buffer")
                self.type_keys(page, "i", "typed in keys mode", Keys.ESCAPE, leave, Keys.ENTER)
                self.wait_command("sh")
                if kept is None:
                    self.assertFalse(os.path.exists(path))
                else:
                    with open(path, encoding="utf-8") as f:
                        self.assertEqual(f.read(), kept)

    def test_ctrl_and_alt_keys_from_a_hardware_keyboard(self):
        page = self.world()
        self.type_keys(page, "cat -v", Keys.ENTER)
        self.wait_command("cat")
        line = page.by_id("line")
        ActionChains(page.driver).key_down(Keys.ALT, line).send_keys("x").key_up(Keys.ALT) \
            .send_keys(Keys.ENTER).perform()
        # cat -v shows the Escape that Alt puts before the letter.
        self.tmux.wait_for_text(PANE, "^[x")
        ActionChains(page.driver).key_down(Keys.CONTROL, line).send_keys("c") \
            .key_up(Keys.CONTROL).perform()
        self.wait_command("sh")

    def test_soft_keyboard_text_arrives_whole(self):
        page = self.world()
        # What a soft keyboard (or an IME committing) inserts: beforeinput
        # events with text, and one for its Enter.
        page.driver.execute_cdp_cmd("Input.insertText", {"text": "echo soft-$((6*7))"})
        page.driver.execute_script("""
            document.getElementById('line').dispatchEvent(new InputEvent('beforeinput',
                {inputType: 'insertLineBreak', bubbles: true, cancelable: true}));""")
        self.tmux.wait_for_text(PANE, "\nsoft-42\n")
        self.assertEqual(page.by_id("line").get_attribute("value"), "")

    def test_denied_line_typed_key_by_key_is_never_entered(self):
        page = self.world()
        kept = os.path.join(self.files, "kept")
        os.makedirs(kept, exist_ok=True)
        for ch in f"rm -rf {kept}":
            self.type_keys(page, ch)
        self.type_keys(page, Keys.ENTER)
        page.wait_message("refused by the denylist rule")
        # Cleared in place of Enter: the prompt stands alone again.
        browser_support.wait_until(lambda: self.screen() == ["$"], what="the line cleared")
        self.assertTrue(os.path.isdir(kept))

    def test_fast_typing_arrives_in_order_and_whole(self):
        page = self.world()
        text = "".join(chr(ord("a") + i % 26) for i in range(200))
        self.type_keys(page, "echo " + text, Keys.ENTER)
        # Wider than the pane: its wrapped lines joined.
        browser_support.wait_until(
            lambda: "\n" + text + "\n" in self.tmux.run("capture-pane", "-p", "-J", "-t", PANE),
            what="the echoed text")

    def test_key_bar_keys_and_choosing_them(self):
        page = self.world()
        self.type_keys(page, "cat -v", Keys.ENTER)
        self.wait_command("cat")
        page.by_id("more").click()
        self.assertTrue(page.visible("more-keys"))
        # Alt is sticky, as Ctrl is: Alt then PgUp is M-PPage.
        page.by_id("alt").click()
        self.assertEqual(page.by_id("alt").get_attribute("aria-pressed"), "true")
        page.driver.find_element("css selector", '#more-keys button[data-key="PPage"]').click()
        self.assertEqual(page.by_id("alt").get_attribute("aria-pressed"), "false")
        page.driver.find_element("css selector", '#more-keys button[data-key="F5"]').click()
        self.type_keys(page, Keys.ENTER)
        # tmux sends Alt-PgUp in xterm's form.
        self.tmux.wait_for_text(PANE, "^[[5;3~^[[15~")
        page.press_key("^C")
        self.wait_command("sh")

        page.by_id("choose-keys").click()
        page.wait(lambda: page.by_id("dlg").get_attribute("open") is not None)
        field = page.by_id("dlg-input")
        field.clear()
        field.send_keys("Up Down C-r", Keys.ENTER)
        page.wait(lambda: [b.text for b in page.by_id("keys").find_elements("tag name", "button")]
                  == ["\u2191", "\u2193", "^R", "\u22ef"])
        page.driver.refresh()
        page.wait(lambda: page.visible("pane"))
        page.wait_state("connected")
        self.assertEqual([b.get_attribute("data-key")
                          for b in page.by_id("keys").find_elements("tag name", "button")],
                         ["Up", "Down", "C-r", None])


if __name__ == "__main__":
    browser_support.main()
