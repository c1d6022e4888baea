"""LONG-RUNNING (about 85 s): UDP session lifetime. A client that sends every 30 s keeps its
session and its target; a client that stays silent for 80 s finds its session reaped (idle more
than 60 s) and gets a new one, which the rotation puts on the other target. Kept in a file of its
own so that it runs beside the other tests. Both timelines run at once, on two mappings."""
import json
import socket
import threading
import time
import unittest

import harness
from harness import E2ETestCase, edge_config, mapping, target


class ReportRecorder:
    """Keeps every distinct report that corvane-dev received while it runs."""

    def __init__(self, cv):
        self.cv = cv
        self.seen = {}
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopped.wait(0.1):
            try:
                status, headers, body = self.cv.request("GET", "/edge/report", timeout=5)
            except OSError:
                continue
            if status == 200:
                self.seen[(headers.get("X-Received-At"), body)] = body

    def stop(self):
        self.stopped.set()
        self.thread.join(5)

    def totals(self, mid):
        out = {"conns": 0, "bytesIn": 0, "bytesOut": 0}
        for body in self.seen.values():
            s = json.loads(body)["stats"].get(mid)
            if s:
                for k in out:
                    out[k] += s[k]
        return out


class SessionLifetime(E2ETestCase):
    def test_kept_at_30s_and_replaced_after_80s_idle(self):
        k0, k1 = self.udp_echo(b"k0:"), self.udp_echo(b"k1:")
        i0, i1 = self.udp_echo(b"i0:"), self.udp_echo(b"i1:")
        pk, pi = harness.free_port(), harness.free_port()
        cfg = edge_config([mapping("keep", pk, [target(k0.port), target(k1.port)], proto="udp"),
                           mapping("idle", pi, [target(i0.port), target(i1.port)], proto="udp")])
        cv, p = self.start_agent(cfg)
        rec = ReportRecorder(cv)
        self.addCleanup(rec.stop)
        harness.wait_until(lambda: cv.stats()["report"] >= 2, 15, "the first reports")
        time.sleep(0.5)  # the start and apply reports are recorded before any traffic

        def client():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.settimeout(5)
            self.addCleanup(s.close)
            return s

        def ask(s, port, data):
            s.sendto(data, ("127.0.0.1", port))
            return s.recvfrom(65535)[0]
        ck, ci = client(), client()
        t0 = time.monotonic()
        answers = {"keep": [], "idle": []}
        schedule = [(0, "keep"), (0, "idle"), (30, "keep"), (60, "keep"), (80, "idle")]
        for at, which in schedule:
            time.sleep(max(0.0, t0 + at - time.monotonic()))
            if which == "keep":
                answers["keep"].append(ask(ck, pk, b"k%d" % at))
            else:
                answers["idle"].append(ask(ci, pi, b"i%d" % at))
        self.assertEqual(answers["keep"], [b"k0:k0", b"k0:k30", b"k0:k60"])
        self.assertEqual(answers["idle"], [b"i0:i0", b"i1:i80"])
        self.assertEqual(len(set(k0.peers)), 1)  # one session, one flow from the edge
        self.assertEqual(k1.peers, [])

        # the counters of every report since the traffic began: two sessions for "idle"
        harness.wait_until(lambda: rec.totals("idle")["conns"] == 2 and rec.totals("keep")["bytesIn"] == 8,
                           30, "the traffic in the reports")
        rec.stop()
        self.assertEqual(rec.totals("idle"), {"conns": 2, "bytesIn": 5, "bytesOut": 11})
        self.assertEqual(rec.totals("keep"), {"conns": 1, "bytesIn": 8, "bytesOut": 17})


if __name__ == "__main__":
    unittest.main()
