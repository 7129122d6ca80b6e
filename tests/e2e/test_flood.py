#!/usr/bin/python3
"""Whole-binary tests of the service under a flood of large requests while
its request workers are held: its peak resident memory stays within a bound,
the drops are reported at most once a second, and it answers afterwards."""

import os
import re
import sys
import time
import unittest
from datetime import datetime

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from upgrade_rig import CHECK, UpgradeBoard, image_bytes, sandbox  # noqa: E402

MIB = 1024 * 1024
# What the flood may add to the service's resident memory.
PEAK_ALLOWANCE = 64 * MIB
DROP_LINE = "too much waiting for a worker"
LOG_TIME = re.compile(r"^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})\]")


def dense_request(rid: int, size: int) -> bytes:
    """A "system.get_device_info" request of about `size` bytes whose params
    `[{},{},...]` parse to some 30 times their size."""
    head = b'{"jsonrpc":"2.0","id":%d,"method":"system.get_device_info","params":[' % rid
    count = (size - len(head) - 2) // 3
    return head + b",".join([b"{}"] * count) + b"]}"


def status_kib(pid: int, field: str) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} in /proc/{pid}/status")


def sanitized(binary: str) -> bool:
    """ASan keeps freed memory in quarantine and TSan shadows it: resident
    memory says nothing about the service's own bound there."""
    with open(binary, "rb") as f:
        data = f.read()
    return b"__asan_init" in data or b"__tsan_init" in data


class Publisher:
    """A bare MQTT client that only publishes (the test client subscribes to
    everything and would keep a copy of the whole flood)."""

    def __init__(self):
        import paho.mqtt.client as mqtt
        self._client = mqtt.Client(client_id=f"flood-{os.getpid()}", protocol=mqtt.MQTTv5)
        self._client.connect(sandbox.BROKER_HOST, sandbox.BROKER_PORT, keepalive=30)
        self._client.loop_start()

    def publish(self, payload: bytes) -> None:
        self._client.publish("system/request", payload, qos=0).wait_for_publish(30)

    def close(self) -> None:
        self._client.loop_stop()
        self._client.disconnect()


class FloodTest(unittest.TestCase):
    def test_flood_while_workers_are_held_stays_bounded_and_is_reported(self):
        with UpgradeBoard("flood") as board:
            board.publish(image_bytes(4096))
            # The description stalls half-way until the gate opens: the
            # periodic check holds it, and the two checks below wait on it.
            answers = {"mqtt_agent.get_fw_latest": [{"result": {"state": "success", "data": {
                "note": board.url("gate", "desc.json"), "url": board.url("normal", "fw.bin")}}}]}
            c = board.start(answers)
            sb = board.sb
            pid = sb.service.pid
            sandbox.wait_for(lambda: board.http_requests("/gate/desc.json") >= 1, what="the stalled description")
            for _ in range(2):
                c.send(CHECK)
            sandbox.wait_for(lambda: sum(CHECK in l and "Receive normal request" in l for l in sb.stdout_lines()) >= 2,
                             what="both checks taken in")
            idle_kib = status_kib(pid, "VmRSS")

            publisher = Publisher()
            try:
                sizes = [MIB - 64] * 40 + [270 * 1024] * 40
                for n, size in enumerate(sizes):
                    payload = dense_request(1000 + n, size)
                    self.assertLessEqual(len(payload), MIB)
                    publisher.publish(payload)
            finally:
                publisher.close()
            sb.wait_stdout(DROP_LINE)
            last = c.send("system.get_device_info")

            board.open_gate()
            resp = c.wait_response(last, timeout=90)
            self.assertIn("serial_number", resp["result"])
            peak_kib = status_kib(pid, "VmHWM")
            sys.stderr.write(f"flood: resident {idle_kib} KiB before, peak {peak_kib} KiB\n")
            if not sanitized(os.environ["SYSTEM_MGMT_BIN"]):
                self.assertLess((peak_kib - idle_kib) * 1024, PEAK_ALLOWANCE)

            # Drops after the last report are told with the next message that
            # comes a second after it; every 1 MiB request was dropped.
            nudges = []

            def counted_drops():
                lines = [l for l in sb.stdout_lines() if DROP_LINE in l]
                return sum(int(re.search(DROP_LINE + r": (\d+) message", l).group(1)) for l in lines)

            def all_reported():
                if counted_drops() >= 40:
                    return True
                nudges.append(c.send("system.get_device_info"))
                return False
            sandbox.wait_for(all_reported, timeout=30, interval=0.2, what="the drops reported")

            lines = sb.stdout_lines()
            drops = [l for l in lines if DROP_LINE in l]
            self.assertGreaterEqual(len(drops), 1)
            self.assertIn("[error]", drops[0])
            stamps = [datetime.strptime(LOG_TIME.match(l).group(1), "%Y-%m-%d %H:%M:%S.%f") for l in drops]
            for before, after in zip(stamps, stamps[1:]):
                self.assertGreaterEqual((after - before).total_seconds(), 0.99, drops)
            counted = counted_drops()
            # Served requests keep their lines; dropped ones were never parsed.
            self.assertFalse([l for l in lines if "parse error" in l])
            served = [l for l in lines if "Receive normal request" in l and "system.get_device_info" in l]
            self.assertLessEqual(len(served), len(sizes) + 1 + len(nudges) - counted)
            self.assertTrue(any(f'"id":{last},' in l for l in served), served[-3:])


if __name__ == "__main__":
    sandbox.main()
