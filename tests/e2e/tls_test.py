"""TLS connections routed by server name with real clients (openssl s_client, curl) to real TLS
servers behind a "tls" mapping: the exact name beats a wildcard listed before it, the wildcard
covers names below it, a name it does not cover and a client that is not TLS are closed without
a word and without a log record, and the handshake runs end to end through the relay."""
import socket
import ssl
import subprocess
import unittest

import harness
from harness import E2ETestCase, edge_config, mapping, target


def client_hello(name):
    """The first flight of a real TLS client for name, as bytes."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(inc, out, server_hostname=name)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return out.read()


def send_and_read(port, data, timeout=15):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        return harness.read_all(s)


class SNIRouting(E2ETestCase):
    def test_routing_by_server_name(self):
        wild = self.tls_page("wild.y.z")
        exact = self.tls_page("a.y.z")
        port = harness.free_port()
        cfg = edge_config([
            mapping("wild", port, [target(wild.port)], proto="tls", hostname="*.y.z"),  # listed first
            mapping("exact", port, [target(exact.port)], proto="tls", hostname="a.y.z"),
        ])
        cv, p = self.start_agent(cfg)
        self.assertIn("listening tcp|127.0.0.1:%d (2 mapping(s))" % port, p.lines())

        # closed without a reply: a name no mapping covers, plain HTTP, a record too large
        silent = [("y.z", client_hello("y.z")),
                  ("plain HTTP", b"GET / HTTP/1.1\r\nHost: a.y.z\r\n\r\n"),
                  ("record too large", b"\x16\x03\x01\x40\x01" + b"\x00" * 100)]
        for what, data in silent:
            with self.subTest(what):
                self.assertEqual(send_and_read(port, data), b"")
        self.assertEqual(wild.srv.peers + exact.srv.peers, [])  # no target was dialled for them
        # a client that starts a record and stops is cut by the listener's read deadline
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(b"\x16\x03\x01")
            self.assertEqual(harness.read_all(s), b"")

        r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-servername", "A.Y.Z.",
                            "-quiet"], input=b"GET / HTTP/1.0\r\n\r\n", capture_output=True, timeout=20)
        self.assertIn(b"page of a.y.z\n", r.stdout, r.stderr)
        cases = [("a.y.z", "a.y.z", "exact"), ("b.y.z", "wild.y.z", "wild"), ("x.b.y.z", "wild.y.z", "wild")]
        for name, page, mid in cases:
            with self.subTest(name=name):
                r = subprocess.run(["curl", "-sSk", "--max-time", "15", "--resolve", "%s:%d:127.0.0.1" % (name, port),
                                    "https://%s:%d/" % (name, port)], capture_output=True, text=True, timeout=20)
                self.assertEqual((r.returncode, r.stdout), (0, "page of %s\n" % page), r.stderr)
        self.assertEqual(exact.snis[-1], "a.y.z")
        self.assertEqual(wild.snis[-2:], ["b.y.z", "x.b.y.z"])

        # records: one per relayed connection, none for the silent ones (queued before them)
        recs = cv.wait_logs(lambda r: True, count=4)
        self.assertEqual(len(cv.logs()), 4)
        self.assertEqual([(r["mapping"], r["host"], r["result"]) for r, _ in recs[1:]],
                         [("exact", "a.y.z", "connection"), ("wild", "b.y.z", "connection"),
                          ("wild", "x.b.y.z", "connection")])
        self.assertEqual(recs[0][0]["mapping"], "exact")
        self.assertEqual(recs[0][0]["host"].rstrip("."), "a.y.z")
        for r, raw in recs:
            self.assertEqual(list(r), ["time", "mapping", "remote", "host", "result", "bytesIn", "bytesOut", "ms"])
            self.assertGreater(r["bytesIn"], 100)   # the replayed ClientHello counts
            self.assertGreater(r["bytesOut"], 100)


if __name__ == "__main__":
    unittest.main()
