#!/usr/bin/python3
"""The upgrade's real-time waits, once each at full length: a firmware
download that stalls (the 30-second watchdog ends it) and a failed remote
check, repeated by the check task a minute later. Their exact lengths are
unit-tested on a test clock."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from upgrade_rig import CHECK, DOWNLOAD, NOTIFY_CHECK, UpgradeBoard, image_bytes, outcome, sandbox  # noqa: E402


class StallTest(unittest.TestCase):
    def test_stalled_transfer_is_a_network_abort(self):
        with UpgradeBoard("upgrade-stall") as board:
            board.publish(image_bytes(1024 * 1024))
            c = board.start(board.agent_answers("stall"))
            self.assertEqual(c.request(DOWNLOAD, {"fullversion": "new"})["result"], {"state": "success"})
            self.assertEqual(outcome(c, timeout=120),
                             {"message": "network abort", "reason": "download", "state": "failed"})
            board.sb.wait_stdout("Download failed! ret= 2")
            result = c.request(CHECK)["result"]
            self.assertEqual((result["has_new"], result["has_downloaded"], result["is_downloading"]),
                             (True, False, False))


class RetryTest(unittest.TestCase):
    def test_failed_check_is_repeated_a_minute_later(self):
        with UpgradeBoard("upgrade-retry") as board:
            # An error answer fails each check at once: the test lasts about
            # the one pause it is about.
            c = board.start({"mqtt_agent.get_fw_latest": [{"error": {"code": -1, "message": "offline"}}]})
            notes = c.wait_notifications(NOTIFY_CHECK, 2, timeout=150)
            self.assertEqual([n["params"] for n in notes[:2]], [[{"state": "failed"}]] * 2)


if __name__ == "__main__":
    sandbox.main()
