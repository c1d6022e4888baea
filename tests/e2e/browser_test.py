#!/usr/bin/env python3
"""The sign-in flow in a real browser: headless Chromium, driven over its DevTools protocol,
visits a protected mapping of a real pellar, signs in on corvane-dev's page, comes back through
the callback and sees the target's page, then logs out. The mapping's host name is mapped to
loopback inside the browser (--host-resolver-rules); the browser, its child processes and its
profile directory go at the end of the test in every case."""
import asyncio
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request

import websockets

from harness import free_ports, target
from gateway_test import USERS, GatewayTest, http_target

STEP = 20.0  # seconds any one page may take to arrive


def chromium_binary():
    for p in ("/usr/lib/chromium/chromium", shutil.which("chromium") or ""):
        if p and os.access(p, os.X_OK):
            return p
    return None


class Browser:
    """One headless Chromium in its own process group with a fresh profile directory."""

    def __init__(self, host):
        exe = chromium_binary()
        if not exe:
            raise AssertionError("chromium is not installed (scripts/install-deps.sh)")
        self.profile = tempfile.mkdtemp(prefix="pellar-chromium-")
        argv = [exe, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                "--no-default-browser-check", "--disable-background-networking", "--disable-sync",
                "--disable-component-update", "--disable-extensions", "--no-proxy-server",
                "--user-data-dir=" + self.profile, "--remote-debugging-address=127.0.0.1",
                "--remote-debugging-port=0", "--host-resolver-rules=MAP %s 127.0.0.1" % host,
                "about:blank"]
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        self.port = self._devtools_port()

    def _devtools_port(self):
        path = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.monotonic() + STEP
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("chromium exited with %d" % self.proc.returncode)
            try:
                with open(path) as f:
                    first = f.readline().strip()
                if first:
                    return int(first)
            except (OSError, ValueError):
                pass
            time.sleep(0.05)
        raise AssertionError("chromium opened no DevTools port")

    def page_socket(self):
        with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % self.port, timeout=5) as r:
            pages = [t for t in json.load(r) if t.get("type") == "page"]
        if not pages:
            raise AssertionError("chromium has no page")
        return pages[0]["webSocketDebuggerUrl"]

    def close(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait(timeout=10)
        shutil.rmtree(self.profile, ignore_errors=True)


class Page:
    """Commands to one page over its DevTools socket."""

    def __init__(self, ws):
        self.ws = ws
        self.next = 0

    async def call(self, method, **params):
        self.next += 1
        mid = self.next
        await self.ws.send(json.dumps({"id": mid, "method": method, "params": params}))
        while True:
            msg = json.loads(await asyncio.wait_for(self.ws.recv(), STEP))
            if msg.get("id") == mid:
                if "error" in msg:
                    raise AssertionError("%s: %s" % (method, msg["error"]))
                return msg.get("result", {})

    async def eval(self, expr):
        res = await self.call("Runtime.evaluate", expression=expr, returnByValue=True)
        if "exceptionDetails" in res:
            raise AssertionError("%s: %s" % (expr, res["exceptionDetails"]))
        return res["result"].get("value")

    async def settle(self, want):
        """Waits until the page's address satisfies want and its document has loaded; returns
        (address, text of the body)."""
        deadline = time.monotonic() + STEP
        href = None
        while time.monotonic() < deadline:
            state = await self.eval("[location.href, document.readyState, document.body ? document.body.innerText : '']")
            href = state[0]
            if want(href) and state[1] == "complete":
                return href, state[2]
            await asyncio.sleep(0.05)
        raise AssertionError("the page stayed at %s" % href)

    async def visit(self, url, want):
        await self.call("Page.navigate", url=url)
        return await self.settle(want)


class BrowserSignIn(GatewayTest):
    def test_sign_in_and_out_in_chromium(self):
        t = http_target(self)
        port = free_ports(1)[0]
        host = "app.example"
        cv, _ = self.start([self.web("app", port, [target(t.port)], hostname=host, authEpoch=1,
                                     auth={"password": True})], users=USERS)
        browser = Browser(host)
        self.addCleanup(browser.close)
        site = "http://%s:%d" % (host, port)
        signin_page = cv.url + "/auth/r/app?"

        async def run():
            async with websockets.connect(browser.page_socket(), max_size=None) as ws:
                page = Page(ws)
                await page.call("Page.enable")

                # A protected page sends the browser to the dashboard's sign-in page.
                href, text = await page.visit(site + "/docs/a%20b?x=1", lambda u: u.startswith(signin_page))
                ret = urllib.parse.parse_qs(urllib.parse.urlsplit(href).query)["return"]
                self.assertEqual(ret, [site + "/docs/a%20b?x=1"])
                self.assertIn("Sign in", text)

                # Signing in comes back through the callback to the page first asked for.
                await page.eval("document.getElementById('user').value = 'alice';"
                                "document.getElementById('password').value = %s;"
                                "document.getElementById('signin').click(); true" % json.dumps(USERS["alice"]))
                href, text = await page.settle(lambda u: u.startswith(site + "/docs"))
                self.assertEqual(href, site + "/docs/a%20b?x=1")
                rec = json.loads(text)
                self.assertEqual(rec["path"], "/docs/a%20b?x=1")
                headers = [(k.lower(), v) for k, v in rec["headers"]]
                self.assertIn(("x-corvane-user", "alice"), headers)
                self.assertFalse(any(k == "cookie" and "cv_auth" in v for k, v in headers), headers)
                cookies = (await page.call("Network.getCookies", urls=[site + "/"]))["cookies"]
                session = [c for c in cookies if c["name"] == "cv_auth"]
                self.assertEqual(len(session), 1, cookies)
                self.assertTrue(session[0]["httpOnly"])
                self.assertEqual(await page.eval("document.cookie"), "")

                # Another page of the mapping needs no second sign-in.
                _, text = await page.visit(site + "/other", lambda u: u == site + "/other")
                self.assertIn(("x-corvane-user", "alice"), [(k.lower(), v) for k, v in json.loads(text)["headers"]])

                # Logging out drops the session: its "/" and any other page ask to sign in again.
                href, _ = await page.visit(site + "/.corvane/logout", lambda u: u.startswith(signin_page))
                self.assertEqual(urllib.parse.parse_qs(urllib.parse.urlsplit(href).query)["return"], [site + "/"])
                cookies = (await page.call("Network.getCookies", urls=[site + "/"]))["cookies"]
                self.assertEqual([c for c in cookies if c["name"] == "cv_auth"], [])
                await page.visit(site + "/docs", lambda u: u.startswith(signin_page))

        asyncio.run(asyncio.wait_for(run(), 90))
        allowed = cv.wait_logs(lambda r: r.get("mapping") == "app" and r.get("result") == "allowed", count=2)
        self.assertEqual({r.get("user") for r, _ in allowed}, {"alice"})


if __name__ == "__main__":
    import unittest
    unittest.main()
