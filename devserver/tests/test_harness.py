"""The harness that starts a server for the tests and benchmarks."""

import os
import tempfile
import unittest
from unittest import mock

from common import DevServerProcess
from kzdev import harness


class HarnessTest(unittest.TestCase):
    def test_a_slow_start_is_waited_for(self):
        # As on a busy machine: the server reports READY only after longer than any short clock would wait.
        with tempfile.TemporaryDirectory() as tmp:
            slow = os.path.join(tmp, "slowserver.py")
            with open(slow, "w") as f:
                f.write("import os, sys, time\ntime.sleep(11)\n"
                        "os.execv(sys.executable, [sys.executable, %r] + sys.argv[1:])\n" % harness.DEVSERVER)
            with mock.patch.object(harness, "DEVSERVER", slow):
                with DevServerProcess() as s:
                    self.assertEqual(s.control("GET", "ping")["ok"], True)


if __name__ == "__main__":
    unittest.main()
