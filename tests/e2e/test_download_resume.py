#!/usr/bin/python3
"""Whole-binary tests of a firmware download that the network cuts off
half-way: the partial image and its record stay, and the next download asks
for the rest, or starts over when the server ignores ranges or its ETag
changed between the attempts."""

import json
import os
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from upgrade_rig import (DOWNLOAD, NEW, NOTIFY_UPGRADE, TMP_UPGRADE, UpgradeBoard,  # noqa: E402
                         image_bytes, outcome, sandbox)

FAILED_DOWNLOAD = {"message": "download firmware failed", "reason": "download", "state": "failed"}
DOWNLOADED = {"reason": "download", "state": "success"}
IMAGE = f"{TMP_UPGRADE}/{NEW}.bin"
RECORD = IMAGE + ".resume"


def mode(board, path: str) -> int:
    return stat.S_IMODE(os.stat(board.sb.path(path)).st_mode)


class ResumeTest(unittest.TestCase):
    def test_dropped_download_resumes_or_starts_over(self):
        image = image_bytes(8 * 1024 * 1024 + 5)
        half = len(image) // 2
        cases = (("ranges honoured", "?drop=0.5", f"resume {IMAGE} from byte {half}"),
                 ("ranges ignored", "?drop=0.5&norange=1",
                  "restart from byte 0, the server sent the whole file (status 200)"),
                 ("ETag changed", "?drop=0.5&etag=change",
                  "restart from byte 0, the server sent the whole file (status 200)"))
        for what, query, log_line in cases:
            with self.subTest(what), UpgradeBoard("download-resume") as board:
                desc = board.publish(image)
                image_url = board.url("normal", "fw.bin") + query
                c = board.start({"mqtt_agent.get_fw_latest": [{"result": {"state": "success", "data": {
                    "note": board.url("normal", "desc.json"), "url": image_url}}}]})

                # Cut off at half: the partial and its record stay, owner-only.
                self.assertEqual(c.request(DOWNLOAD, {"fullversion": "new"})["result"], {"state": "success"})
                self.assertEqual(outcome(c), FAILED_DOWNLOAD)
                self.assertEqual(len(board.sb.read_file(IMAGE, binary=True)), half)
                record = json.loads(board.sb.read_file(RECORD))
                self.assertEqual({k: record[k] for k in ("fullversion", "size", "md5", "url", "bytes")},
                                 {"fullversion": NEW, "size": len(image), "md5": desc["md5"],
                                  "url": image_url, "bytes": half})
                self.assertTrue(record["validator"])
                self.assertEqual(mode(board, IMAGE), 0o600)
                self.assertEqual(mode(board, RECORD), 0o600)

                # The next attempt: the whole image, verified; the record is gone.
                before = len(c.notifications(NOTIFY_UPGRADE))
                self.assertEqual(c.request(DOWNLOAD, {"fullversion": "new"})["result"], {"state": "success"})
                self.assertEqual(outcome(c, 2), DOWNLOADED)
                self.assertEqual(board.sb.read_file(IMAGE, binary=True), image)
                self.assertFalse(os.path.exists(board.sb.path(RECORD)))
                board.sb.wait_stdout(log_line)
                progress = [n["params"][0]["percent"] for n in c.notifications(NOTIFY_UPGRADE)[before:]
                            if n["params"][0].get("state") == "downloading"]
                if query == "?drop=0.5":
                    # Reports go on from what was already on disk.
                    self.assertTrue(all(p > 50 for p in progress), progress)
                    self.assertEqual(board.http_requests("/normal/fw.bin"), 2)

    def test_partial_of_another_version_is_removed(self):
        image = image_bytes(2 * 1024 * 1024)
        with UpgradeBoard("download-resume-other") as board:
            board.publish(image)
            old = f"{TMP_UPGRADE}/0.9.0-old.bin"
            c = board.start(board.agent_answers())
            sandbox.wait_for(lambda: os.path.isdir(board.sb.path(TMP_UPGRADE)), what="the upgrade folder")
            for path, content in ((old, b"x" * 1000), (old + ".resume", b"{}")):
                with open(board.sb.path(path), "wb") as f:
                    f.write(content)
            self.assertEqual(c.request(DOWNLOAD, {"fullversion": "new"})["result"], {"state": "success"})
            self.assertEqual(outcome(c), DOWNLOADED)
            self.assertFalse(os.path.exists(board.sb.path(old)))
            self.assertFalse(os.path.exists(board.sb.path(old + ".resume")))


if __name__ == "__main__":
    sandbox.main()
