#!/usr/bin/python3
"""Checks of the Debian packages that scripts/package.sh writes: their files
and fields, the unit (systemd-analyze verify), the amd64 package's service
started from the unpacked package in the board sandbox, and the arm64
package's executable.

Environment: SYSTEM_MGMT_DEB_AMD64, SYSTEM_MGMT_DEB_ARM64 (paths of the two
packages; a missing one skips its tests), SYSTEM_MGMT_SCRATCH (work folder)."""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sandbox"))
import sandbox  # noqa: E402
from sandbox import (DEMO_PRODUCT, DEMO_SERIAL, Sandbox, Scenario, encrypted_devinfo_record,  # noqa: E402
                     misc_image)

UNIT = "lib/systemd/system/system_mgmt.service"
FILES = {"usr/bin/system_mgmt", UNIT, "usr/share/doc/system-mgmt/copyright",
         "usr/share/doc/system-mgmt/changelog.gz", "usr/share/man/man1/system_mgmt.1.gz",
         "usr/share/doc/system-mgmt/api.md", "usr/share/doc/system-mgmt/operations.md"}
OPTIONAL_FILES = {"usr/bin/smctl", "usr/share/man/man1/smctl.1.gz", "usr/share/bash-completion/completions/smctl"}
EM_X86_64, EM_AARCH64 = 62, 183


def elf_machine(path: str) -> int:
    """e_machine of a 64-bit little-endian ELF file (AssertionError otherwise)."""
    with open(path, "rb") as f:
        head = f.read(20)
    if head[:4] != b"\x7fELF" or head[4] != 2 or head[5] != 1:
        raise AssertionError(f"{path} is not a 64-bit little-endian ELF file")
    return struct.unpack_from("<H", head, 18)[0]


class Unpacked:
    """A package unpacked into a scratch folder, with its control fields."""

    def __init__(self, deb: str):
        self.dir = tempfile.mkdtemp(prefix="deb-", dir=os.environ.get("SYSTEM_MGMT_SCRATCH"))
        subprocess.run(["dpkg-deb", "-x", deb, self.dir], check=True)
        out = subprocess.run(["dpkg-deb", "-f", deb], check=True, stdout=subprocess.PIPE, text=True).stdout
        self.fields = {}
        for line in out.splitlines():
            if line and not line[0].isspace() and ":" in line:
                key, value = line.split(":", 1)
                self.fields[key] = value.strip()
        self.files = {os.path.relpath(os.path.join(d, f), self.dir)
                      for d, _, names in os.walk(self.dir) for f in names}

    def path(self, rel: str) -> str:
        return os.path.join(self.dir, rel)

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class PackageChecks:
    ARCH = ""
    MACHINE = 0

    @classmethod
    def setUpClass(cls):
        deb = os.environ.get(f"SYSTEM_MGMT_DEB_{cls.ARCH.upper()}")
        if not deb:
            raise unittest.SkipTest(f"SYSTEM_MGMT_DEB_{cls.ARCH.upper()} not set")
        cls.deb = deb
        cls.pkg = Unpacked(deb)

    @classmethod
    def tearDownClass(cls):
        cls.pkg.close()

    def test_name_fields_and_files(self):
        version = self.pkg.fields["Version"]
        self.assertEqual(os.path.basename(self.deb), f"system-mgmt_{version}_{self.ARCH}.deb")
        self.assertEqual(self.pkg.fields["Package"], "system-mgmt")
        self.assertEqual(self.pkg.fields["Architecture"], self.ARCH)
        # Computed from the binary: the libraries it links, with versions.
        depends = self.pkg.fields["Depends"]
        for lib in ("libc6 (>=", "libpaho-mqtt1.3", "libcurl4", "libssl3", "libcrypto++8", "libstdc++6"):
            self.assertIn(lib, depends)
        self.assertLessEqual(FILES, self.pkg.files)
        self.assertLessEqual(self.pkg.files - FILES, OPTIONAL_FILES, "nothing else outside the service's paths")
        self.assertEqual(elf_machine(self.pkg.path("usr/bin/system_mgmt")), self.MACHINE)
        self.assertTrue(os.access(self.pkg.path("usr/bin/system_mgmt"), os.X_OK))

    def test_unit_verifies(self):
        # The unpacked package plus the host's units (targets, the broker's).
        root = self.pkg.dir
        subprocess.run(["cp", "-an", "/lib/systemd/system/.", os.path.join(root, "lib/systemd/system/")],
                       check=True)
        # MANPATH: the Documentation= page is the package's own.
        run = subprocess.run(["systemd-analyze", "verify", f"--root={root}", "system_mgmt.service"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             env=dict(os.environ, MANPATH=os.path.join(root, "usr/share/man")))
        self.assertEqual((run.returncode, run.stdout), (0, ""))
        with open(self.pkg.path(UNIT)) as f:
            unit = f.read()
        self.assertIn("ExecStart=/usr/bin/system_mgmt\n", unit)
        self.assertIn("Restart=always\n", unit)


class Amd64PackageTest(PackageChecks, unittest.TestCase):
    ARCH = "amd64"
    MACHINE = EM_X86_64

    def test_unpacked_service_starts_and_answers_device_info(self):
        os.environ["SYSTEM_MGMT_BIN"] = self.pkg.path("usr/bin/system_mgmt")
        # An encrypted record: it decrypts only with the password and mask the
        # package was built with (SYSTEM_MGMT_DEVINFO_PASSWORD / _MASK here too).
        record = encrypted_devinfo_record({"SerialNumber": DEMO_SERIAL, "ProductCode": DEMO_PRODUCT})
        with Sandbox(Scenario(misc=misc_image(record)), name="package") as sb:
            sb.start_service(["-d"])
            sb.wait_stdout("Record system date task start.")  # the last start-up step
            resp = sb.client().request("system.get_device_info")
            self.assertIsNotNone(resp, "no answer to system.get_device_info")
            result = resp["result"]
            self.assertEqual((result["state"], result["serial_number"], result["product_code"],
                              result["mac_address"]),
                             ("success", DEMO_SERIAL, DEMO_PRODUCT, "02:AB:CD:EF:01:23"))
            self.assertEqual(sb.stop_service(), 0)


class Arm64PackageTest(PackageChecks, unittest.TestCase):
    ARCH = "arm64"
    MACHINE = EM_AARCH64


if __name__ == "__main__":
    sandbox.main()
