#!/usr/bin/python3
"""Whole-binary tests of the files the service writes as root: a link planted
at any of their names is never written through (its target stays as it was)
and the service still works; what an interrupted replacement left is removed
at start-up; a board script others can replace is named at start-up; the date
record is whole after a kill at any moment."""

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

    def test_entry_at_the_log_name_is_moved_aside_and_start_up_goes_on(self):
        # File mode: whatever is planted at the log's name is renamed as it
        # is (a link keeps pointing where it did, its target untouched), a
        # fresh log takes the name and says so, and the service serves.
        cases = {
            "link": (lambda sb: plant_link(sb, LOG_FILE, VICTIM), stat.S_ISLNK, "symbolic link"),
            "dangling link": (lambda sb: plant_link(sb, LOG_FILE, "/root/created"), stat.S_ISLNK,
                              "symbolic link"),
            "fifo": (lambda sb: (os.makedirs(os.path.dirname(sb.path(LOG_FILE)), exist_ok=True),
                                 os.mkfifo(sb.path(LOG_FILE))), stat.S_ISFIFO, "FIFO"),
            "directory": (lambda sb: os.makedirs(sb.path(LOG_FILE)), stat.S_ISDIR, "directory"),
        }
        for case, (plant, is_kind, kind) in cases.items():
            with self.subTest(case), Sandbox(Scenario(files={VICTIM: PRECIOUS}), name="log-link") as sb:
                plant(sb)
                sb.start_service([])
                aside = LOG_FILE + ".aside-1"
                # Read only once a regular file has the name: from here a
                # planted link would lead into the host.
                sandbox.wait_for(lambda: os.path.lexists(sb.path(aside)) and os.path.lexists(sb.path(LOG_FILE))
                                 and is_regular(sb, LOG_FILE), what="the entry moved aside and a fresh log")
                moved = sb.wait_log(f"a {kind} at {LOG_FILE} was moved aside to {aside}")
                self.assertIn("[warning]", moved)
                self.assertTrue(is_kind(os.lstat(sb.path(aside)).st_mode))
                # File mode shows no subscription on stdout: ask until answered.
                c = sb.client()
                resp = sandbox.wait_for(lambda: c.request("system.get_device_info", timeout=2), timeout=30,
                                        what="an answer")
                self.assertEqual(resp["result"]["serial_number"], DEMO_SERIAL)
                self.assertTrue(sb.service.running())
                self.assertEqual(sb.read_file(VICTIM), PRECIOUS)
                self.assertFalse(sb.exists("/root/created"))
                lines = sb.log_lines()
                self.assertIn("log name: system_mgmt", lines[0])
                self.assertIn("was moved aside", lines[1])

    def test_leftovers_of_interrupted_replacements_are_removed_at_start_up(self):
        # Only the exact "<name>.<8 letters or digits>" files of the service's
        # own replacements, and only regular files.
        leftovers = ["/tmp/.serial_number.Ab3dE6gH", "/tmp/.product_code.00000000",
                     RECORD + ".zZ9yY8xX"]
        kept = ["/tmp/.serial_number.short", "/tmp/.serial_number.Ab3dE6gH1", "/tmp/other.Ab3dE6gH",
                STATE_DIR + "/notes.Ab3dE6gH"]
        files = {name: "half-written" for name in leftovers + kept}
        with Sandbox(Scenario(files=files), name="leftovers") as sb:
            plant_link(sb, "/tmp/.product_code.LinkLink", VICTIM)
            start_ready(sb)
            for name in leftovers:
                self.assertFalse(sb.exists(name), name)
                self.assertTrue([l for l in sb.stdout_lines() if f"removed {name}, left by an interrupted write" in l])
            for name in kept:
                self.assertTrue(sb.exists(name), name)
            self.assertTrue(os.path.islink(sb.path("/tmp/.product_code.LinkLink")))


class BoardScriptWarningTest(unittest.TestCase):
    def test_a_script_others_can_replace_is_named_once_and_still_runs(self):
        with Sandbox(name="script-warn") as sb:
            os.chmod(sb.path("/home/tevo/bin"), 0o777)
            plant_link(sb, "/home/tevo/bin/sysinfoCollection.sh", "/usr/bin/true")
            start_ready(sb)
            warns = [l for l in sb.stdout_lines() if "can be replaced by others than root" in l]
            self.assertEqual(len(warns), 3, warns)
            self.assertTrue(all("[warning]" in l and "/home/tevo/bin is writable by everyone" in l for l in warns))
            self.assertEqual(sum("/home/tevo/bin/sysinfoCollection.sh is a symbolic link" in l for l in warns), 1)
            # The board image decides: the script runs all the same.
            self.assertEqual(sb.client().request("system.get_device_info")["result"]["hwver"],
                             "HW-SANDBOX-1")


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
