"""Process control for the sandbox: the namespaces a test file runs in, the
service's run with its output collected line by line, helper processes
stopped by process group, and waiting on ports and conditions."""

from __future__ import annotations

import os
import signal
import socket
import subprocess
import sys
import threading
import time
from typing import Callable, Dict, List, Optional

from scenario import BROKER_HOST

DEFAULT_TIMEOUT = float(os.environ.get("SYSTEM_MGMT_E2E_TIMEOUT", "20"))

_NS_MARKER = "SYSTEM_MGMT_SANDBOX_NS"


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


def run_checked(*argv: str) -> None:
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

