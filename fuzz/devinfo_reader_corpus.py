#!/usr/bin/python3
"""Writes the seed corpus of the devinfo_reader fuzzer into
fuzz/corpus/devinfo_reader/. Each input is: byte 0 (key and output buffer
size), byte 1 (bit 0: the rest is a plaintext the harness encrypts), rest.
Encrypted records are made with the openssl command line and the fuzzer's
own password and mask, the way the factory makes them (but with the
fuzzer's single PBKDF2 iteration)."""

import json
import os
import struct
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "devinfo_reader")
PASSWORD = "fuzz-only-password-" + "f" * 109
MASK = 0x3C
MAGIC = bytes([0x65, 0x1E, 0x8A, 0xBD])
IDENTITY = {"SerialNumber": "SN-0001", "ProductCode": "PC-42", "Device": {"SerialNumber": "x"}}

SERIAL_32 = (31 << 2) | 0  # key SerialNumber, 32-byte buffer
PRODUCT_32 = (31 << 2) | 1


def record(mode: int, payload: bytes, length: int) -> bytes:
    return (MAGIC + bytes([mode, 0]) + struct.pack("<H", length) + payload).ljust(1024, b"\0")[:1024]


def encrypted(text: bytes) -> bytes:
    container = subprocess.run(
        ["openssl", "enc", "-aes-256-cbc", "-salt", "-pbkdf2", "-iter", "1", "-md", "sha256",
         "-pass", "env:FUZZ_PASS"],
        input=text, stdout=subprocess.PIPE, check=True, env=dict(os.environ, FUZZ_PASS=PASSWORD)).stdout
    masked = bytes(b ^ MASK for b in container)
    return record(1, masked, len(masked))


def main() -> None:
    os.makedirs(OUT, exist_ok=True)
    text = json.dumps(IDENTITY, separators=(",", ":")).encode()
    seeds = {
        "plain": bytes([SERIAL_32, 0]) + record(0, text + b"\0", 0),
        "plain-product": bytes([PRODUCT_32, 0]) + record(0, text + b"\0", 0),
        "plain-long-value": bytes([SERIAL_32, 0]) + record(0, b'{"SerialNumber":"' + b"L" * 40 + b'"}\0', 0),
        "plain-number": bytes([SERIAL_32, 0]) + record(0, b'{"SerialNumber":12}\0', 0),
        "encrypted": bytes([SERIAL_32, 0]) + encrypted(text),
        "encrypted-short": bytes([SERIAL_32, 0]) + record(1, bytes(b ^ MASK for b in b"Salted__ab"), 10),
        "plaintext-to-encrypt": bytes([SERIAL_32, 1]) + text,
        "mode-2": bytes([SERIAL_32, 0]) + record(2, text + b"\0", 0),
    }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
