"""The browser client's pane view: what panes hold is shown as text, whatever
it looks like; the view follows new output unless the reader scrolled up;
and the page is laid out for a phone's screen (with a screenshot for a
person to look at) and a desktop's, and can be installed."""

import os

import browser_support
from client_page import PANE, ClientPage, PageTest

# Whether the page scrolls sideways, and whether the pane text, the key bar
# and the input line are all on the screen.
_LAYOUT = """
const inView = (id) => {
  const r = document.getElementById(id).getBoundingClientRect();
  return r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
};
return {width: innerWidth, height: innerHeight,
        overflow: document.documentElement.scrollWidth > innerWidth,
        out: inView('out'), keys: inView('keys'), line: inView('line')};
"""


class PageViewTest(PageTest):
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

    def test_view_follows_output_unless_scrolled_up(self):
        page = self.page()
        page.pair()
        page.open_pane()
        page.type_line("seq 1 300")
        page.wait_out_line("300")

        def at_bottom():
            return page.driver.execute_script(
                "const o = document.getElementById('out');"
                "return o.scrollHeight - o.clientHeight - o.scrollTop < 2")
        page.wait(at_bottom)

        # Scrolled up, the view stays where the reader is.
        page.driver.execute_script(
            "const o = document.getElementById('out'); o.scrollTop = 0;"
            "o.dispatchEvent(new Event('scroll'))")
        page.type_line("echo up-$((2*5))")
        page.wait_out_line("up-10")
        self.assertEqual(page.driver.execute_script(
            "return document.getElementById('out').scrollTop"), 0)

        # Back at the bottom, it follows again.
        page.driver.execute_script(
            "const o = document.getElementById('out'); o.scrollTop = o.scrollHeight;"
            "o.dispatchEvent(new Event('scroll'))")
        page.type_line("seq 400 500")
        page.wait_out_line("500")
        page.wait(at_bottom)

        # Tapping the text (no selection made) opens the keyboard.
        page.driver.execute_script("document.activeElement.blur()")
        page.by_id("out").click()
        self.assertEqual(page.driver.execute_script("return document.activeElement.id"), "line")

    def test_laid_out_for_a_phone_and_a_desktop(self):
        tmux = self.start_tmux()
        agent = self.start_agent(tmux)
        for width, height in ((360, 640), (1280, 800)):
            with self.subTest(size=f"{width}x{height}"):
                page = ClientPage(self, self.new_driver(width=width, height=height), agent)
                page.pair()
                page.open_pane()
                page.type_line("ls -la /")
                page.wait_out_line("$ ls -la /")

                layout = page.driver.execute_script(_LAYOUT)
                self.assertEqual((layout["width"], layout["height"]), (width, height), layout)
                self.assertEqual(layout, dict(layout, overflow=False, out=True, keys=True,
                                              line=True))
                # Installable: the manifest and its icon are as browsers want them.
                self.assertEqual(
                    page.driver.execute_cdp_cmd("Page.getAppManifest", {})["errors"], [])
                self.assertEqual(page.driver.execute_cdp_cmd(
                    "Page.getInstallabilityErrors", {})["installabilityErrors"], [])
                # Nothing the page does is refused by its Content-Security-Policy.
                self.assertEqual(
                    [e for e in page.driver.get_log("browser") if e["level"] == "SEVERE"], [])
                if width == 360:
                    path = os.path.abspath("screenshot-360x640.png")
                    self.assertTrue(page.driver.save_screenshot(path))
                    print(f"screenshot: {path}")


if __name__ == "__main__":
    browser_support.main()
