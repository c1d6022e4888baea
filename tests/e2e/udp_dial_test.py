"""A UDP listener's reader does not wait for a new session's dial: while a new client's target
name cannot be resolved (the agent runs in a mount namespace of its own whose resolver address
never answers), an established client's round trips go on, and the new client's first datagram,
kept during the dial, reaches a target once the dial has fallen back to the next one."""
import os
import socket
import stat
import time
import unittest

import harness
from harness import E2ETestCase, edge_config, mapping, target

SILENT_DNS = "127.77.0.1"


class SlowDial(E2ETestCase):
    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("needs root for a mount namespace")
        # A resolver that takes every query and answers none.
        self.dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(self.dns.close)
        try:
            self.dns.bind((SILENT_DNS, 53))
        except OSError as e:
            self.skipTest("cannot hold %s:53: %s" % (SILENT_DNS, e))
        resolv = os.path.join(self.dir, "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver %s\noptions timeout:5 attempts:1\n" % SILENT_DNS)
        # pellar with that resolver configuration bound over /etc/resolv.conf, in its own mount
        # namespace (unshare and taskset keep the process: the harness's signals reach pellar
        # itself), on one core: one I/O thread, so every client comes through the same reader.
        cpu = min(os.sched_getaffinity(0))
        wrapper = os.path.join(self.dir, "pellar-slowdns")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec taskset -c %d unshare -m sh -c \'mount --bind "$0" /etc/resolv.conf && exec "$@"\' %s %s "$@"\n'
                    % (cpu, resolv, harness.PELLAR))
        os.chmod(wrapper, stat.S_IRWXU)
        real = harness.PELLAR
        harness.PELLAR = wrapper
        self.addCleanup(setattr, harness, "PELLAR", real)

    def test_established_client_flows_while_a_new_one_dials(self):
        echo = self.udp_echo(b"e:")
        port = harness.free_port()
        # Sessions take the targets in turn: the first client gets the address, the second the
        # name that cannot be resolved, then falls back to the address.
        targets = [target(echo.port), target(echo.port, host="slow.pellar.test")]
        self.start_agent(edge_config([mapping("u", port, targets, proto="udp")]))
        a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(a.close)
        self.addCleanup(b.close)
        a.settimeout(5)
        a.sendto(b"a0", ("127.0.0.1", port))
        self.assertEqual(a.recv(100), b"e:a0")

        b.sendto(b"b0", ("127.0.0.1", port))  # its dial now waits for the silent resolver
        a.settimeout(4)  # below the resolver's time limit
        for i in range(1, 6):
            a.sendto(b"a%d" % i, ("127.0.0.1", port))
            self.assertEqual(a.recv(100), b"e:a%d" % i, "round trip %d while the other dial waits" % i)
            time.sleep(0.05)
        # All of them ran while the new client's dial still waited: its datagram is still kept.
        b.setblocking(False)
        with self.assertRaises(BlockingIOError):
            b.recv(100)
        # It goes out once the dial has fallen back to the first target.
        b.settimeout(20)
        self.assertEqual(b.recv(100), b"e:b0")

if __name__ == "__main__":
    unittest.main()
