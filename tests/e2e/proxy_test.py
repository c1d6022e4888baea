"""PROXY protocol towards the target, read by a real parser: HAProxy with accept-proxy answers
with the client address it was told, for version 1 and 2, clients over IPv4 and IPv6, on a
dual-stack listener and on an IPv6 one. For a "tls" mapping the target receives the header first,
then the client's ClientHello byte for byte."""
import socket
import struct
import threading
import unittest

import harness
from harness import E2ETestCase, edge_config, mapping, target, wait_until
from tls_test import client_hello

HAPROXY_CONF = """
global
    maxconn 200
defaults
    mode http
    timeout connect 5s
    timeout client 15s
    timeout server 15s
frontend fe
    bind 127.0.0.1:%d accept-proxy
    http-request return status 200 content-type text/plain lf-string "%%[src]:%%[src_port] %%[dst]:%%[dst_port]"
"""

V2_SIG = b"\r\n\r\n\x00\r\nQUIT\n"


def http_get(host, port):
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(fam, socket.SOCK_STREAM) as s:
        s.settimeout(15)
        s.connect((host, port))
        src = s.getsockname()[1]
        s.sendall(b"GET / HTTP/1.1\r\nHost: e2e\r\nConnection: close\r\n\r\n")
        got = harness.read_all(s)
    head, _, body = got.partition(b"\r\n\r\n")
    return src, head.split(b"\r\n")[0], body.decode()


class HAProxyTarget(E2ETestCase):
    def test_haproxy_sees_the_client_address(self):
        hp = harness.free_port()
        conf = self.dir + "/haproxy.cfg"
        with open(conf, "w") as f:
            f.write(HAPROXY_CONF % hp)
        proc = self.spawn(["haproxy", "-f", conf, "-db"], stdout=harness.subprocess.DEVNULL,
                          stderr=harness.subprocess.DEVNULL)
        wait_until(lambda: proc.poll() is not None or not harness.refused(hp), 10, "haproxy to listen")
        self.assertIsNone(proc.poll(), "haproxy exited")

        ports = {name: harness.free_port() for name in ("v1", "v2", "v1-6", "v2-6")}
        cfg = edge_config([
            mapping("v1", ports["v1"], [target(hp)], bind="", proxyProtocol="v1"),
            mapping("v2", ports["v2"], [target(hp)], bind="", proxyProtocol="v2"),
            mapping("v1-6", ports["v1-6"], [target(hp)], bind="::1", proxyProtocol="v1"),
            mapping("v2-6", ports["v2-6"], [target(hp)], bind="::1", proxyProtocol="v2"),
        ])
        cv, p = self.start_agent(cfg)
        cases = [("v1", "127.0.0.1"), ("v1", "::1"), ("v2", "127.0.0.1"), ("v2", "::1"),
                 ("v1-6", "::1"), ("v2-6", "::1")]
        remotes = set()
        for mid, client in cases:
            with self.subTest(mapping=mid, client=client):
                port = ports[mid]
                src, status, body = http_get(client, port)
                self.assertEqual(status, b"HTTP/1.1 200 OK")
                self.assertEqual(body, "%s:%d %s:%d" % (client, src, client, port))
                remotes.add((mid, ("[::1]:%d" if ":" in client else "127.0.0.1:%d") % src))
        # the records name the client as ip:port, IPv6 in brackets, IPv4 unmapped
        recs = cv.wait_logs(lambda r: True, count=len(cases))
        self.assertEqual({(r["mapping"], r["remote"]) for r, _ in recs}, remotes)
        # without a header HAProxy refuses the connection: the header is what made it talk
        self.assertEqual(harness.talk(hp, b"GET / HTTP/1.0\r\n\r\n", shut=False), b"")


class TLSWithHeader(E2ETestCase):
    def test_header_then_the_client_hello(self):
        got = {}
        done = threading.Event()

        def record(sock, peer):
            data = b""
            sock.settimeout(10)
            while len(data) < want_len[0]:
                b = sock.recv(65536)
                if not b:
                    break
                data += b
            got["data"] = data
            done.set()
        want_len = [0]
        srv = self.server(record)
        port_v1, port_v2 = harness.free_port(), harness.free_port()
        cfg = edge_config([
            mapping("t1", port_v1, [target(srv.port)], proto="tls", hostname="t.y.z", proxyProtocol="v1"),
            mapping("t2", port_v2, [target(srv.port)], proto="tls", hostname="t.y.z", proxyProtocol="v2"),
        ])
        cv, p = self.start_agent(cfg)
        hello = client_hello("t.y.z")
        self.assertEqual(hello[0], 0x16)

        def v1(src, dst):
            return b"PROXY TCP4 127.0.0.1 127.0.0.1 %d %d\r\n" % (src, dst)

        def v2(src, dst):
            return V2_SIG + b"\x21\x11\x00\x0c" + socket.inet_aton("127.0.0.1") * 2 + struct.pack(">HH", src, dst)
        for port, header in ((port_v1, v1), (port_v2, v2)):
            with self.subTest(port=port):
                done.clear()
                with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                    src = s.getsockname()[1]
                    want = header(src, port) + hello
                    want_len[0] = len(want)
                    s.sendall(hello)
                    self.assertTrue(done.wait(10), "the target got nothing")
                self.assertEqual(got["data"], want)


if __name__ == "__main__":
    unittest.main()
