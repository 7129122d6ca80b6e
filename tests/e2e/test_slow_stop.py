#!/usr/bin/python3
"""The orderly-stop check of test_stop.py with many rounds."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sandbox"))
import sandbox  # noqa: E402
from test_stop import check_random_stops  # noqa: E402


class ManyStopsTest(unittest.TestCase):
    def test_many_stops_leave_whole_lines(self):
        check_random_stops(self, rounds=100)


if __name__ == "__main__":
    sandbox.main()
