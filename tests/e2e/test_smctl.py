#!/usr/bin/python3
"""Whole-binary tests of smctl against the real service in the board sandbox:
every subcommand on the demo board (where every feature succeeds), the
service's failures, an unreachable broker, a silent service and bad usage,
with their exit statuses; --json against what the service published; the
download progress bar in a pseudo-terminal and as plain lines."""

import json
import os
import pty
import re
import select
import shlex
import signal
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "sandbox"))
import demo_board  # noqa: E402
import sandbox  # noqa: E402
import upgrade_rig  # noqa: E402
from sandbox import DEMO_PRODUCT, DEMO_SERIAL, Sandbox, Scenario  # noqa: E402
from upgrade_rig import NEW, UpgradeBoard, image_bytes  # noqa: E402

SMCTL = os.environ.get("SMCTL_BIN", "")
OK, FAILED, USAGE, UNREACHABLE, NO_ANSWER, NO_OUTCOME, INTERRUPTED = 0, 1, 2, 3, 4, 5, 130
# A collection in the same second as an earlier one carries a counter.
ARCHIVE = r"\d{14}(-\d+)?_.*_collection\.tar\.gz"
PROGRESS_LINE = re.compile(r"^downloading +\d+\.\d%  elapsed \d\d:\d\d  left (\d\d:\d\d|--:--)\n$")


def smctl(*args, timeout=60):
    """Runs smctl in the sandbox's network namespace; (status, stdout, stderr)."""
    run = subprocess.run([SMCTL, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         timeout=timeout, stdin=subprocess.DEVNULL)
    return run.returncode, run.stdout, run.stderr


def reap(proc: subprocess.Popen):
    """Ends an smctl that a failed assertion left running and closes its pipes."""
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    for pipe in (proc.stdout, proc.stderr):
        if pipe is not None:
            pipe.close()


def start_service(sb: Sandbox):
    """Starts the service; returns a client that saw everything since."""
    client = sb.client()
    sb.start_service()
    sandbox.wait_for(lambda: sum("success to subscribe" in l for l in sb.stdout_lines()) >= 3,
                     what="the service's subscriptions")
    return client


def final_object(test, out: str, command: str, status: int) -> dict:
    """The one JSON object that --json prints, checked for its envelope."""
    lines = out.splitlines()
    test.assertEqual(len(lines), 1, out)
    doc = json.loads(lines[0])
    test.assertEqual((doc["command"], doc["exit_status"]), (command, status), doc)
    test.assertTrue(("error" in doc) == (status != OK), doc)
    return doc


def one_line_error(test, err: str, *words):
    lines = err.splitlines()
    test.assertEqual(len(lines), 1, err)
    test.assertTrue(lines[0].startswith("smctl: "), err)
    for w in words:
        test.assertIn(w, lines[0])


@unittest.skipUnless(os.path.isfile(SMCTL), "SMCTL_BIN must name the built smctl")
class DemoBoardTest(unittest.TestCase):
    """One demo board for the class; each test leaves it usable."""

    @classmethod
    def setUpClass(cls):
        cls.sb = Sandbox(demo_board.demo_scenario(), name="smctl-demo").__enter__()
        try:
            demo_board.equip_demo_board(cls.sb)
            cls.client = start_service(cls.sb)
        except BaseException:
            cls.sb.__exit__(*sys.exc_info())
            raise

    @classmethod
    def tearDownClass(cls):
        cls.sb.__exit__(None, None, None)

    def published(self, topic):
        return [p.decode() for p in self.client.payloads(topic)]

    def test_info_human_and_json(self):
        status, out, err = smctl("info")
        self.assertEqual((status, err), (OK, ""))
        fields = dict(line.split(None, 1) for line in out.splitlines())
        self.assertEqual(fields["serial_number"], DEMO_SERIAL)
        self.assertEqual(fields["product_code"], DEMO_PRODUCT)
        self.assertEqual(fields["hwver"], "HW-DEMO-A1")
        self.assertEqual(fields["fullversion"], demo_board.DEMO_FULLVERSION)

        status, out, err = smctl("info", "--json")  # global options after the command too
        self.assertEqual(status, OK, err)
        doc = final_object(self, out, "info", OK)
        self.assertIn(doc["responses"][0], [json.loads(p) for p in self.published("system/response")])
        self.assertEqual(doc["result"]["serial_number"], DEMO_SERIAL)

    def test_call_any_method(self):
        status, out, _ = smctl("call", "system.get_device_info", '{"ignored":[1,2]}')
        self.assertEqual(status, OK)
        self.assertEqual(json.loads(out)["result"]["state"], "success")
        # A refusal in the result is a failure; a request the service drops is a timeout.
        status, out, _ = smctl("call", "system.upgrade", '{"type":"remote"}')
        self.assertEqual((status, json.loads(out)["result"]["state"]), (FAILED, "failed"))
        # A method the service does not serve is refused at once, or sent with --force.
        status, out, err = smctl("call", "system.no_such_method")
        self.assertEqual((status, out), (USAGE, ""))
        one_line_error(self, err, "does not serve system.no_such_method", "system.upgrade_check_remote")
        status, out, err = smctl("--timeout", "1", "call", "--force", "system.no_such_method")
        self.assertEqual((status, out), (NO_ANSWER, ""))
        one_line_error(self, err, "no answer to system.no_such_method within 1 s")

    def test_collect_every_delivery_with_json_stream(self):
        status, out, err = smctl("--json-stream", "collect", "--encrypt", "--upload", "--udisk")
        self.assertEqual(status, OK, err)
        lines = out.splitlines()
        final = final_object(self, lines[-1], "collect", OK)
        self.assertNotIn("notifications", final)  # they came as lines
        self.assertEqual(final["responses"][0]["result"], {"state": "success"})
        docs = [json.loads(l) for l in lines[:-1]]
        self.assertEqual([d["params"][0]["type"] for d in docs], ["local", "upload", "to_udisk"])
        self.assertTrue(all(d["params"][0]["state"] == "completed" for d in docs), docs)
        # Exactly what the service published, byte for byte.
        for line in lines[:-1]:
            self.assertIn(line, self.published("system/notification"))

        # The copy on the USB disk is a real archive, encrypted with the demo key.
        name = os.path.basename(docs[0]["params"][0]["filepath"])
        key = self.sb.path(demo_board.COLLECTION_KEY_FILE)
        listing = subprocess.run(f"openssl enc -d -aes-256-cbc -pbkdf2 -pass file:{key} "
                                 f"-in {self.sb.path('/mnt/udisk/' + name)} | tar -tzf -",
                                 shell=True, stdout=subprocess.PIPE, text=True, check=True).stdout.split()
        self.assertIn("sysinfo/FULLVERSION", listing)
        # The upload reached the demo S3 server under the URL the service named.
        url = docs[1]["params"][0]["url"]
        self.assertTrue(url.startswith(f"http://127.0.0.1:{demo_board.S3_PORT}/"), url)
        with open(os.path.join(self.sb.work, f"s3rver-{demo_board.S3_PORT}", demo_board.S3_BUCKET,
                               f"diagnostics/{DEMO_SERIAL}/{name}._S3rver_object"), "rb") as f:
            self.assertGreater(len(f.read()), 0)

    def test_collect_local_human(self):
        status, out, err = smctl("collect")
        self.assertEqual((status, err), (OK, ""))
        lines = out.splitlines()
        self.assertEqual(lines[0], "collection started")
        self.assertRegex(lines[1], rf"^collection local completed: /userdata/{ARCHIVE} \(\d+ bytes\)$")
        path = lines[1].split()[3]
        listing = subprocess.run(["tar", "-tzf", self.sb.path(path)], stdout=subprocess.PIPE, text=True,
                                 check=True).stdout.split()
        self.assertIn("sysinfo/VERSION", listing)

    def test_status_on_the_demo_board(self):
        status, out, err = smctl("status")
        self.assertEqual((status, err), (OK, ""))
        rows = dict(line.split(None, 1) for line in out.splitlines())
        self.assertTrue(rows["broker"].endswith(", reachable"), out)
        self.assertEqual(rows["service"], "answering")
        self.assertEqual(rows["serial_number"], DEMO_SERIAL)
        self.assertTrue(rows["firmware"].startswith(f"new 1.1.0 ({demo_board.NEW_FULLVERSION})"), out)

        status, out, err = smctl("status", "--json")
        board = final_object(self, out, "status", OK)["board"]
        self.assertEqual(board["broker"]["reachable"], True)
        self.assertEqual(board["identity"]["serial_number"], DEMO_SERIAL)
        self.assertEqual((board["firmware"]["has_new"], board["firmware"]["version"]), (True, "1.1.0"))
        self.assertIn("installation", board)
        self.assertIn("collection", board)

    def test_json_object_for_each_outcome(self):
        # (arguments, command, status, member -> what it holds)
        cases = [
            (["info"], "info", OK, {"result": lambda r: r["serial_number"] == DEMO_SERIAL}),
            (["collect"], "collect", OK, {"notifications": lambda n: [p["params"][0]["type"] for p in n] == ["local"],
                                         "message": lambda m: m.startswith("collection local completed: ")}),
            (["collect", "--no-wait"], "collect", OK, {"notifications": lambda n: n == [],
                                                       "message": lambda m: m.startswith("collection started")}),
            (["firmware", "check"], "firmware check", OK, {"message": lambda m: m.startswith("new firmware: 1.1.0"),
                                                          "result": lambda r: r["has_new"] is True}),
            (["call", "system.upgrade_check_remote"], "call", OK, {"result": lambda r: r["state"] == "success"}),
            (["call", "system.upgrade", '{"type":"remote"}'], "call", FAILED,  # refused in the result
             {"error": lambda e: e.startswith("system.upgrade failed: ")}),
            (["call", "system.collect_sysinfo", "{}"], "call", NO_ANSWER,  # missing members: no answer
             {"error": lambda e: e.startswith("no answer to system.collect_sysinfo within 1 s")}),
        ]
        for args, command, expected, members in cases:
            with self.subTest(args=args):
                status, out, err = smctl("--json", "--timeout", "1" if expected == NO_ANSWER else "30", *args)
                doc = final_object(self, out, command, expected)
                for key, holds in members.items():
                    self.assertTrue(holds(doc[key]), doc)
        # A usage error is one object too when --json was asked for.
        status, out, err = smctl("--json", "bogus")
        self.assertEqual(final_object(self, out, "", USAGE)["exit_status"], USAGE)

    def test_watch_prints_notifications_until_interrupted(self):
        watch = subprocess.Popen([SMCTL, "--json", "-v", "watch"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)
        try:
            # -v shows the link's lines on stderr: wait for both subscriptions.
            seen = 0
            while seen < 2:
                line = watch.stderr.readline()
                self.assertTrue(line, "watch ended early")
                seen += "success to subscribe" in line
            self.assertEqual(smctl("collect")[0], OK)
            line = watch.stdout.readline()
            self.assertIn(line.rstrip("\n"), self.published("system/notification"))
            self.assertEqual(json.loads(line)["method"], "notify_collect_sysinfo")
            watch.send_signal(signal.SIGINT)
            self.assertEqual(watch.wait(timeout=20), OK)
            # Then the final object, which alone has "exit_status".
            final = final_object(self, watch.stdout.read().splitlines()[-1], "watch", OK)
            self.assertNotIn("notifications", final)
        finally:
            reap(watch)

    def test_firmware_check_download_and_upgrade(self):
        status, out, err = smctl("firmware", "check")
        self.assertEqual(status, OK, err)
        self.assertIn(f"new firmware: 1.1.0 ({demo_board.NEW_FULLVERSION})", out)
        self.assertIn("downloaded:     no", out)

        status, out, err = smctl("firmware", "download")
        self.assertEqual(status, OK, err)
        self.assertEqual(out.splitlines()[-1], "firmware download success")
        status, out, _ = smctl("firmware", "download")
        self.assertEqual((status, out), (OK, f"firmware {demo_board.NEW_FULLVERSION} is already downloaded\n"))

        # The stand-in script records what it would install and, like a real
        # one, does not return; no failure within the timeout is success.
        status, out, err = smctl("--timeout", "2", "upgrade", "--remote")
        self.assertEqual(status, OK, err)
        self.assertIn("no failure reported within 2 s", out)
        image = f"/userdata/.tmp_upgrade/{demo_board.NEW_FULLVERSION}.bin"
        sandbox.wait_for(lambda: self.sb.exists(demo_board.UPGRADE_RECORD) and
                         "would install " + image in self.sb.read_file(demo_board.UPGRADE_RECORD),
                         what="the upgrade record")


@unittest.skipUnless(os.path.isfile(SMCTL), "SMCTL_BIN must name the built smctl")
class FailureTest(unittest.TestCase):
    def test_usage_errors(self):
        cases = [[], ["bogus"], ["info", "extra"], ["firmware"], ["upgrade"],
                 ["upgrade", "--local", "/x", "--remote"], ["call"], ["call", "m", "{not json"],
                 ["--port", "0", "info"], ["--timeout", "-1", "info"], ["collect", "--everything"],
                 ["call", "system.get_device_inf"], ["help", "bogus"], ["info", "--no-wait"]]
        for args in cases:
            with self.subTest(args=args):
                status, out, err = smctl(*args)
                self.assertEqual((status, out), (USAGE, ""))
                one_line_error(self, err, "see smctl")
        status, out, _ = smctl("--help")
        self.assertEqual(status, OK)
        for command in ("status", "info", "collect", "firmware", "upgrade", "watch", "call", "Exit status:",
                        "Examples:"):
            self.assertIn(command, out)
        # Help and version without a broker; `help COMMAND` is that command's --help.
        for args, words in ((["help"], ["SUBCOMMAND", "status"]), (["help", "firmware", "download"],
                            ["smctl firmware download", "--no-wait", "Examples:"]),
                            (["call", "--help"], ["system.upgrade_download_firmware", "--force"]),
                            (["--version"], ["smctl "]), (["-V"], ["smctl "])):
            with self.subTest(args=args):
                status, out, err = smctl(*args)
                self.assertEqual((status, err), (OK, ""))
                for word in words:
                    self.assertIn(word, out)

    def test_bash_completion(self):
        script = os.path.join(HERE, "..", "..", "packaging", "smctl.bash-completion")
        # bash-completion's helper, reduced to what the script reads from it.
        init = ('_init_completion() { words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD; '
                'cur=${words[cword]}; prev=${words[cword-1]}; }')
        env = dict(os.environ, PATH=os.path.dirname(SMCTL) + os.pathsep + os.environ["PATH"])
        cases = [
            (["st"], ["status"]),
            (["--json", "--timeout", "5", "fi"], ["firmware"]),
            (["firmware", ""], ["check", "download"]),
            (["collect", "--n"], ["--no-wait"]),
            (["call", "system.upgrade"],  # the methods as `smctl call --help` lists them
             ["system.upgrade", "system.upgrade_check_remote", "system.upgrade_download_firmware"]),
            (["info", ""], []),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                line = " ".join(shlex.quote(w) for w in ["smctl", *words])
                program = (f"{init}\nsource {shlex.quote(script)}\nCOMP_WORDS=({line}); "
                           f"COMP_CWORD={len(words)}\n_smctl\nprintf '%s\\n' \"${{COMPREPLY[@]}}\"")
                run = subprocess.run(["bash", "-c", program], stdout=subprocess.PIPE, text=True, env=env,
                                     check=True)
                self.assertEqual(sorted(l for l in run.stdout.splitlines() if l), expected)

    def test_broker_down_and_service_silent(self):
        with Sandbox(Scenario(), name="smctl-silent") as sb:
            # Nothing listens on this port: refused at once, not after --timeout
            # (the run's own guard is far shorter than 600 s).
            port = sandbox.free_port()
            for args in (["info"], ["status"], ["watch"]):
                with self.subTest(args=args):
                    status, out, err = smctl("--port", str(port), "--timeout", "600", *args, timeout=60)
                    self.assertEqual((status, out), (UNREACHABLE, ""))
                    one_line_error(self, err, f"broker refused the connection at 127.0.0.1:{port}", "mosquitto")
            status, out, _ = smctl("--json", "--port", str(port), "collect", timeout=60)
            self.assertIn("broker refused", final_object(self, out, "collect", UNREACHABLE)["error"])
            # The broker answers but no service runs.
            for args in (["info"], ["status"], ["collect"], ["firmware", "download"], ["upgrade", "--remote"]):
                with self.subTest(args=args):
                    status, out, err = smctl("--timeout", "1", *args)
                    self.assertEqual(status, NO_ANSWER)
                    if args == ["status"]:  # the screen still says what is known
                        self.assertRegex(out, r"(?m)^service +no answer$")
                    else:
                        self.assertEqual(out, "")
                    one_line_error(self, err, "no answer to system.", "system_mgmt is running")
                    status, out, _ = smctl("--json", "--timeout", "1", *args)
                    self.assertIn("no answer to system.",
                                  final_object(self, out, " ".join(a for a in args if a != "--remote"),
                                               NO_ANSWER)["error"])
            # Ctrl-C ends a wait for a response at once.
            run = subprocess.Popen([SMCTL, "-v", "--timeout", "600", "info"], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
            try:
                while "inserted wait node" not in run.stderr.readline():
                    self.assertIsNone(run.poll())
                run.send_signal(signal.SIGINT)
                self.assertEqual(run.wait(timeout=20), INTERRUPTED)
            finally:
                reap(run)
            self.assertTrue(sb.client())  # the broker stayed up throughout

    def test_watch_skips_unbounded_payloads_and_escapes_controls(self):
        def collect_failed(reason):
            return json.dumps({"jsonrpc": "2.0", "method": "notify_collect_sysinfo",
                               "params": [{"type": "local", "state": "failed", "reason": reason}]})

        # (payload, the human line, or None when smctl must skip it)
        cases = [
            ('{"method":"deep","params":' + "[" * 600 + "]" * 600 + "}", None),
            ('{"method":"big","params":["' + "x" * (1024 * 1024) + '"]}', None),
            ("not json", None),
            ("[1,2]", None),
            (collect_failed("\x1b[2Jgone\nforged"), "collection local failed: \\x1b[2Jgone\\x0aforged"),
            (collect_failed("csi \u009b31m del \x7f"), "collection local failed: csi \\u009b31m del \\x7f"),
            (collect_failed("done"), "collection local failed: done"),
        ]
        with Sandbox(Scenario(), name="smctl-hostile") as sb:
            client = sb.client()
            watches = [subprocess.Popen([SMCTL, *mode, "-v", "watch"], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True) for mode in ([], ["--json"])]
            try:
                for watch in watches:
                    seen = 0
                    while seen < 2:
                        line = watch.stderr.readline()
                        self.assertTrue(line, "watch ended early")
                        seen += "success to subscribe" in line
                for payload, _ in cases:
                    client.publish_raw("system/notification", payload)
                kept = [c for c in cases if c[1] is not None]
                human = [watches[0].stdout.readline() for _ in kept]
                docs = [watches[1].stdout.readline() for _ in kept]
                for watch in watches:
                    watch.send_signal(signal.SIGINT)
                    self.assertEqual(watch.wait(timeout=20), OK)
            finally:
                for watch in watches:
                    reap(watch)
        self.assertEqual([l[len("HH:MM:SS "):] for l in human], [c[1] + "\n" for c in kept])
        self.assertEqual(docs, [c[0] + "\n" for c in kept])  # JSON as sent

    def test_service_failures(self):
        script = demo_board.COLLECTION_SCRIPT
        refusing_agent = {"mqtt_agent.get_s3_authentication": [{"error": {"code": 1, "message": "no"}}]}
        with Sandbox(Scenario(scripts={"hwver.sh": "#!/bin/sh\necho HW\n", "sysinfoCollection.sh": script},
                              agent=refusing_agent), name="smctl-coll-fail") as sb:
            start_service(sb)
            # No USB disk mounted; mqtt_agent refuses the credentials.
            status, out, err = smctl("collect", "--udisk")
            self.assertEqual(status, FAILED, out)
            self.assertIn("collection to_udisk failed: udisk unmounted", out)
            one_line_error(self, err, "udisk unmounted", "/mnt/udisk")
            status, out, err = smctl("collect", "--upload")
            self.assertEqual(status, FAILED, out)
            one_line_error(self, err, "push failed", "mqtt_agent")
            # The script leaves no archive. (The archives kept so far go first:
            # one of the same second would carry the same name.)
            sb.write_file("/home/tevo/bin/sysinfoCollection.sh", "#!/bin/sh\nexit 1\n", mode=0o755)
            for name in os.listdir(sb.path("/userdata")):
                if name.endswith("_collection.tar.gz"):
                    os.remove(os.path.join(sb.path("/userdata"), name))
            status, out, err = smctl("collect", "--upload", "--udisk")
            self.assertEqual(status, FAILED, out)
            self.assertEqual(len(out.splitlines()), 2, out)  # started, local failed: nothing more
            one_line_error(self, err, "collection local failed", "sysinfoCollection.sh")
            # A script still running at --timeout: no outcome, and the collection goes on.
            release = "/tmp/release-collection"
            sb.write_file("/home/tevo/bin/sysinfoCollection.sh",
                          f"#!/bin/sh\nwhile [ ! -e {release} ]; do sleep 0.1; done\nexit 1\n", mode=0o755)
            status, out, err = smctl("--timeout", "1", "collect")
            self.assertEqual((status, out), (NO_OUTCOME, "collection started\n"))
            one_line_error(self, err, "no outcome of the collection within 1 s", "goes on", "smctl watch")
            sb.write_file(release, "")

    def test_firmware_failures(self):
        with UpgradeBoard("smctl-fw-fail") as board:
            board.publish(image_bytes(4000), md5="0" * 32)
            board.start(board.agent_answers())
            status, out, err = smctl("upgrade", "--remote")
            self.assertEqual(status, FAILED, out)
            one_line_error(self, err, "firmware has not been downloaded", "smctl firmware download")
            status, out, err = smctl("firmware", "download")
            self.assertEqual(status, FAILED, out)
            self.assertEqual(out.splitlines()[-1], "firmware download failed: firmware check failed")
            one_line_error(self, err, "firmware check failed", "MD5")
            # The same outcome as documents: the notifications as sent, then the result.
            status, out, err = smctl("--json-stream", "firmware", "download")
            lines = out.splitlines()
            final = final_object(self, lines[-1], "firmware download", FAILED)
            self.assertIn("firmware check failed", final["error"])
            self.assertEqual(final["result"]["has_new"], True)
            outcome = json.loads(lines[-2])
            self.assertEqual(outcome["method"], "notify_system_upgrade")
            self.assertEqual((outcome["params"][0]["reason"], outcome["params"][0]["state"]), ("download", "failed"))
            # The rig's upgrade script returns: the installation failed.
            status, out, err = smctl("upgrade", "--local", "/userdata/my image.bin")
            self.assertEqual(status, FAILED, out)
            self.assertIn("firmware upgrade failed: system upgrade failed", out)
            one_line_error(self, err, "system upgrade failed", "systemUpgrade.sh")
            self.assertEqual(board.sb.read_file(upgrade_rig.ARGS_FILE).split("\0")[:3],
                             ["upgrade", "all", "/userdata/my image.bin"])
            # mqtt_agent refuses: the check fails.
            board.sb.start_agent({"mqtt_agent.get_fw_latest": [{"error": {"code": 1, "message": "no"}}]})
            status, out, err = smctl("firmware", "check")
            self.assertEqual((status, out), (FAILED, ""))
            one_line_error(self, err, "firmware check failed", "mqtt_agent")


@unittest.skipUnless(os.path.isfile(SMCTL), "SMCTL_BIN must name the built smctl")
class ProgressTest(unittest.TestCase):
    """The HTTP server sends the image slowly (20 pieces, 250 ms apart), so
    that the service reports progress several times."""

    def read_until(self, fd, done):
        data = b""
        while not done(data):
            ready, _, _ = select.select([fd], [], [], sandbox.DEFAULT_TIMEOUT)
            self.assertTrue(ready, f"no output; so far {data!r}")
            try:
                chunk = os.read(fd, 4096)
            except OSError:  # the pty's other side closed
                chunk = b""
            self.assertTrue(chunk, f"output ended; so far {data!r}")
            data += chunk
        return data

    def test_bar_redraws_one_line_on_a_terminal(self):
        with UpgradeBoard("smctl-progress-tty") as board:
            board.publish(image_bytes(200_000))
            board.start(board.agent_answers("slow"))
            master, slave = pty.openpty()
            run = subprocess.Popen([SMCTL, "firmware", "download"], stdin=subprocess.DEVNULL, stdout=slave,
                                   stderr=slave)
            os.close(slave)
            try:
                data = self.read_until(master, lambda d: b"download success" in d)
                self.assertEqual(run.wait(timeout=30), OK)
            finally:
                reap(run)
                os.close(master)
        text = data.decode().replace("\r\n", "\n")  # the terminal's own line ends
        _, bar, tail = text.partition("\rdownloading [")
        self.assertTrue(bar, text)
        # One line redrawn in place: several draws, no line end between them.
        draws = [d for d in (bar + tail).split("\n")[0].split("\r") if d]
        self.assertGreaterEqual(len(draws), 2, text)
        for draw in draws:
            self.assertRegex(draw, r"^downloading \[#*\.*\] +\d+\.\d%  elapsed \d\d:\d\d  left (\d\d:\d\d|--:--) *$")
            self.assertEqual(len(draw.split("]")[0]), len("downloading [") + 30, draw)
        self.assertTrue(text.rstrip("\n").endswith("firmware download success"), text)

    def test_plain_lines_without_a_terminal(self):
        with UpgradeBoard("smctl-progress-pipe") as board:
            board.publish(image_bytes(150_000))
            board.start(board.agent_answers("slow"))
            run = subprocess.Popen([SMCTL, "firmware", "download"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True)
            try:
                out, err = run.communicate(timeout=60)
            finally:
                reap(run)
        self.assertEqual(run.returncode, OK, err)
        lines = out.splitlines(keepends=True)
        self.assertNotIn("\r", out)
        self.assertGreaterEqual(len(lines), 4, lines)  # header, two reports or more, outcome
        self.assertTrue(lines[0].startswith(f"downloading 1.1.0 ({NEW}), 150000 bytes"), lines)
        self.assertTrue(all(PROGRESS_LINE.match(l) for l in lines[1:-1]), lines)
        self.assertEqual(lines[-1], "firmware download success\n")


if __name__ == "__main__":
    sandbox.main()
