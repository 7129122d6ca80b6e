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
  SYSTEM_MGMT_EMULATOR      optional: emulator of a foreign build (CMake's
                            CMAKE_CROSSCOMPILING_EMULATOR, e.g. qemu-aarch64-static)
  SYSTEM_MGMT_SCRATCH       scratch folder in the build tree (roots, logs)
  SYSTEM_MGMT_DEVINFO_PASSWORD / _MASK / SYSTEM_MGMT_S3_PUBLIC_ENDPOINT
                            the build's deployment values

Python 3 standard library plus python3-paho-mqtt (Debian's /usr/bin/python3).
See README.md beside this file for the API and an example.
"""

from __future__ import annotations

import itertools
import json
import os
import shlex
import shutil
import subprocess
import sys
from typing import Dict, List, Optional, Tuple, Union

# The parts, by concern: the board (scenario), its identity record
# (device_records), process control (processes) and the test client
# (rpc_client). Callers import them all from here.
from device_records import (DEVINFO_MAGIC, DEVINFO_OFFSET, DEVINFO_SIZE, MISC_IMAGE_SIZE, deployment_mask,
                            deployment_password, encrypted_devinfo_record, misc_image, plain_devinfo_record)
from processes import (DEFAULT_TIMEOUT, Peer, ServiceRun, enter_namespace, free_port, in_namespace, port_open,
                       run_checked, wait_for)
from rpc_client import RpcClient
from stand_ins import COLLECTION_SH, HWVER_SH, UPGRADE_SH, StandIn, StandInControl, stand_ins
from scenario import (BOARD_BIN, BROKER_HOST, BROKER_PORT, DEMO_MAC, DEMO_PRODUCT, DEMO_SERIAL, LOG_FILE,
                      MISC_DEVICE, SERVICE_PATH_IN_ROOT, STATE_DIR, Scenario, Script)

__all__ = [
    "Sandbox", "main", "HERE", "PEERS_DIR", "SOURCE_ROOT",
    # scenario
    "Scenario", "Script", "BROKER_HOST", "BROKER_PORT", "SERVICE_PATH_IN_ROOT", "BOARD_BIN", "LOG_FILE",
    "STATE_DIR", "MISC_DEVICE", "DEMO_SERIAL", "DEMO_PRODUCT", "DEMO_MAC",
    # stand_ins
    "StandIn", "StandInControl", "stand_ins", "HWVER_SH", "COLLECTION_SH", "UPGRADE_SH",
    # device_records
    "plain_devinfo_record", "encrypted_devinfo_record", "misc_image", "deployment_password", "deployment_mask",
    "DEVINFO_OFFSET", "DEVINFO_SIZE", "DEVINFO_MAGIC", "MISC_IMAGE_SIZE",
    # processes
    "DEFAULT_TIMEOUT", "wait_for", "port_open", "free_port", "run_checked", "ServiceRun", "Peer", "in_namespace",
    "enter_namespace",
    # rpc_client
    "RpcClient",
]

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS_DIR = os.path.join(HERE, "peers")
SOURCE_ROOT = os.path.dirname(os.path.dirname(HERE))

# Lines that open a report of ASan, LSan, UBSan or TSan.
_SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                      "WARNING: ThreadSanitizer", "ERROR: ThreadSanitizer")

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
        if not in_namespace():
            raise RuntimeError("Sandbox needs the private namespaces: run the test file through sandbox.main()")
        self.scenario = scenario or Scenario()
        self.binary = os.path.abspath(os.environ.get("SYSTEM_MGMT_BIN", ""))
        if not os.path.isfile(self.binary):
            raise RuntimeError("SYSTEM_MGMT_BIN must name the built system_mgmt")
        scratch = os.environ.get("SYSTEM_MGMT_SCRATCH") or os.path.join(os.getcwd(), "scratch")
        label = name or "sandbox"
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
        run_checked("mount", "-t", "tmpfs", "-o", "mode=0755", "sandbox-root", r)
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
            run_checked("mount", "-t", "tmpfs", "-o", "mode=1777" if d == "tmp" else "mode=0755", f"sandbox-{d}",
                 os.path.join(r, d))
        os.makedirs(os.path.join(r, "var", "tmp"), mode=0o1777)
        # proc with the scenario's kernel command line.
        os.makedirs(os.path.join(r, "proc"))
        run_checked("mount", "-t", "proc", "proc", os.path.join(r, "proc"))
        self._write(os.path.join(self.work, "cmdline"), sc.cmdline)
        self._bind(os.path.join(self.work, "cmdline"), os.path.join(r, "proc", "cmdline"), readonly=True)
        # dev: the usual nodes from the host, the misc partition as an image file.
        dev = os.path.join(r, "dev")
        os.makedirs(dev)
        run_checked("mount", "-t", "tmpfs", "-o", "mode=0755", "sandbox-dev", dev)
        for node in ("null", "zero", "full", "random", "urandom", "tty"):
            if os.path.exists("/dev/" + node):
                self._write(os.path.join(dev, node), b"")
                self._bind("/dev/" + node, os.path.join(dev, node))
        os.makedirs(os.path.join(dev, "shm"))
        run_checked("mount", "-t", "tmpfs", "-o", "mode=1777", "sandbox-shm", os.path.join(dev, "shm"))
        os.makedirs(os.path.join(dev, "pts"))
        for fd, name in ((0, "stdin"), (1, "stdout"), (2, "stderr")):
            os.symlink(f"/proc/self/fd/{fd}", os.path.join(dev, name))
        os.symlink("/proc/self/fd", os.path.join(dev, "fd"))
        if sc.misc is not None:
            self._write(self.path(MISC_DEVICE), sc.misc, mode=0o600)
        # sys: a fresh sysfs shows this namespace's network devices.
        if sc.wlan0_mac is not None:
            run_checked("ip", "link", "add", "wlan0", "type", "veth", "peer", "name", "wx0")
            self._wlan0 = True
            run_checked("ip", "link", "set", "wlan0", "address", sc.wlan0_mac)
        os.makedirs(os.path.join(r, "sys"))
        run_checked("mount", "-t", "sysfs", "sysfs", os.path.join(r, "sys"))
        # The service binary, reachable read-only inside the root.
        target = self.path(SERVICE_PATH_IN_ROOT)
        emulator = os.environ.get("SYSTEM_MGMT_EMULATOR")
        if emulator:
            # A foreign build (arm64 under qemu-aarch64-static): the path is a
            # launcher that execs it under the emulator, same pid, same argv.
            target = self._bind_emulated_service(emulator.split(";"), target)
        self._write(target, b"", mode=0o755)
        self._bind(self.binary, target, readonly=True)
        # Board scripts and other files.
        for script, entry in sc.scripts.items():
            path = os.path.join(BOARD_BIN, script)
            if isinstance(entry, StandIn):
                self._write(self.path(path), entry.text(), mode=0o755)
                for setting, value in entry.settings.items():
                    self._write(self.path(os.path.join(path + ".d", setting)), value)
                continue
            text, mode = entry if isinstance(entry, tuple) else (entry, 0o755)
            self._write(self.path(path), text, mode=mode)
        for path, entry in sc.files.items():
            data, mode = entry if isinstance(entry, tuple) else (entry, 0o644)
            self._write(self.path(path), data, mode=mode)

    def _bind_emulated_service(self, emulator: List[str], launcher: str) -> str:
        """Writes the launcher at `launcher`, binds the (static) emulator
        beside it and returns where the service binary itself goes."""
        folder = os.path.dirname(SERVICE_PATH_IN_ROOT)
        emulator_in_root = os.path.join(folder, os.path.basename(emulator[0]))
        self._write(self.path(emulator_in_root), b"", mode=0o755)
        self._bind(shutil.which(emulator[0]) or emulator[0], self.path(emulator_in_root), readonly=True)
        argv = " ".join(shlex.quote(a) for a in [emulator_in_root] + emulator[1:] + [SERVICE_PATH_IN_ROOT + ".bin"])
        self._write(launcher, f'#!/bin/sh\nexec {argv} "$@"\n', mode=0o755)
        return launcher + ".bin"

    def _bind(self, src: str, dst: str, readonly: bool = False) -> None:
        if not os.path.exists(dst):
            os.makedirs(dst)
        run_checked("mount", "--bind", src, dst)
        if readonly:
            run_checked("mount", "-o", "remount,bind,ro", dst)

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

    def stand_in(self, name: str) -> StandInControl:
        """Settings and records of the stand-in board script `name` (HWVER_SH,
        COLLECTION_SH, UPGRADE_SH), changeable while the service runs."""
        return StandInControl(self, name)

    def mount_tmpfs(self, path_in_root: str, size: str = "64m") -> str:
        """Mounts a fresh tmpfs inside the root (it shows in the service's
        /proc/mounts under its path in the root, e.g. /mnt/udisk)."""
        p = self.path(path_in_root)
        os.makedirs(p, exist_ok=True)
        run_checked("mount", "-t", "tmpfs", "-o", f"size={size}", "sandbox-tmpfs", p)
        return p

    def umount(self, path_in_root: str) -> None:
        run_checked("umount", self.path(path_in_root))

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
        """Ends the service with SIGTERM (it flushes its log and exits 0)."""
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

def main() -> None:
    """For e2e test files: `if __name__ == "__main__": sandbox.main()`.
    Enters the namespaces, then runs the file's unittest cases."""
    enter_namespace()
    import unittest

    os.environ.setdefault("TMPDIR", os.environ.get("SYSTEM_MGMT_SCRATCH", os.getcwd()))
    unittest.main(module="__main__", verbosity=2)
