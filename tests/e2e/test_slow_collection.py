#!/usr/bin/python3
"""Whole-binary test of an upload whose credentials request mqtt_agent never
answers: three attempts of 5 s each, then "push failed"."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sandbox"))
import sandbox  # noqa: E402
from sandbox import Sandbox  # noqa: E402
from test_collection import CREDENTIALS_METHOD, Collector, agent_answering, board  # noqa: E402


class SilentAgentTest(unittest.TestCase):
    def test_silent_agent_fails_the_upload_after_the_retries(self):
        with Sandbox(board(agent=agent_answering({"silent": True})), name="coll-silent") as sb:
            c = Collector(sb)
            local, upload = c.collect(2, timeout=60, upload=True)
            self.assertEqual(upload, {"reason": "push failed", "state": "failed", "type": "upload"})
            asked = [r["json"] for r in sb.agent_requests(CREDENTIALS_METHOD)]
            self.assertEqual(len(asked), 3, "retries + 2 attempts")
            self.assertEqual({r["id"] for r in asked}, {asked[0]["id"]}, "every attempt reuses the id")
            self.assertTrue(all("params" not in r for r in asked))
            self.assertEqual(len(c.wait_logged("error", "UPLD", "Get S3 credentials failed.")), 1)
            self.assertTrue(sb.exists(local["filepath"]))
            c.settle(self)


if __name__ == "__main__":
    sandbox.main()
