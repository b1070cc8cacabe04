#!/usr/bin/env python3
"""scripts/ports_free.sh, which the test command runs before it builds: with
a listener on one of the daemon's ports it names the listening process and
how to stop it, and fails; with both ports free it succeeds.

Usage: ports_free_test.py <path of ports_free.sh>

Binds the real ports 7047 and 7048: runs under the ports' lock.
"""
import os
import socket
import subprocess
import sys
import unittest

SCRIPT = None


def check():
    return subprocess.run(["bash", SCRIPT], capture_output=True, text=True, timeout=60)


def listening(port):
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        with socket.socket(family) as s:
            if s.connect_ex((host, port)) == 0:
                return True
    return False


class PortsFree(unittest.TestCase):
    def test_a_held_port_names_its_process(self):
        # The listener is a child process, so that the pid named is not the
        # test's own by accident.
        cases = [(7047, "socket.AF_INET", "127.0.0.1"), (7048, "socket.AF_INET6", "::1"),
                 (7047, "socket.AF_INET", "0.0.0.0")]
        for port, family, host in cases:
            with self.subTest(port=port, host=host):
                if listening(port):
                    self.skipTest("port %d is held already" % port)
                holder = subprocess.Popen(
                    [sys.executable, "-c",
                     "import socket, sys\n"
                     "s = socket.socket(%s)\n"
                     "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                     "s.bind((%r, %d))\n"
                     "s.listen()\n"
                     "print('listening', flush=True)\n"
                     "sys.stdin.read()\n" % (family, host, port)],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                try:
                    self.assertEqual(holder.stdout.readline(), "listening\n")
                    result = check()
                finally:
                    holder.stdin.close()
                    holder.stdout.close()
                    holder.wait(timeout=20)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("port %d is held by process %d (%s -c " % (port, holder.pid, sys.executable),
                              result.stderr)
                self.assertIn("Stop it with: kill %d " % holder.pid, result.stderr)
                self.assertNotIn("port %d is held" % (7047 + 7048 - port), result.stderr)

    def test_b_free_ports_pass(self):
        if listening(7047) or listening(7048):
            self.skipTest("a port is held by a process outside the test")
        result = check()
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))


if __name__ == "__main__":
    SCRIPT = sys.argv.pop(1)
    unittest.main()
