"""The page served by the agent loads in a real browser: every file it names
comes from the agent, and the browser reports no error (a file refused by
the Content-Security-Policy or missing would be one)."""

import browser_support

# The files the page itself names, with the status the browser saw.
_FETCHED = """
const named = [...document.querySelectorAll("script[src], link[href]")]
    .map((e) => new URL(e.src || e.href, document.baseURI).href);
const seen = new Map(performance.getEntriesByType("resource")
    .map((r) => [r.name, r.responseStatus]));
return named.map((url) => [url, seen.has(url) ? seen.get(url) : null]);
"""


class PageLoadTest(browser_support.BrowserTest):
    def test_page_and_its_files_load_from_the_agent(self):
        tmux = self.start_tmux()
        agent = self.start_agent(tmux)
        driver = self.new_driver()

        driver.get(agent.url("/"))
        self.wait(driver, lambda d: d.execute_script("return document.readyState") == "complete")

        self.assertEqual(driver.current_url, agent.url("/"))
        self.assertEqual(driver.execute_script("return document.contentType"), "text/html")
        self.assertNotEqual(driver.title, "")
        fetched = driver.execute_script(_FETCHED)
        self.assertTrue(any(url.endswith(".js") for url, _ in fetched), fetched)
        for url, status in fetched:
            self.assertTrue(url.startswith(agent.url("/")), url)
            self.assertEqual(status, 200, url)
        errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
        self.assertEqual(errors, [])


if __name__ == "__main__":
    browser_support.main()
