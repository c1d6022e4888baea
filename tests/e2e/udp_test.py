"""UDP mappings: DNS queries with dig through a mapping to a real dnsmasq (over IPv4 and IPv6
clients of a dual-stack listener), and one session per client address spread over the targets in
turn, with the counters of the report (conns counts sessions, not datagrams)."""
import socket
import subprocess
import unittest

import harness
from harness import E2ETestCase, edge_config, mapping, target, wait_until


def dig(server, port, *query):
    r = subprocess.run(["dig", "@" + server, "-p", str(port), "+short", "+time=2", "+tries=1"] + list(query),
                       capture_output=True, text=True, timeout=15)
    return r.returncode, r.stdout.strip()


class UDPClient:
    def __init__(self, test, host="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.settimeout(5)
        self.host = host
        test.addCleanup(self.sock.close)

    def ask(self, port, data):
        self.sock.sendto(data, (self.host, port))
        return self.sock.recvfrom(65535)[0]


class DNS(E2ETestCase):
    def test_dig_through_a_mapping_to_dnsmasq(self):
        dp = harness.free_port()
        self.spawn(["dnsmasq", "--conf-file=/dev/null", "--no-daemon", "--port=%d" % dp, "--listen-address=127.0.0.1",
                    "--bind-interfaces", "--no-resolv", "--no-hosts", "--pid-file=", "--local=/example.com/",
                    "--mx-host=example.com,mx1.example.com,10", "--txt-record=long.example.com,part one,part two",
                    "--host-record=mx1.example.com,127.0.0.1,::1"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: dig("127.0.0.1", dp, "mx1.example.com", "A") == (0, "127.0.0.1"), 10, "dnsmasq")
        port, tport = harness.free_port(), harness.free_port()
        echo = self.server(harness.echo_handler)
        cv, p = self.start_agent(edge_config([mapping("dns", port, [target(dp)], proto="udp", bind=""),
                                              mapping("marker", tport, [target(echo.port)])]))
        self.assertIn("listening udp|:%d (1 mapping(s))" % port, p.lines())
        cases = [("127.0.0.1", ["mx1.example.com", "A"], "127.0.0.1"),
                 ("127.0.0.1", ["mx1.example.com", "AAAA"], "::1"),
                 ("::1", ["example.com", "MX"], "10 mx1.example.com."),
                 ("::1", ["long.example.com", "TXT"], '"part one" "part two"'),
                 ("127.0.0.1", ["nothing.example.com", "A"], "")]
        for client, query, want in cases:
            with self.subTest(client=client, query=query):
                self.assertEqual(dig(client, port, *query), (0, want))
        # UDP targets are never probed, and UDP leaves no access records
        rep = cv.wait_report(lambda r: "dns" in r["status"])
        self.assertEqual(rep["status"]["dns"], {"error": "", "targets": [{"healthy": True, "detail": "not checked yet"}]})
        self.assertEqual(harness.talk(tport, b"x"), b"x")  # its record is queued after any of the queries
        cv.wait_logs(lambda r: r["mapping"] == "marker")
        self.assertEqual([r["mapping"] for r, _ in cv.logs()], ["marker"])


class Sessions(E2ETestCase):
    def test_two_clients_two_targets_and_counters(self):
        t0, t1 = self.udp_echo(b"t0:"), self.udp_echo(b"t1:")
        port = harness.free_port()
        cfg = edge_config([mapping("u", port, [target(t0.port), target(t1.port)], proto="udp")])
        cv, p = self.start_agent(cfg)
        seen = {}

        def traffic():
            a, b = UDPClient(self), UDPClient(self)
            seen["a1"] = a.ask(port, b"hello from a")
            seen["b1"] = b.ask(port, b"hello from b")
            seen["a2"] = a.ask(port, b"a again")
            seen["b2"] = b.ask(port, b"b")
        rep = self.report_after(cv, p, cfg, traffic)
        self.assertEqual(seen, {"a1": b"t0:hello from a", "b1": b"t1:hello from b", "a2": b"t0:a again",
                                "b2": b"t1:b"})
        sent = len(b"hello from a") + len(b"hello from b") + len(b"a again") + len(b"b")
        self.assertEqual(rep["stats"], {"u": {"conns": 2, "bytesIn": sent, "bytesOut": sent + 4 * 3}})
        # each session is one flow from the edge to its target
        self.assertEqual(len(set(t0.peers[-2:])), 1)
        self.assertEqual(len(set(t1.peers[-2:])), 1)
        self.assertEqual(rep["status"]["u"]["error"], "")

    def test_sessions_follow_a_changed_first_target_only(self):
        a, b = self.udp_echo(b"a:"), self.udp_echo(b"b:")
        port = harness.free_port()
        m = mapping("u", port, [target(a.port)], proto="udp", name="one")
        cv, p = self.start_agent(edge_config([m]))
        c = UDPClient(self)
        self.assertEqual(c.ask(port, b"1"), b"a:1")
        cases = [  # the new mapping, where the open session's next datagram goes
            (dict(m, name="two"), b"a:"),                             # the session stays on its target
            (dict(m, name="two", targets=[target(b.port)]), b"b:"),   # the listener is replaced
        ]
        for i, (changed, want) in enumerate(cases):
            with self.subTest(i=i):
                self.reconfigure(cv, p, edge_config([changed]))
                self.assertEqual(c.ask(port, b"x"), want + b"x")
        self.assertEqual(len(set(a.peers)), 1)


if __name__ == "__main__":
    unittest.main()
