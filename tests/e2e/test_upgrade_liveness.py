#!/usr/bin/python3
"""Whole-binary tests of what a local publisher can do to the upgrade
service's timing and volume: FIFOs behind file:// URLs and local paths,
checks stalled on a description server while other methods are answered,
a flood of download requests against a fixed thread count, a service killed
while its upgrade script runs, and images of several versions in turn."""

import fcntl
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from upgrade_rig import (CHECK, DOWNLOAD, NEW, TMP_UPGRADE, UPGRADE, UpgradeBoard,  # noqa: E402
                         image_bytes, outcome, sandbox)

STARTED_OK = {"state": "success"}
BUSY = {"message": "an upgrade is already running", "state": "failed"}
FAILED_CHECK = {"has_new": False, "state": "failed"}
FAILED_DOWNLOAD = {"message": "download firmware failed", "reason": "download", "state": "failed"}
DOWNLOADED = {"reason": "download", "state": "success"}
DEVICE_INFO = "system.get_device_info"

LOCK = "/run/system_mgmt/upgrade.lock"


def agent(note: str, url: str) -> dict:
    return {"mqtt_agent.get_fw_latest": [{"result": {"state": "success", "data": {"note": note, "url": url}}}]}


def lock_held(board) -> bool:
    """Whether a running upgrade script holds the install lock."""
    try:
        fd = os.open(board.sb.path(LOCK), os.O_RDWR)
    except FileNotFoundError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def threads(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise RuntimeError("no Threads line")


class FifoTest(unittest.TestCase):
    """A FIFO without a writer, wherever it is named, fails at once."""

    def test_fifos_behind_urls_and_local_paths(self):
        with UpgradeBoard("upgrade-fifo") as board:
            board.publish(image_bytes(1000))
            os.mkfifo(board.sb.path("/userdata/fifo"), 0o600)
            c = board.start(agent("file:///userdata/fifo", board.url("normal", "fw.bin")))

            # The description behind file://: a failed check, and the service answers.
            self.assertEqual(c.request(CHECK, timeout=30)["result"], FAILED_CHECK)
            board.sb.wait_stdout("/userdata/fifo is not a regular file")
            self.assertIn("result", c.request(DEVICE_INFO, timeout=10))

            # The image behind file://: a failed download.
            board.sb.start_agent(agent(board.url("normal", "desc.json"), "file:///userdata/fifo"))
            self.assertEqual(c.request(DOWNLOAD, {"fullversion": "new"})["result"], STARTED_OK)
            self.assertEqual(outcome(c), FAILED_DOWNLOAD)

            # Local installation paths: refused with the method's refusal form.
            for path, why in (("/userdata/fifo", "filepath is not a regular file"),
                              ("/dev/zero", "filepath is not a regular file"),
                              ("/userdata", "filepath is not a regular file"),
                              ("userdata/fw.bin", "filepath is not an absolute path"),
                              ("-f", "filepath is not an absolute path")):
                with self.subTest(path=path):
                    self.assertEqual(c.request(UPGRADE, {"type": "local", "filepath": path})["result"],
                                     {"message": why, "state": "failed"})
            # Nothing above held the installation claim.
            self.assertEqual(c.request(UPGRADE, {"type": "local", "filepath": "/userdata/none.bin"})["result"],
                             STARTED_OK)


class StalledCheckTest(unittest.TestCase):
    def test_stalled_checks_leave_other_methods_answered(self):
        with UpgradeBoard("upgrade-stalled-checks") as board:
            board.publish(image_bytes(1000))
            c = board.start(agent(board.url("gate", "desc.json"), board.url("normal", "fw.bin")))
            ids = [c.send(CHECK) for _ in range(3)]
            sandbox.wait_for(lambda: board.http_requests("/gate/desc.json") >= 1, what="the held fetch")
            for _ in range(3):
                self.assertIn("result", c.request(DEVICE_INFO, timeout=10))
            board.open_gate()
            results = [c.wait_response(i, timeout=30)["result"] for i in ids]
            self.assertEqual(results[0]["fullversion"], NEW)
            self.assertEqual(results, [results[0]] * 3)
            # The periodic check at start-up and the three requests: at most two fetches.
            self.assertLessEqual(board.http_requests("/gate/desc.json"), 2)


class DownloadFloodTest(unittest.TestCase):
    def test_download_flood_starts_no_threads(self):
        with UpgradeBoard("upgrade-download-flood") as board:
            board.publish(image_bytes(256 * 1024))
            c = board.start(board.agent_answers("gate"))
            self.assertEqual(c.request(DOWNLOAD, {"fullversion": "new"})["result"], STARTED_OK)
            sandbox.wait_for(lambda: board.http_requests("/gate/fw.bin") >= 1, what="the held transfer")
            pid = board.sb.service.pid
            baseline = threads(pid)
            samples = []
            # In rounds: the link buffers a bounded number of outgoing
            # messages, and a burst of 300 answers would overflow it.
            for _ in range(12):
                ids = [c.send(DOWNLOAD, {"fullversion": "new"}) for _ in range(25)]
                samples.append(threads(pid))
                for i in ids:
                    self.assertEqual(c.wait_response(i, timeout=30)["result"], STARTED_OK)
                samples.append(threads(pid))
            print(f"threads: {baseline} with one transfer, at most {max(samples)} under 300 requests")
            self.assertLessEqual(max(samples), baseline, samples)
            self.assertIn("result", c.request(DEVICE_INFO, timeout=10))
            board.open_gate()
            self.assertEqual(outcome(c), DOWNLOADED)
            self.assertEqual(board.http_requests("/gate/fw.bin"), 1)


class RestartTest(unittest.TestCase):
    def test_killed_service_sees_the_running_script(self):
        image = image_bytes(4096)
        with UpgradeBoard("upgrade-kill-restart") as board:
            board.script.set("hold")
            board.publish(image)
            c = board.start(board.agent_answers())
            self.assertEqual(c.request(DOWNLOAD, {"fullversion": "new"})["result"], STARTED_OK)
            self.assertEqual(outcome(c), DOWNLOADED)
            self.assertEqual(c.request(UPGRADE, {"type": "remote"}, timeout=30)["result"], STARTED_OK)
            sandbox.wait_for(lambda: board.script.calls(), what="the upgrade script")

            os.kill(board.sb.service.pid, signal.SIGKILL)
            # Only the process: the script still holds the output pipes.
            board.sb.service.popen.wait(timeout=10)
            # A description naming another version (and no agent to fetch a
            # new one): a free start-up would remove the image the script reads.
            board.sb.stop_agent()
            board.sb.write_file(f"{TMP_UPGRADE}/remote_firmware_desc.json", '{"fullversion":"other"}')
            c = board.start()
            board.sb.wait_stdout("is left as it is")
            board.sb.write_file("/userdata/x.bin", "image")
            self.assertEqual(c.request(UPGRADE, {"type": "local", "filepath": "/userdata/x.bin"})["result"],
                             BUSY)
            self.assertTrue(board.sb.exists(f"{TMP_UPGRADE}/{NEW}.bin"))
            self.assertTrue(lock_held(board))

            board.script.clear("hold")
            sandbox.wait_for(lambda: not lock_held(board), what="the first script's end")
            self.assertEqual(c.request(UPGRADE, {"type": "local", "filepath": "/userdata/x.bin"})["result"],
                             STARTED_OK)
            self.assertEqual(outcome(c), {"message": "system upgrade failed", "reason": "upgrade",
                                          "state": "failed"})
            self.assertEqual([args[2] for args in board.script.calls()],
                             [f"{TMP_UPGRADE}/{NEW}.bin", "/userdata/x.bin"])
            self.assertFalse(board.script.exists("overlap"))


class VersionsInTurnTest(unittest.TestCase):
    def test_only_the_latest_image_stays(self):
        with UpgradeBoard("upgrade-versions") as board:
            c = board.start(board.agent_answers())
            for n, version in enumerate(("1.1.0-a", "1.2.0-b", "1.3.0-c"), 1):
                board.publish(image_bytes(2000 + n), fullversion=version)
                self.assertEqual(c.request(DOWNLOAD, {"fullversion": "new"}, timeout=30)["result"], STARTED_OK)
                self.assertEqual(outcome(c, n), DOWNLOADED)
                images = sorted(f for f in os.listdir(board.sb.path(TMP_UPGRADE)) if f.endswith(".bin"))
                self.assertEqual(images, [version + ".bin"])


if __name__ == "__main__":
    sandbox.main()
