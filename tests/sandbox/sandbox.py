"""The board sandbox: runs the real system_mgmt on a simulated board.

The service has fixed absolute paths (/etc, /home/tevo, /userdata, /tmp, /mnt,
/proc/cmdline, /sys/class/net, /dev/block/by-name/misc) and a fixed broker
address (127.0.0.1:1883). A Sandbox gives it a private board without touching
the host: a throw-away root in a private mount namespace, a private network
namespace with its own loopback (so 127.0.0.1:1883 is the sandbox's mosquitto,
never the host's), and the board's files taken from a Scenario.

Needs root. A test file calls main(), which re-executes the file once under
`unshare --mount --net --fork` (one namespace per test file) and then runs
its unittest cases; every Sandbox of that file lives in that namespace, one
after the other.

Environment (set by tests/e2e/CMakeLists.txt, or by scripts/run.sh):
  SYSTEM_MGMT_BIN           path of the built system_mgmt
  SYSTEM_MGMT_SCRATCH       scratch folder in the build tree (roots, logs)
  SYSTEM_MGMT_DEVINFO_PASSWORD / _MASK / SYSTEM_MGMT_S3_PUBLIC_ENDPOINT
                            the build's deployment values

Python 3 standard library plus python3-paho-mqtt (Debian's /usr/bin/python3).
See README.md beside this file for the API and an example.
"""

from __future__ import annotations

import dataclasses
import itertools
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import traceback
from typing import Callable, Dict, List, Optional, Tuple, Union

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS_DIR = os.path.join(HERE, "peers")
SOURCE_ROOT = os.path.dirname(os.path.dirname(HERE))

BROKER_HOST = "127.0.0.1"
BROKER_PORT = 1883
DEFAULT_TIMEOUT = float(os.environ.get("SYSTEM_MGMT_E2E_TIMEOUT", "20"))

# Where the service binary appears inside the root.
SERVICE_PATH_IN_ROOT = "/opt/system_mgmt/system_mgmt"
BOARD_BIN = "/home/tevo/bin"
LOG_FILE = "/home/tevo/printer_data/logs/system_mgmt.log"
STATE_DIR = "/home/tevo/printer_data/system_mgmt"
MISC_DEVICE = "/dev/block/by-name/misc"

_NS_MARKER = "SYSTEM_MGMT_SANDBOX_NS"
# Lines that open a report of ASan, LSan, UBSan or TSan.
_SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                      "WARNING: ThreadSanitizer", "ERROR: ThreadSanitizer")

# --------------------------------------------------------------------------
# Device-data record (the block at 0x6800 of the misc partition)
# --------------------------------------------------------------------------

DEVINFO_OFFSET = 0x6800
DEVINFO_SIZE = 1024
DEVINFO_MAGIC = bytes([0x65, 0x1E, 0x8A, 0xBD])
MISC_IMAGE_SIZE = 64 * 1024


def plain_devinfo_record(content: Union[dict, str, bytes]) -> bytes:
    """A 1024-byte mode-0 record: magic, mode 0, reserved, length, JSON + NUL."""
    text = _json_bytes(content)
    if len(text) + 1 > DEVINFO_SIZE - 8:
        raise ValueError("device-data JSON too long for a record")
    record = DEVINFO_MAGIC + bytes([0, 0]) + struct.pack("<H", len(text)) + text + b"\0"
    return record.ljust(DEVINFO_SIZE, b"\0")


def encrypted_devinfo_record(content: Union[dict, str, bytes], password: Optional[str] = None,
                             mask: Optional[int] = None) -> bytes:
    """A 1024-byte mode-1 record as the provisioning side writes it: the
    OpenSSL salted container (PBKDF2-HMAC-SHA256, 100000 iterations,
    AES-256-CBC), every byte XORed with the mask. Defaults: the build's values."""
    password = deployment_password() if password is None else password
    mask = deployment_mask() if mask is None else mask
    container = subprocess.run(
        ["openssl", "enc", "-aes-256-cbc", "-salt", "-pbkdf2", "-iter", "100000", "-md", "sha256",
         "-pass", "env:SM_DEVINFO_PASS"],
        input=_json_bytes(content), stdout=subprocess.PIPE, check=True,
        env=dict(os.environ, SM_DEVINFO_PASS=password)).stdout
    masked = bytes(b ^ mask for b in container)
    if len(masked) > DEVINFO_SIZE - 8:
        raise ValueError("encrypted device-data container too long for a record")
    record = DEVINFO_MAGIC + bytes([1, 0]) + struct.pack("<H", len(masked)) + masked
    return record.ljust(DEVINFO_SIZE, b"\0")


def misc_image(record: Optional[bytes] = None, size: int = MISC_IMAGE_SIZE) -> bytes:
    """A misc partition image with `record` at 0x6800 (zero-filled elsewhere)."""
    image = bytearray(size)
    if record is not None:
        image[DEVINFO_OFFSET:DEVINFO_OFFSET + len(record)] = record
    return bytes(image)


def deployment_password() -> str:
    return os.environ.get("SYSTEM_MGMT_DEVINFO_PASSWORD", "")


def deployment_mask() -> int:
    return int(os.environ.get("SYSTEM_MGMT_DEVINFO_MASK", "0"))


def _json_bytes(content: Union[dict, str, bytes]) -> bytes:
    if isinstance(content, dict):
        return json.dumps(content, separators=(",", ":")).encode()
    if isinstance(content, str):
        return content.encode()
    return content


# --------------------------------------------------------------------------
# Scenario
# --------------------------------------------------------------------------

DEMO_SERIAL = "SN00SANDBOX0001"
DEMO_PRODUCT = "PC-SANDBOX"
DEMO_MAC = "02:ab:cd:ef:01:23"

Script = Union[str, Tuple[str, int]]


def _default_scripts() -> Dict[str, Script]:
    return {"hwver.sh": "#!/bin/sh\necho HW-SANDBOX-1\n"}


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
    # Board scripts under /home/tevo/bin: name -> text, or (text, mode). Default mode 0755.
    scripts: Dict[str, Script] = dataclasses.field(default_factory=_default_scripts)
    # Any other files: path in the root -> contents (str or bytes), or (contents, mode).
    files: Dict[str, Union[str, bytes, Tuple[Union[str, bytes], int]]] = dataclasses.field(default_factory=dict)
    # TZ of the service's environment; None leaves it unset (the copied /etc/localtime holds).
    tz: Optional[str] = None
    # Fake mqtt_agent answers, per method (see peers/fake_mqtt_agent.py); None: no agent.
    agent: Optional[Dict[str, list]] = None
    # Extra environment for the service.
    env: Dict[str, str] = dataclasses.field(default_factory=dict)


# --------------------------------------------------------------------------
# Helpers
# --------------------------------------------------------------------------


def wait_for(predicate: Callable[[], object], timeout: float = DEFAULT_TIMEOUT, what: str = "condition",
             interval: float = 0.05):
    """Polls `predicate` until it returns a truthy value (returned) or the
    timeout passes (AssertionError). For state that cannot signal itself."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout:g}s waiting for {what}")
        time.sleep(interval)


def port_open(port: int, host: str = BROKER_HOST) -> bool:
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


def free_port() -> int:
    with socket.socket() as s:
        s.bind((BROKER_HOST, 0))
        return s.getsockname()[1]


def _run(*argv: str) -> None:
    subprocess.run(list(argv), check=True, stdout=subprocess.DEVNULL)


class _LineCollector:
    """Reads a stream on a thread into a list of lines (and a log file);
    waiters are woken on every new line."""

    def __init__(self, stream, log_path: str, echo=None):
        self._echo = echo
        self._lines: List[str] = []
        self._cond = threading.Condition()
        self._closed = False
        self._log = open(log_path, "a", encoding="utf-8", errors="replace")
        self._thread = threading.Thread(target=self._pump, args=(stream,), daemon=True)
        self._thread.start()

    def _pump(self, stream) -> None:
        try:
            for raw in iter(stream.readline, b""):
                line = raw.decode("utf-8", errors="replace").rstrip("\n")
                self._log.write(line + "\n")
                self._log.flush()
                if self._echo is not None:
                    self._echo.write(line + "\n")
                    self._echo.flush()
                with self._cond:
                    self._lines.append(line)
                    self._cond.notify_all()
        finally:
            stream.close()
            with self._cond:
                self._closed = True
                self._cond.notify_all()

    def lines(self) -> List[str]:
        with self._cond:
            return list(self._lines)

    def wait(self, text: str, timeout: float, start: int = 0) -> str:
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self._lines[start:]:
                    if text in line:
                        return line
                remaining = deadline - time.monotonic()
                if self._closed or remaining <= 0:
                    tail = "\n".join(self._lines[-20:])
                    why = "stream closed" if self._closed else f"timed out after {timeout:g}s"
                    raise AssertionError(f"{why} waiting for output {text!r}; last lines:\n{tail}")
                self._cond.wait(remaining)

    def join(self, timeout: float = 5.0) -> None:
        self._thread.join(timeout)
        self._log.close()


class ServiceRun:
    """One run of the service: the process, its stdout and stderr lines."""

    def __init__(self, popen: subprocess.Popen, work: str, index: int, echo: bool = False):
        self.popen = popen
        self.stdout = _LineCollector(popen.stdout, os.path.join(work, f"service.{index}.stdout"),
                                     sys.stdout if echo else None)
        self.stderr = _LineCollector(popen.stderr, os.path.join(work, f"service.{index}.stderr"),
                                     sys.stderr if echo else None)

    @property
    def pid(self) -> int:
        return self.popen.pid

    def running(self) -> bool:
        return self.popen.poll() is None

    def wait(self, timeout: float = DEFAULT_TIMEOUT) -> int:
        rc = self.popen.wait(timeout)
        self.stdout.join()
        self.stderr.join()
        return rc

    def stop(self, timeout: float = 10.0) -> Optional[int]:
        _stop_group(self.popen, timeout)
        self.stdout.join()
        self.stderr.join()
        return self.popen.returncode


def _signal_group(pgid: int, sig: int) -> None:
    try:
        os.killpg(pgid, sig)
    except (ProcessLookupError, PermissionError):
        pass


def _stop_group(popen: subprocess.Popen, timeout: float) -> None:
    """TERM the process group, KILL it after `timeout`; a process that has
    already exited still gets its group killed (anything it left behind)."""
    if popen.poll() is None:
        _signal_group(popen.pid, signal.SIGTERM)
        try:
            popen.wait(timeout)
        except subprocess.TimeoutExpired:
            _signal_group(popen.pid, signal.SIGKILL)
            popen.wait()
    else:
        _signal_group(popen.pid, signal.SIGKILL)


class Peer:
    """A helper process in the sandbox (broker, fake agent, servers)."""

    def __init__(self, name: str, argv: List[str], work: str, env: Optional[Dict[str, str]] = None,
                 cwd: Optional[str] = None):
        self.name = name
        self.log_path = os.path.join(work, f"{name}.log")
        log = open(self.log_path, "ab")
        try:
            self.popen = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                          env=env, cwd=cwd, start_new_session=True)
        finally:
            log.close()

    def running(self) -> bool:
        return self.popen.poll() is None

    def log(self) -> str:
        with open(self.log_path, "r", encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self, timeout: float = 10.0) -> None:
        _stop_group(self.popen, timeout)


# --------------------------------------------------------------------------
# JSON-RPC test client
# --------------------------------------------------------------------------

_AUTO = object()


class RpcClient:
    """A paho MQTT 5 client on the sandbox broker that speaks JSON-RPC to the
    service. It subscribes to every topic ("#") and keeps every message."""

    _ids = itertools.count(1)

    def __init__(self, host: str = BROKER_HOST, port: int = BROKER_PORT, timeout: float = DEFAULT_TIMEOUT):
        import paho.mqtt.client as mqtt  # Debian's python3-paho-mqtt

        self._mqtt = mqtt
        self._timeout = timeout
        self._cond = threading.Condition()
        self._messages: List[Tuple[str, bytes]] = []
        self._subscribed = False
        self._next_id = itertools.count(1)
        client_id = f"sandbox-test-{os.getpid()}-{next(RpcClient._ids)}"
        self._client = mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv5)
        self._client.on_connect = self._on_connect
        self._client.on_subscribe = self._on_subscribe
        self._client.on_message = self._on_message
        self._client.connect(host, port, keepalive=30)
        self._client.loop_start()
        with self._cond:
            if not self._cond.wait_for(lambda: self._subscribed, timeout):
                self.close()
                raise AssertionError(f"test client: no connection to {host}:{port} within {timeout:g}s")

    # paho callbacks (paho's network thread)
    def _on_connect(self, client, userdata, flags, rc, properties=None):
        client.subscribe("#", qos=0)

    def _on_subscribe(self, client, userdata, mid, granted, properties=None):
        with self._cond:
            self._subscribed = True
            self._cond.notify_all()

    def _on_message(self, client, userdata, msg):
        with self._cond:
            self._messages.append((msg.topic, bytes(msg.payload)))
            self._cond.notify_all()

    # sending
    def publish_raw(self, topic: str, payload: Union[str, bytes], qos: int = 0) -> None:
        info = self._client.publish(topic, payload, qos=qos)
        info.wait_for_publish(self._timeout)

    def send(self, method: str, params=None, id=_AUTO, topic: str = "system/request"):
        """Publishes a request (or, with id=None, a notification); returns its id."""
        msg = {"jsonrpc": "2.0", "method": method}
        if id is _AUTO:
            id = next(self._next_id)
        if id is not None:
            msg["id"] = id
        if params is not None:
            msg["params"] = params
        self.publish_raw(topic, json.dumps(msg))
        return id

    def request(self, method: str, params=None, id=_AUTO, timeout: Optional[float] = None) -> Optional[dict]:
        """Sends a request and returns the response with its id (a dict), or
        None when none arrives within the timeout."""
        start = self.count("system/response")
        rid = self.send(method, params, id)
        try:
            return self.wait_response(rid, timeout=timeout, start=start)
        except AssertionError:
            return None

    def wait_response(self, id, timeout: Optional[float] = None, start: int = 0) -> dict:
        def match():
            for doc in self.json_messages("system/response")[start:]:
                if isinstance(doc, dict) and doc.get("id") == id and type(doc.get("id")) is type(id):
                    return doc
            return None
        return self._wait(match, timeout, f"a response with id {id!r}")

    # receiving
    def messages(self, topic: Optional[str] = None) -> List[Tuple[str, bytes]]:
        with self._cond:
            return [m for m in self._messages if topic is None or m[0] == topic]

    def payloads(self, topic: str) -> List[bytes]:
        return [p for _, p in self.messages(topic)]

    def count(self, topic: str) -> int:
        return len(self.messages(topic))

    def json_messages(self, topic: str) -> list:
        out = []
        for p in self.payloads(topic):
            try:
                out.append(json.loads(p))
            except ValueError:
                out.append(None)
        return out

    def notifications(self, method: Optional[str] = None) -> List[dict]:
        return [d for d in self.json_messages("system/notification")
                if isinstance(d, dict) and "id" not in d and (method is None or d.get("method") == method)]

    def wait_notifications(self, method: str, n: int = 1, timeout: Optional[float] = None,
                           until: Optional[Callable[[List[dict]], bool]] = None) -> List[dict]:
        """Waits for at least n notifications of `method` (or, with `until`,
        for the list to satisfy it) and returns all of them so far."""
        def ready():
            got = self.notifications(method)
            ok = until(got) if until else len(got) >= n
            return got if ok else None
        return self._wait(ready, timeout, f"{n} notification(s) {method!r}")

    def wait_messages(self, topic: str, n: int = 1, timeout: Optional[float] = None) -> List[bytes]:
        return self._wait(lambda: (self.payloads(topic) if self.count(topic) >= n else None),
                          timeout, f"{n} message(s) on {topic!r}")

    def _wait(self, ready, timeout, what):
        timeout = self._timeout if timeout is None else timeout
        with self._cond:
            result = self._cond.wait_for(ready, timeout)
        if not result:
            raise AssertionError(f"timed out after {timeout:g}s waiting for {what}")
        return result

    def close(self) -> None:
        try:
            self._client.disconnect()
        finally:
            self._client.loop_stop()


# --------------------------------------------------------------------------
# Sandbox
# --------------------------------------------------------------------------

_serial = itertools.count(1)


class Sandbox:
    """A simulated board. Use as a context manager:

        with Sandbox(Scenario(...)) as sb:
            sb.start_service()
            sb.wait_stdout("subscribe successful!")
            resp = sb.client().request("system.get_device_info")

    On exit it stops every process it started, removes wlan0, unmounts the
    root and deletes it. On an exception the work folder (service output,
    broker and peer logs) is kept and its tails are printed.
    """

    def __init__(self, scenario: Optional[Scenario] = None, name: Optional[str] = None, broker: bool = True):
        if os.environ.get(_NS_MARKER) != str(os.getpid()):
            raise RuntimeError("Sandbox needs the private namespaces: run the test file through sandbox.main()")
        self.scenario = scenario or Scenario()
        self.binary = os.path.abspath(os.environ.get("SYSTEM_MGMT_BIN", ""))
        if not os.path.isfile(self.binary):
            raise RuntimeError("SYSTEM_MGMT_BIN must name the built system_mgmt")
        scratch = os.environ.get("SYSTEM_MGMT_SCRATCH") or os.path.join(os.getcwd(), "scratch")
        label = name or f"sandbox"
        self.dir = os.path.join(os.path.abspath(scratch), "sandboxes", f"{label}-{os.getpid()}-{next(_serial)}")
        self.root = os.path.join(self.dir, "root")
        self.work = os.path.join(self.dir, "work")
        self._want_broker = broker
        self._broker: Optional[Peer] = None
        self._agent: Optional[Peer] = None
        self._peers: List[Peer] = []
        self._service: Optional[ServiceRun] = None
        self._all_runs: List[ServiceRun] = []
        self._service_args: List[str] = ["-d"]
        self._runs = 0
        self._clients: List[RpcClient] = []
        self._mounted = False
        self._wlan0 = False

    # ---- lifecycle -------------------------------------------------------

    def __enter__(self) -> "Sandbox":
        try:
            self._build_root()
            if self._want_broker:
                self.start_broker()
            if self.scenario.agent is not None:
                self.start_agent(self.scenario.agent)
        except BaseException:
            self.close(failed=True)
            raise
        return self

    def __exit__(self, exc_type, exc, tb) -> None:
        self.close(failed=exc_type is not None)

    def close(self, failed: bool = False) -> None:
        if failed:
            self._dump_tails()
        for c in self._clients:
            try:
                c.close()
            except Exception:
                pass
        self._clients.clear()
        if self._service:
            self._service.stop()
        report = None if failed else self._sanitizer_report()
        failed = failed or report is not None
        for p in reversed(self._peers):
            p.stop()
        self._peers.clear()
        self._broker = self._agent = None
        if self._wlan0:
            subprocess.run(["ip", "link", "del", "wlan0"], stderr=subprocess.DEVNULL)
            self._wlan0 = False
        if self._mounted:
            # Lazy, so a straggler holding a file cannot keep the root mounted.
            subprocess.run(["umount", "-R", "-l", self.root], stderr=subprocess.DEVNULL)
            self._mounted = False
        shutil.rmtree(self.root, ignore_errors=True)
        if not failed:
            shutil.rmtree(self.dir, ignore_errors=True)
        else:
            sys.stderr.write(f"sandbox: kept {self.work}\n")
        if report:
            raise AssertionError("sanitizer report from system_mgmt:\n" + report)

    def _sanitizer_report(self) -> Optional[str]:
        """The first sanitizer report in any run's stderr (sanitizer builds
        report there and may do so from a background thread after the test's
        own checks passed)."""
        for run in self._all_runs:
            lines = run.stderr.lines()
            for i, line in enumerate(lines):
                if any(m in line for m in _SANITIZER_MARKERS):
                    return "\n".join(lines[i:i + 60])
        return None

    # ---- the root --------------------------------------------------------

    def _build_root(self) -> None:
        sc = self.scenario
        os.makedirs(self.root)
        os.makedirs(self.work)
        r = self.root
        _run("mount", "-t", "tmpfs", "-o", "mode=0755", "sandbox-root", r)
        self._mounted = True
        # System folders read-only from the host; symlinked ones (merged /usr) as links.
        for top in ("usr", "bin", "sbin", "lib", "lib32", "lib64"):
            host = "/" + top
            if os.path.islink(host):
                os.symlink(os.readlink(host), os.path.join(r, top))
            elif os.path.isdir(host):
                self._bind(host, os.path.join(r, top), readonly=True)
        # A private copy of /etc, with the scenario's version files.
        subprocess.run(["cp", "-a", "/etc", os.path.join(r, "etc")], check=True)
        for name, text in (("VERSION", sc.version), ("FULLVERSION", sc.fullversion)):
            p = os.path.join(r, "etc", name)
            if os.path.lexists(p):
                os.remove(p)
            if text is not None:
                self._write(p, text)
        # Writable board folders.
        for d in ("home", "userdata", "mnt", "tmp", "run", "root", "var"):
            os.makedirs(os.path.join(r, d))
            _run("mount", "-t", "tmpfs", "-o", "mode=1777" if d == "tmp" else "mode=0755", f"sandbox-{d}",
                 os.path.join(r, d))
        os.makedirs(os.path.join(r, "var", "tmp"), mode=0o1777)
        # proc with the scenario's kernel command line.
        os.makedirs(os.path.join(r, "proc"))
        _run("mount", "-t", "proc", "proc", os.path.join(r, "proc"))
        self._write(os.path.join(self.work, "cmdline"), sc.cmdline)
        self._bind(os.path.join(self.work, "cmdline"), os.path.join(r, "proc", "cmdline"), readonly=True)
        # dev: the usual nodes from the host, the misc partition as an image file.
        dev = os.path.join(r, "dev")
        os.makedirs(dev)
        _run("mount", "-t", "tmpfs", "-o", "mode=0755", "sandbox-dev", dev)
        for node in ("null", "zero", "full", "random", "urandom", "tty"):
            if os.path.exists("/dev/" + node):
                self._write(os.path.join(dev, node), b"")
                self._bind("/dev/" + node, os.path.join(dev, node))
        os.makedirs(os.path.join(dev, "shm"))
        _run("mount", "-t", "tmpfs", "-o", "mode=1777", "sandbox-shm", os.path.join(dev, "shm"))
        os.makedirs(os.path.join(dev, "pts"))
        for fd, name in ((0, "stdin"), (1, "stdout"), (2, "stderr")):
            os.symlink(f"/proc/self/fd/{fd}", os.path.join(dev, name))
        os.symlink("/proc/self/fd", os.path.join(dev, "fd"))
        if sc.misc is not None:
            self._write(self.path(MISC_DEVICE), sc.misc, mode=0o600)
        # sys: a fresh sysfs shows this namespace's network devices.
        if sc.wlan0_mac is not None:
            _run("ip", "link", "add", "wlan0", "type", "veth", "peer", "name", "wx0")
            self._wlan0 = True
            _run("ip", "link", "set", "wlan0", "address", sc.wlan0_mac)
        os.makedirs(os.path.join(r, "sys"))
        _run("mount", "-t", "sysfs", "sysfs", os.path.join(r, "sys"))
        # The service binary, reachable read-only inside the root.
        target = self.path(SERVICE_PATH_IN_ROOT)
        self._write(target, b"", mode=0o755)
        self._bind(self.binary, target, readonly=True)
        # Board scripts and other files.
        for script, entry in sc.scripts.items():
            text, mode = entry if isinstance(entry, tuple) else (entry, 0o755)
            self._write(self.path(os.path.join(BOARD_BIN, script)), text, mode=mode)
        for path, entry in sc.files.items():
            data, mode = entry if isinstance(entry, tuple) else (entry, 0o644)
            self._write(self.path(path), data, mode=mode)

    def _bind(self, src: str, dst: str, readonly: bool = False) -> None:
        if not os.path.exists(dst):
            os.makedirs(dst)
        _run("mount", "--bind", src, dst)
        if readonly:
            _run("mount", "-o", "remount,bind,ro", dst)

    @staticmethod
    def _write(path: str, data: Union[str, bytes], mode: int = 0o644) -> None:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
        os.chmod(path, mode)

    # ---- files of the root -----------------------------------------------

    def path(self, path_in_root: str) -> str:
        """Host path of a path inside the root."""
        return os.path.join(self.root, path_in_root.lstrip("/"))

    def write_file(self, path_in_root: str, data: Union[str, bytes], mode: int = 0o644) -> str:
        p = self.path(path_in_root)
        self._write(p, data, mode)
        return p

    def read_file(self, path_in_root: str, binary: bool = False) -> Union[str, bytes]:
        with open(self.path(path_in_root), "rb") as f:
            data = f.read()
        return data if binary else data.decode("utf-8", errors="replace")

    def exists(self, path_in_root: str) -> bool:
        return os.path.lexists(self.path(path_in_root))

    def log_lines(self) -> List[str]:
        """Lines of the service's log file (file mode); [] when there is none."""
        if not self.exists(LOG_FILE):
            return []
        return self.read_file(LOG_FILE).splitlines()

    def mount_tmpfs(self, path_in_root: str, size: str = "64m") -> str:
        """Mounts a fresh tmpfs inside the root (it shows in the service's
        /proc/mounts under its path in the root, e.g. /mnt/udisk)."""
        p = self.path(path_in_root)
        os.makedirs(p, exist_ok=True)
        _run("mount", "-t", "tmpfs", "-o", f"size={size}", "sandbox-tmpfs", p)
        return p

    def umount(self, path_in_root: str) -> None:
        _run("umount", self.path(path_in_root))

    def run_in_root(self, cmd: Union[str, List[str]], background: bool = False, name: str = "root-cmd",
                    timeout: float = DEFAULT_TIMEOUT, env: Optional[Dict[str, str]] = None):
        """Runs a command chrooted into the root (a string goes through sh -c).
        Foreground: returns the CompletedProcess (stdout/stderr as text).
        background=True: returns a Peer, stopped with the sandbox."""
        argv = ["/bin/sh", "-c", cmd] if isinstance(cmd, str) else list(cmd)
        full = ["chroot", self.root] + argv
        run_env = self._service_env()
        run_env.update(env or {})
        if background:
            return self._add_peer(Peer(name, full, self.work, env=run_env))
        return subprocess.run(full, env=run_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=timeout)

    # ---- the service -----------------------------------------------------

    def _service_env(self) -> Dict[str, str]:
        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root",
               "LANG": "C.UTF-8"}
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"):
            if key in os.environ:
                env[key] = os.environ[key]
        if self.scenario.tz is not None:
            env["TZ"] = self.scenario.tz
        env.update(self.scenario.env)
        return env

    def start_service(self, args: Optional[List[str]] = None, echo: bool = False) -> ServiceRun:
        """Starts system_mgmt (default args ["-d"]) chrooted into the root.
        Its stdout and stderr are collected line by line (and, with echo,
        copied to this process's stdout and stderr as they come)."""
        if self._service and self._service.running():
            raise RuntimeError("the service is already running")
        if args is not None:
            self._service_args = list(args)
        self._runs += 1
        popen = subprocess.Popen(["chroot", self.root, SERVICE_PATH_IN_ROOT] + self._service_args,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 env=self._service_env(), cwd=self.root, start_new_session=True)
        self._service = ServiceRun(popen, self.work, self._runs, echo)
        self._all_runs.append(self._service)
        return self._service

    def stop_service(self) -> Optional[int]:
        """Ends the service with SIGTERM (it has no orderly shutdown)."""
        if not self._service:
            return None
        return self._service.stop()

    def restart_service(self, args: Optional[List[str]] = None) -> ServiceRun:
        self.stop_service()
        return self.start_service(args)

    def run_service(self, args: List[str], timeout: float = DEFAULT_TIMEOUT) -> Tuple[int, List[str], List[str]]:
        """Runs the service until it exits by itself (help, start-up failure)
        and returns (exit status, stdout lines, stderr lines)."""
        run = self.start_service(args)
        try:
            rc = run.wait(timeout)
        except subprocess.TimeoutExpired:
            run.stop()
            raise AssertionError(f"system_mgmt {' '.join(args)} did not exit within {timeout:g}s")
        return rc, run.stdout.lines(), run.stderr.lines()

    @property
    def service(self) -> ServiceRun:
        if not self._service:
            raise RuntimeError("the service was not started")
        return self._service

    def stdout_lines(self) -> List[str]:
        return self.service.stdout.lines()

    def stderr_lines(self) -> List[str]:
        return self.service.stderr.lines()

    def wait_stdout(self, text: str, timeout: float = DEFAULT_TIMEOUT, start: int = 0) -> str:
        """Waits for a stdout line (of the current run, from index `start`)
        containing `text`; returns it. Fails early if the service exits."""
        return self.service.stdout.wait(text, timeout, start)

    def wait_stderr(self, text: str, timeout: float = DEFAULT_TIMEOUT, start: int = 0) -> str:
        return self.service.stderr.wait(text, timeout, start)

    def wait_log(self, text: str, timeout: float = DEFAULT_TIMEOUT) -> str:
        """Waits for a line of the log file (file mode; lines reach the file
        at the latest at the 10-second flush)."""
        return wait_for(lambda: next((l for l in self.log_lines() if text in l), None), timeout,
                        f"log file line {text!r}")

    # ---- broker ----------------------------------------------------------

    def start_broker(self) -> Peer:
        """Starts the sandbox's mosquitto on 127.0.0.1:1883 and waits until it
        accepts connections."""
        if self._broker and self._broker.running():
            return self._broker
        conf = os.path.join(self.work, "mosquitto.conf")
        self._write(conf, f"listener {BROKER_PORT} {BROKER_HOST}\nallow_anonymous true\npersistence false\n"
                          f"log_dest file {os.path.join(self.work, 'broker.log')}\n"
                          "log_type all\nconnection_messages true\nuser root\n")
        self._broker = self._add_peer(Peer("mosquitto", ["mosquitto", "-c", conf], self.work))
        wait_for(lambda: port_open(BROKER_PORT) or not self._broker.running(), what="mosquitto to listen")
        if not self._broker.running():
            raise RuntimeError("mosquitto did not start:\n" + self._broker.log())
        return self._broker

    def stop_broker(self) -> None:
        if self._broker:
            self._broker.stop()
            self._peers.remove(self._broker)
            self._broker = None

    def broker_log(self) -> str:
        path = os.path.join(self.work, "broker.log")
        return open(path, encoding="utf-8", errors="replace").read() if os.path.exists(path) else ""

    def client(self, timeout: float = DEFAULT_TIMEOUT) -> RpcClient:
        """A new JSON-RPC test client on the sandbox broker (closed with the sandbox)."""
        c = RpcClient(timeout=timeout)
        self._clients.append(c)
        return c

    # ---- peers -----------------------------------------------------------

    def _add_peer(self, peer: Peer) -> Peer:
        self._peers.append(peer)
        return peer

    def start_peer(self, name: str, argv: List[str], env: Optional[Dict[str, str]] = None,
                   cwd: Optional[str] = None, ready_port: Optional[int] = None) -> Peer:
        """Starts a helper process in the sandbox's network namespace (it sees
        the host's files, not the root; use run_in_root for that). With
        ready_port, waits until it accepts connections on 127.0.0.1:port."""
        peer = self._add_peer(Peer(name, argv, self.work, env=env, cwd=cwd))
        if ready_port is not None:
            wait_for(lambda: port_open(ready_port) or not peer.running(), what=f"{name} to listen")
            if not peer.running():
                raise RuntimeError(f"{name} did not start:\n{peer.log()}")
        return peer

    def stop_peer(self, peer: Peer) -> None:
        peer.stop()
        if peer in self._peers:
            self._peers.remove(peer)

    def start_agent(self, scenario: Dict[str, list]) -> Peer:
        """Starts (or restarts with a new scenario) the fake mqtt_agent. Its
        request record survives restarts."""
        if self._agent:
            self.stop_peer(self._agent)
        path = os.path.join(self.work, "agent-scenario.json")
        with open(path, "w") as f:
            json.dump(scenario, f)
        ready = os.path.join(self.work, "agent.ready")
        if os.path.exists(ready):
            os.remove(ready)
        self._agent = self.start_peer("fake_mqtt_agent", [
            sys.executable, os.path.join(PEERS_DIR, "fake_mqtt_agent.py"), "--scenario", path,
            "--record", self.agent_record_path(), "--ready-file", ready])
        wait_for(lambda: os.path.exists(ready) or not self._agent.running(), what="fake mqtt_agent to subscribe")
        if not self._agent.running():
            raise RuntimeError("fake mqtt_agent did not start:\n" + self._agent.log())
        return self._agent

    def stop_agent(self) -> None:
        if self._agent:
            self.stop_peer(self._agent)
            self._agent = None

    def agent_record_path(self) -> str:
        return os.path.join(self.work, "agent-requests.jsonl")

    def agent_requests(self, method: Optional[str] = None) -> List[dict]:
        """Requests the fake agent received, oldest first: each a dict with
        "topic", "payload" (text) and "json" (parsed, or None)."""
        path = self.agent_record_path()
        if not os.path.exists(path):
            return []
        out = []
        with open(path, encoding="utf-8") as f:
            for line in f:
                if line.strip():
                    rec = json.loads(line)
                    doc = rec.get("json")
                    if method is None or (isinstance(doc, dict) and doc.get("method") == method):
                        out.append(rec)
        return out

    def wait_agent_requests(self, method: Optional[str] = None, n: int = 1,
                            timeout: float = DEFAULT_TIMEOUT) -> List[dict]:
        return wait_for(lambda: (lambda got: got if len(got) >= n else None)(self.agent_requests(method)),
                        timeout, f"{n} request(s) {method!r} at the fake mqtt_agent")

    def start_s3rver(self, port: Optional[int] = None, buckets: Tuple[str, ...] = ()) -> Tuple[Peer, int]:
        """Starts s3rver (S3 protocol) on 127.0.0.1 with its data folder in the
        work folder; returns (peer, port)."""
        exe = os.path.join(PEERS_DIR, "node_modules", ".bin", "s3rver")
        if not os.path.exists(exe):
            raise RuntimeError("s3rver is not installed: run scripts/install-deps.sh")
        port = port or free_port()
        data = os.path.join(self.work, f"s3rver-{port}")
        os.makedirs(data, exist_ok=True)
        argv = [exe, "-d", data, "-a", BROKER_HOST, "-p", str(port), "--no-vhost-buckets"]
        for b in buckets:
            argv += ["--configure-bucket", b]
        return self.start_peer(f"s3rver-{port}", argv, ready_port=port), port

    # ---- diagnostics -----------------------------------------------------

    def _dump_tails(self) -> None:
        def tail(path: str, n: int = 40) -> str:
            try:
                with open(path, encoding="utf-8", errors="replace") as f:
                    return "".join(f.readlines()[-n:])
            except OSError:
                return ""
        if not os.path.isdir(self.work):
            return
        for name in sorted(os.listdir(self.work)):
            p = os.path.join(self.work, name)
            if os.path.isfile(p) and (name.endswith((".stdout", ".stderr", ".log", ".jsonl"))):
                text = tail(p)
                if text:
                    sys.stderr.write(f"----- {name} (tail) -----\n{text}")
        for l in self.log_lines()[-40:] if self._mounted else []:
            sys.stderr.write(f"[log file] {l}\n")


# --------------------------------------------------------------------------
# Entry point for e2e test files
# --------------------------------------------------------------------------


def in_namespace() -> bool:
    return os.environ.get(_NS_MARKER) == str(os.getpid())


def enter_namespace(argv: Optional[List[str]] = None) -> None:
    """Re-executes this process under `unshare --mount --net --fork` once;
    inside, makes every mount private and brings loopback up."""
    if in_namespace():
        return
    if os.geteuid() != 0:
        sys.stderr.write("the board sandbox needs root (mount and network namespaces)\n")
        sys.exit(77)
    argv = argv if argv is not None else [sys.executable] + sys.argv
    # --kill-child: if unshare is killed (a CTest timeout), the test goes too.
    # The marker carries the expected pid so a nested process is not fooled.
    os.execvp("unshare", ["unshare", "--mount", "--net", "--fork", "--kill-child", "--", sys.executable,
                          "-c", _BOOTSTRAP, *argv])


# Inside the namespace: private mounts, loopback up, then exec the real argv
# with the marker naming the pid that will run it.
_BOOTSTRAP = (
    "import os, subprocess, sys\n"
    "subprocess.run(['mount', '--make-rprivate', '/'], check=True)\n"
    "subprocess.run(['ip', 'link', 'set', 'lo', 'up'], check=True)\n"
    "os.environ['" + _NS_MARKER + "'] = str(os.getpid())\n"
    "os.execvp(sys.argv[1], sys.argv[1:])\n"
)


def main() -> None:
    """For e2e test files: `if __name__ == "__main__": sandbox.main()`.
    Enters the namespaces, then runs the file's unittest cases."""
    enter_namespace()
    import unittest

    os.environ.setdefault("TMPDIR", os.environ.get("SYSTEM_MGMT_SCRATCH", os.getcwd()))
    unittest.main(module="__main__", verbosity=2)
