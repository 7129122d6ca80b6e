#!/usr/bin/python3
"""Whole-binary test of the id rule every method handler shares: integer ids
are answered as they are, fractional ids truncated toward zero, and a
request whose id is not a number gets no response."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sandbox"))
import sandbox  # noqa: E402
from sandbox import Sandbox, Scenario, stand_ins  # noqa: E402

# Methods whose response does not wait for mqtt_agent.
REQUESTS = [
    ("system.get_device_info", None),
    ("system.collect_sysinfo", {"encrypt": False, "upload": False, "to_udisk": False}),
    ("system.upgrade_download_firmware", {"fullversion": "not-new"}),
    ("system.upgrade", {"type": "local", "filepath": "/userdata/none.bin"}),
]


class RequestIdTest(unittest.TestCase):
    def test_every_method_reads_the_id_the_same_way(self):
        with Sandbox(Scenario(scripts=stand_ins(collection={}, upgrade={})), name="request-ids") as sb:
            sb.start_service()
            sb.wait_stdout("Record system date task start.")
            sandbox.wait_for(lambda: sum("success to subscribe" in l for l in sb.stdout_lines()) >= 3,
                             what="three acknowledged subscriptions")
            client = sb.client()
            for n, (method, params) in enumerate(REQUESTS):
                with self.subTest(method):
                    base = 100 * (n + 1)
                    # (sent id, id of the response)
                    for sent, answered in ((base, base), (base + 1.75, base + 1), (-0.5, 0)):
                        start = client.count("system/response")
                        client.send(method, params, id=sent)
                        response = client.wait_response(answered, start=start)
                        self.assertIn("result", response)
                    client.send(method, params, id="s")
                    sb.wait_stdout(f"] {method} not answered: ")
            self.assertFalse([l for l in sb.stdout_lines() if "invalid id" in l])
            self.assertTrue(sb.service.running())


if __name__ == "__main__":
    sandbox.main()
