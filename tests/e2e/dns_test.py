"""Target names while the DNS server never answers: every connection to a mapping whose target is
a name ends within the dial's limit with a no-target record, while a mapping whose target is an
address keeps relaying."""
import os
import socket
import threading
import time
import unittest

import harness
from harness import E2ETestCase, edge_config, mapping, target, talk, wait_until

NAME = "never.example.test"


class BlackHole:
    """A UDP socket on loopback that reads DNS questions and answers none."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.questions = 0
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                self.sock.recv(1500)
            except OSError:
                return
            self.questions += 1

    def close(self):
        self.sock.close()


def still_open(sock):
    sock.setblocking(False)
    try:
        return sock.recv(1) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        sock.setblocking(True)


class SilentResolver(E2ETestCase):
    def test_names_end_within_the_limit_while_addresses_relay(self):
        hole = BlackHole()
        self.addCleanup(hole.close)
        echo = self.server(harness.echo_handler)
        dead = self.dead_port()  # never dialled: the name never resolves
        p_named, p_literal = harness.free_ports(1)[0], harness.free_ports(1)[0]
        cfg = edge_config([mapping("named", p_named, [target(dead, host=NAME)]),
                           mapping("literal", p_literal, [target(echo.port)])])
        # One I/O thread, so that lookups made in turn on a thread would queue behind each other.
        cpus = os.sched_getaffinity(0)
        os.sched_setaffinity(0, {min(cpus)})
        try:
            cv, p = self.start_agent(cfg, env={"PELLAR_DNS": "127.0.0.1:%d" % hole.port})
        finally:
            os.sched_setaffinity(0, cpus)

        named = []
        for _ in range(20):
            s = socket.create_connection(("127.0.0.1", p_named), timeout=10)
            self.addCleanup(s.close)
            named.append(s)
        for i in range(5):
            self.assertEqual(talk(p_literal, b"ping %d" % i), b"ping %d" % i)
        self.assertTrue(all(still_open(s) for s in named), "a named dial ended before the address relayed")

        end = time.monotonic() + 20  # the 8 s dial limit, with room for a slow machine
        for s in named:
            s.settimeout(max(0.1, end - time.monotonic()))
            try:
                self.assertEqual(harness.read_all(s), b"")
            except socket.timeout:
                self.fail("a connection to the named target was still open after 20 s")
        # The resolver gives up (6 s) before the dial's limit (8 s) would cut it short.
        want = "no-target: dial tcp %s:%d: lookup %s: i/o timeout" % (NAME, dead, NAME)
        recs = cv.wait_logs(lambda r: r["mapping"] == "named", count=20, timeout=10)
        self.assertEqual([r["result"] for r, _ in recs], [want] * 20)
        self.assertGreater(hole.questions, 0)  # the configured server was the one asked
        self.assertEqual(talk(p_literal, b"after"), b"after")


if __name__ == "__main__":
    unittest.main()
