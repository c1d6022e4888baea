"""TCP mappings end to end: listeners for single ports, port ranges, shared keys and IPv6; a
configuration change under an open connection; a port held by another process; the traffic
counters of the report and the access records of the log; counts kept across a report that
could not be delivered; failing targets; half-close."""
import datetime
import hashlib
import json
import socket
import time
import unittest

import harness
from harness import E2ETestCase, edge_config, mapping, target, talk, refused, wait_until

LOG_KEYS = ["time", "mapping", "remote", "result", "bytesIn", "bytesOut", "ms"]


def refused_detail(port):
    return "dial tcp 127.0.0.1:%d: connect: connection refused" % port


class Listeners(E2ETestCase):
    def test_single_range_shared_key_and_ipv6(self):
        single = self.server(harness.answer_handler("single"))
        tports = harness.free_ports(3)
        for tp in tports:
            self.server(harness.answer_handler(str(tp)), port=tp)
        first = self.server(harness.answer_handler("first"))
        second = self.server(harness.answer_handler("second"))
        echo = self.server(harness.echo_handler)
        p_single, p_shared, p_v6 = harness.free_ports(1)[0], harness.free_ports(1)[0], harness.free_ports(1)[0]
        rng = harness.free_ports(3)
        cfg = edge_config([
            mapping("single", p_single, [target(single.port)]),
            mapping("range", rng[0], [target(tports[0])], portEnd=rng[2]),
            mapping("shared-1", p_shared, [target(first.port)]),
            mapping("shared-2", p_shared, [target(second.port)]),
            mapping("v6", p_v6, [target(echo.port)], bind="::1"),
        ])
        cv, p = self.start_agent(cfg)
        cases = [
            (p_single, "127.0.0.1", b"single"),
            (rng[0], "127.0.0.1", str(tports[0]).encode()),
            (rng[1], "127.0.0.1", str(tports[1]).encode()),
            (rng[2], "127.0.0.1", str(tports[2]).encode()),
            (p_shared, "127.0.0.1", b"first"),
            (p_v6, "::1", b"over six"),
        ]
        for port, host, want in cases:
            with self.subTest(port=port, host=host):
                self.assertEqual(talk(port, b"over six" if host == "::1" else b"", host=host), want)
        self.assertTrue(refused(p_v6, "127.0.0.1"))
        self.assertTrue(refused(rng[2] + 1))
        lines = [l for l in p.lines() if l.startswith("listening ")]
        self.assertEqual(sorted(lines), sorted([
            "listening tcp|127.0.0.1:%d (1 mapping(s))" % p_single,
            "listening tcp|127.0.0.1:%d (1 mapping(s))" % rng[0],  # the range logs its first port only
            "listening tcp|127.0.0.1:%d (2 mapping(s))" % p_shared,
            "listening tcp|[::1]:%d (1 mapping(s))" % p_v6,
        ]))
        rep = cv.wait_report(lambda r: set(r["status"]) == {"single", "range", "shared-1", "shared-2", "v6"})
        self.assertEqual({k: v["error"] for k, v in rep["status"].items()}, dict.fromkeys(rep["status"], ""))

    def test_change_under_an_open_connection(self):
        echo = self.server(harness.echo_handler)
        other = self.server(harness.answer_handler("new mapping"))
        pa, pb, pc = harness.free_ports(1)[0], harness.free_ports(1)[0], harness.free_ports(1)[0]
        a = mapping("a", pa, [target(echo.port)], name="before")
        c = mapping("c", pc, [target(echo.port)])
        cv, p = self.start_agent(edge_config([a, c]))
        s = socket.create_connection(("127.0.0.1", pa), timeout=10)
        self.addCleanup(s.close)
        s.sendall(b"one")
        self.assertEqual(s.recv(100), b"one")
        # "a" changes (a new mapping state on the kept listener), "b" is new, "c" goes
        a2 = dict(a, name="after")
        self.reconfigure(cv, p, edge_config([a2, mapping("b", pb, [target(other.port)])]))
        s.sendall(b"two")
        self.assertEqual(s.recv(100), b"two")
        self.assertEqual(talk(pb), b"new mapping")
        self.assertTrue(refused(pc))
        self.assertEqual(talk(pa, b"fresh"), b"fresh")
        s.shutdown(socket.SHUT_WR)
        self.assertEqual(s.recv(100), b"")
        s.close()
        recs = cv.wait_logs(lambda r: r["mapping"] == "a", count=2)
        self.assertEqual(sorted((r["bytesIn"], r["bytesOut"]) for r, _ in recs), [(5, 5), (6, 6)])
        self.assertEqual([l for l in p.lines() if l.startswith("listening ")][-1],
                         "listening tcp|127.0.0.1:%d (1 mapping(s))" % pb)

    def test_a_changed_kind_replaces_the_listener(self):
        echo = self.server(harness.echo_handler)
        page = self.tls_page("k.y.z")
        port = harness.free_port()
        cv, p = self.start_agent(edge_config([mapping("m", port, [target(echo.port)])]))
        self.assertEqual(talk(port, b"raw"), b"raw")
        self.reconfigure(cv, p, edge_config([mapping("m", port, [target(page.port)], proto="tls",
                                                     hostname="k.y.z")]))
        self.assertEqual(talk(port, b"raw"), b"")  # not TLS any more: closed without a word
        ctx = harness.ssl.create_default_context()
        ctx.check_hostname, ctx.verify_mode = False, harness.ssl.CERT_NONE
        with ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10),
                             server_hostname="k.y.z") as s:
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
            self.assertIn(b"page of k.y.z", harness.read_all(s))
        self.assertEqual(len([l for l in p.lines() if l == "listening tcp|127.0.0.1:%d (1 mapping(s))" % port]), 2)

    def test_busy_port_is_reported_and_taken_once_free(self):
        echo = self.server(harness.echo_handler)
        busy, ok = harness.free_ports(1)[0], harness.free_ports(1)[0]
        rng = harness.free_ports(3)
        echoes = harness.free_ports(3)  # the range reaches its targets at port + offset
        for port in echoes:
            self.server(harness.echo_handler, port=port)
        holders = []
        for port in (busy, rng[1], rng[2]):
            h = socket.socket()
            h.bind(("127.0.0.1", port))
            h.listen()
            holders.append(h)
            self.addCleanup(h.close)
        cfg = edge_config([mapping("busy", busy, [target(echo.port)]),
                           mapping("range", rng[0], [target(echoes[0])], portEnd=rng[2]),
                           mapping("ok", ok, [target(echo.port)])])
        cv, p = self.start_agent(cfg)
        in_use = "listen tcp 127.0.0.1:%d: bind: address already in use"
        rep = cv.wait_report(lambda r: r["status"].get("busy", {}).get("error"))
        self.assertEqual(rep["status"]["busy"], {"error": "port %d: " % busy + in_use % busy,
                                                 "targets": [{"healthy": True, "detail": "not checked yet"}]})
        self.assertEqual(rep["status"]["range"]["error"], "port %d: " % rng[1] + in_use % rng[1] + " (and others)")
        self.assertEqual(rep["status"]["ok"]["error"], "")
        self.assertIn("open tcp|127.0.0.1:%d: " % busy + in_use % busy, p.lines())
        self.assertEqual(talk(ok, b"served"), b"served")
        self.assertEqual(talk(rng[0], b"first port"), b"first port")
        for h in holders:
            h.close()
        # the retry loop re-applies while a status is set
        wait_until(lambda: not refused(busy) and not refused(rng[2]), 30, "the freed ports to be taken")
        self.assertEqual(talk(busy, b"taken"), b"taken")
        self.assertEqual(talk(rng[2], b"taken"), b"taken")
        rep = cv.wait_report(lambda r: all(s["error"] == "" for s in r["status"].values()), 15)
        self.assertEqual(set(rep["status"]), {"busy", "range", "ok"})


class Accounting(E2ETestCase):
    def test_stats_and_log_records(self):
        echo = self.server(harness.echo_handler)
        dead = harness.free_port()
        pm, pd = harness.free_ports(1)[0], harness.free_ports(1)[0]
        cfg = edge_config([mapping("m", pm, [target(echo.port)]),
                           mapping("dead", pd, [target(dead)]),
                           mapping("idle", harness.free_port(), [target(echo.port)])])
        cv, p = self.start_agent(cfg)
        sizes = [1, 1000, 70000]
        sent = []

        def traffic():
            sent.clear()
            for n in sizes:
                with socket.socket() as s:
                    s.settimeout(10)
                    s.connect(("127.0.0.1", pm))
                    sent.append(s.getsockname()[1])
                    s.sendall(b"z" * n)
                    s.shutdown(socket.SHUT_WR)
                    self.assertEqual(len(harness.read_all(s)), n)
            # the dial fails: closed at once, no counters
            self.assertEqual(talk(pd, b"lost"), b"")
            cv.wait_logs(lambda r: r["mapping"] == "m" and int(r["remote"].rsplit(":", 1)[1]) == sent[-1])

        t0 = datetime.datetime.now(datetime.timezone.utc)
        rep = self.report_after(cv, p, cfg, traffic)
        total = sum(sizes)
        self.assertEqual(rep["stats"], {"m": {"conns": 3, "bytesIn": total, "bytesOut": total}})
        # the rest of the report: fields in order, no containers without -docker, no cert for tcp
        self.assertEqual(list(rep), ["ips", "publicKey", "status", "stats", "containers", "mailChecks"])
        self.assertEqual((rep["containers"], rep["mailChecks"]), (None, {}))
        self.assertEqual(rep["ips"], sorted(rep["ips"]))
        self.assertNotIn("127.0.0.1", rep["ips"])
        self.assertEqual(rep["status"], dict.fromkeys(["dead", "idle", "m"], {
            "error": "", "targets": [{"healthy": True, "detail": "not checked yet"}]}))

        recs = cv.wait_logs(lambda r: r["mapping"] == "m" and int(r["remote"].rsplit(":", 1)[1]) in sent, count=3)
        for (r, raw), n, port in zip(recs, sizes, sent):
            with self.subTest(size=n):
                self.assertEqual(list(r), LOG_KEYS, raw)
                self.assertEqual(r["remote"], "127.0.0.1:%d" % port)
                self.assertEqual((r["result"], r["bytesIn"], r["bytesOut"]), ("connection", n, n))
                self.assertIsInstance(r["ms"], int)
                self.assertGreaterEqual(r["ms"], 0)
                when = datetime.datetime.fromisoformat(r["time"].replace("Z", "+00:00"))
                self.assertIsNotNone(when.tzinfo)
                self.assertLess(abs((when - t0).total_seconds()), 120)
        dead_recs = cv.wait_logs(lambda r: r["mapping"] == "dead")
        r = json.loads(dead_recs[-1][1])
        self.assertEqual(list(r), LOG_KEYS)
        self.assertEqual({k: r[k] for k in LOG_KEYS[3:]},
                         {"result": "no-target: " + refused_detail(dead), "bytesIn": 0, "bytesOut": 0, "ms": 0})

    def test_any_http_answer_counts_as_delivered(self):
        echo = self.server(harness.echo_handler)
        pm = harness.free_port()
        cfg = edge_config([mapping("m", pm, [target(echo.port)])])
        cv, p = self.start_agent(cfg)
        wait_until(lambda: cv.stats()["report"] >= 2, 15, "the first reports")
        cv.force(report=500, logs=500)
        st = cv.stats()
        for n in (3, 4):
            self.assertEqual(talk(pm, b"q" * n), b"q" * n)
        # a log batch and a report go out and are answered 500: both count as delivered
        wait_until(lambda: cv.stats()["logs"] > st["logs"], 10, "a log batch answered 500")
        self.reconfigure(cv, p, cfg)
        wait_until(lambda: cv.stats()["report"] > st["report"], 10, "a report answered 500")
        cv.force(report=0, logs=0)
        self.assertEqual(talk(pm, b"after"), b"after")
        rep = self.report_after(cv, p, cfg, lambda: None)
        self.assertEqual(rep["stats"], {"m": {"conns": 1, "bytesIn": 5, "bytesOut": 5}})
        recs = cv.wait_logs(lambda r: r["mapping"] == "m")
        time.sleep(3.5)  # a kept batch would be sent again at the next tick
        self.assertEqual([r["bytesIn"] for r, _ in cv.logs()], [5])
        self.assertNotIn("report: ", "\n".join(p.lines()))

    def test_counts_survive_an_unreachable_control_plane(self):
        echo = self.server(harness.echo_handler)
        pm = harness.free_port()
        cfg = edge_config([mapping("m", pm, [target(echo.port)])])
        cv, p = self.start_agent(cfg)
        wait_until(lambda: cv.stats()["report"] >= 2, 15, "the first reports")
        cv.stop()
        failed = lambda l: l.startswith("report: ")
        n_failed = len([l for l in p.lines() if failed(l)])
        for i in range(3):
            self.assertEqual(talk(pm, b"a" * 10), b"a" * 10)
        # a report fails while the control plane is gone: its counts go back to the mapping
        p.wait_line(failed, count=n_failed + 1, timeout=30)
        for i in range(2):
            self.assertEqual(talk(pm, b"b" * 100), b"b" * 100)
        cv.start()  # same port, same data directory
        self.wait_applied(cv, p, 1, timeout=10)
        wait_until(lambda: cv.stats()["report"] >= 1, 30, "a report after the restart")
        rep, _ = cv.report()
        self.assertEqual(rep["stats"], {"m": {"conns": 5, "bytesIn": 230, "bytesOut": 230}})
        # the log batch was kept and is delivered whole, once
        recs = cv.wait_logs(lambda r: r["mapping"] == "m", count=5, timeout=15)
        time.sleep(3.5)
        self.assertEqual(len([1 for r, _ in cv.logs() if r["mapping"] == "m"]), 5)
        self.assertEqual(sorted(r["bytesIn"] for r, _ in recs), [10, 10, 10, 100, 100])


class Targets(E2ETestCase):
    def test_failover_in_rotation_and_health(self):
        alive = self.server(harness.answer_handler("alive"))
        dead = harness.free_port()
        pc, pu = harness.free_ports(1)[0], harness.free_ports(1)[0]
        cfg = edge_config([
            mapping("checked", pc, [target(dead), target(alive.port)], healthSeconds=0),
            mapping("unchecked", pu, [target(dead), target(alive.port)]),  # healthSeconds -1
        ])
        cv, p = self.start_agent(cfg)
        rep = cv.wait_report(lambda r: not r["status"]["checked"]["targets"][0]["healthy"], 15,
                             "the dead target marked unhealthy")
        self.assertEqual(rep["status"]["checked"], {"error": "", "targets": [
            {"healthy": False, "detail": refused_detail(dead)}, {"healthy": True}]})
        self.assertEqual(rep["status"]["unchecked"]["targets"],
                         [{"healthy": True, "detail": "not checked yet"}] * 2)
        for port in (pc, pu):
            for i in range(4):
                with self.subTest(port=port, i=i):
                    self.assertEqual(talk(port), b"alive")
        recs = cv.wait_logs(lambda r: r["mapping"] in ("checked", "unchecked"), count=8)
        self.assertEqual({r["result"] for r, _ in recs}, {"connection"})

    def test_a_site_that_stops_being_local_is_dialed_through_the_tunnel(self):
        # The mapping stays as it is; only the edge's list of local sites changes, twice.
        echo = self.server(harness.echo_handler)
        pm = harness.free_port()
        m = mapping("m", pm, [target(echo.port)])
        cv, p = self.start_agent(edge_config([m]))
        self.assertEqual(talk(pm, b"one"), b"one")
        self.reconfigure(cv, p, edge_config([m], local=[]))
        for i in range(4):  # whichever I/O thread takes the connection
            self.assertEqual(talk(pm, b"two"), b"")
        recs = cv.wait_logs(lambda r: r["mapping"] == "m" and r["result"] != "connection", count=4)
        self.assertEqual({r["result"] for r, _ in recs}, {"no-target: site is not connected"})
        self.reconfigure(cv, p, edge_config([m]))
        for i in range(4):
            self.assertEqual(talk(pm, b"three"), b"three")

    def test_half_close_still_gets_the_whole_answer(self):
        def answer_after_eof(sock, peer):
            req = harness.read_all(sock)
            sock.sendall(hashlib.sha256(req).digest() * 40000)  # 1.28 MB, only after the client's end
        srv = self.server(answer_after_eof)
        pm = harness.free_port()
        cv, p = self.start_agent(edge_config([mapping("m", pm, [target(srv.port)])]))
        req = b"question " * 1000
        got = talk(pm, req, shut=True)
        self.assertEqual(got, hashlib.sha256(req).digest() * 40000)
        recs = cv.wait_logs(lambda r: r["mapping"] == "m")
        self.assertEqual((recs[0][0]["bytesIn"], recs[0][0]["bytesOut"]), (len(req), 32 * 40000))


if __name__ == "__main__":
    unittest.main()
