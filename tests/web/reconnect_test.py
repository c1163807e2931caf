"""The pane view across a lost connection: an agent restarted under the page
(same data directory, same port) is found again by itself and each change is
shown once, input typed meanwhile is not sent, a revoked device stops trying
and says so, and a refusal of its address as rate limited is not taken for
a revocation."""

import json
import os
import time
import urllib.error
import urllib.request

import browser_support
from client_page import PANE, PageTest


class ReconnectTest(PageTest):
    def open(self, **agent_args):
        page = self.page(**agent_args)
        page.pair()
        page.open_pane()
        return page

    @staticmethod
    def set_offline(page, offline):
        page.driver.execute_cdp_cmd("Network.enable", {})
        page.driver.execute_cdp_cmd("Network.emulateNetworkConditions", {
            "offline": offline, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1})

    def restart_under_the_page(self, mode):
        page = self.open(env={"KAVRO_OUTPUT_MODE": mode})
        # A full screen, and a reader that prints each line it reads after a
        # line break of its own: new lines only append to the pane's text
        # (the delta mode sends them as tails) and nothing is echoed.
        page.type_line("seq 1000 1100")
        page.wait_out_line("1100")
        page.type_line("stty -echo; echo reading-$((1+1)); "
                       "while read l; do printf '\\n%s' \"$l\"; done")
        page.wait_out_line("reading-2")
        page.type_line("before-7")
        page.wait_out_line("before-7")
        # Survives only if the page is never reloaded.
        page.driver.execute_script("window.kavroSamePage = true")

        self.agent.stop()
        page.wait_state("disconnected")
        # Output the page can only learn of from the new agent.
        self.tmux.run("send-keys", "-t", PANE, "during-5", "Enter")
        self.tmux.wait_for_text(PANE, "\nduring-5")
        # Typed while disconnected: not sent, and the page says so.
        page.type_line("never-2")
        page.wait_message("Not connected: input not sent.")
        self.assertEqual(page.by_id("line").get_attribute("value"), "never-2")
        page.by_id("line").clear()

        # The page comes back only once the new agent has numbered the pane's
        # text anew, so that its first change after the page subscribes is a
        # tail numbered below the last one the page saw.
        self.set_offline(page, True)
        self.agent.start()
        time.sleep(1)
        self.set_offline(page, False)
        page.wait_state("connected", timeout=30)
        page.type_line("after-8")
        page.wait_out_line("after-8")

        lines = page.out_lines()
        self.assertEqual(lines[-5:], ["reading-2", "", "before-7", "during-5", "after-8"])
        for line in ("before-7", "during-5", "after-8"):
            self.assertEqual(lines.count(line), 1, lines)
        self.assertNotIn("never-2", self.tmux.capture(PANE))
        self.assertTrue(page.driver.execute_script("return window.kavroSamePage"))

    def test_restarted_agent_is_followed_with_whole_snapshots(self):
        self.restart_under_the_page("snapshot")

    def test_restarted_agent_is_followed_with_appended_tails(self):
        self.restart_under_the_page("delta")

    def test_revoked_device_stops_reconnecting_and_says_so(self):
        page = self.open()
        device_id = page.credentials()["id"]

        req = urllib.request.Request(
            self.agent.url(f"/api/v1/devices/{device_id}/revoke"), method="POST",
            headers={"Authorization": "Bearer " + self.agent.admin_token})
        with urllib.request.urlopen(req, timeout=10) as r:
            self.assertEqual(json.load(r), {"revoked": True})

        page.wait_state("revoked")
        self.assertIn("revoked", page.message())
        self.assertIsNone(page.credentials())

        def refused_auths():
            with open(os.path.join(self.agent.data_dir, "audit.log"), encoding="utf-8") as f:
                entries = [json.loads(line) for line in f if line.strip()]
            return [e for e in entries if e["action"] == "auth" and e["result"] == "failed"]

        # Longer than the first three waits of the backoff together: a page
        # that kept trying would have tried again by now.
        attempts = len(refused_auths())
        self.assertEqual(attempts, 1)
        time.sleep(4)
        self.assertEqual(len(refused_auths()), attempts)
        self.assertEqual(page.state(), "revoked")

        # Back leads to pairing.
        page.by_id("back").click()
        page.wait(lambda: page.by_id("pair").is_displayed())

    def test_rate_limited_refusal_keeps_the_credentials_and_tries_again(self):
        page = self.open(env={"KAVRO_AUTH_MAX_FAILURES": "1", "KAVRO_AUTH_WINDOW_SEC": "8"})
        device_id = page.credentials()["id"]
        # One wrong device token from the page's address puts it at the
        # limit for the next 8 s.
        wrong = urllib.request.Request(
            self.agent.url("/api/v1/sessions"),
            headers={"X-Device-Id": device_id, "Authorization": "Bearer wrong"})
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(wrong, timeout=10)
        self.assertEqual(refused.exception.code, 401)
        # Revoked by an admin from another address: the page's session ends,
        # and its next auth from the limited address is refused as rate
        # limited.
        revoke = urllib.request.Request(
            self.agent.url(f"/api/v1/devices/{device_id}/revoke"), method="POST",
            headers={"Authorization": "Bearer " + self.agent.admin_token,
                     "X-Forwarded-For": "198.51.100.7"})
        with urllib.request.urlopen(revoke, timeout=10) as r:
            self.assertEqual(json.load(r), {"revoked": True})

        page.wait_message("Too many failed attempts from this address")
        self.assertEqual(page.credentials()["id"], device_id)
        self.assertNotEqual(page.state(), "revoked")
        # Once the window has moved on, the refusal is the device's own.
        page.wait_state("revoked", timeout=40)
        self.assertIn("revoked", page.message())
        self.assertIsNone(page.credentials())


if __name__ == "__main__":
    browser_support.main()
