#!/usr/bin/python3
"""Whole-binary tests of the files the service writes as root: a link planted
at any of their names is never written through (its target stays as it was)
and the service still works or stops cleanly; the date record is whole after
a kill at any moment."""

import os
import random
import re
import signal
import stat
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sandbox"))
import sandbox  # noqa: E402
from sandbox import DEMO_PRODUCT, DEMO_SERIAL, LOG_FILE, STATE_DIR, Sandbox, Scenario  # noqa: E402

RECORD = os.path.join(STATE_DIR, "last_recorded_date")
VICTIM = "/root/victim"
PRECIOUS = "precious, not the service's"


def plant_link(sb: Sandbox, name: str, target: str) -> None:
    """A symbolic link at `name` (a root path) to `target` (as the service sees it)."""
    os.makedirs(os.path.dirname(sb.path(name)), exist_ok=True)
    os.symlink(target, sb.path(name))


def is_regular(sb: Sandbox, name: str) -> bool:
    return stat.S_ISREG(os.lstat(sb.path(name)).st_mode)


def start_ready(sb: Sandbox) -> None:
    sb.start_service()
    sb.wait_stdout("Record system date task start.")
    sandbox.wait_for(lambda: sum("success to subscribe" in l for l in sb.stdout_lines()) >= 3,
                     what="three acknowledged subscriptions")


class PlantedLinkTest(unittest.TestCase):
    def test_identity_files_and_date_record_replace_the_link(self):
        # Each name gets a link to an existing file and, in the second case,
        # a dangling link whose target must not come into being.
        for dangling in (False, True):
            with self.subTest(dangling=dangling), \
                    Sandbox(Scenario(files={} if dangling else {VICTIM: PRECIOUS}),
                            name="links-dangling" if dangling else "links") as sb:
                names = {"/tmp/.serial_number": DEMO_SERIAL, "/tmp/.product_code": DEMO_PRODUCT}
                for name in list(names) + [RECORD]:
                    plant_link(sb, name, VICTIM)
                start_ready(sb)
                sandbox.wait_for(lambda: is_regular(sb, RECORD), what="the date record replacing the link")
                self.assertRegex(sb.read_file(RECORD), r"^\d{14}$")
                for name, text in names.items():
                    self.assertTrue(is_regular(sb, name), name)
                    self.assertEqual(sb.read_file(name), text)
                    self.assertEqual(os.stat(sb.path(name)).st_mode & 0o7777 & ~0o644, 0, "not wider than 0644")
                if dangling:
                    self.assertFalse(sb.exists(VICTIM))
                else:
                    self.assertEqual(sb.read_file(VICTIM), PRECIOUS)
                self.assertFalse([l for l in sb.stdout_lines() if "[error] [DEV" in l or "[error] [MISC" in l])
                self.assertEqual(sb.client().request("system.get_device_info")["result"]["serial_number"],
                                 DEMO_SERIAL)
                # Nothing left beside the files.
                self.assertEqual(sorted(os.listdir(sb.path(STATE_DIR))), ["last_recorded_date"])
                self.assertEqual(sorted(n for n in os.listdir(sb.path("/tmp")) if n.startswith(".")),
                                 [".product_code", ".serial_number"])

    def test_log_file_that_is_not_ours_stops_start_up_cleanly(self):
        # File mode: the log cannot be opened through a link (or a FIFO,
        # which would stall the open), start-up ends at once with the reason
        # on the console, and what was planted is untouched.
        cases = {
            "link": lambda sb: plant_link(sb, LOG_FILE, VICTIM),
            "dangling link": lambda sb: plant_link(sb, LOG_FILE, "/root/created"),
            "fifo": lambda sb: (os.makedirs(os.path.dirname(sb.path(LOG_FILE)), exist_ok=True),
                                os.mkfifo(sb.path(LOG_FILE))),
        }
        for case, plant in cases.items():
            with self.subTest(case), Sandbox(Scenario(files={VICTIM: PRECIOUS}), name="log-link") as sb:
                plant(sb)
                status, out, _ = sb.run_service([], timeout=20)
                self.assertEqual(status, 0)
                self.assertTrue([l for l in out if "main exception" in l and "system_mgmt.log" in l], out)
                self.assertEqual(sb.read_file(VICTIM), PRECIOUS)
                self.assertFalse(sb.exists("/root/created"))


class DateRecordKillTest(unittest.TestCase):
    def test_record_is_old_or_new_after_a_kill_during_the_write(self):
        # The record is written right after the line "Record system date task
        # start.": each run is killed a random instant around that write.
        rng = random.Random(7)
        with Sandbox(Scenario(), name="date-kill") as sb:
            os.makedirs(sb.path(STATE_DIR), exist_ok=True)
            sb.write_file(RECORD, "19990101000000")
            for round_ in range(8):
                run = sb.start_service()
                sb.wait_stdout("Record system date task start.")
                time.sleep(rng.uniform(0, 0.004))  # the random instant of the kill
                os.kill(run.pid, signal.SIGKILL)
                run.wait(10)
                text = sb.read_file(RECORD)
                self.assertRegex(text, r"^\d{14}$", f"round {round_}: torn record {text!r}")
                self.assertEqual([n for n in os.listdir(sb.path(STATE_DIR)) if n != "last_recorded_date"
                                  and not re.match(r"^last_recorded_date\.\w{8}$", n)], [])


if __name__ == "__main__":
    sandbox.main()
