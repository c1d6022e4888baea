"""Start-up, the configuration poll and the WireGuard key file, seen from outside the process:
exit statuses and texts of the command line, the polls that corvane-dev receives, failing polls
that are retried without touching what is served, the interrupt during a held poll, and the key
file rules."""
import base64
import os
import re
import stat
import subprocess
import time
import unittest

import harness
from harness import E2ETestCase, edge_config, mapping, target, talk, refused, wait_until


def run_pellar(args, cwd, timeout=20):
    return subprocess.run([harness.PELLAR] + args, capture_output=True, text=True, cwd=cwd,
                          env=harness.child_env(), timeout=timeout)


class CommandLine(E2ETestCase):
    def test_exit_statuses_and_texts(self):
        usage = "Usage of %s:\n  -acme-dns string\n" % harness.PELLAR
        msg_then_usage = "message line, then usage"
        cases = [
            # args, status, stdout, what stderr starts with
            (["-version"], 0, "pellar v0.1.1\n", ""),
            (["-h"], 0, "", usage),
            (["-help"], 0, "", usage),
            (["-corvane", "http://127.0.0.1:1"], 2, "", usage),
            (["-token", "t"], 2, "", usage),
            (["-x"], 2, "", "flag provided but not defined: -x\n" + usage),
            (["-docker=maybe", "-corvane", "http://127.0.0.1:1", "-token", "t"], 2, "", msg_then_usage),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                r = run_pellar(args, self.dir)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(r.stdout, out)
                if err == "":
                    self.assertEqual(r.stderr, "")
                elif err == msg_then_usage:
                    first, _, rest = r.stderr.partition("\n")
                    self.assertTrue(first and rest.startswith(usage), r.stderr[:300])
                else:
                    self.assertTrue(r.stderr.startswith(err), r.stderr[:300])
                if err:
                    self.assertIn("  -token string\n    \tedge token from the corvane UI\n", r.stderr)
        # the version needs neither URL nor token, and nothing is created
        self.assertFalse(os.path.exists(os.path.join(self.dir, "pellar-data")))


class Poll(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.echo = self.server(harness.echo_handler)
        self.port = harness.free_port()

    def config(self, port):
        return edge_config([mapping("m1", port, [target(self.echo.port)])])

    def test_first_poll_asks_v0_then_the_applied_version_with_the_token(self):
        cv, p = self.start_agent(self.config(self.port))
        vs = cv.stats()["vs"]
        self.assertEqual(vs[0], "0")
        self.assertEqual(set(vs), {"0", "1"})
        self.assertTrue(cv.stats()["lastAuth"])
        self.assertEqual(talk(self.port, b"ping"), b"ping")
        # a new version is applied and asked for next
        port2 = harness.free_port()
        v = self.reconfigure(cv, p, self.config(port2))
        self.assertEqual(v, 2)
        self.assertEqual(talk(port2, b"two"), b"two")
        self.assertTrue(refused(self.port))
        for port in (self.port, port2):
            self.assertIn("listening tcp|127.0.0.1:%d (1 mapping(s))" % port, p.lines())

    def test_wrong_token_is_refused_logged_and_retried(self):
        cv = self.corvane(self.config(self.port))
        p = self.pellar(cv, token="not-the-token")
        lines = p.wait_line("config: corvane said 401", count=2, timeout=20)
        self.assertEqual(lines[0], "config: corvane said 401: unauthorized")
        st = cv.stats()
        self.assertGreaterEqual(st["config"], 2)
        self.assertFalse(st["lastAuth"])
        self.assertEqual(set(st["vs"]), {"0"})  # nothing was ever applied
        self.assertTrue(refused(self.port))

    def test_failed_polls_are_retried_and_leave_the_served_configuration(self):
        cv, p = self.start_agent(self.config(self.port))
        served, version = self.port, 1
        cases = [(500, "config: corvane said 500: forced status 500"),
                 (1, "config: ")]  # 1: a 200 answer whose body is cut-off JSON
        for code, line in cases:
            with self.subTest(code=code):
                failed = lambda l: l.startswith("config: ")
                n = len([l for l in p.lines() if failed(l)])
                cv.force(config=code)
                p.wait_line(failed, count=n + 1, timeout=10)  # the held poll has ended; now they fail
                polls = cv.stats()["config"]
                wanted = harness.free_port()
                v = cv.set_config(self.config(wanted))  # a change pellar must not see yet
                got = p.wait_line(failed, count=n + 3, timeout=20)
                if code == 1:
                    self.assertNotIn("corvane said", got[-1])
                    self.assertGreater(len(got[-1]), len(line))
                else:
                    self.assertEqual(got[-1], line)
                st = cv.stats()
                self.assertGreaterEqual(st["config"], polls + 2)
                self.assertEqual(st["vs"][-3:], [str(version)] * 3)  # still the applied version
                self.assertEqual(talk(served, b"still"), b"still")
                self.assertTrue(refused(wanted))
                cv.force(config=0)
                self.wait_applied(cv, p, v, timeout=20)
                self.assertEqual(talk(wanted, b"now"), b"now")
                self.assertTrue(refused(served))
                served, version = wanted, v

    def test_interrupt_during_a_held_poll_exits_with_status_0(self):
        cv, p = self.start_agent(self.config(self.port), hold=30)
        # the poll with v=1 is now held by corvane-dev
        wait_until(lambda: cv.stats()["vs"][-1] == "1", 5, "the held poll")
        time.sleep(0.5)
        rc, took = p.interrupt(timeout=5)
        print("\n[measured] pellar exit after SIGINT during a held poll: %.3f s" % took)
        self.assertEqual(rc, 0, p.stderr())
        self.assertTrue(refused(self.port))


class KeyFile(E2ETestCase):
    def key_path(self, data):
        return os.path.join(data, "wg.key")

    def write_key(self, text):
        data = os.path.join(self.dir, "pellar-data")
        os.makedirs(data, exist_ok=True)
        with open(self.key_path(data), "w") as f:
            f.write(text)
        return data

    def started_key(self, p):
        line = p.wait_line("pellar started; WireGuard public key ")[0]
        m = re.match(r"pellar started; WireGuard public key (\S+), UDP 127\.0\.0\.1:0$", line)
        self.assertIsNotNone(m, line)
        return m.group(1)

    def test_blank_key_file_is_replaced(self):
        data = self.write_key("\n")
        cv = self.corvane(edge_config([]))
        p = self.pellar(cv, data=data)
        pub = self.started_key(p)
        with open(self.key_path(data)) as f:
            text = f.read()
        self.assertEqual(len(text), 45)
        self.assertTrue(text.endswith("\n"))
        self.assertEqual(len(base64.b64decode(text.strip(), validate=True)), 32)
        self.assertEqual(stat.S_IMODE(os.stat(self.key_path(data)).st_mode), 0o600)
        want = subprocess.run(["wg", "pubkey"], input=text, capture_output=True, text=True, check=True).stdout.strip()
        self.assertEqual(pub, want)

    def test_missing_key_file_is_created(self):
        data = os.path.join(self.dir, "deep", "data")
        cv = self.corvane(edge_config([]))
        p = self.pellar(cv, data=data)
        self.started_key(p)
        with open(self.key_path(data)) as f:
            self.assertRegex(f.read(), r"^[A-Za-z0-9+/]{43}=\n$")
        self.assertEqual(stat.S_IMODE(os.stat(self.key_path(data)).st_mode), 0o600)

    def test_key_with_blanks_is_used_trimmed_and_not_rewritten(self):
        key = subprocess.run(["wg", "genkey"], capture_output=True, text=True, check=True).stdout.strip()
        want = subprocess.run(["wg", "pubkey"], input=key + "\n", capture_output=True, text=True,
                              check=True).stdout.strip()
        content = "  \t" + key + "  \n\n"
        data = self.write_key(content)
        cv, p = self.start_agent(edge_config([]))
        self.assertEqual(self.started_key(p), want)
        rep = cv.wait_report(lambda r: True, 15)
        self.assertEqual(rep["publicKey"], want)
        with open(self.key_path(data)) as f:
            self.assertEqual(f.read(), content)

    def test_malformed_key_stops_with_status_1(self):
        data = self.write_key("this is not a key\n")
        r = run_pellar(["-corvane", "http://127.0.0.1:1", "-token", "t", "-data", data], self.dir)
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d invalid WireGuard private key\n$")
        with open(self.key_path(data)) as f:
            self.assertEqual(f.read(), "this is not a key\n")


if __name__ == "__main__":
    unittest.main()
