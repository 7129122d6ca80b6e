#!/usr/bin/python3
"""Checks that every #include "<folder>/..." in src/ goes to a folder the
including folder may use. Run by scripts/lint.sh --layers (and so by
scripts/test.sh). Prints each offending line; exits 1 when there is one."""

import pathlib
import re
import sys

# Folder (below src/) -> folders it may include from, bottom-up. A folder
# always may include its own files. app/constants.h is header-only and holds
# the built-in constants every layer reads. log is the floor: base logs
# through it (the fence of the periodic task).
ALLOWED = {
    "log": [],
    "base": ["log"],
    "app/constants.h": ["app/protocol.h"],
    "app/protocol.h": [],
    "transfer": ["base", "log"],
    "link": ["base", "log"],
    "jsonrpc": ["base", "log", "link"],
    "device/identity": ["base", "log", "app/constants.h", "app/protocol.h"],
    "device": ["base", "log", "jsonrpc", "device/identity", "app/constants.h", "app/protocol.h"],
    "collection/s3": ["base", "log", "transfer"],
    "collection": ["base", "log", "jsonrpc", "device/identity", "collection/s3", "app/constants.h", "app/protocol.h"],
    "upgrade": ["base", "log", "transfer", "jsonrpc", "app/constants.h", "app/protocol.h"],
    "misc": ["base", "log", "device/identity", "app/constants.h", "app/protocol.h"],
    "smctl": ["base", "log", "link", "jsonrpc", "app/constants.h", "app/protocol.h"],
    "app": ["base", "log", "transfer", "link", "jsonrpc", "device/identity", "device", "collection/s3",
            "collection", "upgrade", "misc", "app/constants.h", "app/protocol.h"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def owner(path: str):
    """The longest table key that `path` (relative to src/) lies in."""
    best = None
    for key in ALLOWED:
        if path == key or path.startswith(key + "/"):
            if best is None or len(key) > len(best):
                best = key
    return best


def main() -> int:
    src = pathlib.Path(__file__).resolve().parent.parent / "src"
    bad = 0
    for file in sorted(src.rglob("*")):
        if file.suffix not in (".h", ".cpp", ".in") or not file.is_file():
            continue
        rel = file.relative_to(src).as_posix()
        folder = owner(rel)
        if folder is None:
            print(f"src/{rel}: folder not in the layer table (scripts/check_layers.py)")
            bad += 1
            continue
        for number, line in enumerate(file.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = owner(m.group(1))
            if target is None or target == folder or target in ALLOWED[folder]:
                continue  # not a src/ folder (a local or third-party header), or allowed
            print(f"src/{rel}:{number}: {folder} may not include {m.group(1)} ({target})")
            bad += 1
    if bad:
        print(f"layers: {bad} include(s) outside the table")
        return 1
    print("layers: every include follows the table")
    return 0


if __name__ == "__main__":
    sys.exit(main())
