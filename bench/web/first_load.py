#!/usr/bin/python3
"""The bytes of the browser client's first load: the page at "/", every file
it names (scripts, styles, icons, the manifest) and every icon the manifest
names, as a new browser gets them from the agent, bodies and headers.

    KAVRO_AGENT_BIN=build/gcc-release/cmd/kavro-agent/kavro-agent \\
        /usr/bin/python3 bench/web/first_load.py

Starts a real agent on a loopback port (with a private tmux server) and
stops it before exiting.
"""

import http.client
import json
import os
import sys
from html.parser import HTMLParser
from urllib.parse import urljoin, urlsplit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "tests", "web"))
import browser_support  # noqa: E402


class _Names(HTMLParser):
    """The URLs a page names in src and href attributes, the manifest
    apart."""

    def __init__(self):
        super().__init__()
        self.files = []
        self.manifest = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "link" and a.get("rel") == "manifest":
            self.manifest = a.get("href")
        for key in ("src", "href"):
            if a.get(key) and tag in ("script", "link", "img"):
                self.files.append(a[key])


def fetch(port, path):
    """(status, header bytes, body) of one GET, as sent on the wire."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", path, headers={"Accept-Encoding": "gzip, deflate, br"})
        res = conn.getresponse()
        body = res.read()
        status_line = f"HTTP/1.1 {res.status} {res.reason}\r\n"
        headers = "".join(f"{k}: {v}\r\n" for k, v in res.getheaders())
        return res.status, len(status_line) + len(headers) + 2, body
    finally:
        conn.close()


def first_load(port):
    base = f"http://127.0.0.1:{port}/"
    order = ["/"]
    status, head, body = fetch(port, "/")
    rows = {"/": (status, head, len(body))}
    page = _Names()
    page.feed(body.decode("utf-8"))
    names = [urljoin(base, n) for n in page.files]
    if page.manifest:
        manifest_url = urljoin(base, page.manifest)
        status, head, mbody = fetch(port, urlsplit(manifest_url).path)
        rows[urlsplit(manifest_url).path] = (status, head, len(mbody))
        order.append(urlsplit(manifest_url).path)
        for icon in json.loads(mbody).get("icons", []):
            names.append(urljoin(manifest_url, icon["src"]))
    for url in names:
        path = urlsplit(url).path
        if urlsplit(url).netloc != urlsplit(base).netloc or path in rows:
            continue
        status, head, fbody = fetch(port, path)
        rows[path] = (status, head, len(fbody))
        order.append(path)
    return [(p, *rows[p]) for p in order]


def main():
    tmux = browser_support.TmuxServer()
    agent = None
    try:
        agent = browser_support.Agent(tmux)
        rows = first_load(agent.port)
    finally:
        if agent is not None:
            agent.close()
        tmux.close()
    print(f"{'file':<28}{'status':>7}{'body B':>10}{'header B':>10}")
    for path, status, head, body in rows:
        print(f"{path:<28}{status:>7}{body:>10}{head:>10}")
    bodies = sum(r[3] for r in rows)
    heads = sum(r[2] for r in rows)
    print(f"{'total (' + str(len(rows)) + ' files)':<28}{'':>7}{bodies:>10}{heads:>10}")
    print(f"first load on the wire: {bodies + heads} bytes (no compression)")
    if any(r[1] != 200 for r in rows):
        sys.exit(1)


if __name__ == "__main__":
    main()
