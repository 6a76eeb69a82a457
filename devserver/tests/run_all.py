#!/usr/bin/env python3
"""Runs the self-tests of the development server; exits non-zero when one fails.

run_all.py [-q] [MODULE...]          the named modules (test_webdav, ...), or every one without names
run_all.py [-q] --except=MODULE,...  every module but the named ones
"""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def chosen_modules(args):
    every = sorted(name[:-3] for name in os.listdir(HERE) if name.startswith("test_") and name.endswith(".py"))
    if args and args[0].startswith("--except="):
        named = [m for m in args[0][len("--except="):].split(",") if m]
        chosen = [m for m in every if m not in named]
    else:
        named = args
        chosen = args or every
    unknown = [m for m in named if m not in every]
    if unknown:
        sys.exit("no such test module: %s" % ", ".join(unknown))
    return chosen


def main():
    sys.path.insert(0, HERE)
    modules = chosen_modules([a for a in sys.argv[1:] if a != "-q"])
    suite = unittest.defaultTestLoader.loadTestsFromNames(modules)
    result = unittest.TextTestRunner(verbosity=1 if "-q" in sys.argv else 2).run(suite)
    failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    passed = result.testsRun - failed - len(result.skipped)
    print("devserver: %d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 and result.testsRun > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
