#!/usr/bin/env python3
"""End-to-end tests of the HTTP gateway: real pellar and corvane-dev processes, curl as the
client, small HTTP and WebSocket targets in threads. Host names are pinned to loopback with
curl --resolve; every listener binds a loopback address."""
import asyncio
import http.server
import json
import os
import random
import re
import socket
import subprocess
import threading
import time
import urllib.parse

import harness
from harness import E2ETestCase, free_ports, mapping, edge_config, target, wait_until

USERS = {"alice": "wonder-1"}


class _Target(http.server.ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False

    def handle_error(self, request, client_address):
        pass  # the agent closing a pooled connection is no error of the test


def http_target(test, status_for=None):
    """An HTTP/1.1 target that answers each request with a JSON description of it; the path
    /status/N answers N; /stream answers in chunks; seen lists the requests."""
    seen = []

    class H(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def _answer(self):
            n = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(n) if n else b""
            if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                while True:
                    size = int(self.rfile.readline().strip(), 16)
                    chunk = self.rfile.read(size + 2)[:size]
                    if size == 0:
                        break
                    body += chunk
            rec = {"method": self.command, "path": self.path, "headers": list(self.headers.items()),
                   "body": len(body), "peer": self.client_address[0]}
            seen.append(rec)
            m = re.match(r"^/status/(\d+)", self.path)
            code = int(m.group(1)) if m else 200
            if self.path.startswith("/stream"):
                self.send_response(200)
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for part in (b"one,", b"two,", b"three"):
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                self.wfile.write(b"0\r\n\r\n")
                return
            out = json.dumps(rec).encode()
            self.send_response(code)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(out)))
            self.send_header("Keep-Alive", "timeout=5")
            self.send_header("X-Target", "yes")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(out)

        do_GET = do_POST = do_HEAD = do_PUT = _answer

    srv = _Target(("127.0.0.1", 0), H)
    srv.seen = seen
    srv.port = srv.server_address[1]
    threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
    test.addCleanup(srv.server_close)
    test.addCleanup(srv.shutdown)
    return srv


def header(rec, name):
    vals = [v for k, v in rec["headers"] if k.lower() == name.lower()]
    return vals


def curl(port, host, path="/", args=(), method=None, data=None, timeout=10):
    """(status, headers dict lower-case, body) of one curl request to host pinned to 127.0.0.1:port."""
    argv = ["curl", "-sS", "-i", "--max-time", str(timeout), "--resolve", "%s:%d:127.0.0.1" % (host, port)]
    if method:
        argv += ["-X", method]
    if data is not None:
        argv += ["--data-binary", data]
    argv += list(args) + ["http://%s:%d%s" % (host, port, path)]
    p = subprocess.run(argv, capture_output=True, timeout=timeout + 5)
    if p.returncode != 0:
        return None, {}, p.stderr.decode(errors="replace")
    return parse_response(p.stdout)


def parse_response(raw):
    # The last head in the output (after any 100 Continue).
    text = raw.decode("latin-1")
    while True:
        head, _, body = text.partition("\r\n\r\n")
        status = int(head.split(" ", 2)[1])
        if status == 100:
            text = body
            continue
        break
    headers = {}
    for line in head.split("\r\n")[1:]:
        k, _, v = line.partition(":")
        headers.setdefault(k.strip().lower(), []).append(v.strip())
    return status, headers, body


class GatewayTest(E2ETestCase):
    def web(self, mid, port, targets, proto="http", **extra):
        return mapping(mid, port, targets, proto=proto, **extra)

    def start(self, mappings, users=None, **extra):
        cfg = edge_config(mappings, authKey="e2e-auth-key", **extra)
        cv = self.corvane(cfg, users=users)
        p = self.pellar(cv)
        self.wait_applied(cv, p, cv.stats()["version"])
        return cv, p


class Routing(GatewayTest):
    def test_hosts_forwarding_headers_and_hop_by_hop(self):
        t1, t2 = http_target(self), http_target(self)
        page = self.tls_page("inner.example")  # self-signed
        port = free_ports(1)[0]
        cv, p = self.start([
            self.web("tls", port, [target(page.port)], hostname="tls.example", backendHttps=True),
            self.web("wild", port, [target(t2.port)], hostname="*.example"),
            self.web("exact", port, [target(t1.port)], hostname="a.example"),
            self.web("rw", port, [target(t1.port)], hostname="rw.example", rewriteHost="inside.local"),
        ])
        # Exact beats the wildcard listed before it; upper case and a trailing dot route the same.
        st, h, body = curl(port, "A.EXAMPLE.", "/x?q=1", args=[
            "-H", "X-Forwarded-For: 6.6.6.6", "-H", "Forwarded: for=6.6.6.6", "-H", "X-Corvane-User: mallory",
            "-H", "Connection: keep-alive, X-Drop", "-H", "X-Drop: secret", "-H", "Keep-Alive: 1",
            "-H", "Proxy-Authorization: x"])
        self.assertEqual(st, 200, body)
        rec = json.loads(body)
        self.assertEqual(rec["path"], "/x?q=1")
        self.assertEqual(header(rec, "X-Forwarded-For"), ["127.0.0.1"])
        self.assertEqual(header(rec, "X-Forwarded-Host"), ["A.EXAMPLE.:%d" % port])
        self.assertEqual(header(rec, "X-Forwarded-Proto"), ["http"])
        self.assertEqual(header(rec, "Host"), ["A.EXAMPLE.:%d" % port])
        for gone in ("Forwarded", "X-Corvane-User", "X-Drop", "Keep-Alive", "Proxy-Authorization"):
            self.assertEqual(header(rec, gone), [], gone)
        self.assertEqual(h.get("x-target"), ["yes"])
        self.assertNotIn("keep-alive", h)  # the target's hop-by-hop field stays behind

        st, _, body = curl(port, "b.example")
        self.assertEqual(st, 200)
        self.assertEqual(len(t2.seen), 1)
        st, _, body = curl(port, "rw.example")
        rec = json.loads(body)
        self.assertEqual(header(rec, "Host"), ["inside.local"])
        self.assertEqual(header(rec, "X-Forwarded-Host"), ["rw.example:%d" % port])

        st, _, body = curl(port, "tls.example")
        self.assertEqual((st, body), (200, "page of inner.example\n"))
        self.assertEqual(page.snis, ["tls.example"])

        for host in ("example", "other.test"):
            st, h, body = curl(port, host)
            self.assertEqual((st, body), (404, "Nothing is served at this address.\n"))
            self.assertEqual(h["content-type"], ["text/plain; charset=utf-8"])

        # Streamed answers and bodies of unknown length pass; such a body counts 0 bytes in.
        st, _, body = curl(port, "a.example", "/stream")
        self.assertEqual((st, body), (200, "one,two,three"))
        st, _, body = curl(port, "a.example", "/up", method="POST", data="x" * 5000,
                           args=["-H", "Transfer-Encoding: chunked"])
        self.assertEqual(json.loads(body)["body"], 5000)

        # One record per routed request (the 404s leave none), with the request's parts.
        cv.wait_logs(lambda r: r.get("mapping") in ("exact", "wild", "rw"), count=5)
        exact = [r for r, _ in cv.logs() if r["mapping"] == "exact"]
        first = exact[0]
        self.assertEqual((first["method"], first["host"], first["path"], first["status"], first["result"]),
                         ("GET", "a.example.", "/x", 200, "allowed"))
        self.assertRegex(first["remote"], r"^127\.0\.0\.1:\d+$")
        self.assertGreater(first["bytesOut"], 0)
        up = [r for r in exact if r.get("path") == "/up"][0]
        self.assertEqual(up["bytesIn"], 0)
        self.assertFalse([r for r in cv.logs() if r[0].get("host") in ("example", "other.test")])

    def test_dead_target_failover_and_health(self):
        ok = http_target(self)
        page = self.tls_page("inner.example")
        dead = self.dead_port()
        port = free_ports(1)[0]
        cv, p = self.start([
            self.web("tlsh", port, [target(page.port)], hostname="tlsh.example", backendHttps=True,
                     healthPath="/h", healthSeconds=1),
            self.web("dead", port, [target(dead)], hostname="dead.example", healthPath="/health",
                     healthSeconds=1),
            self.web("two", port, [target(dead), target(ok.port)], hostname="two.example"),
            self.web("sick", port, [target(ok.port)], hostname="sick.example", healthPath="/status/404",
                     healthSeconds=1),
            self.web("moved", port, [target(ok.port)], hostname="*.moved.example", healthPath="/status/301",
                     healthSeconds=1),
            self.web("none", port, [], hostname="none.example"),
        ])
        for host in ("dead.example", "none.example"):
            st, h, body = curl(port, host)
            self.assertEqual((st, body), (502, "Bad gateway: the service behind this address isn't answering.\n"))
        for _ in range(6):
            st, _, _ = curl(port, "two.example")
            self.assertEqual(st, 200)

        def health(doc):
            s = doc.get("status", {})
            return all(s.get(m, {}).get("targets", [{"detail": "not checked yet"}])[0].get("detail", "")
                       != "not checked yet" for m in ("dead", "sick", "moved", "tlsh")) and doc
        try:
            doc = cv.wait_report(health, what="health results")
        except AssertionError:
            raise AssertionError(json.dumps(cv.report()[0], indent=1))
        dead_h = doc["status"]["dead"]["targets"][0]
        self.assertFalse(dead_h["healthy"])
        self.assertRegex(dead_h["detail"], r'^Get "http://target/health": .*refused')
        self.assertEqual(doc["status"]["sick"]["targets"][0], {"healthy": False, "detail": "health check got HTTP 404"})
        self.assertTrue(doc["status"]["moved"]["targets"][0]["healthy"])
        self.assertEqual(doc["status"]["tlsh"]["targets"][0], {"healthy": True})  # self-signed backend
        self.assertIn("target", page.snis)
        probes = [r for r in ok.seen if r["path"] in ("/status/404", "/status/301")]
        self.assertIn("moved.example", [header(r, "Host")[0] for r in probes])
        self.assertEqual(header(probes[0], "User-Agent"), ["pellar-healthcheck"])
        rec = cv.wait_logs(lambda r: r.get("mapping") == "dead")[0][0]
        self.assertEqual(rec["status"], 502)


    def test_target_breaking_off_mid_body_is_not_a_whole_answer(self):
        def broken(chunked):
            def handle(sock, peer):
                data = b""
                while b"\r\n\r\n" not in data:
                    b = sock.recv(4096)
                    if not b:
                        return
                    data += b
                if chunked:
                    sock.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n")
                else:
                    sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nhello")
                time.sleep(0.2)
            return handle
        a, b = self.server(broken(True)), self.server(broken(False))
        port = free_ports(1)[0]
        cv, p = self.start([self.web("chunk", port, [target(a.port)], hostname="chunk.example"),
                            self.web("len", port, [target(b.port)], hostname="len.example")])
        for host in ("chunk.example", "len.example"):
            for flag in ("--http1.1",):
                r = subprocess.run(["curl", "-sS", flag, "--max-time", "10", "--resolve", "%s:%d:127.0.0.1" % (host, port),
                                    "http://%s:%d/" % (host, port)], capture_output=True, timeout=15)
                self.assertNotEqual(r.returncode, 0, (host, r.stdout))
                self.assertTrue(r.stdout.startswith(b"hello") or r.stdout == b"", r.stdout)
        # The agent keeps serving.
        self.assertEqual(curl(port, "nothing.example")[0], 404)


    def test_counters_reach_the_report(self):
        t = http_target(self)
        port = free_ports(1)[0]
        maps = [self.web("count", port, [target(t.port)], hostname="count.example")]
        cv, p = self.start(maps)

        def traffic():
            for _ in range(3):
                self.assertEqual(curl(port, "count.example", "/", method="POST", data="abcd")[0], 200)
        doc = self.report_after(cv, p, edge_config(maps, authKey="e2e-auth-key"), traffic)
        stat = doc["stats"]["count"]
        self.assertEqual((stat["conns"], stat["bytesIn"]), (3, 12))
        self.assertGreater(stat["bytesOut"], 0)


class Gate(GatewayTest):
    def test_sign_in_flow_with_a_cookie_jar(self):
        t = http_target(self)
        port = free_ports(1)[0]
        host = "app.example"
        cv, p = self.start([self.web("app", port, [target(t.port)], hostname=host, authEpoch=3,
                                     auth={"password": True})], users=USERS)
        jar = os.path.join(self.dir, "jar")
        args = ["-b", jar, "-c", jar]

        # Unauthenticated: sent to the dashboard, the return address without the share code.
        st, h, _ = curl(port, host, "/docs/a%20b?x=1&cv_share=abc", args=args)
        self.assertEqual(st, 302)
        ret = "http://%s:%d/docs/a%%20b?x=1" % (host, port)
        want = "%s/auth/r/app?return=%s&share=abc" % (cv.url, urllib.parse.quote_plus(ret, safe=""))
        self.assertEqual(h["location"], [want])
        st, _, body = curl(port, host, "/", method="POST", data="a=1", args=args)
        self.assertEqual((st, body), (401, "Authentication required.\n"))

        # The dashboard's page, the form, the callback.
        page = subprocess.run(["curl", "-sS", h["location"][0]], capture_output=True, timeout=10)
        self.assertIn(b'name="password"', page.stdout)
        signin = subprocess.run(["curl", "-sS", "-i", "--data-urlencode", "user=alice",
                                 "--data-urlencode", "password=" + USERS["alice"], "--data-urlencode", "return=" + ret,
                                 cv.url + "/auth/r/app"], capture_output=True, timeout=10)
        st, sh, _ = parse_response(signin.stdout)
        self.assertEqual(st, 303)
        callback = urllib.parse.urlsplit(sh["location"][0])
        self.assertEqual(callback.path, "/.corvane/callback")
        st, h, _ = curl(port, host, callback.path + "?" + callback.query, args=args)
        self.assertEqual(st, 302)
        self.assertEqual(h["location"], ["/docs/a%20b?x=1"])
        cookie = h["set-cookie"][0]
        self.assertRegex(cookie, r"^cv_auth=[A-Za-z0-9_-]+\.[A-Za-z0-9_-]{43}; Path=/; Max-Age=86400; HttpOnly; SameSite=Lax$")

        # Signed in: the target sees the user, never the session cookie; other cookies pass.
        st, _, body = curl(port, host, "/docs/a%20b?x=1", args=args + ["-b", "theme=dark",
                                                                         "-H", "X-Corvane-User: mallory"])
        self.assertEqual(st, 200, body)
        rec = json.loads(body)
        self.assertEqual(header(rec, "X-Corvane-User"), ["alice"])
        self.assertEqual(header(rec, "Cookie"), ["theme=dark"])
        st, _, body = curl(port, host, "/", args=args)
        self.assertEqual(header(json.loads(body), "Cookie"), [])

        # A bad login link is refused without touching the cookie.
        st, h, body = curl(port, host, "/.corvane/callback?t=forged.token&r=/", args=args)
        self.assertEqual((st, body), (403, "That login link is invalid or has expired. Go back and sign in again.\n"))
        self.assertNotIn("set-cookie", h)

        # Raising the mapping's epoch ends the session without a restart of anything.
        cfg = edge_config([self.web("app", port, [target(t.port)], hostname=host, authEpoch=4,
                                    auth={"password": True})], authKey="e2e-auth-key")
        self.reconfigure(cv, p, cfg)
        st, h, _ = curl(port, host, "/docs", args=args)
        self.assertEqual(st, 302)
        cfg["mappings"][0]["authEpoch"] = 3
        self.reconfigure(cv, p, cfg)
        self.assertEqual(curl(port, host, "/docs", args=args)[0], 200)

        # Logout drops the cookie; the next visit is sent to sign in again.
        st, h, _ = curl(port, host, "/.corvane/logout", args=args)
        self.assertEqual((st, h["location"]), (302, ["/"]))
        self.assertEqual(h["set-cookie"], ["cv_auth=; Path=/; Max-Age=0; HttpOnly"])
        st, h, _ = curl(port, host, "/docs", args=args)
        self.assertEqual(st, 302)
        self.assertTrue(h["location"][0].startswith(cv.url + "/auth/r/app?return="))

        results = [r["result"] for r, _ in cv.wait_logs(lambda r: r.get("mapping") == "app", count=10)]
        self.assertEqual(results[:2], ["auth-required", "auth-required"])
        for word in ("login", "allowed", "bad-login-token", "logout"):
            self.assertIn(word, results)
        users = {r.get("user") for r, _ in cv.logs() if r.get("result") in ("login", "allowed")}
        self.assertEqual(users, {"alice"})

    def test_rules_and_open_mapping_paths(self):
        t = http_target(self)
        port = free_ports(1)[0]
        cv, p = self.start([
            self.web("open", port, [target(t.port)], hostname="open.example",
                     rules=[{"action": "deny", "match": "path", "value": "/admin"}]),
            self.web("prot", port, [target(t.port)], hostname="prot.example", auth={"sso": True},
                     rules=[{"action": "allow", "match": "path", "value": "/public"},
                            {"action": "deny", "match": "ip", "value": "127.0.0.0/8"}]),
        ])
        self.assertEqual(curl(port, "open.example", "/admin/x")[::2], (403, "Forbidden\n"))
        st, _, body = curl(port, "open.example", "/.corvane/logout")
        self.assertEqual((st, json.loads(body)["path"]), (200, "/.corvane/logout"))  # forwarded unchanged
        st, _, body = curl(port, "prot.example", "/public/x")
        self.assertEqual(st, 200)
        self.assertEqual(curl(port, "prot.example", "/private")[::2], (403, "Forbidden\n"))


class Upgrades(GatewayTest):
    def test_websocket_echo_through_the_gateway(self):
        import websockets

        loop = asyncio.new_event_loop()
        started = threading.Event()
        box = {}

        async def echo(ws, path=None):
            async for msg in ws:
                await ws.send("echo:" + msg)

        async def serve():
            box["srv"] = await websockets.serve(echo, "127.0.0.1", 0)
            box["port"] = box["srv"].sockets[0].getsockname()[1]
            started.set()

        def run():
            loop.run_until_complete(serve())
            loop.run_forever()
        th = threading.Thread(target=run, daemon=True)
        th.start()
        started.wait(10)

        def stop():
            async def close():
                box["srv"].close()
                await box["srv"].wait_closed()
            asyncio.run_coroutine_threadsafe(close(), loop).result(10)
            loop.call_soon_threadsafe(loop.stop)
            th.join(5)
        self.addCleanup(stop)

        port = free_ports(1)[0]
        cv, p = self.start([self.web("ws", port, [target(box["port"])], hostname="ws.example")])

        async def client():
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            async with websockets.connect("ws://ws.example:%d/chat" % port, sock=sock, open_timeout=10) as ws:
                out = []
                for word in ("hello", "x" * 70000):
                    await ws.send(word)
                    out.append(await asyncio.wait_for(ws.recv(), 10))
                return out
        got = asyncio.new_event_loop().run_until_complete(client())
        self.assertEqual(got, ["echo:hello", "echo:" + "x" * 70000])
        rec = cv.wait_logs(lambda r: r.get("mapping") == "ws")[0][0]
        self.assertEqual((rec["status"], rec["bytesOut"], rec["path"]), (101, 0, "/chat"))


class Redirect(GatewayTest):
    def test_port_80_redirect_and_https_without_certificates(self):
        t = http_target(self)
        bind = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(1, 254), random.randint(2, 254))
        port = free_ports(1)[0]
        cv, p = self.start([
            mapping("s1", port, [target(t.port)], proto="https", bind=bind, hostname="a.example", redirectHttp=True),
            mapping("s2", 443, [target(t.port)], proto="https", bind=bind, hostname="*.b.example",
                    redirectHttp=True),
        ])

        def get(host, path):
            argv = ["curl", "-sS", "-i", "--max-time", "10", "--resolve", "%s:80:%s" % (host, bind),
                    "http://%s%s" % (host, path)]
            return parse_response(subprocess.run(argv, capture_output=True, timeout=15).stdout)
        st, h, _ = get("a.example", "/x?q=1")
        self.assertEqual((st, h["location"]), (308, ["https://a.example:%d/x?q=1" % port]))
        st, h, _ = get("c.b.example", "/")
        self.assertEqual((st, h["location"]), (308, ["https://c.b.example/"]))
        st, _, body = get("nobody.example", "/")
        self.assertEqual((st, body), (404, "404 page not found\n"))

        r = subprocess.run(["curl", "-sS", "-k", "--max-time", "10", "--resolve", "a.example:%d:%s" % (port, bind),
                            "https://a.example:%d/" % port], capture_output=True, timeout=15)
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(t.seen, [])


if __name__ == "__main__":
    import unittest
    unittest.main()
