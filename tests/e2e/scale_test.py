"""TCP listeners at the edges of the machine: a descriptor table too small for the configuration
(the listeners that do not fit report a status, the others keep relaying, and clients beyond the
table are closed at once instead of hanging), and a burst of connections on one mapping among
several, carried by every I/O thread."""
import collections
import os
import socket
import threading
import time
import unittest

import harness
from harness import E2ETestCase, edge_config, mapping, target, talk, wait_until

FULL = "too many open files"


def two_cpus():
    cpus = sorted(os.sched_getaffinity(0))
    return ",".join(str(c) for c in cpus[:2]), min(2, len(cpus))


def io_thread_cpu(pid):
    """Nanoseconds on CPU of each of pellar's I/O threads, by thread id."""
    out = {}
    base = "/proc/%d/task" % pid
    for tid in os.listdir(base):
        try:
            with open(os.path.join(base, tid, "comm")) as f:
                if f.read().strip() != "pellar-io":
                    continue
            with open(os.path.join(base, tid, "schedstat")) as f:
                out[tid] = int(f.read().split()[0])
        except OSError:
            pass
    return out


def sink_handler(sock, peer):
    buf = bytearray(1 << 20)
    while sock.recv_into(buf):
        pass


def open_files_limit(pid):
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                return tuple(int(v) for v in line.split()[3:5])


def fd_links(pid):
    """What each of pellar's open descriptors names (socket:[inode], a file, an anon_inode)."""
    base = "/proc/%d/fd" % pid
    for fd in os.listdir(base):
        try:
            yield os.readlink(os.path.join(base, fd))
        except OSError:
            continue  # closed meanwhile


def descriptors(pid):
    """What pellar holds open, by kind (socket, anon_inode:[eventpoll], a file name)."""
    return collections.Counter("socket" if link.startswith("socket:") else link for link in fd_links(pid))


def listening_sockets(pid):
    """How many of pellar's sockets are listening TCP sockets (None where /proc has no TCP tables)."""
    inodes = {link[8:-1] for link in fd_links(pid) if link.startswith("socket:[")}
    n, read = 0, False
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                lines = f.readlines()[1:]
        except OSError:
            continue  # a host without IPv6 has no tcp6 table
        read = True
        for line in lines:
            cols = line.split()
            n += cols[3] == "0A" and cols[9] in inodes
    return n if read else None


class Descriptors(E2ETestCase):
    def test_soft_limit_is_raised_to_the_hard_one(self):
        cv, p = self.start_agent(edge_config([]), wrap=["prlimit", "--nofile=300:4096"])
        self.assertEqual(open_files_limit(p.proc.pid), (4096, 4096))

    def test_full_table_fails_some_listeners_and_keeps_the_rest_serving(self):
        echo = self.server(harness.echo_handler)
        ports = harness.free_ports(220)
        cpus, _ = two_cpus()
        cfg = edge_config([mapping("m%d" % i, port, [target(echo.port)]) for i, port in enumerate(ports)])
        cv, p = self.start_agent(cfg, wrap=["prlimit", "--nofile=256:256", "taskset", "-c", cpus])
        rep = cv.wait_report(lambda r: any(FULL in s.get("error", "") for s in r["status"].values()))
        failed = {mid for mid, s in rep["status"].items() if s.get("error")}
        good = [(i, port) for i, port in enumerate(ports) if "m%d" % i not in failed]
        held, listening = descriptors(p.proc.pid), listening_sockets(p.proc.pid)
        errors = collections.Counter(s["error"].split(": ", 1)[-1] for s in rep["status"].values() if s.get("error"))
        diag = "%d failed, %d serving, %d listening sockets; errors %r; descriptors %r" % (
            len(failed), len(good), listening, dict(errors), dict(held))
        for i, port in enumerate(ports):
            if "m%d" % i in failed:
                self.assertEqual(rep["status"]["m%d" % i]["error"],
                                 "port %d: listen tcp 127.0.0.1:%d: socket: %s" % (port, port, FULL), diag)
        # Listeners stop at three quarters of the table (192 of 256), and a quarter stays for
        # connections; within the listeners' share, the mappings come first: a second socket per
        # I/O thread (two here) goes to at most an eighth of that share, 12 mappings.
        self.assertTrue(failed and good, diag)
        self.assertGreaterEqual(sum(held.values()), 192 - 8, diag)
        self.assertLessEqual(sum(held.values()), 192 + 8, diag)
        if listening is not None:
            self.assertLessEqual(listening - len(good), 12, diag)
        for i, port in good[::20]:
            with self.subTest(mapping=i):
                self.assertEqual(talk(port, b"m%d" % i), b"m%d" % i)

        # More clients on one mapping than the table holds: each either relays or is closed at
        # once; none is left hanging, and the other mappings still relay meanwhile.
        held, outcomes = [], {"relayed": 0, "closed": 0}
        port = good[-1][1]
        for _ in range(60):
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            held.append(s)
            try:
                s.sendall(b"x")
                outcomes["relayed" if s.recv(1) == b"x" else "closed"] += 1
            except (ConnectionResetError, BrokenPipeError):
                outcomes["closed"] += 1
            except socket.timeout:
                self.fail("a client beyond the table was left hanging (%r)" % outcomes)
        self.assertGreater(outcomes["closed"], 0, outcomes)
        self.assertGreater(outcomes["relayed"], 0, outcomes)
        for s in held:
            s.close()
        i, other = good[len(good) // 2]
        wait_until(lambda: talk(other, b"again", timeout=5) == b"again", 10, "relaying after the clients left")


class Threads(E2ETestCase):
    STREAMS = 8
    BYTES = 48 << 20

    def test_each_io_thread_carries_a_share_of_one_mapping(self):
        cpus, n = two_cpus()
        if n < 2:
            self.skipTest("needs two CPUs")
        sink = self.server(sink_handler)
        ports = harness.free_ports(5)
        cfg = edge_config([mapping("m%d" % i, port, [target(sink.port)]) for i, port in enumerate(ports)])
        cv, p = self.start_agent(cfg, wrap=["taskset", "-c", cpus])
        chunk = b"\0" * (1 << 20)

        def push(port):
            with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
                for _ in range(self.BYTES // len(chunk)):
                    s.sendall(chunk)

        for i, port in enumerate(ports[1:], 1):  # the first listener would hide placement faults
            before = io_thread_cpu(p.proc.pid)
            self.assertEqual(len(before), 2)
            workers = [threading.Thread(target=push, args=(port,)) for _ in range(self.STREAMS)]
            for w in workers:
                w.start()
            for w in workers:
                w.join()
            after = io_thread_cpu(p.proc.pid)
            spent = [after[t] - before[t] for t in before]
            with self.subTest(mapping=i):
                self.assertTrue(all(s >= 0.25 * sum(spent) for s in spent),
                                "CPU per I/O thread (ns): %r" % spent)


if __name__ == "__main__":
    unittest.main()
