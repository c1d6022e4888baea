"""Configuration flips under traffic: every 100-200 ms the configuration changes every kind of
mapping (a tcp mapping's target and presence, a tls mapping's targets and names, a udp mapping's
first target, which replaces its listener, a port range's length, an http and an https mapping)
while TCP, TLS, UDP, range and web clients run, and waves of TLS clients finish their ClientHello
right at the listener's 10 s read deadline. Afterwards the agent must still be alive and serving
every kind, with no sanitizer report in its standard error.

SOAK_SECONDS sets the length of the flipping phase (default 40)."""
import os
import random
import resource
import socket
import ssl
import subprocess
import threading
import time
import unittest

import harness
from harness import E2ETestCase, edge_config, mapping, target, wait_until
from tls_test import client_hello

SOAK = float(os.environ.get("SOAK_SECONDS", "40"))
SNI_DEADLINE = 10.0  # the listener's ClientHello read deadline
WAVE = 400           # TLS clients per wave that complete their hello at the deadline


class Counter:
    """Outcomes of one kind of client; failures by cause (refusals are expected while a
    mapping is away, and any client may meet a flip)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.ok = 0
        self.failed = {}

    def add(self, good, why="wrong answer"):
        with self.lock:
            if good:
                self.ok += 1
            else:
                self.failed[why] = self.failed.get(why, 0) + 1
                time.sleep(0.005)  # a refused port is not hammered

    def error(self, e):
        self.add(False, type(e).__name__)

    def __repr__(self):
        return "%d ok, failed %r" % (self.ok, self.failed)


def first_report(text):
    """The start of the first sanitizer report, or the tail of the log when there is none."""
    at = min((i for i in (text.find(m) for m in harness.SANITIZER_MARKS) if i >= 0), default=-1)
    return text[max(at - 200, 0):at + 6000] if at >= 0 else text[-6000:]


class Soak(E2ETestCase):
    def setUp(self):
        super().setUp()
        # Two cores for this test and the agent it starts (two I/O threads), as on CI: a busy
        # thread is what lets a hello's end and its deadline become ready together.
        cpus = sorted(os.sched_getaffinity(0))
        os.sched_setaffinity(0, cpus[-2:])
        self.addCleanup(os.sched_setaffinity, 0, cpus)
        # the waves hold a few hundred sockets at once, here and in the agent
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = min(hard, 8192) if hard != resource.RLIM_INFINITY else 8192
        if soft < want:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))

    def test_flips_under_traffic(self):
        echo_a, echo_b = self.server(harness.echo_handler), self.server(harness.echo_handler)
        range_ports, range_targets = harness.free_ports(3), harness.free_ports(3)
        for port in range_targets:  # a range's targets are its first target's port plus the offset
            self.server(harness.echo_handler, port=port)
        udp_a, udp_b = self.udp_echo(b"A:"), self.udp_echo(b"B:")
        page_a, page_b = self.tls_page("a.soak"), self.tls_page("b.soak")
        tcp_port, tls_port, udp_port, http_port, https_port = harness.free_ports(5)

        def config(step):
            """The configuration of a step; step -1 is the full one."""
            full = step < 0
            ms = []
            if full or step % 5 != 4:  # now and then the tcp mapping goes, and its listener with it
                ms.append(mapping("tcp", tcp_port, [target((echo_a if step % 2 else echo_b).port)]))
            tls_targets = [target(page_a.port), target(page_b.port)]
            if not full and step % 2:
                tls_targets.reverse()
            ms.append(mapping("tls-a", tls_port, tls_targets[:1], proto="tls", hostname="a.soak"))
            if full or step % 3 != 0:
                ms.append(mapping("tls-wild", tls_port, tls_targets[1:], proto="tls", hostname="*.soak"))
            first = udp_a if full or step % 2 == 0 else udp_b  # a new first target replaces the listener
            ms.append(mapping("udp", udp_port, [target(first.port), target(udp_b.port)], proto="udp"))
            last = range_ports[2] if full or step % 2 == 0 else range_ports[1]
            ms.append(mapping("range", range_ports[0], [target(range_targets[0])], portEnd=last))
            ms.append(mapping("web", http_port, [target(echo_a.port)], proto="http",
                              hostname="w%d.soak" % (0 if full else step % 3)))
            if full or step % 4 != 3:
                ms.append(mapping("secure", https_port, [target(echo_b.port)], proto="https", hostname="s.soak"))
            return edge_config(ms)

        cv, p = self.start_agent(config(-1))
        stop = threading.Event()
        counts = {k: Counter() for k in ("tcp", "range", "tls exact", "tls wildcard", "udp", "web", "deadline")}
        threads = []

        def run(fn):
            t = threading.Thread(target=fn, daemon=True)
            t.start()
            threads.append(t)

        def tcp_client(port, count):
            def loop():
                n = 0
                while not stop.is_set():
                    n += 1
                    data = b"ping %d" % n
                    try:
                        count.add(harness.talk(port, data, timeout=3) == data)
                    except OSError as e:
                        count.error(e)
            return loop

        def tls_client(name, count):
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE

            def loop():
                while not stop.is_set():
                    try:
                        with socket.create_connection(("127.0.0.1", tls_port), timeout=3) as s:
                            with ctx.wrap_socket(s, server_hostname=name) as t:
                                t.sendall(b"GET / HTTP/1.0\r\n\r\n")
                                got = b""
                                try:
                                    while True:
                                        b = t.recv(4096)
                                        if not b:
                                            break
                                        got += b
                                except (ssl.SSLEOFError, ConnectionResetError):
                                    pass  # the page has come; the server's goodbye may not
                        count.add(b"page of " in got)
                    except (OSError, ssl.SSLError) as e:
                        count.error(e)
            return loop

        def udp_client():
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.settimeout(0.3)
                n = 0
                while not stop.is_set():
                    n += 1
                    data = b"dgram %d" % n
                    try:
                        s.sendto(data, ("127.0.0.1", udp_port))
                        got = s.recvfrom(65535)[0]
                        counts["udp"].add(got in (b"A:" + data, b"B:" + data))
                    except OSError as e:
                        counts["udp"].error(e)

        def web_client():
            while not stop.is_set():
                for port in (http_port, https_port):
                    try:
                        harness.talk(port, b"GET / HTTP/1.0\r\n\r\n", timeout=3)
                        counts["web"].add(True)
                    except OSError as e:
                        counts["web"].error(e)
                time.sleep(0.01)

        def deadline_waves():
            # Each client sends its record header at once and the rest of a ClientHello that no
            # mapping serves right when the read deadline passes, so the peek's end and the
            # deadline meet; each connection ends at once after its peek.
            hello = client_hello("nobody.example")
            while not stop.is_set() and time.monotonic() + SNI_DEADLINE + 2 < soak_end:
                wave = []
                for _ in range(WAVE):
                    try:
                        s = socket.create_connection(("127.0.0.1", tls_port), timeout=5)
                        s.sendall(hello[:5])
                        wave.append((time.monotonic() + SNI_DEADLINE + random.uniform(-0.002, 0.003), s))
                    except OSError as e:
                        counts["deadline"].error(e)
                for when, s in wave:
                    delay = when - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
                    try:
                        s.sendall(hello[5:])
                    except OSError:
                        pass
                for _, s in wave:
                    try:
                        s.settimeout(5)
                        counts["deadline"].add(harness.read_all(s) == b"")  # closed without a reply
                    except OSError as e:
                        counts["deadline"].error(e)
                    finally:
                        s.close()

        soak_end = time.monotonic() + SOAK
        run(tcp_client(tcp_port, counts["tcp"]))
        run(tcp_client(tcp_port, counts["tcp"]))
        for port in range_ports:
            run(tcp_client(port, counts["range"]))
        run(tls_client("a.soak", counts["tls exact"]))
        run(tls_client("x.soak", counts["tls wildcard"]))
        for _ in range(3):
            run(udp_client)
        run(web_client)
        run(deadline_waves)

        step = 0
        while time.monotonic() < soak_end and p.proc.poll() is None:
            cv._write(config(step))  # corvane-dev serves each write as a new version
            step += 1
            time.sleep(random.uniform(0.1, 0.2))
        stop.set()
        for t in threads:
            t.join(20)
        self.assertIsNone(p.proc.poll(), "pellar died during the soak:\n" + first_report(p.stderr()))
        self.assertIsNone(p.sanitizer_report(), first_report(p.stderr()))

        # Still serving every kind once the flips stop.
        self.reconfigure(cv, p, config(-1))
        self.assertEqual(harness.talk(tcp_port, b"after"), b"after")
        self.assertEqual(harness.talk(range_ports[2], b"after"), b"after")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(2)

            got = []

            def udp_ok():
                s.sendto(b"after", ("127.0.0.1", udp_port))
                try:
                    got.append(s.recvfrom(65535)[0])
                    return got[-1] in (b"A:after", b"B:after")  # sessions take the targets in turn
                except OSError as e:
                    got.append(repr(e))
                    return False
            try:
                wait_until(udp_ok, 10, "a UDP reply after the soak")
            except AssertionError as e:
                raise AssertionError("%s; answers %r; the agent's last lines:\n%s" % (
                    e, got, "\n".join(p.stderr().splitlines()[-15:])))
        r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % tls_port, "-servername", "a.soak",
                            "-quiet"], input=b"GET / HTTP/1.0\r\n\r\n", capture_output=True, timeout=20)
        self.assertIn(b"page of a.soak\n", r.stdout, r.stderr)
        self.assertIsNone(p.sanitizer_report(), first_report(p.stderr()))
        print("soak: %d flips; %s" % (step, ", ".join("%s %r" % kv for kv in counts.items())))
        # traffic really ran through the flips
        for kind in ("tcp", "range", "tls exact", "tls wildcard", "udp", "deadline"):
            self.assertGreater(counts[kind].ok, 0, kind)


if __name__ == "__main__":
    unittest.main()
