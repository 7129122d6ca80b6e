#!/usr/bin/python3
"""Whole-binary tests of the firmware upgrade: remote check, download and
verification, installation hand-over, and the periodic check task."""

import os
import sys
import unittest
from collections import Counter

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import upgrade_rig  # noqa: E402
from upgrade_rig import (CHECK, DOWNLOAD, INSTALLED, NEW, NOTIFY_CHECK, NOTIFY_UPGRADE,  # noqa: E402
                         TMP_UPGRADE, UPGRADE, UpgradeBoard, image_bytes, outcome, sandbox)


def one_object(test, note):
    test.assertIsInstance(note["params"], list)
    test.assertEqual(len(note["params"]), 1)
    test.assertIsInstance(note["params"][0], dict)
    return note["params"][0]


class CheckRemoteTest(unittest.TestCase):
    def test_silent_agent(self):
        with UpgradeBoard("upgrade-silent") as board:
            c = board.start({"mqtt_agent.get_fw_latest": [{"silent": True}]})
            # The task's first cycle runs at once: three attempts, then failed.
            first = c.wait_notifications(NOTIFY_CHECK, timeout=40)[0]
            self.assertEqual(one_object(self, first), {"state": "failed"})
            resp = c.request(CHECK, timeout=60)
            self.assertEqual(resp["result"], {"has_new": False, "state": "failed"})
            ids = Counter(r["json"]["id"] for r in board.sb.agent_requests("mqtt_agent.get_fw_latest"))
            self.assertGreaterEqual(len(ids), 2)
            self.assertEqual(set(ids.values()), {3}, ids)

    def test_equal_and_new_versions(self):
        with UpgradeBoard("upgrade-check") as board:
            board.publish(image_bytes(1000), fullversion=INSTALLED)
            c = board.start(board.agent_answers())
            first = c.wait_notifications(NOTIFY_CHECK)[0]
            self.assertEqual(one_object(self, first), {"has_new": False, "state": "success"})
            self.assertEqual(c.request(CHECK)["result"], {"has_new": False, "state": "success"})

            desc = board.publish(image_bytes(1000))
            self.assertEqual(c.request(CHECK)["result"], {
                "state": "success", "has_new": True, "version": "1.1.0", "fullversion": NEW,
                "size": 1000, "url": board.url("normal", "fw.bin"), "has_downloaded": False,
                "is_downloading": False, "release_notes": desc["release_notes"]})

    def test_task_reports_a_new_version_at_start(self):
        with UpgradeBoard("upgrade-task") as board:
            board.publish(image_bytes(1000))
            c = board.start(board.agent_answers())
            first = c.wait_notifications(NOTIFY_CHECK)[0]
            self.assertEqual(one_object(self, first), {
                "state": "success", "has_new": True, "has_downloaded": False, "is_downloading": False,
                "version": "1.1.0", "fullversion": NEW})


class DownloadTest(unittest.TestCase):
    def test_download_reports_progress_then_success(self):
        image = image_bytes(8 * 1024 * 1024 + 3)
        with UpgradeBoard("upgrade-download") as board:
            board.publish(image)
            c = board.start(board.agent_answers())
            self.assertEqual(c.request(DOWNLOAD, {"fullversion": "new"})["result"], {"state": "success"})
            self.assertEqual(outcome(c), {"reason": "download", "state": "success"})
            notes = [one_object(self, n) for n in c.notifications(NOTIFY_UPGRADE)]
            progress = notes[:-1]
            self.assertGreaterEqual(len(progress), 1)
            for p in progress:
                self.assertEqual(p["state"], "downloading")
                self.assertTrue(0 < p["percent"] <= 100, p)
            self.assertEqual(board.sb.read_file(f"{TMP_UPGRADE}/{NEW}.bin", binary=True), image)
            self.assertTrue(c.request(CHECK)["result"]["has_downloaded"])

            # The verified image goes to the script.
            self.assertEqual(c.request(UPGRADE, {"type": "remote"})["result"], {"state": "success"})
            self.assertEqual(outcome(c, 2), {"message": "system upgrade failed", "reason": "upgrade",
                                             "state": "failed"})
            self.assertEqual(board.script.calls(), [["upgrade", "all", f"{TMP_UPGRADE}/{NEW}.bin"]])

    def test_wrong_md5_and_error_page_fail_the_check(self):
        with UpgradeBoard("upgrade-badimage") as board:
            board.publish(image_bytes(4096), md5="0" * 32)
            c = board.start(board.agent_answers())
            self.assertEqual(c.request(DOWNLOAD, {"fullversion": "new"})["result"], {"state": "success"})
            failed = {"message": "firmware check failed", "reason": "download", "state": "failed"}
            self.assertEqual(outcome(c), failed)

            # Another size, so the stored image does not pass for it.
            board.publish(image_bytes(5000))
            board.sb.start_agent(board.agent_answers("error"))
            c.request(DOWNLOAD, {"fullversion": "new"})
            self.assertEqual(outcome(c, 2), failed)
            self.assertIn(b"404 Not Found", board.sb.read_file(f"{TMP_UPGRADE}/{NEW}.bin", binary=True))

    def test_requests_while_a_transfer_runs(self):
        image = image_bytes(2 * 1024 * 1024)
        with UpgradeBoard("upgrade-gate") as board:
            board.publish(image)
            c = board.start(board.agent_answers("gate"))
            c.wait_notifications(NOTIFY_CHECK)
            c.request(DOWNLOAD, {"fullversion": "new"})
            c.wait_notifications(NOTIFY_UPGRADE)  # first progress: the transfer is running
            asked = len(board.sb.agent_requests())

            c.request(DOWNLOAD, {"fullversion": "new"})
            board.sb.wait_stdout("Firmware state is 2, no longer repeat the download process.")
            result = c.request(CHECK)["result"]
            self.assertEqual((result["state"], result["has_new"], result["is_downloading"],
                              result["has_downloaded"]), ("success", True, True, False))
            self.assertEqual(len(board.sb.agent_requests()), asked)

            board.open_gate()
            self.assertEqual(outcome(c), {"reason": "download", "state": "success"})
            self.assertEqual(board.http_requests("/gate/"), 1)
            self.assertEqual(board.sb.read_file(f"{TMP_UPGRADE}/{NEW}.bin", binary=True), image)

    def test_other_fullversion_is_answered_and_ignored(self):
        with UpgradeBoard("upgrade-other") as board:
            board.publish(image_bytes(100))
            c = board.start(board.agent_answers())
            self.assertEqual(c.request(DOWNLOAD, {"fullversion": NEW})["result"], {"state": "success"})
            board.sb.wait_stdout("Do not support fullversion parameter.")
            self.assertEqual(c.notifications(NOTIFY_UPGRADE), [])
            self.assertEqual(board.http_requests("/normal/fw.bin"), 0)


class UpgradeMethodTest(unittest.TestCase):
    def test_local_path_reaches_the_script_as_one_argument(self):
        path = ("/userdata/my fw $(touch /userdata/pwned1) `touch /userdata/pwned2`;"
                " touch /userdata/pwned3 'single' \"double\" \\ end.bin")
        with UpgradeBoard("upgrade-local") as board:
            c = board.start({"mqtt_agent.get_fw_latest": [{"silent": True}]})
            self.assertEqual(c.request(UPGRADE, {"type": "local", "filepath": path})["result"],
                             {"state": "success"})
            self.assertEqual(outcome(c), {"message": "system upgrade failed", "reason": "upgrade",
                                          "state": "failed"})
            self.assertEqual(board.script.calls(), [["upgrade", "all", path]])
            for i in (1, 2, 3):
                self.assertFalse(board.sb.exists(f"/userdata/pwned{i}"))
            self.assertEqual(len(c.notifications(NOTIFY_UPGRADE)), 1)

    def test_remote_refusals(self):
        with UpgradeBoard("upgrade-remote") as board:
            board.publish(image_bytes(100))
            c = board.start(board.agent_answers())
            self.assertEqual(c.request(UPGRADE, {"type": "remote"})["result"],
                             {"message": "firmware has not been downloaded", "state": "failed"})
            board.publish(image_bytes(100), fullversion=INSTALLED)
            self.assertEqual(c.request(UPGRADE, {"type": "remote"})["result"],
                             {"message": "check new version failed", "state": "failed"})
            self.assertEqual(board.script.calls(), [])


if __name__ == "__main__":
    sandbox.main()
