#!/usr/bin/env python3
"""End-to-end tests of corvane-dev: start the real binary on an ephemeral loopback port with a
temporary configuration file and talk to it over real HTTP.

usage: corvane_dev_test.py PATH/TO/corvane-dev   (or CORVANE_DEV=... in the environment)
"""
import base64
import hashlib
import hmac
import http.client
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

BINARY = os.environ.get("CORVANE_DEV", "")
TOKEN = "test-token-7f3a"
AUTH = {"Authorization": "Bearer " + TOKEN}

CONFIG = {
    "version": 99,
    "edgeId": "edge-1",
    "authKey": "k",
    "mappings": [{"id": "m1", "proto": "tcp", "port": 18080,
                  "targets": [{"siteId": "home", "host": "127.0.0.1", "port": 18081}]}],
    "local": ["home"],
}


def wait_for(cond, seconds=10.0, what="condition"):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class Corvane:
    """One corvane-dev process; stderr is collected line by line in the background."""

    def __init__(self, workdir, hold=1, config=None, env_token=False, users=None):
        self.dir = workdir
        self.config_path = os.path.join(workdir, "edge.json")
        self.data = os.path.join(workdir, "data")
        self.write_config(json.dumps(config if config is not None else CONFIG))
        args = [BINARY, "-config", self.config_path, "-listen", "127.0.0.1:0",
                "-data", self.data, "-hold", str(hold)]
        if users is not None:
            path = os.path.join(workdir, "users")
            with open(path, "w") as f:
                f.write("# name:password\n" + "".join("%s:%s\n" % kv for kv in users.items()))
            args += ["-users", path]
        env = dict(os.environ)
        env.pop("CORVANE_TOKEN", None)
        if env_token:
            env["CORVANE_TOKEN"] = TOKEN
        else:
            args += ["-token", TOKEN]
        self.lines = []
        self.proc = subprocess.Popen(args, stderr=subprocess.PIPE, text=True, env=env)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        wait_for(lambda: self.port or self.proc.poll() is not None, what="listening line")
        if not self.port:
            raise AssertionError("corvane-dev did not start: %r" % self.lines)

    def _read(self):
        for line in self.proc.stderr:
            self.lines.append(line.rstrip("\n"))

    @property
    def port(self):
        for line in self.lines:
            m = re.match(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d corvane-dev listening on http://127\.0\.0\.1:(\d+)$", line)
            if m:
                return int(m.group(1))
        return None

    def write_config(self, text):
        with open(self.config_path, "w") as f:
            f.write(text)

    def conn(self, timeout=10):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=AUTH, timeout=10):
        c = self.conn(timeout)
        try:
            c.request(method, path, body=body, headers=headers)
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    def poll(self, v, timeout=40):
        return self.request("GET", "/edge/config" + ("" if v is None else "?v=%s" % v), timeout=timeout)

    def stats(self):
        status, body = self.request("GET", "/dev/stats")
        assert status == 200, status
        return json.loads(body)

    def force(self, query):
        status, _ = self.request("POST", "/dev/status?" + query)
        assert status == 200, status

    def open_fds(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(5)
        self.proc.stderr.close()

    def check_clean_exit(self, test):
        """SIGTERM is a clean stop: exit status 0 and no sanitizer report on stderr."""
        test.assertEqual(self.proc.returncode, 0, self.lines)
        test.assertFalse([l for l in self.lines if "Sanitizer" in l or "runtime error" in l], self.lines)


class CorvaneTest(unittest.TestCase):
    hold = 1

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.cv = Corvane(self.tmp.name, hold=self.hold)

    def tearDown(self):
        self.cv.stop()
        self.tmp.cleanup()
        self.cv.check_clean_exit(self)


class AuthAndBasics(CorvaneTest):
    def test_every_agent_endpoint_wants_the_token(self):
        cases = [("GET", "/edge/config?v=0", None), ("POST", "/edge/report", "{}"), ("GET", "/edge/report", None),
                 ("POST", "/edge/logs", "[]"), ("GET", "/edge/logs", None), ("GET", "/dev/stats", None),
                 ("POST", "/dev/status?config=500", None), ("GET", "/edge/other", None)]
        for headers in ({}, {"Authorization": "Bearer wrong"}, {"Authorization": "Bearer " + TOKEN + "x"},
                        {"Authorization": TOKEN}):
            for method, path, body in cases:
                with self.subTest(headers=headers, path=path):
                    status, _ = self.cv.request(method, path, body, headers=headers)
                    self.assertEqual(status, 401)
        # Nothing was stored or forced by the rejected requests.
        self.assertFalse(os.path.exists(os.path.join(self.cv.data, "logs.jsonl")))
        self.assertEqual(self.cv.request("GET", "/edge/report")[0], 404)
        self.assertEqual(self.cv.poll(0)[0], 200)
        st = self.cv.stats()
        self.assertTrue(st["lastAuth"])

    def test_poll_serves_file_with_own_version_and_holds(self):
        for v in (0, None, 5, "x"):
            with self.subTest(v=v):
                status, body = self.cv.poll(v)
                self.assertEqual(status, 200)
                doc = json.loads(body)
                self.assertEqual(doc["version"], 1)
                self.assertEqual({k: x for k, x in doc.items() if k != "version"},
                                 {k: x for k, x in CONFIG.items() if k != "version"})
        status, body = self.cv.poll(1)
        self.assertEqual((status, body), (204, b""))
        st = self.cv.stats()
        self.assertEqual(st["vs"], ["0", "", "5", "x", "1"])
        self.assertEqual(st["lastV"], "1")
        self.assertEqual(st["config"], 5)

    def test_keep_alive_connection_serves_several_requests(self):
        c = self.cv.conn()
        try:
            for path in ("/edge/config?v=0", "/dev/stats", "/edge/logs", "/"):
                c.request("GET", path, headers=AUTH)
                r = c.getresponse()
                r.read()
                self.assertEqual(r.status, 200, path)
        finally:
            c.close()

    def test_body_over_limit_is_refused(self):
        with socket.create_connection(("127.0.0.1", self.cv.port), timeout=10) as s:
            s.sendall(("POST /edge/logs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n"
                       "Content-Length: %d\r\n\r\n" % (TOKEN, 16 * 1024 * 1024 + 1)).encode())
            head = s.recv(4096).decode()
        self.assertTrue(head.startswith("HTTP/1.1 413"), head)


class LongPoll(CorvaneTest):
    # Far longer than the clients' 40 s limit: a poll that is not woken fails by its own time-out
    # instead of being answered when the hold runs out.
    hold = 120

    def test_file_edit_wakes_every_held_poll(self):
        results = []
        threads = [threading.Thread(target=lambda: results.append(self.cv.poll(1))) for _ in range(5)]
        for t in threads:
            t.start()
        wait_for(lambda: self.cv.stats()["config"] == 5, what="polls to arrive")
        # The held polls do not stop other requests.
        self.assertEqual(self.cv.poll(0)[0], 200)
        self.assertEqual(results, [])
        edited = dict(CONFIG, edgeId="edge-2")
        self.cv.write_config(json.dumps(edited))
        for t in threads:
            t.join(40)
        self.assertEqual(len(results), 5)
        for status, body in results:
            self.assertEqual(status, 200)
            doc = json.loads(body)
            self.assertEqual((doc["version"], doc["edgeId"]), (2, "edge-2"))

    def test_bad_file_keeps_last_good_config(self):
        self.cv.write_config(json.dumps(dict(CONFIG, edgeId="good-2")))
        wait_for(lambda: self.cv.stats()["version"] == 2, what="version 2")
        for bad in ('{"edgeId": "broken", ', "[1, 2]", ""):
            with self.subTest(bad=bad):
                before = len(self.cv.lines)
                self.cv.write_config(bad)
                wait_for(lambda: any("still serving version 2" in l for l in self.cv.lines[before:]),
                         what="the bad file to be logged")
                status, body = self.cv.poll(0)
                self.assertEqual(status, 200)
                self.assertEqual(json.loads(body)["edgeId"], "good-2")
                self.assertEqual(json.loads(body)["version"], 2)
        self.cv.write_config(json.dumps(dict(CONFIG, edgeId="good-3")))
        status, body = self.cv.poll(2)
        self.assertEqual(status, 200)
        self.assertEqual((json.loads(body)["version"], json.loads(body)["edgeId"]), (3, "good-3"))

    def test_client_hang_up_ends_held_poll(self):
        baseline = self.cv.open_fds()
        socks = []
        for _ in range(5):
            s = socket.create_connection(("127.0.0.1", self.cv.port), timeout=10)
            s.sendall(("GET /edge/config?v=1 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n\r\n"
                       % TOKEN).encode())
            socks.append(s)
        wait_for(lambda: self.cv.open_fds() == baseline + 5, what="held connections")
        for s in socks:
            s.close()
        wait_for(lambda: self.cv.open_fds() == baseline, seconds=10, what="held connections to close")


class ReportsAndLogs(CorvaneTest):
    REPORT = ('{"ips":["10.0.0.1"],"publicKey":"<script>alert(1)</script>","status":{"m1":{"error":"",'
              '"targets":[{"healthy":false,"detail":"dial tcp: refused"}]}},"stats":{"m1":{"conns":1,'
              '"bytesIn":5,"bytesOut":7}},"containers":null,"mailChecks":{}}')

    def test_report_is_kept_written_and_shown_escaped(self):
        self.assertEqual(self.cv.request("GET", "/edge/report")[0], 404)
        self.assertEqual(self.cv.request("POST", "/edge/report", self.REPORT)[0], 204)
        self.assertEqual(self.cv.request("GET", "/edge/report"), (200, self.REPORT.encode()))
        with open(os.path.join(self.cv.data, "report.json")) as f:
            self.assertEqual(f.read(), self.REPORT)
        # A malformed report is refused and changes nothing.
        self.assertEqual(self.cv.request("POST", "/edge/report", '{"ips":')[0], 400)
        self.assertEqual(self.cv.request("GET", "/edge/report"), (200, self.REPORT.encode()))

        status, page = self.cv.request("GET", "/", headers={})
        self.assertEqual(status, 200)
        page = page.decode()
        self.assertNotIn("<script>", page)
        self.assertIn("&lt;script&gt;alert(1)&lt;/script&gt;", page)
        self.assertIn("dial tcp: refused", page)
        self.assertIn("10.0.0.1", page)

    def test_logs_append_one_line_per_record(self):
        path = os.path.join(self.cv.data, "logs.jsonl")
        batch = [{"time": "2024-01-01T00:00:00Z", "mapping": "m1", "remote": "1.2.3.4:5", "result": "connection",
                  "bytesIn": 1, "bytesOut": 2, "ms": 3},
                 {"time": "2024-01-01T00:00:01Z", "mapping": "m1", "remote": "<img>", "bytesIn": 0,
                  "bytesOut": 0, "ms": 0}]
        self.assertEqual(self.cv.request("POST", "/edge/logs", json.dumps(batch, indent=2))[0], 204)
        with open(path) as f:
            lines = f.read().splitlines()
        self.assertEqual([json.loads(l) for l in lines], batch)
        self.assertTrue(all("\n" not in l and ": " not in l for l in lines))

        for bad in ('[{"time":', '{"mapping":"m1"}', '[{"mapping":"m1"}, 3]'):
            with self.subTest(bad=bad):
                self.assertEqual(self.cv.request("POST", "/edge/logs", bad)[0], 400)
        with open(path) as f:
            self.assertEqual(f.read().splitlines(), lines)

        status, body = self.cv.request("GET", "/edge/logs")
        self.assertEqual((status, json.loads(body)), (200, batch))
        page = self.cv.request("GET", "/", headers={})[1].decode()
        self.assertIn("&lt;img&gt;", page)
        self.assertNotIn("<img>", page)

    def test_recent_logs_keep_the_last_500(self):
        batch = [{"mapping": "m1", "ms": i} for i in range(520)]
        self.assertEqual(self.cv.request("POST", "/edge/logs", json.dumps(batch))[0], 204)
        got = json.loads(self.cv.request("GET", "/edge/logs")[1])
        self.assertEqual([e["ms"] for e in got], list(range(20, 520)))


class DevHooks(CorvaneTest):
    def test_forced_statuses_store_nothing(self):
        logs_path = os.path.join(self.cv.data, "logs.jsonl")
        self.cv.force("config=500&report=503&logs=401")
        self.assertEqual(self.cv.poll(0)[0], 500)
        self.assertEqual(self.cv.poll(1)[0], 500)  # answered at once, not held
        self.assertEqual(self.cv.request("POST", "/edge/report", "{}")[0], 503)
        self.assertEqual(self.cv.request("POST", "/edge/logs", "[{}]")[0], 401)
        self.assertEqual(self.cv.request("GET", "/edge/report")[0], 404)
        self.assertFalse(os.path.exists(logs_path))

        self.cv.force("config=1")
        status, body = self.cv.poll(0)
        self.assertEqual(status, 200)
        with self.assertRaises(ValueError):
            json.loads(body)
        self.assertEqual(self.cv.request("POST", "/edge/report", "{}")[0], 503)  # untouched by config=1

        self.cv.force("config=0&report=0&logs=0")
        self.assertEqual(self.cv.poll(0)[0], 200)
        self.assertEqual(self.cv.request("POST", "/edge/report", "{}")[0], 204)
        self.assertEqual(self.cv.request("POST", "/edge/logs", "[{}]")[0], 204)
        st = self.cv.stats()
        self.assertEqual((st["config"], st["report"], st["logs"]), (4, 3, 2))

    def test_stalled_logs_get_no_answer_until_lifted(self):
        self.cv.force("stall=1")
        held = []
        t = threading.Thread(target=lambda: held.append(self._post_logs(timeout=30)))
        t.start()
        wait_for(lambda: self.cv.stats()["logs"] == 1, what="the held log POST")
        self.assertTrue(t.is_alive())  # held, not answered
        self.assertEqual(self.cv.request("POST", "/edge/report", "{}")[0], 204)  # reports are not held
        self.cv.force("stall=0")
        t.join(10)
        self.assertFalse(t.is_alive())
        self.assertEqual(held, [None])  # dropped without an answer
        self.assertEqual(self.cv.request("POST", "/edge/logs", "[{}]")[0], 204)
        self.assertEqual(self.cv.request("POST", "/dev/status?stall=2")[0], 400)

    def _post_logs(self, timeout):
        try:
            return self.cv.request("POST", "/edge/logs", "[{}]", timeout=timeout)[0]
        except (http.client.HTTPException, ConnectionError):
            return None

    def test_bad_codes_are_refused(self):
        for q in ("config=abc", "report=1", "logs=99", "config=600", "config=500&logs=x"):
            with self.subTest(q=q):
                self.assertEqual(self.cv.request("POST", "/dev/status?" + q)[0], 400)
        self.assertEqual(self.cv.poll(0)[0], 200)  # "config=500&logs=x" changed nothing


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class SignIn(unittest.TestCase):
    CONFIG = dict(CONFIG, authKey="sign-key", mappings=[
        {"id": "web", "name": "Wiki", "proto": "https", "port": 8443, "hostname": "wiki.example", "authEpoch": 7,
         "auth": {"password": True}, "targets": []},
        {"id": "few", "proto": "http", "port": 80, "hostname": "*.few.example", "auth": {"sso": True,
         "allowedUsers": ["bob"]}, "targets": []}])

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.cv = Corvane(self.tmp.name, config=self.CONFIG, users={"alice": "pw1", "bob": "pw2"})

    def tearDown(self):
        self.cv.stop()
        self.tmp.cleanup()
        self.cv.check_clean_exit(self)

    def submit(self, mid, form):
        c = self.cv.conn()
        try:
            c.request("POST", "/auth/r/" + mid, body=urllib.parse.urlencode(form),
                      headers={"Content-Type": "application/x-www-form-urlencoded"})
            r = c.getresponse()
            return r.status, r.getheader("Location"), r.read().decode()
        finally:
            c.close()

    def test_page_form_and_login_token(self):
        ret = "https://wiki.example:8443/docs/a%20b?x=1&y=2"
        status, body = self.cv.request("GET", "/auth/r/web?" + urllib.parse.urlencode({"return": ret, "share": "s1"}),
                                       headers={})
        self.assertEqual(status, 200)
        self.assertIn('name="password"', body.decode())
        self.assertIn('value="' + ret.replace("&", "&amp;") + '"', body.decode())

        status, loc, _ = self.submit("web", {"user": "alice", "password": "pw1", "return": ret})
        self.assertEqual(status, 303)
        u = urllib.parse.urlsplit(loc)
        self.assertEqual((u.scheme, u.netloc, u.path), ("https", "wiki.example:8443", "/.corvane/callback"))
        q = urllib.parse.parse_qs(u.query)
        self.assertEqual(q["r"], ["/docs/a%20b?x=1&y=2"])
        payload, sig = q["t"][0].split(".")
        want = b64url(hmac.new(b"sign-key", payload.encode(), hashlib.sha256).digest())
        self.assertEqual(sig, want)
        tok = json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))
        self.assertEqual((tok["m"], tok["sub"], tok["k"], tok["ep"]), ("web", "alice", "cb", 7))
        self.assertTrue(time.time() < tok["exp"] <= time.time() + 300)

    def test_refusals(self):
        cases = [
            ("web", {"user": "alice", "password": "wrong", "return": "https://wiki.example/"}, 403),
            ("web", {"user": "nobody", "password": "pw1", "return": "https://wiki.example/"}, 403),
            ("few", {"user": "alice", "password": "pw1", "return": "http://a.few.example/"}, 403),  # not allowed
            ("few", {"user": "bob", "password": "pw2", "return": "http://a.few.example/"}, 303),
            ("web", {"user": "alice", "password": "pw1", "return": "https://evil.example/"}, 400),
            ("web", {"user": "alice", "password": "pw1", "return": "https://x@wiki.example/"}, 400),
            ("web", {"user": "alice", "password": "pw1", "return": "javascript:alert(1)"}, 400),
            ("web", {"user": "alice", "password": "pw1", "return": "/relative"}, 400),
            ("nosuch", {"user": "alice", "password": "pw1", "return": "https://wiki.example/"}, 404),
        ]
        for mid, form, want in cases:
            with self.subTest(mid=mid, form=form):
                status, loc, _ = self.submit(mid, form)
                self.assertEqual(status, want)
                self.assertEqual(loc is not None, want == 303)
        status, _ = self.cv.request("GET", "/auth/r/web?return=https%3A%2F%2Fevil.example%2F", headers={})
        self.assertEqual(status, 400)

    def test_status_page_links_web_services(self):
        status, body = self.cv.request("GET", "/", headers={})
        self.assertEqual(status, 200)
        self.assertIn('<a href="https://wiki.example:8443/">', body.decode())
        self.assertNotIn("few.example/", body.decode())


class StartUp(unittest.TestCase):
    def test_token_from_environment_is_not_printed(self):
        with tempfile.TemporaryDirectory() as d:
            cv = Corvane(d, env_token=True)
            try:
                self.assertEqual(cv.poll(0)[0], 200)
            finally:
                cv.stop()
            cv.check_clean_exit(self)
            self.assertFalse(any(TOKEN in l for l in cv.lines), cv.lines)

    def test_bad_start_exits_with_error(self):
        with tempfile.TemporaryDirectory() as d:
            cfg = os.path.join(d, "edge.json")
            with open(cfg, "w") as f:
                f.write("{broken")
            cases = [(["-token", TOKEN], 2), (["-config", cfg], 2), (["-config", cfg, "-token", TOKEN, "-bogus"], 2),
                     (["-config", cfg, "-token", TOKEN, "-listen", "nohost"], 2),
                     (["-config", cfg, "-token", TOKEN, "-data", os.path.join(d, "data")], 1),
                     (["-config", os.path.join(d, "missing.json"), "-token", TOKEN], 1)]
            env = {k: v for k, v in os.environ.items() if k != "CORVANE_TOKEN"}
            for args, code in cases:
                with self.subTest(args=args):
                    p = subprocess.run([BINARY] + args + ["-listen=127.0.0.1:0"] * ("-listen" not in args),
                                       capture_output=True, text=True, timeout=20, env=env, cwd=d)
                    self.assertEqual(p.returncode, code, p.stderr)
            p = subprocess.run([BINARY, "-help"], capture_output=True, text=True, timeout=20)
            self.assertEqual(p.returncode, 0)
            self.assertIn("-hold SECONDS", p.stdout)


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        BINARY = os.path.abspath(sys.argv.pop(1))
    if not BINARY:
        sys.exit("usage: corvane_dev_test.py PATH/TO/corvane-dev")
    unittest.main(verbosity=2)
