#!/usr/bin/python3
"""Upload benchmark: a 256 MiB collection archive sent by the running service
to s3rver, beside a plain `curl -T` PUT of the same file to the same server,
alternating in one run inside the board sandbox (never the host's port 1883).

Prints, per round, the time and throughput of both, their ratio, and the
service's peak resident memory growth during its collection and upload (peak
reset through /proc/<pid>/clear_refs before each round). The service's time
runs from its "push file" line to its "Added object" line, so it includes the
credentials call and the SHA-256 pass over the file that the signature needs.

Usage (as root, after building system_mgmt):
  /usr/bin/python3 bench/upload_256m.py [build-dir=build] [--rounds N] [--mib M]
Everything it writes stays under <build-dir>/bench-upload/.
"""

import argparse
import datetime
import os
import re
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "sandbox"))
import sandbox  # noqa: E402
from sandbox import Sandbox, Scenario, stand_ins  # noqa: E402

BUCKET = "bench-bucket"
PAYLOAD = "/bench/payload.bin"
LINE_TIME = re.compile(r"^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})\]")


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--mib", type=int, default=256)
    return p.parse_args()


def line_time(line: str) -> float:
    stamp = LINE_TIME.match(line).group(1)
    return datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S.%f").timestamp()


def proc_status_kib(pid: int, field: str) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def write_payload(path: str, mib: int) -> None:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(os.urandom(1 << 20))


def main() -> None:
    args = parse_args()
    build = os.path.abspath(args.build)
    os.environ["SYSTEM_MGMT_BIN"] = os.path.join(build, "src", "app", "system_mgmt")
    os.environ["SYSTEM_MGMT_SCRATCH"] = os.path.join(build, "bench-upload")
    os.makedirs(os.environ["SYSTEM_MGMT_SCRATCH"], exist_ok=True)
    sandbox.enter_namespace()

    agent = {"mqtt_agent.get_s3_authentication": [{"result": {
        "access_key_id": "S3RVER", "secret_access_key": "bench-secret", "session_token": "bench-token",
        "expiration": "2030-01-01T00:00:00Z", "region": "eu-west-1", "bucket": BUCKET,
        "download_url": "https://bench.example/", "path_prefix": "bench/"}}]}
    scenario = Scenario(scripts=stand_ins(collection={"archive": PAYLOAD}), agent=agent)
    size = args.mib << 20
    with Sandbox(scenario, name="upload-bench") as sb:
        payload = sb.path(PAYLOAD)
        write_payload(payload, args.mib)
        _, port = sb.start_s3rver(buckets=(BUCKET,))
        sb.scenario.env["AWS_ENDPOINT_URL_S3"] = f"http://127.0.0.1:{port}"
        sb.start_service()
        sb.wait_stdout("Record system date task start.")
        sandbox.wait_for(lambda: sum("success to subscribe" in l for l in sb.stdout_lines()) >= 3,
                         what="three acknowledged subscriptions")
        client = sb.client()
        pid = sb.service.pid

        t0 = time.monotonic()
        subprocess.run(["sha256sum", payload], check=True, stdout=subprocess.DEVNULL)
        sha_s = time.monotonic() - t0

        rows = []
        for n in range(1, args.rounds + 1):
            t0 = time.monotonic()
            curl = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-T", payload,
                                   f"http://127.0.0.1:{port}/{BUCKET}/curl-{n}.bin"],
                                  stdout=subprocess.PIPE, text=True, check=True)
            curl_s = time.monotonic() - t0
            if curl.stdout != "200":
                raise SystemExit(f"curl PUT answered {curl.stdout}")

            with open(f"/proc/{pid}/clear_refs", "w") as f:
                f.write("5")  # resets the peak (VmHWM) to the current resident size
            rss_before = proc_status_kib(pid, "VmRSS")
            seen = len(client.notifications("notify_collect_sysinfo"))
            start_line = len(sb.stdout_lines())
            client.request("system.collect_sysinfo", {"encrypt": False, "upload": True, "to_udisk": False})
            notes = client.wait_notifications("notify_collect_sysinfo", seen + 2, timeout=600)
            upload = notes[seen + 1]["params"][0]
            if upload.get("state") != "completed":
                raise SystemExit(f"upload failed: {upload}")
            peak = proc_status_kib(pid, "VmHWM")
            push = sb.wait_stdout("push file ", start=start_line)
            added = sb.wait_stdout("Added object ", start=start_line)
            service_s = line_time(added) - line_time(push)
            rows.append((n, curl_s, service_s, (peak - rss_before) / 1024.0, rss_before / 1024.0))

        mib = size / float(1 << 20)
        print(f"\nUpload of {args.mib} MiB to s3rver on loopback, {args.rounds} rounds "
              f"(sha256sum of the file alone: {sha_s:.2f} s)")
        print(f"{'round':>5} {'curl -T s':>10} {'MiB/s':>8} {'service s':>10} {'MiB/s':>8} "
              f"{'ratio':>6} {'RSS MiB':>8} {'peak growth MiB':>16}")
        for n, curl_s, service_s, growth, rss in rows:
            print(f"{n:>5} {curl_s:>10.2f} {mib / curl_s:>8.1f} {service_s:>10.2f} {mib / service_s:>8.1f} "
                  f"{curl_s / service_s:>6.2f} {rss:>8.1f} {growth:>16.2f}")
        for label, pick in (("best", min), ("median", statistics.median)):
            curl_s = pick(r[1] for r in rows)
            service_s = pick(r[2] for r in rows)
            print(f"{label}: curl {mib / curl_s:.1f} MiB/s, service {mib / service_s:.1f} MiB/s, "
                  f"ratio {curl_s / service_s:.2f}")
        print(f"largest peak growth {max(r[3] for r in rows):.2f} MiB")


if __name__ == "__main__":
    main()
