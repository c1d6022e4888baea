"""Traefik mode with the real pellar, corvane-dev and the traefik stand-in (tests/traefik-standin)
on loopback: sign-in through forward-auth, the access log into records and counters, certificate
texts, restarts 3 s apart, a mapping on an existing entry point without a restart, the files byte
for byte, and no Traefik left after the agent is killed."""
import http.client
import http.server
import json
import os
import re
import signal
import socket
import ssl
import stat
import subprocess
import threading
import time
import unittest
import urllib.parse

import harness
from harness import E2ETestCase, edge_config, free_ports, mapping, target, wait_until

STANDIN = os.path.join(os.path.dirname(harness.BIN.rstrip("/")), "tests", "traefik")


class Backend(http.server.ThreadingHTTPServer):
    """Answers every request with the headers it got, as JSON."""
    daemon_threads = True

    def __init__(self):
        class H(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = json.dumps({"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()}}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass
        super().__init__(("127.0.0.1", 0), H)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.shutdown()
        self.server_close()


def https_get(port, host, path, cookie=None):
    """GET over TLS to 127.0.0.1:port with SNI and Host of host; (status, headers, body)."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    s = ctx.wrap_socket(raw, server_hostname=host)
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.sock = s
    headers = {"Host": "%s:%d" % (host, port), "X-Forwarded-For": "203.0.113.66", "X-Corvane-User": "mallory"}
    if cookie:
        headers["Cookie"] = cookie
    c.request("GET", path, headers=headers)
    r = c.getresponse()
    out = (r.status, {k.lower(): v for k, v in r.getheaders()}, r.read())
    c.close()
    return out


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class TraefikModeTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        if not os.path.exists(STANDIN):
            self.fail("the traefik stand-in is not built: " + STANDIN)
        self.backend = Backend()
        self.addCleanup(self.backend.close)
        self.certs = os.path.join(self.dir, "certs")
        os.makedirs(self.certs)

    def corvane_with_users(self, config):
        cv = harness.Corvane(self.dir, config)
        users = os.path.join(self.dir, "users")
        with open(users, "w") as f:
            f.write("alice:pw1\n")
        orig = harness.CORVANE

        # corvane-dev with a users file: started as the harness does, with -users added.
        def start():
            cv.runs += 1
            cv.err_path = os.path.join(cv.dir, "corvane-%d.stderr" % cv.runs)
            cv.err = open(cv.err_path, "w")
            args = [orig, "-config", cv.config_path, "-token", harness.TOKEN, "-listen", "127.0.0.1:0",
                    "-data", cv.data, "-hold", "2", "-users", users]
            cv.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=cv.err, env=harness.child_env(), cwd=cv.dir)
            cv.port = wait_until(lambda: (m := re.search(r"listening on http://127\.0\.0\.1:(\d+)", cv.stderr())) and int(m.group(1)),
                                 15, "corvane-dev to listen")
        self.addCleanup(cv.stop)
        start()
        return cv

    def test_traefik_mode(self):
        port, other = free_ports(2)
        web = mapping("web", port, [target(self.backend.server_address[1])], proto="https", hostname="app.test",
                      auth={"sso": True})
        config = edge_config([web], authKey="e2e-key", acmeEmail="ops@example.com")
        cv = self.corvane_with_users(config)
        p = self.pellar(cv, args=["-traefik", STANDIN], env={"TRAEFIK_STANDIN_CERTS": self.certs, "PELLAR_TOKEN": harness.TOKEN})
        started = p.wait_line("traefik started (pid ", timeout=20)
        pid = int(re.search(r"pid (\d+)", started[0]).group(1))
        p.wait_line("traefik: ", what="the stand-in's output behind the prefix")
        with open("/proc/%d/environ" % pid, "rb") as f:
            self.assertNotIn(b"PELLAR_TOKEN=", f.read())

        # Byte-exact files, owner-only.
        tdir = os.path.join(p.data, "traefik")
        for name in ("static.yml", "dynamic.yml"):
            path = os.path.join(tdir, name)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, name)
            text = open(path).read()
            self.assertEqual(text, json.dumps(json.loads(text), indent=2, sort_keys=True).replace("&", "\\u0026"), name)
        st = json.loads(open(os.path.join(tdir, "static.yml")).read())
        self.assertEqual(st["entryPoints"], {"ep-127_0_0_1-%d" % port: {"address": "127.0.0.1:%d" % port,
                                                                         "http": {"aliasHeadersStrategy": "delete"}}})
        self.assertEqual(st["certificatesResolvers"]["le"]["acme"]["email"], "ops@example.com")

        # Sign-in: Traefik asks the gate, the visitor goes to the dashboard and comes back.
        wait_until(lambda: https_get(port, "app.test", "/hello?x=1")[0] == 302, 15, "the stand-in to route app.test")
        status, headers, _ = https_get(port, "app.test", "/hello?x=1")
        loc = urllib.parse.urlsplit(headers["location"])
        self.assertEqual(loc.netloc, "127.0.0.1:%d" % cv.port)
        self.assertEqual(loc.path, "/auth/r/web")
        ret = urllib.parse.parse_qs(loc.query)["return"][0]
        self.assertEqual(ret, "https://app.test:%d/hello?x=1" % port)
        c = http.client.HTTPConnection("127.0.0.1", cv.port, timeout=10)
        c.request("POST", "/auth/r/web", body=urllib.parse.urlencode({"user": "alice", "password": "pw1", "return": ret}),
                  headers={"Content-Type": "application/x-www-form-urlencoded"})
        r = c.getresponse()
        r.read()
        self.assertEqual(r.status, 303)
        back = urllib.parse.urlsplit(r.getheader("Location"))
        c.close()
        self.assertEqual(back.path, "/.corvane/callback")
        status, headers, _ = https_get(port, "app.test", back.path + "?" + back.query)
        self.assertEqual(status, 302)
        self.assertEqual(headers["location"], "/hello?x=1")
        cookie = headers["set-cookie"].split(";")[0]
        self.assertIn("Secure", headers["set-cookie"])
        status, _, body = https_get(port, "app.test", "/hello?x=1", cookie=cookie + "; theme=dark")
        self.assertEqual(status, 200)
        seen = json.loads(body)["headers"]
        self.assertEqual(seen.get("x-corvane-user"), "alice")
        self.assertEqual(seen.get("cookie"), "theme=dark")
        self.assertEqual(seen.get("x-forwarded-for"), "127.0.0.1")  # the visitor's own header is not trusted

        # Records: the refusal, the login, and the access log's lines; counters in a report.
        cv.wait_logs(lambda e: e.get("result") == "auth-required" and e.get("status") == 302, timeout=20)
        cv.wait_logs(lambda e: e.get("result") == "login" and e.get("user") == "alice", timeout=20)
        cv.wait_logs(lambda e: e.get("result") == "allowed" and e.get("status") == 200 and e.get("path") == "/hello?x=1"
                     and e.get("host") == "app.test" and e.get("mapping") == "web", timeout=20)
        cv.wait_report(lambda d: (d.get("stats") or {}).get("web", {}).get("conns", 0) >= 1
                       or any(s.get("conns", 0) >= 1 for s in (d.get("stats") or {}).values() if isinstance(s, dict)),
                       timeout=30, what="a report with the mapping's requests")

        # The certificate text: Traefik's default certificate first, then the issued one.
        cv.wait_report(lambda d: d["status"]["web"].get("cert") == "pending (still serving Traefik's default certificate)",
                       timeout=20, what="the pending certificate text")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-days", "30", "-subj", "/CN=app.test/O=Test CA", "-keyout", os.path.join(self.certs, "app.test.key"),
                        "-out", os.path.join(self.certs, "app.test.crt")], check=True, capture_output=True)
        doc = cv.wait_report(lambda d: d["status"]["web"].get("cert", "").startswith("valid until "), timeout=45,
                             what="the issued certificate text")
        self.assertTrue(doc["status"]["web"]["cert"].endswith(" (Test CA)"), doc["status"]["web"]["cert"])

        # A second mapping on the same entry point: only the dynamic file changes, same Traefik.
        static_before = open(os.path.join(tdir, "static.yml")).read()
        web2 = mapping("two", port, [target(self.backend.server_address[1])], proto="https", hostname="two.test")
        self.reconfigure(cv, p, edge_config([web, web2], authKey="e2e-key", acmeEmail="ops@example.com"))
        wait_until(lambda: https_get(port, "two.test", "/x")[0] == 200, 15, "the new mapping to be routed")
        self.assertEqual(open(os.path.join(tdir, "static.yml")).read(), static_before)
        self.assertEqual(len(p.wait_line("traefik started (pid ")), 1)
        self.assertTrue(alive(pid))

        # A Traefik that dies is started again 3 s later.
        os.kill(pid, signal.SIGKILL)
        p.wait_line("traefik stopped: signal: killed; restarting in 3s")
        t0 = time.monotonic()
        again = p.wait_line("traefik started (pid ", count=2, timeout=10)
        self.assertGreater(time.monotonic() - t0, 2.0)
        pid2 = int(re.search(r"pid (\d+)", again[1]).group(1))
        self.assertNotEqual(pid2, pid)

        # The agent killed outright takes its Traefik with it.
        p.proc.kill()
        p.proc.wait()
        wait_until(lambda: not alive(pid2), 10, "the stand-in to end with the agent")


if __name__ == "__main__":
    unittest.main()
