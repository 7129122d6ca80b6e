#!/usr/bin/python3
"""The broker killed (SIGKILL) again and again, down from 0.1 to 3 s each
time: after every restart the service answers again, its calls to mqtt_agent
work, and its threads and resident memory stay where they were after the
first rounds."""

import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sandbox"))
import sandbox  # noqa: E402
from sandbox import DEMO_SERIAL, Sandbox, Scenario  # noqa: E402

AGENT = {"mqtt_agent.get_fw_latest": [{"error": {"code": -1, "message": "offline"}}]}
DOWN_TIMES = [0.1, 3.0, 0.5, 2.0, 0.2, 1.0, 3.0, 0.1, 1.5, 0.3, 2.5, 0.1]
WARM_UP_ROUNDS = 3
RSS_TOLERANCE_KB = 4096


def status_of(pid: int) -> dict:
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return {"threads": int(fields["Threads"]), "rss_kb": int(fields["VmRSS"].split()[0])}


def answered(client, method: str, params=None):
    """The response to a fresh request (each try one second), or None."""
    return client.request(method, params, timeout=1)


class BrokerKillTest(unittest.TestCase):
    def test_service_recovers_from_every_broker_kill(self):
        with Sandbox(Scenario(agent=AGENT), name="broker-kill") as sb:
            sb.start_service()
            sb.wait_stdout("Record system date task start.")
            pid = sb.service.pid
            samples = []
            for round_, down in enumerate(DOWN_TIMES):
                os.killpg(sb._broker.popen.pid, signal.SIGKILL)
                sb.stop_broker()  # reaps it
                time.sleep(down)  # the broker's down time is the experiment itself
                sb.start_broker()
                sb.start_agent(AGENT)  # a fresh agent connects at once
                client = sb.client()
                info = sandbox.wait_for(lambda: answered(client, "system.get_device_info"), 30,
                                        f"an answer after broker restart {round_} (down {down} s)")
                self.assertEqual(info["result"]["serial_number"], DEMO_SERIAL)
                calls = len(sb.agent_requests("mqtt_agent.get_fw_latest"))
                sandbox.wait_for(lambda: answered(client, "system.upgrade_check_remote"), 30,
                                 f"a remote check answered after restart {round_}")
                self.assertGreater(len(sb.agent_requests("mqtt_agent.get_fw_latest")), calls,
                                   "the check went through mqtt_agent")
                client.close()
                self.assertTrue(sb.service.running())
                samples.append(status_of(pid))
            base = samples[WARM_UP_ROUNDS - 1]
            for round_, sample in enumerate(samples[WARM_UP_ROUNDS:], WARM_UP_ROUNDS):
                self.assertLessEqual(sample["threads"], base["threads"], f"round {round_}: {samples}")
                self.assertLessEqual(sample["rss_kb"], base["rss_kb"] + RSS_TOLERANCE_KB,
                                     f"round {round_}: {samples}")
            print(f"threads/rss per round: {samples}", flush=True)


if __name__ == "__main__":
    sandbox.main()
