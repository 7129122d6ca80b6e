#!/usr/bin/python3
"""Whole-binary tests of what the upgrade service refuses to run side by
side or to copy: one installation at a time, an image longer than its
description, and local-path sources that are not plain files."""

import os
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from upgrade_rig import (CHECK, DOWNLOAD, NEW, TMP_UPGRADE, UPGRADE, UpgradeBoard,  # noqa: E402
                         image_bytes, outcome, sandbox)

BUSY = {"message": "an upgrade is already running", "state": "failed"}
STARTED_OK = {"state": "success"}
FAILED_DOWNLOAD = {"message": "download firmware failed", "reason": "download", "state": "failed"}
WRONG_SIZE = {"message": "firmware check failed", "reason": "download", "state": "failed"}


class OneInstallationTest(unittest.TestCase):
    def test_a_burst_of_upgrade_requests_runs_one_script(self):
        with UpgradeBoard("upgrade-burst") as board:
            # Each run waits until the test lets it return.
            board.script.set("hold")
            c = board.start({"mqtt_agent.get_fw_latest": [{"silent": True}]})
            ids = [c.send(UPGRADE, {"type": "local", "filepath": f"/userdata/fw{i}.bin"}) for i in range(8)]
            ids.append(c.send(UPGRADE, {"type": "remote"}))
            results = [c.wait_response(i, timeout=30)["result"] for i in ids]
            self.assertEqual(results.count(STARTED_OK), 1, results)
            self.assertEqual(results.count(BUSY), len(ids) - 1, results)
            sandbox.wait_for(lambda: board.script.calls(), what="the upgrade script")

            board.script.clear("hold")
            self.assertEqual(outcome(c), {"message": "system upgrade failed", "reason": "upgrade",
                                          "state": "failed"})
            # The script returned: the next request runs it again.
            self.assertEqual(c.request(UPGRADE, {"type": "local", "filepath": "/userdata/again.bin"})["result"],
                             STARTED_OK)
            outcome(c, 2)
            runs = [args[2] for args in board.script.calls()]
            self.assertEqual(len(runs), 2, runs)
            self.assertEqual(runs[1], "/userdata/again.bin")
            self.assertFalse(board.script.exists("overlap"))


class SourceTest(unittest.TestCase):
    def test_image_longer_than_described_stops_at_the_size(self):
        image = image_bytes(64 * 1024)
        for mode in ("normal", "nolength"):
            with self.subTest(mode=mode), UpgradeBoard(f"upgrade-long-{mode}") as board:
                board.publish(image, size=4096)
                c = board.start(board.agent_answers(mode))
                self.assertEqual(c.request(DOWNLOAD, {"fullversion": "new"})["result"], STARTED_OK)
                # A wrong size, as a short image is.
                self.assertEqual(outcome(c), WRONG_SIZE)
                self.assertLessEqual(len(board.sb.read_file(f"{TMP_UPGRADE}/{NEW}.bin", binary=True)), 4096)
                board.sb.wait_stdout("longer than 4096 bytes")

    def test_local_path_sources(self):
        with UpgradeBoard("upgrade-local-sources") as board:
            desc = board.publish(image_bytes(1000))
            # A root-only description file is a plain file: it is read, and
            # its copy stays root-only in a root-only directory.
            with open(os.path.join(board.www, "desc.json")) as f:
                board.sb.write_file("/userdata/desc-0600.json", f.read(), mode=0o600)
            os.mkfifo(board.sb.path("/userdata/fifo"), 0o600)
            agent = {"mqtt_agent.get_fw_latest": [{"result": {"state": "success", "data": {
                "note": "/userdata/desc-0600.json", "url": "/dev/zero"}}}]}
            c = board.start(agent)

            result = c.request(CHECK, timeout=60)["result"]
            self.assertEqual((result["state"], result["has_new"], result["fullversion"]),
                             ("success", True, desc["fullversion"]))
            copy = os.stat(board.sb.path(f"{TMP_UPGRADE}/remote_firmware_desc.json"))
            self.assertEqual(stat.S_IMODE(copy.st_mode), 0o600)
            self.assertEqual(stat.S_IMODE(os.stat(board.sb.path(TMP_UPGRADE)).st_mode), 0o700)

            # A device as the image: refused at once, nothing written.
            self.assertEqual(c.request(DOWNLOAD, {"fullversion": "new"})["result"], STARTED_OK)
            self.assertEqual(outcome(c), FAILED_DOWNLOAD)
            self.assertFalse(board.sb.exists(f"{TMP_UPGRADE}/{NEW}.bin"))
            board.sb.wait_stdout("/dev/zero is not a regular file")

            # A FIFO without a writer as the description: the check fails
            # instead of blocking, and the service still answers.
            board.sb.start_agent({"mqtt_agent.get_fw_latest": [{"result": {"state": "success", "data": {
                "note": "/userdata/fifo", "url": "/dev/zero"}}}]})
            self.assertEqual(c.request(CHECK, timeout=60)["result"], {"has_new": False, "state": "failed"})
            board.sb.wait_stdout("/userdata/fifo is not a regular file")
            self.assertIn("result", c.request("system.get_device_info"))


if __name__ == "__main__":
    sandbox.main()
