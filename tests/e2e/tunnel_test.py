"""Targets at a site, through the WireGuard tunnel: corvane-dev serves a configuration with a site,
pellar and pellar-site run as real processes on loopback. TCP (with a PROXY header), UDP and a
port range reach their targets through the site with the same counters and records as local
ones; a probe turns unhealthy when the site cannot reach its target; a changed site key is
followed by the peer set; a changed tunnel address replaces the device while connections run."""
import os
import re
import socket
import subprocess
import time
import unittest

import harness
from harness import E2ETestCase, edge_config, mapping, wait_until

SITE_BIN = os.path.join(harness.BIN, "pellar-site")
EDGE_IP, SITE_IP = "10.77.0.1", "10.77.0.2"


def site_target(port):
    return harness.target(port, site="s1")


class Site:
    """One pellar-site process."""

    def __init__(self, test, key_path):
        self.test = test
        self.key_path = key_path
        self.proc = None
        self.runs = 0
        self.pub = subprocess.run([SITE_BIN, "-print-public-key", "-key", key_path], capture_output=True,
                                  text=True, check=True, timeout=10).stdout.strip()

    def start(self, edge_port, edge_pub, edge_ip=EDGE_IP, extra=()):
        self.runs += 1
        self.err_path = os.path.join(self.test.dir, "site-%d.stderr" % self.runs)
        with open(self.err_path, "w") as err:
            self.proc = subprocess.Popen([SITE_BIN, "-edge", "127.0.0.1:%d" % edge_port, "-edge-key", edge_pub,
                                          "-edge-ip", edge_ip, "-ip", SITE_IP, "-key", self.key_path] + list(extra),
                                         stdout=subprocess.DEVNULL, stderr=err, env=harness.child_env(),
                                         cwd=self.test.dir)
        self.test.addCleanup(self.stop)
        wait_until(lambda: "up, public key" in self.stderr() or self.proc.poll() is not None, 10, "pellar-site to start")
        self.test.assertIsNone(self.proc.poll(), self.stderr())
        return self

    def stop(self):
        if self.proc:
            harness.stop_process(self.proc, grace=5)
            text = self.stderr()
            self.proc = None
            for mark in harness.SANITIZER_MARKS:
                self.test.assertNotIn(mark, text)

    def stderr(self):
        with open(self.err_path, errors="replace") as f:
            return f.read()


class Tunnel(E2ETestCase):
    def setUp(self):
        super().setUp()
        if not os.path.exists(SITE_BIN):
            self.fail("pellar-site is not built in PELLAR_BIN")
        self.wg_port = harness.free_port()

    def start(self, mappings, site_key="site.key", site_args=(), agent_env=None, **extra):
        self.site = Site(self, os.path.join(self.dir, site_key))
        cfg = edge_config(mappings, tunnelIp=EDGE_IP, peers=[{"siteId": "s1", "publicKey": self.site.pub, "ip": SITE_IP}],
                          **extra)
        cv, p = self.start_agent(cfg, args=["-tunnel", "127.0.0.1:%d" % self.wg_port], env=agent_env)
        p.wait_line("WireGuard up at " + EDGE_IP)
        self.edge_pub = re.search(r"WireGuard public key (\S+),", p.stderr()).group(1)
        self.site.start(self.wg_port, self.edge_pub, extra=site_args)
        return cv, p, cfg

    def test_site_application_sends_mail_through_the_edge(self):
        """An SMTP client at the site -> pellar-site's submission listener -> the tunnel -> the edge's
        mail egress -> a receiving server (the policy's smarthost on loopback, which the guard allows
        only with PELLAR_MAIL_ALLOW_PRIVATE)."""
        import smtplib
        sink_port, smtp_port = harness.free_port(), harness.free_port()
        out = os.path.join(self.dir, "sink")
        sink = subprocess.Popen(["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "mailsink.py"),
                                 "--port", str(sink_port), "--out", out], stdout=subprocess.PIPE, text=True)
        self.addCleanup(sink.stdout.close)
        self.addCleanup(harness.stop_process, sink, grace=5)
        self.assertEqual(sink.stdout.readline().strip(), "ready")
        policy = {"id": "pol", "siteId": "s1", "heloName": "edge.example.test",
                  "smarthost": "127.0.0.1:%d" % sink_port, "ratePerMinute": 100}
        self.start([], site_args=["-smtp", "127.0.0.1:%d" % smtp_port, "-mail-policy", "pol"],
                   agent_env={"PELLAR_MAIL_ALLOW_PRIVATE": "1"}, mailEgress=[policy])
        msg = "From: a@site.example\r\nTo: b@example.net\r\nSubject: hi\r\n\r\nthrough the tunnel\r\n"

        def send():
            with smtplib.SMTP("127.0.0.1", smtp_port, timeout=20) as c:
                c.sendmail("a@site.example", ["b@example.net"], msg)
        # The site's session to the edge may still be coming up: a first attempt may be refused.
        deadline = time.time() + 20
        while True:
            try:
                send()
                break
            except (smtplib.SMTPException, OSError):
                if time.time() > deadline:
                    raise
                time.sleep(0.5)
        wait_until(lambda: os.path.exists(os.path.join(out, "msg-1.eml")), 20, "the message at the receiving server")
        with open(os.path.join(out, "msg-1.eml"), "rb") as f:
            body = f.read()
        self.assertIn(b"through the tunnel", body)
        self.assertIn(b"Subject: hi", body)

    def test_tcp_udp_and_range_through_the_site(self):
        echo = self.server(harness.echo_handler)
        seen = []

        def proxied(sock, peer):  # keeps the PROXY line, then echoes
            data = b""
            while b"\r\n" not in data:
                b = sock.recv(4096)
                if not b:
                    return
                data += b
            line, rest = data.split(b"\r\n", 1)
            seen.append(line)
            sock.sendall(rest)
            harness.echo_handler(sock, peer)
        pp = self.server(proxied)
        rt = harness.free_ports(2)  # the range's targets: port+0 and port+1
        r0, r1 = self.server(harness.answer_handler("r0"), port=rt[0]), self.server(harness.answer_handler("r1"), port=rt[1])
        uecho = self.udp_echo(b"u:")
        tport, pport, uport = harness.free_port(), harness.free_port(), harness.free_port()
        rport = harness.free_ports(2)[0]
        mappings = [mapping("t", tport, [site_target(echo.port)]),
                    mapping("p", pport, [site_target(pp.port)], proxyProtocol="v1"),
                    mapping("u", uport, [site_target(uecho.port)], proto="udp"),
                    mapping("r", rport, [site_target(r0.port)], portEnd=rport + 1)]
        cv, p, cfg = self.start(mappings)

        def traffic():
            self.assertEqual(harness.talk(tport, b"hello through the tunnel"), b"hello through the tunnel")
            big = os.urandom(2 << 20)
            self.assertEqual(harness.talk(tport, big, timeout=30), big)
            self.assertEqual(harness.talk(pport, b"after proxy"), b"after proxy")
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                u.settimeout(5)
                for msg in (b"one", b"two"):
                    u.sendto(msg, ("127.0.0.1", uport))
                    self.assertEqual(u.recvfrom(65535)[0], b"u:" + msg)
            self.assertEqual(harness.talk(rport, b""), b"r0")
            self.assertEqual(harness.talk(rport + 1, b""), b"r1")  # the offset reaches the site's header

        # The first connection waits for the site's session: the edge never initiates.
        wait_until(lambda: harness.talk(rport, b"", timeout=5) == b"r0", 15, "the site's session")
        rep = self.report_after(cv, p, cfg, traffic)
        self.assertEqual(len(seen), 1)
        self.assertTrue(seen[0].startswith(b"PROXY TCP4 127.0.0.1 127.0.0.1 "), seen[0])
        self.assertEqual(rep["stats"]["t"]["bytesIn"], len(b"hello through the tunnel") + (2 << 20))
        self.assertEqual(rep["stats"]["u"], {"conns": 1, "bytesIn": 6, "bytesOut": 10})
        recs = [r for r, _ in cv.wait_logs(lambda r: r["mapping"] == "p")]
        self.assertTrue(recs)
        # corvane-dev tells the operator how to connect the site, with the key the edge reported
        self.assertIn("site s1: pellar-site -edge EDGE_HOST:51820 -edge-key %s -edge-ip %s -ip %s -key s1.key"
                      % (self.edge_pub, EDGE_IP, SITE_IP), cv.stderr())

    def test_probe_turns_unhealthy_when_the_site_cannot_reach_its_target(self):
        echo = self.server(harness.echo_handler)
        dead = self.dead_port()
        port = harness.free_port()
        cv, p, cfg = self.start([mapping("h", port, [site_target(echo.port), site_target(dead)], healthSeconds=1)])
        rep = cv.wait_report(lambda r: r["status"].get("h", {}).get("targets", [{}])[0].get("healthy") is True and
                             r["status"]["h"]["targets"][0].get("detail", "") == "" and
                             r["status"]["h"]["targets"][1].get("healthy") is False, 30, "probe results")
        self.assertEqual(rep["status"]["h"]["targets"][1]["detail"], "the site couldn't connect to the target")

    def test_site_key_change_and_address_change_while_connections_run(self):
        echo = self.server(harness.echo_handler)
        port = harness.free_port()
        cv, p, cfg = self.start([mapping("t", port, [site_target(echo.port)])])
        wait_until(lambda: harness.talk(port, b"x", timeout=5) == b"x", 15, "the site's session")

        # A new key for the site: the edge's peer set follows, and the site with its new key is served.
        self.site.stop()
        self.site = Site(self, os.path.join(self.dir, "site2.key"))
        cfg["peers"] = [{"siteId": "s1", "publicKey": self.site.pub, "ip": SITE_IP}]
        self.reconfigure(cv, p, cfg)
        self.assertNotIn("WireGuard up at", p.lines()[-3:])
        self.site.start(self.wg_port, self.edge_pub)
        wait_until(lambda: harness.talk(port, b"y", timeout=5) == b"y", 15, "the site with its new key")

        # A long connection runs while the tunnel address changes: it ends, and the site that
        # follows the new address is served again, without an agent restart.
        long = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.addCleanup(long.close)
        long.sendall(b"before")
        self.assertEqual(long.recv(100), b"before")
        cfg["tunnelIp"] = "10.77.0.9"
        self.reconfigure(cv, p, cfg)
        p.wait_line("WireGuard up at 10.77.0.9")
        long.settimeout(10)
        try:
            ended = long.recv(100) == b""
        except ConnectionResetError:
            ended = True
        self.assertTrue(ended)
        self.site.stop()
        self.site.start(self.wg_port, self.edge_pub, edge_ip="10.77.0.9")
        wait_until(lambda: harness.talk(port, b"z", timeout=5) == b"z", 15, "the site after the address change")
        self.assertIsNone(p.proc.poll())


if __name__ == "__main__":
    unittest.main()
