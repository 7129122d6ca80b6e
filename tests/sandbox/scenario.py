"""What the simulated board holds: its fixed paths and broker address, the
demo identity, and the Scenario a Sandbox builds its root from."""

from __future__ import annotations

import dataclasses
from typing import Dict, Optional, Tuple, Union

from device_records import misc_image, plain_devinfo_record
from stand_ins import BOARD_BIN, StandIn, stand_ins

# The service's broker address is fixed; each sandbox has its own loopback.
BROKER_HOST = "127.0.0.1"
BROKER_PORT = 1883

# Where the service binary appears inside the root.
SERVICE_PATH_IN_ROOT = "/opt/system_mgmt/system_mgmt"
LOG_FILE = "/home/tevo/printer_data/logs/system_mgmt.log"
STATE_DIR = "/home/tevo/printer_data/system_mgmt"
MISC_DEVICE = "/dev/block/by-name/misc"

DEMO_SERIAL = "SN00SANDBOX0001"
DEMO_PRODUCT = "PC-SANDBOX"
DEMO_MAC = "02:ab:cd:ef:01:23"

Script = Union[str, Tuple[str, int], StandIn]


def _default_scripts() -> Dict[str, Script]:
    return dict(stand_ins())


def _default_misc() -> Optional[bytes]:
    return misc_image(plain_devinfo_record({"SerialNumber": DEMO_SERIAL, "ProductCode": DEMO_PRODUCT}))


@dataclasses.dataclass
class Scenario:
    """What the simulated board holds. Every field has a working default."""

    # /etc/VERSION and /etc/FULLVERSION contents; None leaves the file out.
    version: Optional[str] = "1.0.0\n"
    fullversion: Optional[str] = "1.0.0-sandbox-20240101\n"
    # /proc/cmdline as the service reads it.
    cmdline: str = "console=ttyS0 storagemedia=emmc rootwait\n"
    # Contents of /dev/block/by-name/misc; None: the node is missing.
    misc: Optional[bytes] = dataclasses.field(default_factory=_default_misc)
    # MAC of a real wlan0 (veth) in the sandbox; None: no wlan0.
    wlan0_mac: Optional[str] = DEMO_MAC
    # Board scripts under /home/tevo/bin: name -> a StandIn (stand_ins.py), text, or
    # (text, mode). Default mode 0755. By default the hardware-version stand-in.
    scripts: Dict[str, Script] = dataclasses.field(default_factory=_default_scripts)
    # Any other files: path in the root -> contents (str or bytes), or (contents, mode).
    files: Dict[str, Union[str, bytes, Tuple[Union[str, bytes], int]]] = dataclasses.field(default_factory=dict)
    # TZ of the service's environment; None leaves it unset (the copied /etc/localtime holds).
    tz: Optional[str] = None
    # Fake mqtt_agent answers, per method (see peers/fake_mqtt_agent.py); None: no agent.
    agent: Optional[Dict[str, list]] = None
    # Extra environment for the service.
    env: Dict[str, str] = dataclasses.field(default_factory=dict)

