"""Device-data records for the simulated misc partition: the block at 0x6800
that holds the board's identity, plain (mode 0) or encrypted (mode 1) as the
provisioning side writes it."""

from __future__ import annotations

import json
import os
import struct
import subprocess
from typing import Optional, Union

DEVINFO_OFFSET = 0x6800
DEVINFO_SIZE = 1024
DEVINFO_MAGIC = bytes([0x65, 0x1E, 0x8A, 0xBD])
MISC_IMAGE_SIZE = 64 * 1024


def plain_devinfo_record(content: Union[dict, str, bytes]) -> bytes:
    """A 1024-byte mode-0 record: magic, mode 0, reserved, length, JSON + NUL."""
    text = _json_bytes(content)
    if len(text) + 1 > DEVINFO_SIZE - 8:
        raise ValueError("device-data JSON too long for a record")
    record = DEVINFO_MAGIC + bytes([0, 0]) + struct.pack("<H", len(text)) + text + b"\0"
    return record.ljust(DEVINFO_SIZE, b"\0")


def encrypted_devinfo_record(content: Union[dict, str, bytes], password: Optional[str] = None,
                             mask: Optional[int] = None) -> bytes:
    """A 1024-byte mode-1 record as the provisioning side writes it: the
    OpenSSL salted container (PBKDF2-HMAC-SHA256, 100000 iterations,
    AES-256-CBC), every byte XORed with the mask. Defaults: the build's values."""
    password = deployment_password() if password is None else password
    mask = deployment_mask() if mask is None else mask
    container = subprocess.run(
        ["openssl", "enc", "-aes-256-cbc", "-salt", "-pbkdf2", "-iter", "100000", "-md", "sha256",
         "-pass", "env:SM_DEVINFO_PASS"],
        input=_json_bytes(content), stdout=subprocess.PIPE, check=True,
        env=dict(os.environ, SM_DEVINFO_PASS=password)).stdout
    masked = bytes(b ^ mask for b in container)
    if len(masked) > DEVINFO_SIZE - 8:
        raise ValueError("encrypted device-data container too long for a record")
    record = DEVINFO_MAGIC + bytes([1, 0]) + struct.pack("<H", len(masked)) + masked
    return record.ljust(DEVINFO_SIZE, b"\0")


def misc_image(record: Optional[bytes] = None, size: int = MISC_IMAGE_SIZE) -> bytes:
    """A misc partition image with `record` at 0x6800 (zero-filled elsewhere)."""
    image = bytearray(size)
    if record is not None:
        image[DEVINFO_OFFSET:DEVINFO_OFFSET + len(record)] = record
    return bytes(image)


def deployment_password() -> str:
    return os.environ.get("SYSTEM_MGMT_DEVINFO_PASSWORD", "")


def deployment_mask() -> int:
    return int(os.environ.get("SYSTEM_MGMT_DEVINFO_MASK", "0"))


def _json_bytes(content: Union[dict, str, bytes]) -> bytes:
    if isinstance(content, dict):
        return json.dumps(content, separators=(",", ":")).encode()
    if isinstance(content, str):
        return content.encode()
    return content

