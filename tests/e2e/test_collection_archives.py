#!/usr/bin/python3
"""Whole-binary tests of the archives in /userdata: only the newest ten of the
service stay (nothing else there is touched), an archive left as anything but
a regular file fails the collection, and a file on the USB disk never changes
an archive's name."""

import datetime
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sandbox"))
import sandbox  # noqa: E402
from sandbox import DEMO_SERIAL, Sandbox, Scenario, stand_ins  # noqa: E402
from test_collection import CREDENTIALS_METHOD, Collector, agent_answering  # noqa: E402

KEPT = 10
VICTIM = "/root/victim"
PRECIOUS = "precious, not the service's"
ARCHIVE_LINK = f"/userdata/20000101000000_{DEMO_SERIAL}_collection.tar.gz"
OFFLINE = {"error": {"code": -32000, "message": "offline"}}


def board(**kw) -> Scenario:
    return Scenario(scripts=stand_ins(collection={}), files={VICTIM: PRECIOUS}, **kw)


def archive_name(stamp: str, counter: int = 1) -> str:
    return f"{stamp}{'' if counter == 1 else f'-{counter}'}_{DEMO_SERIAL}_collection.tar.gz"


class RetentionTest(unittest.TestCase):
    def test_the_eleventh_archive_removes_the_oldest_and_nothing_else(self):
        with Sandbox(board(agent=agent_answering(OFFLINE)), name="coll-keep") as sb:
            sb.write_file("/userdata/notes.txt", "the user's\n")
            os.symlink(VICTIM, sb.path(ARCHIVE_LINK))
            c = Collector(sb)
            # The oldest is a failed upload: kept like any other until it is the oldest.
            local, upload = c.collect(2, upload=True)
            self.assertEqual(upload, {"reason": "push failed", "state": "failed", "type": "upload"})
            paths = [local["filepath"]] + [c.collect(1)[0]["filepath"] for _ in range(KEPT - 1)]
            self.assertTrue(all(sb.exists(p) for p in paths))
            self.assertEqual(c.logged("info", "COLL", "removed the old archive"), [])

            eleventh = c.collect(1)[0]["filepath"]
            removed = c.wait_logged("info", "COLL", "removed the old archive ")
            self.assertEqual(len(removed), 1)
            self.assertTrue(removed[0].endswith(f"removed the old archive {paths[0]}"), removed[0])
            # (.tmp_upgrade is the upgrade's folder.)
            self.assertEqual(sorted(n for n in os.listdir(sb.path("/userdata")) if n != ".tmp_upgrade"),
                             sorted([os.path.basename(p) for p in paths[1:] + [eleventh]]
                                    + ["notes.txt", os.path.basename(ARCHIVE_LINK)]))
            self.assertEqual(sb.read_file("/userdata/notes.txt"), "the user's\n")
            self.assertEqual(os.readlink(sb.path(ARCHIVE_LINK)), VICTIM)
            self.assertEqual(sb.read_file(VICTIM), PRECIOUS)
            self.assertEqual(len(sb.agent_requests(CREDENTIALS_METHOD)), 1)


class NotAnArchiveTest(unittest.TestCase):
    def test_a_link_fifo_or_folder_at_the_archive_name_fails_like_a_missing_archive(self):
        cases = [("symlink", "Too many levels of symbolic links"),
                 ("fifo", "Operation not supported"),
                 ("directory", "Is a directory")]
        with Sandbox(board(agent=agent_answering(OFFLINE)), name="coll-notfile") as sb:
            c = Collector(sb)
            sb.mount_tmpfs("/mnt/udisk")
            for left_as, reason in cases:
                with self.subTest(left_as):
                    c.script.set("left_as", left_as)
                    [local] = c.collect(1, encrypt=True, upload=True, to_udisk=True)
                    self.assertEqual(local, {"reason": reason, "state": "failed", "type": "local"})
                    path = c.last_args()[1]
                    self.assertTrue(os.path.lexists(sb.path(path)), "left as it was")
            c.script.clear("left_as")
            c.settle(self)
            self.assertEqual(os.listdir(sb.path("/mnt/udisk")), [])
            self.assertEqual(sb.agent_requests(CREDENTIALS_METHOD), [])
            self.assertEqual(c.script.read("link-target"), "not the archive\n")
            self.assertTrue(sb.service.running())


class UdiskNameTest(unittest.TestCase):
    def test_a_file_of_the_name_on_the_disk_fails_the_copy_and_the_name_stays(self):
        with Sandbox(board(), name="coll-udname") as sb:
            c = Collector(sb)
            sb.mount_tmpfs("/mnt/udisk")
            # The service's clock from a first archive; then a file on the disk
            # under every name the next collection may take in the next minute.
            [first] = c.collect(1)
            stamp = os.path.basename(first["filepath"])[:14]
            start = datetime.datetime.strptime(stamp, "%Y%m%d%H%M%S")
            planted = {archive_name(stamp, 2)} | {
                archive_name((start + datetime.timedelta(seconds=s)).strftime("%Y%m%d%H%M%S"))
                for s in range(1, 61)}
            for name in planted:
                sb.write_file("/mnt/udisk/" + name, "older copy\n")

            local, udisk = c.collect(2, to_udisk=True)
            path = local["filepath"]
            name = os.path.basename(path)
            self.assertIn(name, planted, "named as if the disk were empty")
            self.assertEqual(udisk, {"reason": f"filesystem error: cannot copy file: File exists "
                                               f"[{path}] [/mnt/udisk/{name}]",
                                     "state": "failed", "type": "to_udisk"})
            self.assertEqual(sb.read_file("/mnt/udisk/" + name), "older copy\n")
            self.assertEqual(sb.read_file(path), f"archive for {path}\n")
            self.assertEqual(sorted(os.listdir(sb.path("/mnt/udisk"))), sorted(planted))


if __name__ == "__main__":
    sandbox.main()
