#!/usr/bin/python3
"""Whole-binary test of the orderly stop: SIGTERM and SIGINT, at any moment
and under load, flush the log and end with status 0, so a service that is
stopped and started again leaves a log of whole lines only.
test_slow_stop.py runs the same check with many more rounds."""

import os
import random
import re
import signal
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sandbox"))
import sandbox  # noqa: E402
from sandbox import LOG_FILE, Sandbox  # noqa: E402

HEADER = rb"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[system_mgmt\] \[(?:info|warning|error|critical)\] "
FILE_LINE = re.compile(b"^" + HEADER)
INIT_TEXT = b"log name: system_mgmt, file size: 5 MB, count: 6"
STOP_LINE = re.compile(rb"\[info\] \[MAIN\] \[\d+\] Stop system management on signal (\d+) \.\.\.$")
# Start-up waits 2 s for the link before it binds the endpoints: stops land
# before, during and after the binding, then while idle under load.
LATEST_STOP_S = 3.0


class RequestLoad:
    """Publishes "system.get_device_info" requests at a steady pace (about 500
    a second) from a thread, so the service is logging when it is stopped."""

    def __enter__(self):
        import paho.mqtt.client as mqtt

        self._done = threading.Event()
        self._client = mqtt.Client(client_id=f"stop-load-{os.getpid()}", protocol=mqtt.MQTTv5)
        self._client.connect(sandbox.BROKER_HOST, sandbox.BROKER_PORT, keepalive=30)
        self._client.loop_start()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def _run(self):
        n = 0
        while not self._done.wait(0.01):
            for _ in range(5):
                n += 1
                self._client.publish("system/request",
                                     f'{{"jsonrpc":"2.0","id":{n},"method":"system.get_device_info"}}')

    def __exit__(self, *exc):
        self._done.set()
        self._thread.join()
        self._client.disconnect()
        self._client.loop_stop()


def whole_log(sb: Sandbox) -> bytes:
    """The active log file after its rotated copies, oldest first."""
    base, ext = os.path.splitext(LOG_FILE)
    data = b""
    for index in range(6, 0, -1):
        if sb.exists(f"{base}.{index}{ext}"):
            data += sb.read_file(f"{base}.{index}{ext}", binary=True)
    return data + sb.read_file(LOG_FILE, binary=True)


def check_random_stops(test: unittest.TestCase, rounds: int) -> None:
    seed = int(os.environ.get("SYSTEM_MGMT_STOP_SEED", random.randrange(1 << 32)))
    rng = random.Random(seed)
    with Sandbox(name="stop") as sb, RequestLoad():
        for i in range(rounds):
            run = sb.start_service([])
            # The Init line is flushed at once; from then on a stop is orderly.
            sandbox.wait_for(lambda: whole_log(sb).count(INIT_TEXT) == i + 1 if sb.exists(LOG_FILE) else False,
                             what=f"the Init line of run {i + 1}")
            delay = rng.uniform(0, LATEST_STOP_S)
            signo = rng.choice((signal.SIGTERM, signal.SIGINT))
            time.sleep(delay)  # the random moment of the stop
            os.kill(run.pid, signo)
            rc = run.wait()
            where = f"run {i + 1} stopped with {signo.name} after {delay:.3f} s (SYSTEM_MGMT_STOP_SEED={seed})"
            test.assertEqual(rc, 0, where)

            log = whole_log(sb)
            test.assertTrue(log.endswith(b"\n"), f"{where}: torn last line {log[-200:]!r}")
            lines = log.split(b"\n")[:-1]
            for n, line in enumerate(lines):
                # An earlier run's torn line would show as two lines run together.
                test.assertRegex(line, FILE_LINE, f"{where}: line {n + 1} is not whole")
                test.assertEqual(len(re.findall(HEADER, line)), 1, f"{where}: line {n + 1} holds a torn line")
            test.assertRegex(lines[-1], STOP_LINE, f"{where}: the stop line must be the last")
            test.assertEqual(int(STOP_LINE.search(lines[-1]).group(1)), int(signo), where)
            test.assertEqual(sum(1 for l in lines if STOP_LINE.search(l)), i + 1, f"{where}: a run lost its stop line")


class OrderlyStopTest(unittest.TestCase):
    def test_stops_at_random_moments_leave_whole_lines(self):
        check_random_stops(self, rounds=int(os.environ.get("SYSTEM_MGMT_STOP_ROUNDS", "12")))


if __name__ == "__main__":
    sandbox.main()
