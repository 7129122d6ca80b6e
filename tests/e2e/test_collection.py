#!/usr/bin/python3
"""Whole-binary tests of "system.collect_sysinfo": the collection script, the
"local", "upload" and "to_udisk" notifications, the S3 upload through the
fake mqtt_agent's credentials to s3rver, and the copy to a mounted USB disk."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sandbox"))
import sandbox  # noqa: E402
from sandbox import (COLLECTION_SH, DEMO_PRODUCT, DEMO_SERIAL, Sandbox, Scenario, misc_image,  # noqa: E402
                     plain_devinfo_record, stand_ins)

METHOD = "system.collect_sysinfo"
NOTIFY = "notify_collect_sysinfo"
CREDENTIALS_METHOD = "mqtt_agent.get_s3_authentication"
BUCKET = "diag-bucket"
PREFIX = "devices/"
DOWNLOAD_URL = "https://diag-bucket.s3.eu-west-1.amazonaws.com/"
# Two collections in the same second: the second name carries "-2", and so on.
ARCHIVE = re.compile(r"^/userdata/\d{14}(?:-\d+)?_(.*)_collection\.tar\.gz$")
ALL_FALSE = {"encrypt": False, "upload": False, "to_udisk": False}

# What the collection stand-in copies as the archive: incompressible, larger
# than the small USB disk below.
BLOB = "/home/tevo/collection-blob"


def credentials(**changes) -> dict:
    answer = {"access_key_id": "S3RVER",  # the one key s3rver knows
              "secret_access_key": "e2e-secret-value", "session_token": "e2e-session-token",
              "expiration": "2030-01-01T00:00:00Z", "region": "eu-west-1", "bucket": BUCKET,
              "download_url": DOWNLOAD_URL, "path_prefix": PREFIX}
    answer.update(changes)
    return answer


def board(agent=None, **kw) -> Scenario:
    return Scenario(scripts=stand_ins(collection={"archive": BLOB}), files={BLOB: os.urandom(256 * 1024)},
                    agent=agent, **kw)


def agent_answering(*actions) -> dict:
    return {CREDENTIALS_METHOD: list(actions)}


class Collector:
    """The service running in a sandbox plus a client that asks for collections."""

    def __init__(self, sb: Sandbox, s3_port=None):
        self.sb = sb
        if s3_port:
            sb.scenario.env["AWS_ENDPOINT_URL_S3"] = f"http://127.0.0.1:{s3_port}"
        self.s3_port = s3_port
        sb.start_service()
        sb.wait_stdout("Record system date task start.")
        sandbox.wait_for(lambda: sum("success to subscribe" in l for l in sb.stdout_lines()) >= 3,
                         what="three acknowledged subscriptions")
        self.client = sb.client()
        self.script = sb.stand_in(COLLECTION_SH)

    def notes(self) -> list:
        return [m["params"][0] for m in self.client.notifications(NOTIFY)]

    def collect(self, count: int, timeout=None, **flags) -> list:
        """Asks for a collection; returns its `count` notifications."""
        start = len(self.notes())
        response = self.client.request(METHOD, dict(ALL_FALSE, **flags))
        assert response is not None, "no response"
        assert response["result"] == {"state": "success"}, response
        self.client.wait_notifications(NOTIFY, start + count, timeout=timeout)
        return self.notes()[start:start + count]

    def settle(self, test: unittest.TestCase) -> None:
        """A local-only collection as a barrier: it must add exactly one
        notification, so nothing else was pending."""
        before = len(self.notes())
        [local] = self.collect(1)
        test.assertEqual(local["type"], "local")
        test.assertEqual(len(self.notes()), before + 1, self.notes()[before:])

    def last_args(self) -> list:
        return self.script.calls()[-1]

    def s3_object(self, key: str) -> bytes:
        path = os.path.join(self.sb.work, f"s3rver-{self.s3_port}", BUCKET, key + "._S3rver_object")
        with open(path, "rb") as f:
            return f.read()

    def logged(self, level: str, tag: str, text: str) -> list:
        pattern = re.compile(r"\[" + level + r"\] \[" + tag + r"\] \[\d+\] .*" + re.escape(text))
        return [l for l in self.sb.stdout_lines() if pattern.search(l)]

    def wait_logged(self, level: str, tag: str, text: str, n: int = 1) -> list:
        """The service's output is read by another thread of the test: lines
        may trail the notifications, so wait for them."""
        sandbox.wait_for(lambda: len(self.logged(level, tag, text)) >= n, what=f"{n} x {text!r}")
        return self.logged(level, tag, text)


class LocalCollectionTest(unittest.TestCase):
    def test_local_archive_flag_defaults_and_malformed_requests(self):
        with Sandbox(board(), name="coll-local") as sb:
            c = Collector(sb)
            [local] = c.collect(1)
            path = local["filepath"]
            self.assertEqual(ARCHIVE.match(path).group(1), DEMO_SERIAL)
            self.assertEqual(local, {"filepath": path, "filesize": os.path.getsize(sb.path(path)),
                                     "state": "completed", "type": "local"})
            self.assertEqual(c.last_args(), ["no", path])
            self.assertTrue(sb.exists(path), "a local-only archive stays")

            [local] = c.collect(1, encrypt="yes")
            self.assertEqual(c.last_args(), ["yes", local["filepath"]])
            self.assertEqual(len(c.wait_logged("warning", "COLL", "encrypt parameter may be in wrong format, "
                                                                   "use default true.")), 1)

            no_params = c.client.send(METHOD, id=900)
            sb.wait_stdout("method: system.collect_sysinfo, invalid parameter")
            no_flag = c.client.send(METHOD, {"encrypt": True, "upload": False}, id=901)
            sb.wait_stdout("miss encrypt or upload or to_udisk parameter.")
            c.settle(self)
            ids = [r.get("id") for r in c.client.json_messages("system/response")]
            self.assertNotIn(no_params, ids)
            self.assertNotIn(no_flag, ids)

            # No archive: one failed "local" and nothing else, even with both deliveries asked.
            # (An earlier collection of the same second would have left one under the same name.)
            for name in os.listdir(sb.path("/userdata")):
                if ARCHIVE.match("/userdata/" + name):
                    os.remove(os.path.join(sb.path("/userdata"), name))
            c.script.set("no_archive")
            sb.mount_tmpfs("/mnt/udisk")
            [local] = c.collect(1, upload=True, to_udisk=True)
            self.assertEqual(local, {"reason": "No such file or directory", "state": "failed", "type": "local"})
            c.script.clear("no_archive")
            c.settle(self)
            self.assertEqual(sb.agent_requests(), [])

    def test_unreadable_device_data_names_the_archive_unknown(self):
        broken = bytearray(plain_devinfo_record({"SerialNumber": DEMO_SERIAL, "ProductCode": DEMO_PRODUCT}))
        broken[0] ^= 0xFF  # wrong magic
        with Sandbox(board(misc=misc_image(bytes(broken))), name="coll-unknown") as sb:
            [local] = Collector(sb).collect(1)
            self.assertEqual(ARCHIVE.match(local["filepath"]).group(1), "UnknownSN")
            self.assertTrue(sb.exists(local["filepath"]))


class DeliveryTest(unittest.TestCase):
    def test_upload_and_copy_then_credentials_reuse_and_udisk_failures(self):
        with Sandbox(board(agent=agent_answering({"result": credentials()})), name="coll-deliver") as sb:
            _, port = sb.start_s3rver(buckets=(BUCKET,))
            c = Collector(sb, port)
            sb.mount_tmpfs("/mnt/udisk")

            local, upload, udisk = c.collect(3, upload=True, to_udisk=True)
            path = local["filepath"]
            name = os.path.basename(path)
            self.assertEqual(local["type"], "local")
            self.assertEqual(upload, {"state": "completed", "type": "upload",
                                      "url": f"{DOWNLOAD_URL}{PREFIX}{DEMO_SERIAL}/{name}"})
            self.assertEqual(udisk, {"state": "completed", "type": "to_udisk"})
            copied = sb.read_file(f"/mnt/udisk/{name}", binary=True)
            self.assertEqual(len(copied), local["filesize"])
            self.assertEqual(c.s3_object(f"{PREFIX}{DEMO_SERIAL}/{name}"), copied)
            sandbox.wait_for(lambda: not sb.exists(path), what="the uploaded archive's removal")

            # A second upload seconds later reuses the credentials.
            _, upload = c.collect(2, upload=True)
            self.assertEqual(upload["state"], "completed")
            self.assertEqual(len(sb.agent_requests(CREDENTIALS_METHOD)), 1)
            reuse = c.wait_logged("info", "UPLD", "No need to update S3 credentials, use the previous one, remain ")
            self.assertEqual(len(reuse), 1)
            self.assertRegex(reuse[0], r"remain 29\d\d s\.$")

            sb.umount("/mnt/udisk")
            local, udisk = c.collect(2, to_udisk=True)
            self.assertEqual(udisk, {"reason": "udisk unmounted", "state": "failed", "type": "to_udisk"})
            self.assertTrue(sb.exists(local["filepath"]), "a copy-only archive stays")

            sb.mount_tmpfs("/mnt/udisk")
            c.script.set("plant", "file")
            local, udisk = c.collect(2, to_udisk=True)
            name = os.path.basename(local["filepath"])
            self.assertEqual((udisk["state"], udisk["type"]), ("failed", "to_udisk"))
            self.assertIn("File exists", udisk["reason"])
            self.assertEqual(sb.read_file(f"/mnt/udisk/{name}"), "older copy\n", "never overwritten")
            c.script.clear("plant")

            # A disk that fills up mid-copy keeps no truncated archive.
            sb.umount("/mnt/udisk")
            sb.mount_tmpfs("/mnt/udisk", size="64k")
            local, udisk = c.collect(2, to_udisk=True)
            self.assertEqual((udisk["state"], udisk["type"]), ("failed", "to_udisk"))
            self.assertIn("cannot copy file", udisk["reason"])
            self.assertEqual(os.listdir(sb.path("/mnt/udisk")), [])
            self.assertTrue(sb.exists(local["filepath"]))
            c.settle(self)
            for secret in ("S3RVER", "e2e-secret-value", "e2e-session-token"):
                self.assertFalse([l for l in sb.stdout_lines() if secret in l], f"{secret} reached the log")

    def test_failed_upload_keeps_the_archive(self):
        agent = agent_answering({"result": credentials(bucket="no-such-bucket")})
        with Sandbox(board(agent=agent), name="coll-upfail") as sb:
            _, port = sb.start_s3rver(buckets=(BUCKET,))
            c = Collector(sb, port)
            sb.mount_tmpfs("/mnt/udisk")
            local, upload, udisk = c.collect(3, upload=True, to_udisk=True)
            self.assertEqual(upload, {"reason": "push failed", "state": "failed", "type": "upload"})
            self.assertEqual(udisk, {"state": "completed", "type": "to_udisk"})
            self.assertEqual(
                len(c.wait_logged("error", "UPLD", "Error: putObject: The specified bucket does not exist")), 1)
            c.settle(self)
            self.assertTrue(sb.exists(local["filepath"]), "the only copy of a failed upload stays")


class CredentialsTest(unittest.TestCase):
    def test_unusable_answers_fail_the_upload_and_the_service_goes_on(self):
        no_prefix = credentials()
        del no_prefix["path_prefix"]
        cases = [
            ("error response", {"error": {"code": -32000, "message": "offline"}},
             "info", "get S3 credentials: invalid response."),
            ("member missing", {"result": no_prefix}, "error", "get S3 credentials: incomplete."),
            ("result not an object", {"result": "denied"}, "error", "get S3 credentials: incomplete."),
            ("members of other types", {"result": credentials(access_key_id=7, bucket={"a": 1}, region=None)},
             "error", "is not a string."),
        ]
        with Sandbox(board(agent=agent_answering({"silent": True})), name="coll-creds") as sb:
            c = Collector(sb)
            asked = 0
            for name, action, level, line in cases:
                with self.subTest(name):
                    sb.start_agent(agent_answering(action))
                    seen = len(c.logged(level, "UPLD", line))
                    local, upload = c.collect(2, upload=True)
                    asked += 1
                    self.assertEqual(upload, {"reason": "push failed", "state": "failed", "type": "upload"})
                    self.assertEqual(len(c.wait_logged(level, "UPLD", line, seen + 1)), seen + 1)
                    self.assertTrue(sb.exists(local["filepath"]))
                    self.assertEqual(len(sb.agent_requests(CREDENTIALS_METHOD)), asked,
                                     "a failed fetch leaves nothing to reuse")
            failed = c.wait_logged("error", "UPLD", "Get S3 credentials failed.", len(cases))
            self.assertEqual(len(failed), len(cases))
            c.settle(self)
            self.assertTrue(sb.service.running())


if __name__ == "__main__":
    sandbox.main()
