#!/usr/bin/python3
"""Runs `system_mgmt -d` on a small demo board in the sandbox until Ctrl-C.

The board: version files, a hardware-version script, a plain device-data
record with a demo serial number and product code, a wlan0, the private
mosquitto on 127.0.0.1:1883, a fake mqtt_agent that points the firmware
check at a demo firmware served on 127.0.0.1:8080. scripts/run.sh starts it;
scripts/sandbox-shell.sh opens a second shell in the same sandbox.

Environment: SYSTEM_MGMT_BIN and SYSTEM_MGMT_SCRATCH as for the tests.
"""

import hashlib
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sandbox  # noqa: E402
from sandbox import Sandbox, Scenario  # noqa: E402

HTTP_PORT = 8080
DEMO_FULLVERSION = "1.0.0-demo-20240101"
NEW_FULLVERSION = "1.1.0-demo-20240601"

REQUEST = '{"jsonrpc":"2.0","id":1,"method":"system.get_device_info"}'


def demo_scenario() -> Scenario:
    base = f"http://127.0.0.1:{HTTP_PORT}"
    return Scenario(
        version="1.0.0\n",
        fullversion=DEMO_FULLVERSION + "\n",
        misc=sandbox.misc_image(sandbox.plain_devinfo_record(
            {"SerialNumber": sandbox.DEMO_SERIAL, "ProductCode": sandbox.DEMO_PRODUCT})),
        scripts={"hwver.sh": "#!/bin/sh\necho HW-DEMO-A1\n"},
        agent={
            "mqtt_agent.get_fw_latest": [{"result": {"state": "success", "data": {
                "note": f"{base}/firmware_desc.json", "url": f"{base}/firmware.bin"}}}],
            "mqtt_agent.get_s3_authentication": [{"error": {"code": -32000, "message": "no cloud on the demo board"}}],
        },
    )


def serve_demo_firmware(sb: Sandbox) -> None:
    www = os.path.join(sb.work, "www")
    os.makedirs(www)
    image = bytes((i * 7 + 3) % 256 for i in range(256 * 1024))
    with open(os.path.join(www, "firmware.bin"), "wb") as f:
        f.write(image)
    desc = {"version": "1.1.0", "fullversion": NEW_FULLVERSION, "size": len(image),
            "md5": hashlib.md5(image).hexdigest(), "release_notes": ["Demo release"]}
    with open(os.path.join(www, "firmware_desc.json"), "w") as f:
        json.dump(desc, f)
    sb.start_peer("http", [sys.executable, "-m", "http.server", str(HTTP_PORT), "--bind", "127.0.0.1",
                           "--directory", www], ready_port=HTTP_PORT)


def main() -> int:
    sandbox.enter_namespace()
    scratch = os.environ.get("SYSTEM_MGMT_SCRATCH", os.getcwd())
    pid_file = os.path.join(scratch, "demo.pid")
    root_file = os.path.join(scratch, "demo.root")
    try:
        with Sandbox(demo_scenario(), name="demo") as sb:
            serve_demo_firmware(sb)
            with open(pid_file, "w") as f:
                f.write(f"{os.getpid()}\n")
            with open(root_file, "w") as f:
                f.write(sb.root + "\n")
            print(f"""
=== demo board: system_mgmt -d in the sandbox (root {sb.root})
=== From a second shell, as root, in this checkout:
===   scripts/sandbox-shell.sh                  # a shell in the sandbox (network and mounts)
===   scripts/sandbox-shell.sh --root           # the same, chrooted into the board's root
===   scripts/sandbox-shell.sh mosquitto_sub -h 127.0.0.1 -t 'system/#' -v
===   scripts/sandbox-shell.sh mosquitto_pub -h 127.0.0.1 -t system/request -m '{REQUEST}'
=== Ctrl-C stops everything.
""", flush=True)
            run = sb.start_service(["-d"], echo=True)
            try:
                status = run.popen.wait()
                print(f"=== system_mgmt exited with status {status}", flush=True)
            except KeyboardInterrupt:
                print("\n=== stopping the demo board", flush=True)
    except KeyboardInterrupt:
        print("\n=== stopped", flush=True)
    finally:
        for p in (pid_file, root_file):
            if os.path.exists(p):
                os.remove(p)
    return 0


if __name__ == "__main__":
    sys.exit(main())
