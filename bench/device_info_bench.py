#!/usr/bin/python3
"""Whole-binary benchmark of "system.get_device_info".

The built system_mgmt runs in the board sandbox (file logging, as on a
board) with a quiet private mosquitto on the sandbox's 127.0.0.1:1883.
jsonrpc_roundtrip drives it with --external side by side with its minimal
paho responder on the same broker, at 1, 8 and 64 requests in flight, and
prints both with the ratios. Then the service's resident memory after
start-up and after the 100,000-odd requests, and its CPU use over 60 idle
seconds beside the broker's over the same window.

Run through bench/run_device_info.sh (needs root, like the e2e tests).
Environment: SYSTEM_MGMT_BIN, SYSTEM_MGMT_SCRATCH, SYSTEM_MGMT_ROUNDTRIP_BIN,
SYSTEM_MGMT_BENCH_ROUNDS (rounds per window, default 3; the median is shown),
SYSTEM_MGMT_BENCH_PERF (a file: the service's CPU profile over the request
rounds, recorded there with `perf record -g`; read it with `perf report -i`).
"""

import glob
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "sandbox"))
import sandbox  # noqa: E402
from sandbox import BROKER_PORT, Sandbox, Scenario  # noqa: E402

METHOD = "system.get_device_info"
ROUNDS = int(os.environ.get("SYSTEM_MGMT_BENCH_ROUNDS", "3"))
WINDOWS = (1, 8, 64)
WARM_UP = 2000  # requests jsonrpc_roundtrip sends before it measures
# Enough per round that the service serves at least 100,000 requests in all.
REQUESTS_PER_ROUND = -(-(100000 - WARM_UP) // (len(WINDOWS) * ROUNDS))
SERVED = WARM_UP + len(WINDOWS) * ROUNDS * REQUESTS_PER_ROUND
IDLE_SECONDS = 60


def rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for {pid}")


def cpu_ns(pid: int) -> int:
    """CPU time of every thread of the process, in nanoseconds."""
    total = 0
    for stat in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        with open(stat) as f:
            total += int(f.read().split()[0])
    return total


def main() -> None:
    sandbox.enter_namespace()
    roundtrip = os.environ["SYSTEM_MGMT_ROUNDTRIP_BIN"]
    with Sandbox(Scenario(), name="bench-device", broker=False) as sb:
        conf = sb.write_file("/run/bench-mosquitto.conf",
                             f"listener {BROKER_PORT} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                             "max_queued_messages 100000\nlog_type none\nuser root\n")
        broker = sb.start_peer("mosquitto", ["mosquitto", "-c", conf], ready_port=BROKER_PORT)
        run = sb.start_service([])  # file logging, as on a board
        # The test client listens on "#": it must be gone before the figures
        # are taken, or the broker feeds every message to it as well.
        probe = sb.client()
        sandbox.wait_for(lambda: probe.request(METHOD, timeout=1) is not None, timeout=30,
                         what="the first get_device_info answer")
        probe.close()
        rss_start = rss_kib(run.pid)

        profile = os.environ.get("SYSTEM_MGMT_BENCH_PERF")
        perf = None
        if profile:
            perf = subprocess.Popen(["perf", "record", "-q", "-g", "-p", str(run.pid), "-o", profile],
                                    stdout=subprocess.DEVNULL)
        subprocess.run([roundtrip, "--port", str(BROKER_PORT), "--requests", str(REQUESTS_PER_ROUND),
                        "--rounds", str(ROUNDS), "--windows", ",".join(map(str, WINDOWS)),
                        "--external", f"system/request,system/response,{METHOD}",
                        "--external-pid", str(run.pid)], check=True)
        if perf:
            perf.send_signal(2)  # perf writes its file on SIGINT
            perf.wait(timeout=60)
        rss_after = rss_kib(run.pid)

        service_before, broker_before = cpu_ns(run.pid), cpu_ns(broker.popen.pid)
        started = time.monotonic()
        time.sleep(IDLE_SECONDS)  # the measurement window itself
        elapsed = time.monotonic() - started
        service_idle = (cpu_ns(run.pid) - service_before) / 1e9
        broker_idle = (cpu_ns(broker.popen.pid) - broker_before) / 1e9

        print()
        print(f"resident memory of system_mgmt: {rss_start} KiB after start-up, {rss_after} KiB after "
              f"{SERVED} requests, growth {rss_after - rss_start} KiB "
              f"(goal: <= 1024 KiB)")
        print(f"CPU over {elapsed:.0f} idle seconds: system_mgmt {service_idle * 1000:.1f} ms "
              f"= {100 * service_idle / elapsed:.4f} % of one core (goal: < 0.1 %); "
              f"mosquitto {broker_idle * 1000:.1f} ms = {100 * broker_idle / elapsed:.4f} %")
        if not run.running():
            sys.exit("system_mgmt exited during the benchmark")


if __name__ == "__main__":
    main()
