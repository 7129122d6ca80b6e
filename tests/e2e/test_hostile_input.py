#!/usr/bin/python3
"""Whole-binary tests of hostile input: oversize and deeply nested messages
on every topic the service subscribes to, and firmware descriptions built
to crash it, at a check and at start-up. The service must drop each with
its err line, keep every log line short and on one line, and keep
answering."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from upgrade_rig import CHECK, NOTIFY_CHECK, TMP_UPGRADE, UpgradeBoard, image_bytes, sandbox  # noqa: E402

LIMIT = 1024 * 1024
TOPICS = ("system/request", "system/notification", "mqtt_agent/response/system")
FAILED = {"has_new": False, "state": "failed"}
# The longest line the service may write: date, level, tag and fixed words
# around one or two excerpts of outside text.
LONGEST_LINE = 800


def nested_notes(depth: int) -> str:
    return ('{"version":"1.1.0","fullversion":"1.1.0-x","size":1,"md5":"00","release_notes":'
            + "[" * depth + "]" * depth + "}")


HOSTILE_DESCRIPTIONS = [
    ("notes nested 100000 deep", nested_notes(100000), "nesting deeper than 64 levels"),
    ("one level past the bound", nested_notes(64), "nesting deeper than 64 levels"),
    ("a megabyte of notes", json.dumps({"version": "1", "fullversion": "2", "size": 1, "md5": "00",
                                        "release_notes": "n" * LIMIT}), "larger than 262144 bytes"),
    ("a deep megabyte", "[" * (8 * LIMIT), "larger than 262144 bytes"),
]


class Board(UpgradeBoard):
    def count(self, text: str) -> int:
        return sum(text in line for line in self.sb.stdout_lines())

    def wait_count(self, text: str, n: int) -> None:
        sandbox.wait_for(lambda: self.count(text) >= n, what=f"{n} line(s) {text!r}")

    def serve_description(self, text: str) -> None:
        with open(os.path.join(self.www, "desc.json"), "w") as f:
            f.write(text)

    def assert_lines_bounded(self, test: unittest.TestCase) -> None:
        for line in self.sb.stdout_lines() + self.sb.stderr_lines():
            test.assertLessEqual(len(line), LONGEST_LINE, line[:200])
            test.assertFalse(any(ord(c) < 0x20 or ord(c) == 0x7F for c in line), line[:200])


class LargeMessagesTest(unittest.TestCase):
    def test_every_topic(self):
        with Board("hostile-messages") as board:
            board.publish(image_bytes(1000))
            c = board.start(board.agent_answers())
            c.wait_notifications(NOTIFY_CHECK)
            forged = "\n[1999-01-01 00:00:00.000] [error] forged\x1b[0m\x7f"
            cases = [
                ("one byte over", lambda: json.dumps({"jsonrpc": "2.0", "id": 1, "method": CHECK})
                 .ljust(LIMIT + 1), "message of 1048577 bytes dropped, the limit is 1048576 bytes"),
                ("sixteen megabytes of brackets", lambda: "[" * (16 * LIMIT),
                 "message of 16777216 bytes dropped"),
                ("nested under the limit", lambda: "[" * (LIMIT - 1), "nesting deeper than 512 levels"),
                ("invalid, just under the limit", lambda: json.dumps([forged, "x" * (LIMIT - 200)]),
                 "Receive an invalid message"),
                ("response nobody waits for", lambda: json.dumps(
                    {"jsonrpc": "2.0", "id": 987654, "result": forged + "x" * (LIMIT - 200)}),
                 "No handler for resp"),
            ]
            for topic in TOPICS:
                for what, payload, line in cases:
                    with self.subTest(topic=topic, case=what):
                        before = board.count(line)
                        c.publish_raw(topic, payload())
                        board.wait_count(line, before + 1)
            # Still answering, and nothing of the above reached the log whole.
            self.assertEqual(c.request(CHECK)["result"]["state"], "success")
            self.assertTrue(board.sb.service.running())
            self.assertFalse(any(line.startswith("[1999") for line in board.sb.stdout_lines()))
            board.assert_lines_bounded(self)


class HostileDescriptionTest(unittest.TestCase):
    def test_at_a_check(self):
        with Board("hostile-desc-check") as board:
            board.serve_description(HOSTILE_DESCRIPTIONS[0][1])
            c = board.start(board.agent_answers())
            c.wait_notifications(NOTIFY_CHECK)
            for what, text, line in HOSTILE_DESCRIPTIONS:
                with self.subTest(what):
                    board.serve_description(text)
                    before = board.count(line)
                    self.assertEqual(c.request(CHECK)["result"], FAILED)
                    # The answer can arrive before the line is read from the service's output.
                    board.wait_count(line, before + 1)
            # At the bound the notes travel whole.
            board.serve_description(nested_notes(63))
            notes = c.request(CHECK)["result"]["release_notes"]
            depth = 0
            while isinstance(notes, list) and notes:
                notes, depth = notes[0], depth + 1
            self.assertEqual((depth, notes), (62, []))
            self.assertTrue(board.sb.service.running())
            board.assert_lines_bounded(self)

    def test_at_start_up(self):
        # Stored by an earlier check and served again: each start meets it in
        # the clean-up and in the task's first check, and must survive both.
        for what, text, line in HOSTILE_DESCRIPTIONS:
            with self.subTest(what), Board("hostile-desc-boot") as board:
                board.sb.write_file(TMP_UPGRADE + "/remote_firmware_desc.json", text)
                board.sb.write_file(TMP_UPGRADE + "/old.bin", b"x")
                board.serve_description(text)
                c = board.start(board.agent_answers())
                for run in (1, 2):
                    if run == 2:
                        board.sb.restart_service()
                    # The clean-up's line, then the task's.
                    board.wait_count(line, 2)
                    notes = c.wait_notifications(NOTIFY_CHECK, n=run)
                    self.assertEqual(notes[-1]["params"], [{"state": "failed"}])
                    self.assertEqual(c.request(CHECK)["result"], FAILED)
                    self.assertTrue(board.sb.exists(TMP_UPGRADE + "/old.bin"))
                    self.assertTrue(board.sb.service.running())
                    board.assert_lines_bounded(self)


if __name__ == "__main__":
    sandbox.main()
