#!/usr/bin/python3
"""Whole-binary tests of what the service tells its service manager: a
datagram socket named in NOTIFY_SOCKET plays systemd's side of the notify
protocol (READY=1, WATCHDOG=1, STATUS=)."""

import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sandbox"))
import sandbox  # noqa: E402
from sandbox import Sandbox, Scenario  # noqa: E402
import upgrade_rig  # noqa: E402
from upgrade_rig import DOWNLOAD, NEW, NOTIFY_CHECK, UpgradeBoard, image_bytes  # noqa: E402

NOTIFY_SOCKET = "/run/system_mgmt.notify"
WATCHDOG_S = 2  # the period under test; the unit's is 30 s
WEDGE_FILE = "/run/wedge-the-workers"  # read by test builds only
DEVICE_INFO = "system.get_device_info"
READY_LINE = "told the service manager: ready, "


def notify_scenario(**env) -> Scenario:
    return Scenario(env={"NOTIFY_SOCKET": NOTIFY_SOCKET, "WATCHDOG_USEC": str(WATCHDOG_S * 1000000), **env})


class ServiceManagerSocket:
    """The manager's end: every assignment the service sends, in order, as
    (key, value) pairs (a datagram may carry several, one a line)."""

    def __init__(self, sb: Sandbox):
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._sock.bind(sb.path(NOTIFY_SOCKET))
        self._sock.settimeout(0.2)
        self._cond = threading.Condition()
        self._entries = []
        self._closed = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._closed:
            try:
                data = self._sock.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            with self._cond:
                for line in data.decode().split("\n"):
                    key, _, value = line.partition("=")
                    self._entries.append((key, value))
                self._cond.notify_all()

    def entries(self):
        with self._cond:
            return list(self._entries)

    def values(self, key: str, start: int = 0):
        return [v for k, v in self.entries()[start:] if k == key]

    def wait(self, predicate, what: str, timeout: float = sandbox.DEFAULT_TIMEOUT):
        """Waits until predicate(entries) holds; returns the entries then."""
        with self._cond:
            if not self._cond.wait_for(lambda: predicate(self._entries), timeout):
                raise AssertionError(f"the service manager did not hear {what} within {timeout:g}s: "
                                     f"{self._entries[-10:]}")
            return list(self._entries)

    def wait_status(self, text: str, start: int = 0) -> int:
        """Waits for a STATUS line containing `text`; returns the entry's index."""
        def found(entries):
            return any(k == "STATUS" and text in v for k, v in entries[start:])
        entries = self.wait(found, f"STATUS with {text!r}")
        return next(i for i, (k, v) in enumerate(entries) if i >= start and k == "STATUS" and text in v)

    def close(self):
        self._closed = True
        self._thread.join()
        self._sock.close()


def index_of(entries, key: str, value: str = None) -> int:
    return next(i for i, (k, v) in enumerate(entries) if k == key and (value is None or v == value))


class ReadinessTest(unittest.TestCase):
    def test_ready_only_once_subscribed_then_a_request_is_answered(self):
        with Sandbox(notify_scenario(), name="notify-ready") as sb:
            manager = ServiceManagerSocket(sb)
            try:
                client = sb.client()
                sb.start_service()
                manager.wait(lambda e: ("READY", "1") in e, "READY=1")
                # Asked the moment READY=1 arrives: a service that announced
                # itself before subscribing would never see this request.
                reply = client.request(DEVICE_INFO, timeout=10)
                self.assertIsNotNone(reply, "no answer right after READY=1")
                self.assertIn("result", reply)

                lines = sb.stdout_lines()
                ready_at = next(i for i, l in enumerate(lines) if READY_LINE in l)
                self.assertEqual(sum("success to subscribe" in l for l in lines[:ready_at]), 3,
                                 "READY=1 before the three subscriptions were acknowledged")
                self.assertIn(READY_LINE + "serving", lines[ready_at])
                manager.wait_status("serving")
                self.assertEqual(manager.values("READY"), ["1"])
            finally:
                manager.close()

    def test_ready_with_the_broker_down_then_serving_once_it_comes(self):
        with Sandbox(notify_scenario(), name="notify-nobroker", broker=False) as sb:
            manager = ServiceManagerSocket(sb)
            try:
                sb.start_service()
                manager.wait(lambda e: ("READY", "1") in e, "READY=1")
                waiting = manager.wait_status("waiting for the broker")
                # Still trying to connect: the watchdog keeps hearing from it.
                manager.wait(lambda e: e[waiting + 1:].count(("WATCHDOG", "1")) >= 3, "pings without a broker")

                sb.start_broker()
                manager.wait_status("serving", start=waiting)
                sandbox.wait_for(lambda: sum("success to subscribe" in l for l in sb.stdout_lines()) >= 3,
                                 what="the service's subscriptions")
                self.assertIn("result", sb.client().request(DEVICE_INFO, timeout=10))
            finally:
                manager.close()

    def test_without_a_notify_socket_nothing_is_sent_and_nothing_said(self):
        with Sandbox(name="notify-none") as sb:
            sb.start_service()
            sandbox.wait_for(lambda: sum("success to subscribe" in l for l in sb.stdout_lines()) >= 3,
                             what="the service's subscriptions")
            self.assertIn("result", sb.client().request(DEVICE_INFO, timeout=10))
            self.assertFalse([l for l in sb.stdout_lines() if "[SDMG]" in l or "service manager" in l])


class WatchdogTest(unittest.TestCase):
    def test_pings_while_serving_and_none_once_the_workers_are_wedged(self):
        with Sandbox(notify_scenario(SYSTEM_MGMT_TEST_WEDGE_FILE=WEDGE_FILE), name="notify-wedge") as sb:
            manager = ServiceManagerSocket(sb)
            try:
                sb.start_service()
                entries = manager.wait(lambda e: ("READY", "1") in e, "READY=1")
                ready = index_of(entries, "READY", "1")
                # A quarter of the period apart: a few periods' worth.
                manager.wait(lambda e: e[ready:].count(("WATCHDOG", "1")) >= 8, "regular WATCHDOG=1")

                sb.write_file(WEDGE_FILE, "")
                wedged = manager.wait_status("not serving: the workers of system_srv are stuck", start=ready)
                # Two whole periods without a ping: systemd would have killed it.
                time.sleep(2 * WATCHDOG_S)
                self.assertEqual(manager.values("WATCHDOG", start=wedged), [],
                                 "a ping after the probe failed")
                self.assertTrue(sb.service.running())
                sb.wait_stdout("liveness probe fails, no watchdog ping: not serving: the workers of system_srv")
            finally:
                manager.close()


class StatusTest(unittest.TestCase):
    def test_status_follows_a_download(self):
        image = image_bytes(2 * 1024 * 1024)
        with UpgradeBoard("notify-download", scenario=notify_scenario()) as board:
            manager = ServiceManagerSocket(board.sb)
            try:
                board.publish(image)
                client = board.start(board.agent_answers("gate"))
                manager.wait(lambda e: ("READY", "1") in e, "READY=1")
                client.wait_notifications(NOTIFY_CHECK)
                client.request(DOWNLOAD, {"fullversion": "new"})
                # The gate holds the second half: the line shows the transfer.
                downloading = manager.wait_status(f"firmware {NEW} downloading")
                board.open_gate()
                done = manager.wait_status(f"serving; firmware {NEW} downloaded", start=downloading)
                self.assertGreater(done, downloading)
                self.assertEqual(board.sb.read_file(f"{upgrade_rig.TMP_UPGRADE}/{NEW}.bin", binary=True), image)
            finally:
                manager.close()


if __name__ == "__main__":
    sandbox.main()
