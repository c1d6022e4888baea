"""Shared pieces of the whole-process tests: a corvane-dev control plane with a temporary
configuration file, a pellar agent started against it, small target servers in threads, and
bounded waits. Every process and socket a test starts is released by the test's cleanups, also
when the test fails.

The binaries are taken from PELLAR_BIN (the build's bin directory).
"""
import errno
import fcntl
import http.client
import json
import os
import re
import shutil
import signal
import socket
import socketserver
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

BIN = os.environ.get("PELLAR_BIN", "")
PELLAR = os.path.join(BIN, "pellar")
CORVANE = os.path.join(BIN, "corvane-dev")
TOKEN = "e2e-token-5c1d"
SITE = "home"  # the site every local target belongs to

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer")


def child_env():
    env = {k: v for k, v in os.environ.items() if not k.startswith("PELLAR_") and k != "CORVANE_TOKEN"}
    env["ASAN_OPTIONS"] = "detect_leaks=0"
    env["UBSAN_OPTIONS"] = "print_stacktrace=1"
    # "https" mappings ask for certificates: never of a public CA from a test.
    env["PELLAR_ACME_DIRECTORY"] = "http://127.0.0.1:9/acme-directory"
    return env


def stop_process(proc, sig=signal.SIGTERM, grace=10):
    """Signals proc and waits for it; kills it when it does not end within grace seconds."""
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def read_all(sock):
    """Reads until the far side closes (a reset counts as the end)."""
    out = b""
    while True:
        try:
            b = sock.recv(65536)
        except ConnectionResetError:
            return out
        if not b:
            return out
        out += b


def wait_until(cond, timeout=10.0, what="condition", every=0.05):
    """Polls cond until it returns something true (which is returned) or the bound passes."""
    end = time.monotonic() + timeout
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() > end:
            raise AssertionError("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(every)


# ---------------------------------------------------------------------------------------------
# Ports

def _bindable(port, kinds=("tcp", "udp")):
    for kind in kinds:
        for fam, host in ((socket.AF_INET6, "::"),):
            s = socket.socket(fam, socket.SOCK_STREAM if kind == "tcp" else socket.SOCK_DGRAM)
            try:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
                s.bind((host, port))
            except OSError:
                return False
            finally:
                s.close()
    return True


# Tests run side by side in separate processes. Each process that wants fixed ports takes a block
# of _BLOCK ports below the ephemeral range by locking one byte of a shared lock file (a record
# lock the kernel drops when the process ends); the C++ tests take blocks from the same file the
# same way, so no two test processes pick from the same block.
_FIRST, _BLOCK, _BLOCKS = 12000, 250, 80
_held = []      # blocks this process holds
_next = [0, 0]  # next unused port of the newest block, and its end
_lockfd = [None]


def _take_block():
    if _lockfd[0] is None:
        path = os.path.join(os.environ.get("TMPDIR") or "/tmp", "pellar-test-ports.lock")
        _lockfd[0] = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    start = os.getpid() % _BLOCKS
    for i in range(_BLOCKS):
        b = (start + i) % _BLOCKS
        if b in _held:
            continue
        try:
            fcntl.lockf(_lockfd[0], fcntl.LOCK_EX | fcntl.LOCK_NB, 1, b)
        except OSError:
            continue
        _held.append(b)
        _next[0], _next[1] = _FIRST + b * _BLOCK, _FIRST + (b + 1) * _BLOCK
        return
    raise AssertionError("no free port block")


def free_ports(n=1):
    """n consecutive ports, free for TCP and UDP on every address of both families, from a block
    of ports that no other test process picks from."""
    assert 0 < n <= _BLOCK
    for _ in range(_BLOCKS):
        while _next[0] + n <= _next[1]:
            base = _next[0]
            bad = next((base + i for i in range(n) if not _bindable(base + i)), None)
            if bad is None:
                _next[0] = base + n
                return list(range(base, base + n))
            _next[0] = bad + 1
        _take_block()
    raise AssertionError("no free ports")


def free_port():
    return free_ports(1)[0]


# ---------------------------------------------------------------------------------------------
# Configuration documents

def target(port, host="127.0.0.1", site=SITE):
    return {"siteId": site, "host": host, "port": port}


def mapping(mid, port, targets, proto="tcp", bind="127.0.0.1", **extra):
    m = {"id": mid, "proto": proto, "bindIp": bind, "port": port, "targets": targets, "enabled": True,
         "healthSeconds": -1}
    m.update(extra)
    return m


def edge_config(mappings, **extra):
    c = {"edgeId": "edge-e2e", "mappings": mappings, "local": [SITE]}
    c.update(extra)
    return c


# ---------------------------------------------------------------------------------------------
# corvane-dev

class Corvane:
    """One corvane-dev process serving the configuration in <dir>/edge.json."""

    def __init__(self, workdir, config, hold=2, port=0, data=None, users=None):
        self.dir = workdir
        self.users = users  # name -> password of the sign-in page
        self.config_path = os.path.join(workdir, "edge.json")
        self.data = data or os.path.join(workdir, "corvane-data")
        self.hold = hold
        self.port = port
        self.proc = None
        self.serial = 0
        self.runs = 0
        self._write(config)

    # -- process
    def start(self):
        self.runs += 1
        self.err_path = os.path.join(self.dir, "corvane-%d.stderr" % self.runs)
        self.err = open(self.err_path, "w")
        args = [CORVANE, "-config", self.config_path, "-token", TOKEN, "-listen", "127.0.0.1:%d" % self.port,
                "-data", self.data, "-hold", str(self.hold)]
        if self.users:
            path = os.path.join(self.dir, "corvane-users")
            with open(path, "w") as f:
                f.write("".join("%s:%s\n" % kv for kv in self.users.items()))
            args += ["-users", path]
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=self.err, env=child_env(),
                                     cwd=self.dir)

        def listening():
            if self.proc.poll() is not None:
                raise AssertionError("corvane-dev exited: " + self.stderr())
            m = re.search(r"corvane-dev listening on http://127\.0\.0\.1:(\d+)", self.stderr())
            return m and int(m.group(1))
        self.port = wait_until(listening, 15, "corvane-dev to listen")
        return self

    def stop(self):
        if self.proc:
            stop_process(self.proc)
            self.err.close()
        self.proc = None

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    # -- configuration file
    def _write(self, config):
        self.serial += 1
        doc = dict(config)
        doc["edgeId"] = "%s-%d" % (doc.get("edgeId", "edge"), self.serial)  # every write is a change
        tmp = self.config_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(doc, f)
        os.replace(tmp, self.config_path)

    def set_config(self, config):
        """Rewrites the file and returns the version corvane-dev now serves for it."""
        before = self.stats()["version"]
        self._write(config)
        return wait_until(lambda: (self.stats()["version"] > before) and self.stats()["version"], 10,
                          "corvane-dev to serve the new version")

    # -- HTTP
    def request(self, method, path, body=None, token=TOKEN, timeout=10):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            headers = {"Authorization": "Bearer " + token} if token else {}
            c.request(method, path, body=body, headers=headers)
            r = c.getresponse()
            return r.status, dict(r.getheaders()), r.read()
        finally:
            c.close()

    def stats(self):
        status, _, body = self.request("GET", "/dev/stats")
        assert status == 200, status
        return json.loads(body)

    def force(self, **codes):
        q = "&".join("%s=%d" % kv for kv in codes.items())
        status, _, body = self.request("POST", "/dev/status?" + q)
        assert status == 200, (status, body)

    def report(self):
        """The latest report as (document, X-Received-At), or (None, None)."""
        status, headers, body = self.request("GET", "/edge/report")
        if status != 200:
            return None, None
        return json.loads(body), headers.get("X-Received-At")

    def logs(self):
        """The records stored so far, as written to logs.jsonl: (parsed, raw line) pairs."""
        path = os.path.join(self.data, "logs.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [(json.loads(line), line.rstrip("\n")) for line in f if line.strip()]

    def wait_logs(self, pred, count=1, timeout=15):
        def have():
            got = [raw for raw in self.logs() if pred(raw[0])]
            return got if len(got) >= count else None
        return wait_until(have, timeout, "%d log record(s)" % count, every=0.2)

    def wait_report(self, pred, timeout=30, what="a report"):
        def good():
            doc, _ = self.report()
            return doc if doc is not None and pred(doc) else None
        return wait_until(good, timeout, what, every=0.1)


# ---------------------------------------------------------------------------------------------
# pellar

class Pellar:
    """One pellar process; its standard error goes to a file."""

    def __init__(self, workdir, corvane_url, token=TOKEN, data=None, args=(), name="pellar", env=None, wrap=()):
        """env: further environment variables; wrap: a command that runs pellar in the same process (prlimit, taskset)."""
        self.data = data or os.path.join(workdir, name + "-data")
        self.err_path = os.path.join(workdir, name + ".stderr")
        self.err = open(self.err_path, "w")
        argv = list(wrap) + [PELLAR, "-corvane", corvane_url, "-token", token, "-data", self.data,
                "-tunnel", "127.0.0.1:0", "-env", os.path.join(workdir, "absent.env")] + list(args)
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=self.err,
                                     env=dict(child_env(), **(env or {})), cwd=workdir)

    def stderr(self):
        with open(self.err_path, errors="replace") as f:
            return f.read()

    def lines(self):
        """Process log lines without their date and time."""
        out = []
        for line in self.stderr().splitlines():
            m = re.match(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$", line)
            if m:
                out.append(m.group(1))
        return out

    def wait_line(self, pred, count=1, timeout=15, what=None):
        """Waits for count log lines for which pred(line) holds (pred may be a prefix text)."""
        test = pred if callable(pred) else (lambda line: line.startswith(pred))

        def have():
            if self.proc.poll() is not None and count > len([l for l in self.lines() if test(l)]):
                raise AssertionError("pellar exited (%s): %s" % (self.proc.returncode, self.stderr()))
            got = [l for l in self.lines() if test(l)]
            return got if len(got) >= count else None
        return wait_until(have, timeout, what or "pellar log line %r" % (pred,), every=0.1)

    def interrupt(self, timeout=10):
        """SIGINT, then waits for the exit; returns (status, seconds)."""
        t0 = time.monotonic()
        self.proc.send_signal(signal.SIGINT)
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None, time.monotonic() - t0
        return rc, time.monotonic() - t0

    def kill(self):
        stop_process(self.proc, signal.SIGINT, 8)
        self.err.close()

    def sanitizer_report(self):
        text = self.stderr()
        return text if any(m in text for m in SANITIZER_MARKS) else None


# ---------------------------------------------------------------------------------------------
# Target servers

class _Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True
    block_on_close = False


class _Server6(_Server):
    address_family = socket.AF_INET6


def tcp_server(handle, host="127.0.0.1", port=0):
    """A threaded TCP server running handle(sock, peer) per connection. Returns the server;
    its port is server.port and server.peers lists the peers that connected."""
    peers = []

    class H(socketserver.BaseRequestHandler):
        def handle(self):
            peers.append(self.client_address)
            try:
                handle(self.request, self.client_address)
            except OSError:
                pass

    cls = _Server6 if ":" in host else _Server
    srv = cls((host, port), H)
    srv.peers = peers
    srv.port = srv.server_address[1]
    threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
    return srv


def echo_handler(sock, peer):
    while True:
        b = sock.recv(65536)
        if not b:
            return
        sock.sendall(b)


def answer_handler(text):
    """Sends text, then closes."""
    def handle(sock, peer):
        sock.sendall(text.encode() if isinstance(text, str) else text)
    return handle


class UDPEcho:
    """Answers each datagram with prefix + datagram; keeps the peers it saw, in order."""

    def __init__(self, prefix=b"", host="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.port = self.sock.getsockname()[1]
        self.prefix = prefix
        self.peers = []
        self.closed = False
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while not self.closed:
            try:
                data, peer = self.sock.recvfrom(65535)
            except OSError:
                return
            self.peers.append(peer)
            try:
                self.sock.sendto(self.prefix + data, peer)
            except OSError:
                pass

    def close(self):
        self.closed = True
        self.sock.close()


def make_cert(workdir, name):
    """A self-signed certificate for name; returns (cert path, key path)."""
    cert = os.path.join(workdir, name + ".crt")
    key = os.path.join(workdir, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", "/CN=" + name, "-addext", "subjectAltName=DNS:" + name,
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


class TLSPage:
    """A TLS server that answers every request with a small HTTP page naming itself, and keeps the
    server names its clients asked for."""

    def __init__(self, workdir, name):
        cert, key = make_cert(workdir, name)
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert, key)
        self.snis = []
        self.ctx.sni_callback = lambda obj, sni, ctx: self.snis.append(sni) and None
        self.name = name
        body = ("page of " + name + "\n").encode()
        self.response = b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s" % (
            len(body), body)
        self.srv = tcp_server(self._handle)
        self.port = self.srv.port

    def _handle(self, sock, peer):
        sock.settimeout(10)
        try:
            t = self.ctx.wrap_socket(sock, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            data = b""
            while b"\r\n\r\n" not in data:
                b = t.recv(4096)
                if not b:
                    break
                data += b
            t.sendall(self.response)
            try:
                t.unwrap()
            except (ssl.SSLError, OSError):
                pass
        finally:
            t.close()

    def close(self):
        self.srv.shutdown()
        self.srv.server_close()


# ---------------------------------------------------------------------------------------------
# Clients

def talk(port, data=b"", host="127.0.0.1", timeout=10, shut=True, src=None):
    """Connects, sends data, half-closes (shut) and reads until the far side closes."""
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(fam, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        if src:
            s.bind(src)
        s.connect((host, port))
        try:
            if data:
                s.sendall(data)
            if shut:
                s.shutdown(socket.SHUT_WR)
        except OSError as e:  # the far side reset the connection already
            if e.errno not in (errno.ECONNRESET, errno.EPIPE, errno.ENOTCONN):
                raise
        return read_all(s)


def refused(port, host="127.0.0.1"):
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(fam, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        try:
            s.connect((host, port))
        except ConnectionRefusedError:
            return True
        return False


# ---------------------------------------------------------------------------------------------
# Test case base

class E2ETestCase(unittest.TestCase):
    """Gives each test a temporary directory and starts processes whose cleanup is registered
    at once. A sanitizer report in pellar's standard error fails the test."""

    def setUp(self):
        if not os.path.exists(PELLAR) or not os.path.exists(CORVANE):
            self.fail("PELLAR_BIN must name the directory with pellar and corvane-dev")
        self.dir = tempfile.mkdtemp(prefix="pellar-e2e-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def corvane(self, config, hold=2, port=0, data=None, users=None):
        cv = Corvane(self.dir, config, hold=hold, port=port, data=data, users=users)
        self.addCleanup(cv.stop)
        return cv.start()

    def pellar(self, cv_or_url, **kw):
        url = cv_or_url if isinstance(cv_or_url, str) else cv_or_url.url
        p = Pellar(self.dir, url, **kw)
        self.addCleanup(self._check_sanitizer, p)
        self.addCleanup(p.kill)
        return p

    def _check_sanitizer(self, p):
        rep = p.sanitizer_report()
        if rep:
            self.fail("sanitizer report from pellar:\n" + rep[-6000:])

    def start_agent(self, config, hold=2, **kw):
        """corvane-dev serving config and a pellar that has applied it."""
        cv = self.corvane(config, hold=hold)
        p = self.pellar(cv, **kw)
        version = cv.stats()["version"]
        self.wait_applied(cv, p, version)
        return cv, p

    def wait_applied(self, cv, p, version, timeout=15):
        """The agent polls with v=<version> only after it has applied that version."""
        def polled():
            if p.proc.poll() is not None:
                raise AssertionError("pellar exited: " + p.stderr())
            return str(version) in cv.stats()["vs"]
        wait_until(polled, timeout, "pellar to apply version %d" % version)

    def reconfigure(self, cv, p, config):
        v = cv.set_config(config)
        self.wait_applied(cv, p, v)
        return v

    def report_after(self, cv, p, config, traffic, attempts=3):
        """Runs traffic(), then makes the agent report at once (a configuration change that keeps
        every mapping) and returns that report. Each report carries the traffic since the one
        before, so the window must hold exactly one report: when a periodic report fell inside
        it, the traffic is run again on a fresh window."""
        wait_until(lambda: cv.stats()["report"] >= 2, 15, "the first reports")
        for _ in range(attempts):
            before = cv.stats()["report"]
            traffic()
            self.reconfigure(cv, p, config)
            wait_until(lambda: cv.stats()["report"] > before, 15, "the report after apply")
            time.sleep(0.3)  # a second report in the window would show in the count
            doc, _ = cv.report()
            if cv.stats()["report"] == before + 1:
                return doc
        self.fail("no quiet report window in %d attempts" % attempts)

    def server(self, handle, host="127.0.0.1", port=0):
        srv = tcp_server(handle, host, port)
        self.addCleanup(srv.server_close)
        self.addCleanup(srv.shutdown)
        return srv

    def udp_echo(self, prefix=b""):
        u = UDPEcho(prefix)
        self.addCleanup(u.close)
        return u

    def tls_page(self, name):
        t = TLSPage(self.dir, name)
        self.addCleanup(t.close)
        return t

    def dead_port(self):
        """A port where nothing listens."""
        return free_port()

    def spawn(self, argv, **kw):
        """A helper process (a real peer) stopped by the test's cleanup."""
        proc = subprocess.Popen(argv, cwd=self.dir, **kw)
        self.addCleanup(stop_process, proc, signal.SIGTERM, 5)
        return proc
