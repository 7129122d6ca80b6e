#!/usr/bin/python3
"""Whole-binary tests of the process entry: command line, logging modes,
state directory and start-up without a broker."""

import errno
import os
import re
import socket
import stat
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sandbox"))
import sandbox  # noqa: E402
from sandbox import LOG_FILE, SERVICE_PATH_IN_ROOT, STATE_DIR, Sandbox, Scenario  # noqa: E402

# spdlog's default layout: "[date time.ms] [logger name] [level] message"; the
# console logger has no name.
CONSOLE_LINE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[(info|warning|error|critical)\] ")
INIT_LINE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[system_mgmt\] \[info\]  \[\d+\] "
                       r"log name: system_mgmt, file size: 5 MB, count: 6$")
RECEIVE_TOPICS = ["system/request", "system/notification", "mqtt_agent/response/system"]


class FakeBrokerPort:
    """A bare listener on 127.0.0.1:1883: a connection attempt completes the
    TCP handshake in the kernel and waits in the backlog, so after the
    service has exited, accept() tells whether it ever connected."""

    def __enter__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((sandbox.BROKER_HOST, sandbox.BROKER_PORT))
        self.sock.listen(8)
        self.sock.setblocking(False)
        return self

    def connected(self) -> bool:
        try:
            conn, _ = self.sock.accept()
        except OSError as e:
            if e.errno in (errno.EAGAIN, errno.EWOULDBLOCK):
                return False
            raise
        conn.close()
        return True

    def __exit__(self, *exc):
        self.sock.close()


class CommandLineTest(unittest.TestCase):
    def test_help_prints_one_line_and_does_nothing_else(self):
        for args in (["-h"], ["--help"], ["-h", "-d"], ["-d", "--help"]):
            with self.subTest(args=args), Sandbox(broker=False, name="help") as sb, FakeBrokerPort() as port:
                run = sb.run_in_root([SERVICE_PATH_IN_ROOT] + args)
                self.assertEqual(run.returncode, 0)
                self.assertEqual(run.stdout, "help information\n")
                self.assertEqual(run.stderr, "")
                self.assertFalse(sb.exists("/home/tevo/printer_data"), "help must create no log file or state")
                self.assertFalse(port.connected(), "help must open no connection")

    def test_unknown_option_ends_start_up_with_main_exception(self):
        with Sandbox(broker=False, name="badopt") as sb, FakeBrokerPort() as port:
            rc, out, _ = sb.run_service(["--foo"])
            self.assertEqual(rc, 0)
            self.assertTrue(out, "expected the error line on the console")
            self.assertRegex(out[-1], r"\[error\] \[MAIN\] \[\d+\] main exception: .*--foo")
            self.assertFalse(sb.exists("/home/tevo/printer_data"))
            self.assertFalse(port.connected(), "a failed start-up must not connect")


class LoggingModeTest(unittest.TestCase):
    def test_debug_logs_every_line_to_stdout_and_writes_no_file(self):
        with Sandbox(name="debug") as sb:
            sb.start_service(["-d"])
            sb.wait_stdout("MQTT reconnected")
            # MQTT 5, clean start, keep-alive 5 s.
            sandbox.wait_for(lambda: "as system_mgmt (p5, c1, k5)" in sb.broker_log(),
                             what="the service's connection at the broker")
            sb.stop_service()
            out = sb.stdout_lines()
            self.assertRegex(out[0], r"\[info\] \[MAIN\] \[\d+\] debugging, will show log in console!$")
            self.assertRegex(out[1], r"\[info\] \[MAIN\] \[\d+\] Start system management \.\.\.$")
            for line in out:
                self.assertRegex(line, CONSOLE_LINE)
            link_line = next(l for l in out if "client id: system_mgmt" in l)
            self.assertTrue(link_line.endswith(
                "local: address: mqtt://127.0.0.1:1883, client id: system_mgmt, user: , password: ***"), link_line)
            self.assertFalse(sb.exists(LOG_FILE))
            self.assertFalse(sb.exists(os.path.dirname(LOG_FILE)))

    def test_file_mode_starts_each_run_with_init_line_and_appends(self):
        with Sandbox(Scenario(files={LOG_FILE: "line from an earlier life\n"}), name="filemode") as sb:
            sb.start_service([])
            # Start-up flushes right after Init; the rest arrives with the 10-second flush.
            sb.wait_log("Start system management ...", timeout=30)
            sb.stop_service()
            self.assertEqual(sb.stdout_lines(), [], "file mode writes nothing on stdout")
            first = sb.log_lines()
            self.assertEqual(first[0], "line from an earlier life")
            self.assertRegex(first[1], INIT_LINE)

            sb.start_service([])
            sandbox.wait_for(lambda: len(sb.log_lines()) > len(first), what="the second run's first line")
            second = sb.log_lines()
            self.assertEqual(second[:len(first)], first, "the file must be appended, not truncated")
            self.assertRegex(second[len(first)], INIT_LINE)


class StartUpTest(unittest.TestCase):
    LINK_LINE = "local: address: mqtt://127.0.0.1:1883"

    def test_missing_state_directory_is_created_with_parents(self):
        # No board scripts either, so /home/tevo itself is missing.
        with Sandbox(Scenario(scripts={}), name="statedir") as sb:
            self.assertFalse(sb.exists("/home/tevo"))
            sb.start_service()
            sb.wait_stdout(self.LINK_LINE)  # the link comes after the state directory
            self.assertTrue(os.path.isdir(sb.path(STATE_DIR)))

    def test_existing_state_directory_is_left_alone(self):
        keep = os.path.join(STATE_DIR, "keep.me")
        with Sandbox(Scenario(files={keep: ("kept\n", 0o600)}), name="statedir-kept") as sb:
            os.chmod(sb.path(STATE_DIR), 0o700)
            before = os.stat(sb.path(STATE_DIR))
            sb.start_service()
            sb.wait_stdout(self.LINK_LINE)
            after = os.stat(sb.path(STATE_DIR))
            self.assertEqual(stat.S_IMODE(after.st_mode), 0o700)
            self.assertEqual(after.st_ino, before.st_ino)
            self.assertEqual(sb.read_file(keep), "kept\n")

    def test_broker_down_at_start_does_not_stop_start_up(self):
        with Sandbox(broker=False, name="nobroker") as sb:
            sb.start_service()
            sb.wait_stdout("ConnectFailure")
            # Start-up goes on: every endpoint records its receive topic for later.
            for topic in RECEIVE_TOPICS:
                sb.wait_stdout(f"register callback for channel, topic: {topic}, qos: 0")
            sandbox.wait_for(lambda: sum("connection doesn't establish" in l for l in sb.stdout_lines()) == 3,
                             what="three deferred subscriptions")
            self.assertTrue(sb.service.running())

            mark = len(sb.stdout_lines())
            sb.start_broker()
            sb.wait_stdout("MQTT reconnected", start=mark)
            sb.wait_stdout(f"local: subscribe: topic: {RECEIVE_TOPICS[-1]}", start=mark)
            lines = sb.stdout_lines()[mark:]
            subscribed = [m.group(1) for m in (re.search(r"local: subscribe: topic: (\S+), qos: 0$", l)
                                               for l in lines) if m]
            self.assertEqual(subscribed[:3], RECEIVE_TOPICS, "recorded topics are subscribed in order")
            sb.wait_stdout("success to subscribe", start=mark)


if __name__ == "__main__":
    sandbox.main()
