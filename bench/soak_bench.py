#!/usr/bin/python3
"""Soak of the whole service on the demo board: mixed load for a long while,
then a ledger that shows whether anything was lost and whether the service
grew or slowed down over time.

The built system_mgmt runs in the board sandbox (file logging, as on a board)
on the demo board of scripts/run.sh: collection script, S3 server, USB disk,
firmware server and fake mqtt_agent, with a quiet private mosquitto. For
SOAK_SECONDS after a warm-up, one client keeps:
- 50 "system.get_device_info" requests in flight at all times; each answer
  is matched to its id (unanswered, duplicated and wrong answers counted);
  a request unanswered after LATE_AFTER seconds is replaced so the window
  stays full, and its answer, if it still comes, counts as late;
- a collection every COLLECT_EVERY seconds, cycling through the flag sets of
  COLLECTIONS, followed through its notifications to an outcome; uploads are
  fetched back from the S3 server and USB copies compared by size (then
  removed, as a user would take the disk away);
- a firmware check every CHECK_EVERY seconds and one firmware download,
  followed to its outcome. No installation: it would end the service's use.

It prints per minute the answer rate with p50/p99 latency and the service's
resident memory, threads, open files and CPU, then the ledger, the first minute
against the last (the reference for drift), and the warnings and errors of
the service's log. Exit status 1 when anything was lost or failed.

Run through bench/run_soak.sh (needs root, like the e2e tests).
Environment: SYSTEM_MGMT_BIN, SYSTEM_MGMT_SCRATCH, SOAK_SECONDS (default 600).
"""

import collections
import itertools
import json
import os
import queue
import re
import statistics
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "sandbox"))
import demo_board  # noqa: E402
import sandbox  # noqa: E402
from sandbox import BROKER_HOST, BROKER_PORT, LOG_FILE, Sandbox  # noqa: E402

SOAK_SECONDS = int(os.environ.get("SOAK_SECONDS", "600"))
WINDOW = 50  # get_device_info requests in flight
LATE_AFTER = 10.0  # seconds; an answer later than this is as good as lost to a caller
WARM_UP = 10.0  # seconds of load before the start figures
MINUTE = 60.0
COLLECT_EVERY = 15.0
CHECK_EVERY = 40.0
DOWNLOAD_AT = 0.25  # share of the soak after which the firmware is downloaded
OUTCOME_TIMEOUT = 180.0  # a collection or download without outcome by then has none
ANSWER_TIMEOUT = 30.0  # the longest wait for the answer to a control request (checks: ~15 s worst case)
# (encrypt, upload, to_udisk), cycled.
COLLECTIONS = ((False, False, False), (True, True, True), (False, True, False), (True, False, True))
INFO = "system.get_device_info"
CONTROL_IDS = 1 << 40  # control requests use ids from here, load requests below
TICKS = os.sysconf("SC_CLK_TCK")


def proc_status(pid):
    """Resident memory (KiB), threads, open files and CPU seconds so far; {}
    once the process is gone."""
    fields = {"at": time.monotonic()}
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read().rsplit(")", 1)[1].split()
        fields["CPU"] = (int(stat[11]) + int(stat[12])) / TICKS  # utime + stime
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("VmRSS", "Threads"):
                    fields[key] = int(value.split()[0])
        fields["FDs"] = len(os.listdir(f"/proc/{pid}/fd"))
        names = collections.Counter()
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{task}/comm") as f:
                    names[f.read().strip()] += 1
            except FileNotFoundError:
                pass  # a collection's or download's thread that just ended
        fields["names"] = names
    except (FileNotFoundError, ProcessLookupError):
        return {}
    return fields


def process_columns(sample, before=None):
    cpu = ""
    if before and sample and sample["at"] > before["at"]:
        cpu = f"{100 * (sample['CPU'] - before['CPU']) / (sample['at'] - before['at']):.0f}"
    return (f"{sample.get('VmRSS', '-'):>9} {sample.get('Threads', '-'):>8} {sample.get('FDs', '-'):>5} "
            f"{cpu:>6}")


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    return sorted_values[min(len(sorted_values) - 1, int(p / 100.0 * len(sorted_values)))]


class Driver:
    """One MQTT client for all the traffic: load answers are handled on
    paho's thread, everything else goes to the control threads."""

    def __init__(self):
        import paho.mqtt.client as mqtt

        self.lock = threading.Lock()
        self.t0 = None  # end of the warm-up; per-minute figures count from here
        self.sending = True
        # load ledger
        self.next_id = itertools.count(1)
        self.inflight = {}  # id -> send time
        self.overdue = {}  # id -> send time, replaced in the window
        self.sent = self.answered = self.late = self.duplicated = self.wrong = self.stray = 0
        self.seen = set()
        self.expected = None
        self.latencies = collections.defaultdict(list)  # minute index (-1: warm-up) -> seconds
        # control ledger
        self.control_ids = itertools.count(CONTROL_IDS)
        self.control = {}  # id -> [method, send time, answers, result]
        self.control_cond = threading.Condition(self.lock)
        self.notes = {"notify_collect_sysinfo": queue.Queue(), "notify_system_upgrade": queue.Queue()}
        self.periodic_checks = collections.Counter()
        self.other_notes = collections.Counter()

        self.connected = threading.Event()
        self.client = mqtt.Client(client_id=f"soak-{os.getpid()}", protocol=mqtt.MQTTv5)
        self.client.on_connect = lambda c, u, f, rc, p=None: c.subscribe(
            [("system/response", 0), ("system/notification", 0)])
        self.client.on_subscribe = lambda c, u, mid, granted, p=None: self.connected.set()
        self.client.on_message = self._on_message
        self.client.connect(BROKER_HOST, BROKER_PORT, keepalive=30)
        self.client.loop_start()
        if not self.connected.wait(20):
            raise RuntimeError("soak client: no subscription on the sandbox broker")

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()

    # ---- load -----------------------------------------------------------

    def _send_info(self):
        rid = next(self.next_id)
        self.inflight[rid] = time.monotonic()
        self.sent += 1
        self.client.publish("system/request", f'{{"jsonrpc":"2.0","id":{rid},"method":"{INFO}"}}')

    def fill_window(self):
        with self.lock:
            while self.sending and len(self.inflight) < WINDOW:
                self._send_info()

    def replace_overdue(self):
        """Moves requests unanswered for LATE_AFTER out of the window and
        sends others in their place."""
        now = time.monotonic()
        with self.lock:
            for rid, at in list(self.inflight.items()):
                if now - at > LATE_AFTER:
                    self.overdue[rid] = self.inflight.pop(rid)
        self.fill_window()

    def _on_load_answer(self, rid, doc, now):
        with self.lock:
            if rid in self.seen:
                self.duplicated += 1
                return
            at = self.inflight.pop(rid, None)
            if at is None:
                at = self.overdue.pop(rid, None)
                if at is None:
                    self.stray += 1
                    return
                self.late += 1
            self.seen.add(rid)
            self.answered += 1
            result = doc.get("result")
            if self.expected is None:
                self.expected = result
            elif result != self.expected:
                self.wrong += 1
            if self.t0 is None or now < self.t0:
                minute = -1  # warm-up
            elif not self.sending or now >= self.t0 + SOAK_SECONDS:
                minute = -2  # the drain after the soak
            else:
                minute = int((now - self.t0) // MINUTE)
            self.latencies[minute].append(now - at)
            while self.sending and len(self.inflight) < WINDOW:
                self._send_info()
            if not self.inflight:
                self.control_cond.notify_all()

    # ---- control --------------------------------------------------------

    def call(self, method, params=None):
        """Sends a control request and waits for its answer; returns the
        result, or None when none came within ANSWER_TIMEOUT."""
        with self.lock:
            rid = next(self.control_ids)
            self.control[rid] = [method, time.monotonic(), 0, None]
        msg = {"jsonrpc": "2.0", "id": rid, "method": method}
        if params is not None:
            msg["params"] = params
        self.client.publish("system/request", json.dumps(msg))
        with self.control_cond:
            self.control_cond.wait_for(lambda: self.control[rid][2] > 0, ANSWER_TIMEOUT)
            return self.control[rid][3]

    def _on_control_answer(self, rid, doc):
        with self.control_cond:
            entry = self.control.get(rid)
            if entry is None:
                self.stray += 1
                return
            entry[2] += 1
            entry[3] = doc.get("result")
            self.control_cond.notify_all()

    # ---- paho's thread --------------------------------------------------

    def _on_message(self, client, userdata, msg):
        now = time.monotonic()
        try:
            doc = json.loads(msg.payload)
        except ValueError:
            doc = None
        if not isinstance(doc, dict):
            with self.lock:
                self.stray += 1
            return
        if msg.topic == "system/response":
            rid = doc.get("id")
            if isinstance(rid, int) and 0 < rid < CONTROL_IDS:
                self._on_load_answer(rid, doc, now)
            else:
                self._on_control_answer(rid, doc)
            return
        method = doc.get("method")
        params = doc.get("params")
        note = params[0] if isinstance(params, list) and params and isinstance(params[0], dict) else {}
        if method in self.notes:
            self.notes[method].put(note)
        elif method == "notify_system_check_remote":
            with self.lock:
                self.periodic_checks[note.get("state")] += 1
        else:
            with self.lock:
                self.other_notes[method] += 1


class Collections(threading.Thread):
    """Starts a collection every COLLECT_EVERY seconds (one at a time, so its
    notifications are its own) and follows it to an outcome."""

    def __init__(self, sb, driver, stop):
        super().__init__(daemon=True)
        self.sb, self.driver, self.stop = sb, driver, stop
        self.started = self.completed = self.no_outcome = 0
        self.failed = []  # (flags, why)
        self.seconds = []
        self.stray_notes = 0

    def run(self):
        notes = self.driver.notes["notify_collect_sysinfo"]
        # Half a period off the minute, so the per-minute samples do not
        # always catch a collection's thread.
        self.stop.wait(COLLECT_EVERY / 2)
        for n in itertools.count():
            slot = time.monotonic() + COLLECT_EVERY
            if self.stop.is_set():
                return
            encrypt, upload, udisk = COLLECTIONS[n % len(COLLECTIONS)]
            flags = "".join(c if on else "-" for c, on in zip("EUD", (encrypt, upload, udisk)))
            while not notes.empty():
                notes.get_nowait()
                self.stray_notes += 1
            began = time.monotonic()
            result = self.driver.call("system.collect_sysinfo",
                                      {"encrypt": encrypt, "upload": upload, "to_udisk": udisk})
            self.started += 1
            if not result or result.get("state") != "success":
                self.failed.append((flags, f"answer {result}"))
            else:
                why = self._follow(notes, upload, udisk, began + OUTCOME_TIMEOUT)
                if why is None:
                    self.completed += 1
                    self.seconds.append(time.monotonic() - began)
                elif why == "no outcome":
                    self.no_outcome += 1
                else:
                    self.failed.append((flags, why))
            self.stop.wait(max(0.0, slot - time.monotonic()))

    def _follow(self, notes, upload, udisk, deadline):
        """None when every expected step completed, else what went wrong."""
        def next_note(kind):
            try:
                note = notes.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                return None
            if note.get("type") != kind:
                raise ValueError(f"{note} where {kind!r} was due")
            return note

        try:
            local = next_note("local")
            if local is None:
                return "no outcome"
            if local.get("state") != "completed":
                return f"local: {local}"
            path, size = local.get("filepath", ""), local.get("filesize")
            if upload:
                note = next_note("upload")
                if note is None:
                    return "no outcome"
                if note.get("state") != "completed":
                    return f"upload: {note}"
                fetched = self._fetch(note.get("url", ""))
                if fetched != size:
                    return f"upload: {fetched} bytes on the S3 server, {size} announced"
            if udisk:
                note = next_note("to_udisk")
                if note is None:
                    return "no outcome"
                if note.get("state") != "completed":
                    return f"to_udisk: {note}"
                copy = self.sb.path("/mnt/udisk/" + os.path.basename(path))
                copied = os.path.getsize(copy) if os.path.exists(copy) else None
                if copied != size:
                    return f"to_udisk: {copied} bytes on the disk, {size} announced"
                os.remove(copy)
        except ValueError as e:
            return str(e)
        return None

    @staticmethod
    def _fetch(url):
        try:
            with urllib.request.urlopen(url, timeout=30) as r:
                return len(r.read())
        except OSError as e:
            return f"fetch failed ({e})"


class Firmware(threading.Thread):
    """A version check every CHECK_EVERY seconds; one download, followed to
    its outcome, once DOWNLOAD_AT of the soak has passed."""

    def __init__(self, driver, stop, download_at):
        super().__init__(daemon=True)
        self.driver, self.stop, self.download_at = driver, stop, download_at
        self.checks = collections.Counter()  # "success, has_new" / "failed" / "no answer"
        self.downloads = collections.Counter()  # outcome -> count
        self.progress = 0

    def run(self):
        while not self.stop.is_set():
            slot = time.monotonic() + CHECK_EVERY
            result = self.driver.call("system.upgrade_check_remote")
            if result is None:
                self.checks["no answer"] += 1
            else:
                key = result.get("state", "?")
                if result.get("has_new"):
                    key += ", has_new" + (", downloaded" if result.get("has_downloaded") else "")
                self.checks[key] += 1
            if self.download_at is not None and time.monotonic() >= self.download_at:
                self.download_at = None
                self._download()
            self.stop.wait(max(0.0, min(slot, self.download_at or slot) - time.monotonic()))

    def _download(self):
        notes = self.driver.notes["notify_system_upgrade"]
        result = self.driver.call("system.upgrade_download_firmware", {"fullversion": "new"})
        if not result or result.get("state") != "success":
            self.downloads[f"answer {result}"] += 1
            return
        deadline = time.monotonic() + OUTCOME_TIMEOUT
        while True:
            try:
                note = notes.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                self.downloads["no outcome"] += 1
                return
            if note.get("state") == "downloading":
                self.progress += 1
                continue
            outcome = note.get("state", "?")
            if outcome != "success":
                outcome += f" ({note.get('message')})"
            self.downloads[outcome] += 1
            return


LOG_LINE = re.compile(r"^\[[^]]*\] \[[^]]*\] \[(\w+)\] (.*)$")
LOG_SCAN_EVERY = 5.0  # seconds; under load the log rotates through its 7 files in about 100 s


class LogWatch:
    """Reads the service's log as it is written, across rotations (files
    are followed by inode), counting levels and the distinct warning and
    error lines (numbers folded, so repeats of one line group together)."""

    def __init__(self, sb):
        self.sb = sb
        self.consumed = {}  # inode -> bytes read
        self.levels, self.findings = collections.Counter(), collections.Counter()

    def scan(self):
        for n in range(6, -1, -1):  # oldest first
            name = LOG_FILE if n == 0 else LOG_FILE.replace(".log", f".{n}.log")
            try:
                f = open(self.sb.path(name), "rb")
            except FileNotFoundError:
                continue
            with f:
                inode = os.fstat(f.fileno()).st_ino
                f.seek(self.consumed.get(inode, 0))
                data = f.read()
            whole = data.rfind(b"\n") + 1  # a line still being written waits for the next scan
            self.consumed[inode] = self.consumed.get(inode, 0) + whole
            for line in data[:whole].decode("utf-8", errors="replace").splitlines():
                m = LOG_LINE.match(line)
                if not m:
                    continue
                self.levels[m.group(1)] += 1
                if m.group(1) not in ("trace", "debug", "info"):
                    self.findings[f"[{m.group(1)}] " + re.sub(r"\d+", "N", m.group(2))] += 1

    def files(self):
        return len(self.consumed)


def main():
    sandbox.enter_namespace()
    scenario = demo_board.demo_scenario()
    agent, scenario.agent = scenario.agent, None  # started once the quiet broker listens
    with Sandbox(scenario, name="bench-soak", broker=False) as sb:
        conf = sb.write_file("/run/soak-mosquitto.conf",
                             f"listener {BROKER_PORT} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                             f"max_queued_messages 100000\nlog_dest file {sb.work}/broker.log\n"
                             "log_type error\nlog_type warning\nlog_type notice\nconnection_messages true\n"
                             "user root\n")
        sb.start_peer("mosquitto", ["mosquitto", "-c", conf], ready_port=BROKER_PORT)
        sb.start_agent(agent)
        demo_board.equip_demo_board(sb)

        driver = Driver()
        run = sb.start_service([])  # file logging, as on a board
        pid = run.pid
        # The start-up check tells that the agent's side of the link works too.
        sandbox.wait_for(lambda: sum(driver.periodic_checks.values()) > 0 or not run.running(), timeout=60,
                         what="the start-up firmware check")
        print(f"soak: system_mgmt pid {pid}, {SOAK_SECONDS} s of load after {WARM_UP:.0f} s of warm-up "
              f"({WINDOW} {INFO} in flight, a collection every {COLLECT_EVERY:.0f} s, "
              f"a check every {CHECK_EVERY:.0f} s)", flush=True)

        driver.fill_window()
        time.sleep(WARM_UP)  # load runs on paho's thread meanwhile
        start = proc_status(pid)
        with driver.lock:
            driver.t0 = t0 = time.monotonic()
        client_cpu = time.process_time()
        stop = threading.Event()
        colls = Collections(sb, driver, stop)
        fw = Firmware(driver, stop, t0 + DOWNLOAD_AT * SOAK_SECONDS)
        colls.start()
        fw.start()

        samples = {}  # minute index -> /proc figures at its end
        log = LogWatch(sb)
        deadline = t0 + SOAK_SECONDS
        next_minute = 1
        next_scan = time.monotonic()
        while time.monotonic() < deadline and run.running():
            stop.wait(min(1.0, max(0.0, deadline - time.monotonic())))
            driver.replace_overdue()
            if time.monotonic() >= next_scan:
                log.scan()
                next_scan = time.monotonic() + LOG_SCAN_EVERY
            if t0 + next_minute * MINUTE <= time.monotonic() < deadline:
                sample = samples[next_minute - 1] = proc_status(pid)
                with driver.lock:
                    done = sorted(driver.latencies.get(next_minute - 1, []))
                print(f"soak: minute {next_minute}: {len(done) / MINUTE:.0f} answers/s, "
                      f"p99 {percentile(done, 99) * 1000:.1f} ms, RSS {sample.get('VmRSS')} KiB, "
                      f"{sample.get('Threads')} threads", flush=True)
                next_minute += 1
        elapsed = time.monotonic() - t0
        client_cpu = time.process_time() - client_cpu
        samples[max(samples, default=-1) + 1] = proc_status(pid)  # the end of the last (partial) minute
        with driver.lock:
            driver.sending = False
        stop.set()
        # Let the last collection and check reach their outcomes, and the window drain.
        colls.join(OUTCOME_TIMEOUT + ANSWER_TIMEOUT)
        fw.join(OUTCOME_TIMEOUT + 2 * ANSWER_TIMEOUT)
        with driver.control_cond:
            driver.control_cond.wait_for(lambda: not driver.inflight, LATE_AFTER)
        alive = run.running()
        end = proc_status(pid)  # after the drain: nothing in flight
        driver.close()
        status = sb.stop_service()
        log.scan()
        with open(os.path.join(sb.work, "broker.log"), errors="replace") as f:
            service_connects = f.read().count("as system_mgmt ")
        stderr_lines = run.stderr.lines()
    # Outside the sandbox: its exit is orderly, whatever the verdict.
    return report(driver, colls, fw, start, samples, end, elapsed, client_cpu, alive, status, log,
                  service_connects, stderr_lines)


def report(d, colls, fw, start, samples, end, elapsed, client_cpu, alive, status, log, service_connects,
           stderr_lines):
    unanswered = len(d.inflight) + len(d.overdue)
    ctl = collections.defaultdict(lambda: [0, 0, 0])  # method -> sent, answered, duplicated
    for method, _, answers, _ in d.control.values():
        ctl[method][0] += 1
        ctl[method][1] += answers > 0
        ctl[method][2] += max(0, answers - 1)

    print(f"\n=== soak of system_mgmt: {elapsed:.0f} s of load after {WARM_UP:.0f} s warm-up")
    print(f"{'minute':>7} {'answers':>9} {'per s':>7} {'p50 ms':>8} {'p99 ms':>8} {'max ms':>8} "
          f"{'RSS KiB':>9} {'threads':>8} {'fds':>5} {'CPU %':>6}")
    blank = f"{'':>9} {'':>7} {'':>8} {'':>8} {'':>8}"
    print(f"{'start':>7} {blank} {process_columns(start)}")
    minutes = sorted(k for k in d.latencies if k >= 0)
    rates = {}
    for m in minutes:
        lat = sorted(d.latencies[m])
        span = min(MINUTE, elapsed - m * MINUTE) if m * MINUTE < elapsed else MINUTE
        rates[m] = len(lat) / max(span, 1e-9)
        print(f"{m + 1:>7} {len(lat):>9} {rates[m]:>7.0f} {percentile(lat, 50) * 1000:>8.2f} "
              f"{percentile(lat, 99) * 1000:>8.2f} {lat[-1] * 1000:>8.1f} "
              f"{process_columns(samples.get(m, {}), samples.get(m - 1, start))}"
              + (f"   ({span:.0f} s)" if span < MINUTE - 0.5 else ""))
    print(f"{'end':>7} {blank} {process_columns(end)}   (after the drain)")

    # The rate is the client's as much as the service's: a client near 100 % bounds it.
    print(f"(CPU % is the service's, of one core; this soak client used {100 * client_cpu / elapsed:.0f} %)")
    print(f"\n{INFO}: sent {d.sent}, answered {d.answered}, unanswered {unanswered}, duplicated {d.duplicated}, "
          f"late (> {LATE_AFTER:.0f} s) {d.late}, wrong {d.wrong}, stray {d.stray}")
    for method, (sent, answered, dup) in sorted(ctl.items()):
        print(f"{method}: sent {sent}, answered {answered}, unanswered {sent - answered}, duplicated {dup}")
    print(f"collections: started {colls.started}, completed {colls.completed}, failed {len(colls.failed)}, "
          f"no outcome {colls.no_outcome}"
          + (f"; {statistics.median(colls.seconds):.1f} s median to the last step" if colls.seconds else "")
          + (f"; {colls.stray_notes} notification(s) outside a collection" if colls.stray_notes else ""))
    for flags, why in colls.failed:
        print(f"  failed ({flags}): {why}")
    print(f"firmware checks: {sum(fw.checks.values())} ({', '.join(f'{k}: {v}' for k, v in sorted(fw.checks.items()))})"
          f"; periodic check notifications: {dict(d.periodic_checks)}")
    print(f"firmware downloads: {sum(fw.downloads.values())} ({dict(fw.downloads)}), "
          f"{fw.progress} progress notification(s)")
    if d.other_notes:
        print(f"other notifications: {dict(d.other_notes)}")

    if minutes:
        first, last = rates[minutes[0]], rates[minutes[-1]]
        p99 = {m: percentile(sorted(d.latencies[m]), 99) for m in (minutes[0], minutes[-1])}
        print(f"\nreference, first minute vs last minute: {first:.0f} vs {last:.0f} answers/s, ratio last/first "
              f"{last / first:.2f}; p99 {p99[minutes[0]] * 1000:.2f} vs {p99[minutes[-1]] * 1000:.2f} ms, "
              f"ratio {p99[minutes[-1]] / p99[minutes[0]]:.2f}")
    if start and end:
        print(f"growth from start to end: RSS {end['VmRSS'] - start['VmRSS']:+d} KiB "
              f"({start['VmRSS']} -> {end['VmRSS']}), threads {end['Threads'] - start['Threads']:+d}, "
              f"open files {end['FDs'] - start['FDs']:+d}")
    if start:
        # Which threads come and go: a count alone does not say whose they are.
        for label, sample in [(f"minute {m + 1}", samples[m]) for m in sorted(samples)] + [("end", end)]:
            if sample and sample["names"] != start["names"]:
                more, fewer = sample["names"] - start["names"], start["names"] - sample["names"]
                print(f"threads at {label} beside the start: "
                      + ", ".join([f"+{n} {name}" for name, n in sorted(more.items())]
                                  + [f"-{n} {name}" for name, n in sorted(fewer.items())]))
    print(f"service: {'running' if alive else 'EXITED'} at the end, exit status {status} on SIGTERM, "
          f"{service_connects} connection(s) to the broker, {len(stderr_lines)} line(s) on stderr")
    print(f"service log ({log.files()} files followed through rotation): "
          f"{', '.join(f'{k} {v}' for k, v in sorted(log.levels.items())) or 'empty'}")
    for line, count in log.findings.most_common(15):
        print(f"  {count:>6} x {line[:160]}")

    lost = []
    if unanswered or d.duplicated:
        lost.append(f"{unanswered} unanswered, {d.duplicated} duplicated {INFO}")
    for method, (sent, answered, dup) in ctl.items():
        if sent != answered or dup:
            lost.append(f"{sent - answered} unanswered, {dup} duplicated {method}")
    if colls.no_outcome:
        lost.append(f"{colls.no_outcome} collection(s) without outcome")
    if fw.downloads.get("no outcome") or not fw.downloads:
        lost.append("the download had no outcome")
    if not alive or service_connects != 1:
        lost.append("the service exited or reconnected")
    failed = []
    if d.wrong or colls.failed or any(k != "success" for k in fw.downloads) or fw.checks.get("no answer"):
        failed.append("see the failures above")
    if lost:
        print("\nLOST: " + "; ".join(lost))
    if failed:
        print("FAILED: " + "; ".join(failed))
    if not lost and not failed:
        print("\nnothing lost, nothing failed")
    return 1 if lost or failed else 0


if __name__ == "__main__":
    sys.exit(main())
