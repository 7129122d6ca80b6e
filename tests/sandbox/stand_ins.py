"""The stand-ins of the board's scripts (board_bin/): one per script, used by
the e2e tests, the demo board and the benchmarks (and, copied by
tests/support/stand_in.h, by the C++ tests).

A stand-in reads its settings from files in its control folder, "<script>.d"
beside it, and records there what it was asked: "calls" (one line per run,
each argument NUL-ended), "env-N" (the environment of run N) and, for the
collection and upgrade scripts, "overlap". Each script's header lists its
settings. A Scenario installs stand-ins with their first settings; a test
changes them while the service runs through `Sandbox.stand_in(name)`."""

from __future__ import annotations

import dataclasses
import os
from typing import Dict, List, Optional

SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "board_bin")
BOARD_BIN = "/home/tevo/bin"

HWVER_SH = "hwver.sh"
COLLECTION_SH = "sysinfoCollection.sh"
UPGRADE_SH = "systemUpgrade.sh"

Settings = Dict[str, str]


@dataclasses.dataclass
class StandIn:
    """A board script as its stand-in, with the settings it starts with."""

    name: str
    settings: Settings = dataclasses.field(default_factory=dict)

    def text(self) -> str:
        with open(os.path.join(SOURCE_DIR, self.name), encoding="utf-8") as f:
            return f.read()


def control_dir(script_path: str) -> str:
    return script_path + ".d"


def stand_ins(collection: Optional[Settings] = None, upgrade: Optional[Settings] = None,
              hwver: Optional[Settings] = None) -> Dict[str, StandIn]:
    """Scenario.scripts for a board whose scripts are stand-ins: the
    hardware-version script always, the others when given settings ({} for
    their defaults)."""
    scripts = {HWVER_SH: StandIn(HWVER_SH, dict(hwver or {}))}
    if collection is not None:
        scripts[COLLECTION_SH] = StandIn(COLLECTION_SH, dict(collection))
    if upgrade is not None:
        scripts[UPGRADE_SH] = StandIn(UPGRADE_SH, dict(upgrade))
    return scripts


def parse_calls(data: bytes) -> List[List[str]]:
    return [[a.decode("utf-8", errors="replace") for a in line.split(b"\0")[:-1]]
            for line in data.split(b"\n")[:-1]]


class StandInControl:
    """The control folder of one installed stand-in, seen from the host."""

    def __init__(self, sb, name: str):
        self._sb = sb
        self.dir = control_dir(os.path.join(BOARD_BIN, name))

    def path(self, entry: str) -> str:
        """The path inside the root of a setting or record."""
        return os.path.join(self.dir, entry)

    def set(self, setting: str, value: str = "") -> None:
        self._sb.write_file(self.path(setting), value)

    def clear(self, setting: str) -> None:
        if self._sb.exists(self.path(setting)):
            os.remove(self._sb.path(self.path(setting)))

    def exists(self, entry: str) -> bool:
        return self._sb.exists(self.path(entry))

    def read(self, record: str) -> str:
        return self._sb.read_file(self.path(record)) if self.exists(record) else ""

    def calls(self) -> List[List[str]]:
        """The arguments of every run so far, oldest first."""
        return parse_calls(self._sb.read_file(self.path("calls"), binary=True)) if self.exists("calls") else []
