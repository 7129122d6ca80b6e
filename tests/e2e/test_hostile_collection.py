#!/usr/bin/python3
"""Whole-binary tests of collections under pressure: a burst of requests
(one at a time, each with an archive of its own, the queue bounded), files
planted on the USB disk where a copy goes, credentials that must never reach
a board script, and a serial number that is not UTF-8."""

import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sandbox"))
import sandbox  # noqa: E402
from sandbox import Sandbox, Scenario, misc_image, plain_devinfo_record, stand_ins  # noqa: E402
from test_collection import (ALL_FALSE, BUCKET, CREDENTIALS_METHOD, DOWNLOAD_URL, METHOD, PREFIX,  # noqa: E402
                             Collector, agent_answering, credentials)

QUEUE_LIMIT = 4
REFUSED = {"message": "too many collections waiting", "state": "failed"}
# Bytes 0xff 0xfe are not UTF-8; the device-data reader hands them on as they are.
RAW_SERIAL = b"SN\xff\xfe42"
SHOWN_SERIAL = "SN\ufffd\ufffd42"
SERVICE_OWN = {"AWS_ACCESS_KEY_ID": "service-own-key", "AWS_SECRET_ACCESS_KEY": "service-own-secret",
               "AWS_SESSION_TOKEN": "service-own-token"}


def board(**kw) -> Scenario:
    return Scenario(scripts=stand_ins(collection={}), **kw)


def archive_pattern(serial: str):
    return re.compile(r"^/userdata/\d{14}(-\d+)?_" + re.escape(serial) + r"_collection\.tar\.gz$")


class BurstTest(unittest.TestCase):
    def test_burst_gets_distinct_archives_and_the_queue_is_bounded_then_plants_survive(self):
        with Sandbox(board(), name="coll-burst") as sb:
            c = Collector(sb)
            sb.mount_tmpfs("/mnt/udisk")
            flags = dict(ALL_FALSE, to_udisk=True)

            c.script.set("hold")
            first = c.client.request(METHOD, flags)
            self.assertEqual(first["result"], {"state": "success"})
            sandbox.wait_for(lambda: c.script.calls(), what="the first script")
            answers = [c.client.request(METHOD, flags)["result"] for _ in range(QUEUE_LIMIT + 2)]
            self.assertEqual(answers, [{"state": "success"}] * QUEUE_LIMIT + [REFUSED] * 2)
            c.script.clear("hold")

            accepted = QUEUE_LIMIT + 1
            c.client.wait_notifications("notify_collect_sysinfo", 2 * accepted)
            notes = c.notes()
            self.assertEqual(len(notes), 2 * accepted)
            paths = [n["filepath"] for n in notes if n["type"] == "local"]
            self.assertEqual(len(set(paths)), accepted, paths)
            self.assertEqual([n for n in notes if n["type"] == "to_udisk"],
                             [{"state": "completed", "type": "to_udisk"}] * accepted)
            for path in paths:
                self.assertRegex(path, archive_pattern(sandbox.DEMO_SERIAL))
                # What the script wrote for this very path, locally and on the disk.
                self.assertEqual(sb.read_file(path), f"archive for {path}\n")
                self.assertEqual(sb.read_file("/mnt/udisk/" + os.path.basename(path)), f"archive for {path}\n")
            self.assertEqual(len(c.script.calls()), accepted)
            self.assertFalse(c.script.exists("overlap"), "two collections ran at once")

            # Something already at the destination stays as it was, and so does
            # every copy reported before.
            planted = c.script.path("planted")
            plants = [("file", lambda p: sb.read_file(p) == "older copy\n"),
                      ("symlink", lambda p: os.readlink(sb.path(p)) == planted)]
            for plant, unchanged in plants:
                with self.subTest(plant):
                    c.script.set("plant", plant)
                    local, udisk = c.collect(2, to_udisk=True)
                    dest = "/mnt/udisk/" + os.path.basename(local["filepath"])
                    self.assertEqual((udisk["state"], udisk["type"]), ("failed", "to_udisk"))
                    self.assertIn("File exists", udisk["reason"])
                    self.assertTrue(unchanged(dest), dest)
                    self.assertFalse(sb.exists(planted), "the copy followed the link")
            for path in paths:
                self.assertEqual(sb.read_file("/mnt/udisk/" + os.path.basename(path)), f"archive for {path}\n")


class SecretsTest(unittest.TestCase):
    def test_credentials_stay_in_the_service_and_a_non_utf8_serial_still_reports(self):
        record = plain_devinfo_record(b'{"SerialNumber":"' + RAW_SERIAL + b'","ProductCode":"P-1"}')
        scenario = board(misc=misc_image(record), agent=agent_answering({"result": credentials()}),
                         env=dict(SERVICE_OWN))
        with Sandbox(scenario, name="coll-secrets") as sb:
            _, port = sb.start_s3rver(buckets=(BUCKET,))
            c = Collector(sb, port)
            sb.mount_tmpfs("/mnt/udisk")

            # s3rver refuses the service's own key: only the answer's reaches it.
            local, upload, udisk = c.collect(3, upload=True, to_udisk=True)
            name = os.path.basename(local["filepath"])
            self.assertRegex(local["filepath"], archive_pattern(SHOWN_SERIAL))
            self.assertEqual(upload, {"state": "completed", "type": "upload",
                                      "url": f"{DOWNLOAD_URL}{PREFIX}{SHOWN_SERIAL}/{name}"})
            self.assertEqual(udisk, {"state": "completed", "type": "to_udisk"})
            self.assertEqual(sb.read_file("/mnt/udisk/" + name), f"archive for {local['filepath']}\n")
            self.assertEqual(len(sb.agent_requests(CREDENTIALS_METHOD)), 1)

            # A collection after the upload: its script sees no credential either.
            [local] = c.collect(1)
            self.assertEqual(local["state"], "completed")
            runs = len(c.script.calls())
            self.assertEqual(runs, 2)
            secrets = list(SERVICE_OWN.values()) + [credentials()[k] for k in
                                                    ("access_key_id", "secret_access_key", "session_token")]
            for n in range(1, runs + 1):
                env = c.script.read(f"env-{n}")
                self.assertIn("PATH=", env)
                self.assertEqual([l for l in env.splitlines() if l.startswith("AWS_")], [], f"run {n}")
                for secret in secrets:
                    self.assertNotIn(secret, env, f"run {n}")
            for secret in secrets:
                self.assertFalse([l for l in sb.stdout_lines() if secret in l], f"{secret} reached the log")
            # The raw notifications as sent: valid JSON, the serial replaced.
            raw = [json.loads(p) for p in c.client.payloads("system/notification")]
            self.assertTrue(any(SHOWN_SERIAL in json.dumps(m, ensure_ascii=False) for m in raw))


if __name__ == "__main__":
    sandbox.main()
