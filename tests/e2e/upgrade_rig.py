"""Shared set-up of the firmware-upgrade scenarios: a sandbox with the HTTP
file server for the description and the image, the fake mqtt_agent pointing
at them, and the upgrade stand-in, which records its arguments and returns
(an installation that failed)."""

import hashlib
import json
import os
import sys
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sandbox"))
import sandbox  # noqa: E402
from sandbox import UPGRADE_SH, Sandbox, Scenario, StandIn  # noqa: E402

HTTP_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sandbox", "peers", "http_server.py")
INSTALLED = "1.0.0-sandbox-20240101"  # the scenario's default /etc/FULLVERSION
NEW = "1.1.0-sandbox-20250101"
TMP_UPGRADE = "/userdata/.tmp_upgrade"
# The stand-in's record of its runs (each argument NUL-ended, a line per run);
# UpgradeBoard.script reads it parsed.
ARGS_FILE = f"{sandbox.BOARD_BIN}/{UPGRADE_SH}.d/calls"
CHECK = "system.upgrade_check_remote"
DOWNLOAD = "system.upgrade_download_firmware"
UPGRADE = "system.upgrade"
NOTIFY_UPGRADE = "notify_system_upgrade"
NOTIFY_CHECK = "notify_system_check_remote"


def image_bytes(size: int) -> bytes:
    block = hashlib.sha256(b"firmware").digest() * 2048
    return (block * (size // len(block) + 1))[:size]


class UpgradeBoard:
    """Context manager: a started sandbox (service not yet running)."""

    def __init__(self, name: str, scenario: Scenario = None):
        self.scenario = scenario or Scenario()
        self.scenario.scripts[UPGRADE_SH] = StandIn(UPGRADE_SH)
        self.sb = Sandbox(self.scenario, name=name)

    def __enter__(self):
        sb = self.sb.__enter__()
        try:
            self.www = os.path.join(sb.work, "www")
            os.makedirs(self.www, exist_ok=True)
            self.requests_log = os.path.join(sb.work, "http-requests.log")
            self.port = sandbox.free_port()
            sb.start_peer("http_server", [sys.executable, HTTP_SERVER, "--root", self.www, "--port",
                                          str(self.port), "--log", self.requests_log], ready_port=self.port)
        except BaseException:
            self.sb.__exit__(*sys.exc_info())
            raise
        self.script = sb.stand_in(UPGRADE_SH)
        return self

    def __exit__(self, *exc):
        self.sb.__exit__(*exc)

    def url(self, mode: str, name: str) -> str:
        return f"http://127.0.0.1:{self.port}/{mode}/{name}"

    def publish(self, image: bytes, fullversion: str = NEW, **override) -> dict:
        """Serves an image and its description; returns the description."""
        with open(os.path.join(self.www, "fw.bin"), "wb") as f:
            f.write(image)
        desc = {"version": "1.1.0", "fullversion": fullversion, "size": len(image),
                "md5": hashlib.md5(image).hexdigest(), "release_notes": {"en": ["faster prints"]}}
        desc.update(override)
        with open(os.path.join(self.www, "desc.json"), "w") as f:
            json.dump(desc, f)
        return desc

    def agent_answers(self, image_mode: str = "normal") -> dict:
        return {"mqtt_agent.get_fw_latest": [{"result": {"state": "success", "data": {
            "note": self.url("normal", "desc.json"), "url": self.url(image_mode, "fw.bin")}}}]}

    def start(self, agent: dict = None):
        """Starts the agent (when given) and the service; returns a client
        once the service's three subscriptions are acknowledged."""
        if agent is not None:
            self.sb.start_agent(agent)
        client = self.sb.client()  # before the service: the task notifies at once
        self.sb.start_service()
        sandbox.wait_for(lambda: sum("success to subscribe" in l for l in self.sb.stdout_lines()) >= 3,
                         what="the service's subscriptions")
        return client

    def open_gate(self) -> None:
        urllib.request.urlopen(self.url("open", "x"), timeout=10).read()

    def http_requests(self, prefix: str) -> int:
        if not os.path.exists(self.requests_log):
            return 0
        with open(self.requests_log) as f:
            return sum(1 for line in f if line.startswith("GET " + prefix))


def outcome(client, n: int = 1, timeout: float = 60) -> dict:
    """The n-th notify_system_upgrade that is not a progress report (its one
    object)."""
    def done(notes):
        return len([x for x in notes if x["params"][0].get("state") != "downloading"]) >= n
    notes = client.wait_notifications(NOTIFY_UPGRADE, until=done, timeout=timeout)
    return [x for x in notes if x["params"][0].get("state") != "downloading"][n - 1]["params"][0]
