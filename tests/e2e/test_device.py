#!/usr/bin/python3
"""Whole-binary tests of the device identity: the record built at start-up
from the board (device-data block, version files, hardware-version script,
wlan0), the identity files, and "system.get_device_info" over the broker."""

import hashlib
import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sandbox"))
import sandbox  # noqa: E402
from sandbox import (DEMO_PRODUCT, DEMO_SERIAL, Sandbox, Scenario, encrypted_devinfo_record,  # noqa: E402
                     misc_image, plain_devinfo_record, stand_ins)

METHOD = "system.get_device_info"
IDENTITY = {"SerialNumber": DEMO_SERIAL, "ProductCode": DEMO_PRODUCT}
SANDBOX_RESULT = {
    "fullversion": "1.0.0-sandbox-20240101",
    "hwver": "HW-SANDBOX-1",
    "mac_address": "02:AB:CD:EF:01:23",
    "product_code": DEMO_PRODUCT,
    "serial_number": DEMO_SERIAL,
    "state": "success",
    "version": "1.0.0",
}
UUID_LINE = re.compile(r"\[info\] \[DEV\] \[\d+\] UUID is ([0-9a-f-]{36})$")
RANDOM_UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def name_based_uuid(serial: str, mac: str) -> str:
    b = bytearray(hashlib.sha1((serial + mac).encode()).digest()[:16])
    b[6] = (b[6] & 0x0F) | 0x50
    b[8] = (b[8] & 0x3F) | 0x80
    h = b.hex()
    return f"{h[:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:]}"


def wire(id_, result) -> bytes:
    return json.dumps({"id": id_, "jsonrpc": "2.0", "result": result}, sort_keys=True,
                      separators=(",", ":")).encode()


def start_ready(sb: Sandbox) -> None:
    """Starts the service and waits until start-up is complete and the three
    receive topics are subscribed."""
    sb.start_service()
    sb.wait_stdout("Record system date task start.")
    sandbox.wait_for(lambda: sum("success to subscribe" in l for l in sb.stdout_lines()) >= 3,
                     what="three acknowledged subscriptions")


def logged_uuid(sb: Sandbox) -> str:
    return UUID_LINE.search(sb.wait_stdout("] UUID is ")).group(1)


class IdentityTest(unittest.TestCase):
    def test_plain_and_encrypted_records_give_the_same_identity(self):
        records = {"plain": plain_devinfo_record(IDENTITY), "encrypted": encrypted_devinfo_record(IDENTITY)}
        expected_uuid = name_based_uuid(DEMO_SERIAL, "02:AB:CD:EF:01:23")
        for kind, record in records.items():
            scenario = Scenario(misc=misc_image(record),
                                files={"/tmp/.serial_number": "AN-OLDER-AND-LONGER-SERIAL-NUMBER\n"})
            with self.subTest(kind), Sandbox(scenario, name=f"identity-{kind}") as sb:
                start_ready(sb)
                client = sb.client()
                self.assertEqual(client.request(METHOD, id=7)["result"], SANDBOX_RESULT)
                self.assertEqual(sb.read_file("/tmp/.serial_number"), DEMO_SERIAL, "replaced, not appended")
                self.assertEqual(sb.read_file("/tmp/.product_code"), DEMO_PRODUCT)
                self.assertEqual(logged_uuid(sb), expected_uuid)
                self.assertFalse([l for l in sb.stdout_lines() if "[error] [DEV" in l])
                self.assertEqual(sb.stderr_lines(), [], "the partition read prints nothing when it succeeds")
                if kind == "plain":
                    # Same serial number and MAC: the same UUID at the next start.
                    sb.restart_service()
                    self.assertEqual(logged_uuid(sb), expected_uuid)

    def test_unreadable_record_or_missing_wlan0_fall_back(self):
        broken = bytearray(plain_devinfo_record(IDENTITY))
        broken[0] ^= 0xFF  # wrong magic
        cases = {
            "unreadable record": (Scenario(misc=misc_image(bytes(broken))),
                                  {"serial_number": "UnknownSN", "product_code": "UnknownPC"},
                                  "] Get devinfo failed", 2),
            "no wlan0": (Scenario(wlan0_mac=None), {"mac_address": "UnknownMACAddress"},
                         "] Cannot open file /sys/class/net/wlan0/address", 1),
        }
        for name, (scenario, changed, error, errors) in cases.items():
            with self.subTest(name), Sandbox(scenario, name="fallback") as sb:
                start_ready(sb)
                result = sb.client().request(METHOD)["result"]
                self.assertEqual(result, dict(SANDBOX_RESULT, **changed))
                error_lines = [l for l in sb.stdout_lines() if "[error] [DEV" in l]
                self.assertEqual(len(error_lines), errors, error_lines)
                self.assertTrue(all(re.search(r"\[error\] \[DEV\] \[\d+\] ", l) and error in l
                                    for l in error_lines), error_lines)
                first = logged_uuid(sb)
                self.assertRegex(first, RANDOM_UUID)
                self.assertEqual(sb.read_file("/tmp/.serial_number"), result["serial_number"])
                self.assertEqual(sb.read_file("/tmp/.product_code"), result["product_code"])
                sb.restart_service()
                self.assertNotEqual(logged_uuid(sb), first, "a random UUID is new at every start")

    def test_version_files_and_hardware_version_script(self):
        twenty = "ABCDEFGHIJKLMNOPQRST"
        cases = [
            (Scenario(version=None, fullversion="", scripts=stand_ins(hwver={"output": twenty + "\n"})),
             {"version": "UnknownVersion", "fullversion": "UnknownFullVersion", "hwver": twenty[:15]}),
            (Scenario(version="\n2.0\n", fullversion=None, scripts={}),
             {"version": "", "fullversion": "UnknownFullVersion", "hwver": "UnknownHardwareVersion"}),
            (Scenario(version="", fullversion="\nfull\n",
                      scripts=stand_ins(hwver={"output": "HW-2\nmore\n", "status": "5"})),
             {"version": "UnknownVersion", "fullversion": "", "hwver": "HW-2"}),
        ]
        for scenario, changed in cases:
            with self.subTest(changed), Sandbox(scenario, name="versions") as sb:
                start_ready(sb)
                self.assertEqual(sb.client().request(METHOD)["result"], dict(SANDBOX_RESULT, **changed))
                # Version files and the script fail silently.
                self.assertFalse([l for l in sb.stdout_lines() if "[error] [DEV" in l])


class RequestTest(unittest.TestCase):
    def test_requests_are_answered_in_the_exact_wire_form(self):
        with Sandbox(name="requests") as sb:
            start_ready(sb)
            client = sb.client()
            # Back to back; then params of any shape; then a string id.
            client.send(METHOD, id=7)
            client.send(METHOD, id=8)
            for i, params in enumerate(([], {"a": 1}, "x", 5), start=9):
                client.send(METHOD, params=params, id=i)
            client.send(METHOD, id="13")
            client.wait_messages("system/response", 6)
            sb.wait_stdout("] system.get_device_info not answered: ")
            # Nothing can still be on its way for "13": its handler has finished.
            client.send(METHOD, id=14)
            client.wait_response(14)
            self.assertEqual(sorted(client.payloads("system/response")),
                             sorted(wire(i, SANDBOX_RESULT) for i in (7, 8, 9, 10, 11, 12, 14)))
            self.assertTrue(sb.service.running())


if __name__ == "__main__":
    sandbox.main()
