#!/usr/bin/python3
"""Runs `system_mgmt -d` on a small demo board in the sandbox until Ctrl-C.

The board: version files, a hardware-version script, a plain device-data
record with a demo serial number and product code, a wlan0, the private
mosquitto on 127.0.0.1:1883, and every feature working:
- a stand-in collection script that packs the board's logs and state into a
  real .tar.gz (encrypted with `openssl enc` under the demo key in
  /home/tevo/.demo_collection_key when asked);
- a demo S3 server (s3rver on 127.0.0.1:4569, bucket "demo-diagnostics") and
  a fake mqtt_agent that hands out its demo credentials;
- a demo USB disk (tmpfs) mounted at /mnt/udisk;
- a demo firmware on 127.0.0.1:8080, newer than the installed one;
- a stand-in upgrade script that checks the image it gets, records what it
  would install in /userdata/demo_upgrade.log, and then waits for the
  restart a real script would bring (returning would mean failure).
scripts/run.sh starts it; scripts/sandbox-shell.sh opens a second shell in the
same sandbox.

Environment: SYSTEM_MGMT_BIN and SYSTEM_MGMT_SCRATCH as for the tests.
"""

import hashlib
import json
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sandbox  # noqa: E402
from sandbox import Sandbox, Scenario  # noqa: E402

HTTP_PORT = 8080
S3_PORT = 4569
S3_BUCKET = "demo-diagnostics"
COLLECTION_KEY_FILE = "/home/tevo/.demo_collection_key"
UPGRADE_RECORD = "/userdata/demo_upgrade.log"
DEMO_FULLVERSION = "1.0.0-demo-20240101"
NEW_FULLVERSION = "1.1.0-demo-20240601"

REQUEST = '{"jsonrpc":"2.0","id":1,"method":"system.get_device_info"}'


# The board's scripts: the stand-ins (board_bin/). The collection packs the
# board's logs and state, encrypted under the demo key when asked; the upgrade
# checks the image, records what it would install and then waits for the
# restart a real script would bring (returning would mean failure).
COLLECTION_SCRIPT = sandbox.StandIn(sandbox.COLLECTION_SH, {"archive": "pack", "key": COLLECTION_KEY_FILE})
UPGRADE_SCRIPT = sandbox.StandIn(sandbox.UPGRADE_SH, {"install_log": UPGRADE_RECORD})


def demo_scenario() -> Scenario:
    base = f"http://127.0.0.1:{HTTP_PORT}"
    return Scenario(
        version="1.0.0\n",
        fullversion=DEMO_FULLVERSION + "\n",
        misc=sandbox.misc_image(sandbox.plain_devinfo_record(
            {"SerialNumber": sandbox.DEMO_SERIAL, "ProductCode": sandbox.DEMO_PRODUCT})),
        scripts={sandbox.HWVER_SH: sandbox.StandIn(sandbox.HWVER_SH, {"output": "HW-DEMO-A1\n"}),
                 sandbox.COLLECTION_SH: COLLECTION_SCRIPT,
                 sandbox.UPGRADE_SH: UPGRADE_SCRIPT},
        files={COLLECTION_KEY_FILE: ("demo-collection-key-not-for-boards\n", 0o600),
               # Another program's log, for the collection to pack.
               "/home/tevo/printer_data/logs/printer.log": "demo board: printer started\n"},
        agent={
            "mqtt_agent.get_fw_latest": [{"result": {"state": "success", "data": {
                "note": f"{base}/firmware_desc.json", "url": f"{base}/firmware.bin"}}}],
            # s3rver's one key pair; the other values are demo values too.
            "mqtt_agent.get_s3_authentication": [{"result": {
                "access_key_id": "S3RVER", "secret_access_key": "S3RVER",
                "session_token": "demo-session-token", "expiration": "2030-01-01T00:00:00Z",
                "region": "eu-west-1", "bucket": S3_BUCKET,
                "download_url": f"http://127.0.0.1:{S3_PORT}/{S3_BUCKET}/", "path_prefix": "diagnostics/"}}],
        },
        # The S3 layer's endpoint: the demo server instead of AWS.
        env={"AWS_ENDPOINT_URL_S3": f"http://127.0.0.1:{S3_PORT}"},
    )


def equip_demo_board(sb: Sandbox) -> None:
    """The peers and the USB disk of the demo board (the service not started)."""
    serve_demo_firmware(sb)
    sb.start_s3rver(port=S3_PORT, buckets=(S3_BUCKET,))
    sb.mount_tmpfs("/mnt/udisk", size="64m")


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


def _stop(signum, frame):
    raise KeyboardInterrupt


def main() -> int:
    sandbox.enter_namespace()
    # Ctrl-C, and SIGTERM (from a supervisor, or run in the background where
    # the shell ignores SIGINT), both take the orderly way out.
    signal.signal(signal.SIGINT, _stop)
    signal.signal(signal.SIGTERM, _stop)
    scratch = os.environ.get("SYSTEM_MGMT_SCRATCH", os.getcwd())
    pid_file = os.path.join(scratch, "demo.pid")
    root_file = os.path.join(scratch, "demo.root")
    try:
        with Sandbox(demo_scenario(), name="demo") as sb:
            equip_demo_board(sb)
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
===   scripts/sandbox-shell.sh smctl info       # and: smctl --help, smctl watch, ...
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
