#!/usr/bin/python3
"""Firmware download that stalls: the service's 30-second watchdog ends it."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from upgrade_rig import CHECK, DOWNLOAD, UpgradeBoard, image_bytes, outcome, sandbox  # noqa: E402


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


if __name__ == "__main__":
    sandbox.main()
