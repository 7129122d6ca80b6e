#!/usr/bin/python3
"""Time from exec to the first answer of "system.get_device_info", the
native system_mgmt beside the arm64 one under qemu-aarch64-static, in the
board sandbox (file logging, as on a board). Start-up waits 2 s for the
link before it binds the endpoints, so that is the floor of both.

A client on the sandbox broker sends the request every 10 ms from just
before the exec until the first response arrives (10 ms resolution).

Run through bench/run_startup.sh (needs root, like the e2e tests).
Environment: SYSTEM_MGMT_BIN, SYSTEM_MGMT_BIN_ARM64, SYSTEM_MGMT_EMULATOR_ARM64,
SYSTEM_MGMT_SCRATCH, SYSTEM_MGMT_BENCH_ROUNDS (starts per binary, default 5;
the median is shown).
"""

import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "sandbox"))
import sandbox  # noqa: E402
from sandbox import Sandbox  # noqa: E402

METHOD = "system.get_device_info"
ROUNDS = int(os.environ.get("SYSTEM_MGMT_BENCH_ROUNDS", "5"))


def first_answer_seconds(binary: str, emulator: str) -> float:
    os.environ["SYSTEM_MGMT_BIN"] = binary
    os.environ["SYSTEM_MGMT_EMULATOR"] = emulator
    with Sandbox(name="bench-startup") as sb:
        client = sb.client()
        started = time.monotonic()
        sb.start_service([])
        deadline = started + 60
        while client.count("system/response") == 0:
            if time.monotonic() > deadline or not sb.service.running():
                raise RuntimeError(f"{binary}: no answer within 60 s")
            client.send(METHOD)
            time.sleep(0.01)
        took = time.monotonic() - started
        if sb.stop_service() != 0:
            raise RuntimeError(f"{binary}: the stop did not end with status 0")
        return took


def main() -> None:
    sandbox.enter_namespace()
    runs = [("native", os.environ["SYSTEM_MGMT_BIN"], "")]
    if os.environ.get("SYSTEM_MGMT_BIN_ARM64"):
        runs.append(("arm64 under qemu", os.environ["SYSTEM_MGMT_BIN_ARM64"],
                     os.environ.get("SYSTEM_MGMT_EMULATOR_ARM64", "qemu-aarch64-static")))
    medians = {}
    for _ in range(ROUNDS):  # interleaved, so a busy moment hits both
        for name, binary, emulator in runs:
            medians.setdefault(name, []).append(first_answer_seconds(binary, emulator))
    print(f"exec to first answer of {METHOD}, median of {ROUNDS} starts (10 ms resolution):")
    native = statistics.median(medians["native"])
    for name, times in medians.items():
        m = statistics.median(times)
        print(f"  {name:18s} {m:6.3f} s   (min {min(times):.3f}, max {max(times):.3f})   "
              f"ratio to native {m / native:.2f}   beyond the 2 s link wait: {m - 2:.3f} s")


if __name__ == "__main__":
    main()
