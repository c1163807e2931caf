"""The pane actions of the browser client against a real agent and a real
tmux: a command the policy refuses shows its rule, one that needs confirming
asks and runs once confirmed; split, resize, new window, rename and close;
a watch-only device's view without them; forgetting the device; and the
notice on an unencrypted link to another host."""

import json
import re
import urllib.request

import browser_support
from client_page import PANE, PageTest

# Typed input and commands with these words are refused or need confirming.
POLICY = r"""
denylist:
  - '(?i)\bforbidden-word\b'
confirm_required:
  - '(?i)\bcareful-word\b'
"""


WATCH_CODE = "975310"

# Everything in the pane view that types or acts.
CONTROLS = ("keys", "input-form", "actions")


class PaneActionsTest(PageTest):
    def set_role(self, device_id, role):
        req = urllib.request.Request(
            self.agent.url(f"/api/v1/devices/{device_id}/role"), method="POST",
            data=json.dumps({"role": role}).encode(),
            headers={"Authorization": "Bearer " + self.agent.admin_token})
        with urllib.request.urlopen(req, timeout=10) as r:
            self.assertEqual(json.load(r)["role"], role)

    def test_watch_device_sees_output_and_no_input_controls(self):
        page = self.page(env={"KAVRO_WATCH_PAIR_CODE": WATCH_CODE})
        page.pair(code=WATCH_CODE)
        page.open_pane()

        def watching():
            return page.visible("watch-only") and not any(page.visible(c) for c in CONTROLS)
        self.assertTrue(watching())
        self.tmux.run("send-keys", "-t", PANE, "echo watched-$((6*7))", "Enter")
        page.wait_out_line("watched-42")

        # A role changed while the pane is open applies at once, both ways.
        device_id = page.credentials()["id"]
        self.set_role(device_id, "drive")
        page.wait(lambda: all(page.visible(c) for c in CONTROLS)
                  and not page.visible("watch-only"))
        page.type_line("echo typed-$((6*7))")
        page.wait_out_line("typed-42")
        self.set_role(device_id, "watch")
        page.wait(watching)


    def test_policy_refusals_show_their_rule_and_confirmed_commands_run(self):
        page = self.page(policy=POLICY)
        page.pair()
        page.open_pane()

        # Typed input is never confirmed: both lists refuse it, by name.
        for text, rule in (("echo forbidden-word", "denylist"),
                           ("echo careful-word", "confirm_required")):
            with self.subTest(rule=rule):
                page.type_line(text)
                page.wait_message(f"refused by the {rule} rule")
                self.assertIn(text, page.message())

        # A denylisted command from Run command is refused with its rule.
        page.action("run")
        page.answer(value="echo forbidden-word")
        page.wait_message("Refused by the denylist rule")

        # A command that needs confirming asks first, and runs once confirmed.
        page.action("run")
        page.answer(value="echo careful-word-$((6*7))")
        question = page.dialog_text()
        self.assertIn("echo careful-word-$((6*7))", question)
        self.assertNotIn("careful-word", self.tmux.capture(PANE))
        page.answer(ok=True)
        page.wait_out_line("careful-word-42")
        self.assertEqual(page.message(), "Command sent.")
        # Nothing refused ever reached the pane.
        self.assertNotIn("forbidden-word", self.tmux.capture(PANE))

    def test_split_resize_new_window_rename_and_close(self):
        page = self.page()
        page.pair()
        page.open_pane()

        def geometry(pane):
            out = self.tmux.run("display-message", "-p", "-t", pane, "#{pane_left} #{pane_top}")
            return [int(n) for n in out.split()]

        # Both splits put the new pane right after the one split.
        for action, beside in (("split-h", True), ("split-v", False)):
            with self.subTest(action=action):
                page.action(action)
                page.wait_message("New pane main:0.1.")
                left, top = geometry("main:0.1")
                self.assertEqual((left > 0, top > 0), (beside, not beside))
        # Sized to the view: beside another pane, its width can follow.
        page.action("resize")
        page.wait_message("Asked for ")
        cols, rows = (int(n) for n in re.search(r"Asked for (\d+)×(\d+)", page.message()).groups())
        self.assertGreaterEqual(cols, 20)
        self.assertLess(cols, 120)
        page.wait(lambda: self.tmux.run("display-message", "-p", "-t", PANE, "#{pane_width}")
                  == f"{cols}\n")

        page.action("new-window")
        page.answer(value="built")
        page.wait_message("New window with pane main:1.0.")
        self.assertEqual(self.tmux.run("display-message", "-p", "-t", "main:1", "#{window_name}"),
                         "built\n")
        page.action("rename")
        page.answer(value="renamed")
        page.wait_message("Window renamed.")
        self.assertEqual(self.tmux.run("display-message", "-p", "-t", "main:0", "#{window_name}"),
                         "renamed\n")
        self.assertIn("renamed", page.text("pane-name"))

        # Closing asks first; cancelled, the pane stays.
        pane_id = self.tmux.run("display-message", "-p", "-t", PANE, "#{pane_id}").strip()

        def open_panes():
            return self.tmux.run("list-panes", "-a", "-F", "#{pane_id}").split()
        page.action("close")
        page.answer(ok=False)
        page.action("close")
        page.answer(ok=True)
        page.wait(lambda: page.by_id("list").is_displayed())
        self.assertNotIn(pane_id, open_panes())
        self.assertEqual(len(open_panes()), 3)

    def test_forget_this_device_revokes_it(self):
        page = self.page()
        page.pair()
        device_id = page.credentials()["id"]

        page.by_id("forget").click()
        page.answer(ok=True)
        page.wait(lambda: page.by_id("pair").is_displayed())
        self.assertIsNone(page.credentials())
        req = urllib.request.Request(
            self.agent.url("/api/v1/devices"),
            headers={"Authorization": "Bearer " + self.agent.admin_token})
        with urllib.request.urlopen(req, timeout=10) as r:
            devices = json.load(r)["devices"]
        self.assertEqual([d["revoked"] for d in devices if d["device_id"] == device_id], [True])

    def test_unencrypted_link_to_another_host_says_so(self):
        tmux = self.start_tmux()
        agent = self.start_agent(tmux)
        driver = self.new_driver(args=("--host-resolver-rules=MAP kavro-lan.test 127.0.0.1",))
        for host, shown in (("127.0.0.1", False), ("localhost", False), ("kavro-lan.test", True)):
            with self.subTest(host=host):
                driver.get(f"http://{host}:{agent.port}/")
                self.wait(driver, lambda d: d.execute_script(
                    "return document.readyState") == "complete")
                self.assertEqual(driver.find_element("id", "insecure").is_displayed(), shown)
                self.assertTrue(driver.find_element("id", "pair").is_displayed())


if __name__ == "__main__":
    browser_support.main()
