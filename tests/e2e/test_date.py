#!/usr/bin/python3
"""Whole-binary test of the date recorder: the record written at start-up
in the state directory, in the service's local time zone."""

import calendar
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sandbox"))
import sandbox  # noqa: E402
from sandbox import STATE_DIR, Sandbox, Scenario  # noqa: E402

RECORD = os.path.join(STATE_DIR, "last_recorded_date")


class DateRecordTest(unittest.TestCase):
    def test_record_is_fourteen_digits_of_local_time(self):
        # POSIX TZ strings: the sign is west of Greenwich, so XXX-5 is UTC+5.
        for tz, offset_hours in (("UTC0", 0), ("XXX-5", 5), ("YYY+9", -9)):
            with self.subTest(tz), Sandbox(Scenario(tz=tz), name="date") as sb:
                sb.start_service()
                text = sandbox.wait_for(lambda: sb.exists(RECORD) and sb.read_file(RECORD) or None,
                                        what="the date record")
                now = time.time()
                self.assertRegex(text, r"^\d{14}$")
                recorded = calendar.timegm(time.strptime(text, "%Y%m%d%H%M%S"))
                # The record is the wall-clock time shifted by the zone's offset;
                # it was written moments ago.
                lag = now + offset_hours * 3600 - recorded
                self.assertTrue(-1 <= lag < 120, f"record {text} is {lag:.0f} s off for TZ={tz}")
                self.assertTrue(re.search(r"\[info\] \[MISC\] \[\d+\] Record system date task start\.$",
                                          sb.wait_stdout("Record system date task start.")))


if __name__ == "__main__":
    sandbox.main()
