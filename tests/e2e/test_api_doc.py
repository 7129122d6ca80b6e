#!/usr/bin/python3
"""Plays every example exchange of docs/api.md, in document order, against
the service on the demo board, so that the reference cannot drift from the
code. The format of an example is described in docs/api.md itself ("How to
read the examples"); the parser here refuses anything else."""

import json
import os
import re
import sys
import unittest
from dataclasses import dataclass, field
from typing import List, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sandbox"))
import demo_board  # noqa: E402
import sandbox  # noqa: E402
from sandbox import Sandbox  # noqa: E402

API_DOC = os.path.join(HERE, "..", "..", "docs", "api.md")
PLACEHOLDER = re.compile(r"<[a-z_]+>")
# A placeholder stands for one plain value: no quotes, commas or brackets.
PLACEHOLDER_VALUE = r'[^",{}\[\]]+'
NO_RESPONSE = re.compile(r'^<-- no response(?:; the log says "(?P<log>[^"]+)")?$')
MESSAGE = re.compile(r"^(?P<kind>-->|<--|<-\*) (?P<topic>\S+) (?P<payload>\{.*\})$")
SERVICE_TOPICS = ("system/response", "system/notification")


@dataclass
class Line:
    kind: str  # "send", "expect", "maybe", "silent"
    topic: str = ""
    payload: str = ""
    log: Optional[str] = None

    def pattern(self) -> re.Pattern:
        parts = PLACEHOLDER.split(self.payload)
        return re.compile(PLACEHOLDER_VALUE.join(re.escape(p) for p in parts))

    def matches(self, topic: str, payload: str) -> bool:
        return topic == self.topic and self.pattern().fullmatch(payload) is not None


@dataclass
class Example:
    line_no: int
    lines: List[Line] = field(default_factory=list)


def parse(text: str) -> List[Example]:
    examples, current = [], None
    for no, raw in enumerate(text.splitlines(), 1):
        if current is None:
            if raw.strip() == "```exchange":
                current = Example(no)
            continue
        if raw.strip() == "```":
            if not current.lines:
                raise ValueError(f"api.md:{current.line_no}: empty example")
            examples.append(current)
            current = None
            continue
        silent = NO_RESPONSE.match(raw)
        if silent:
            if not current.lines or current.lines[-1].kind != "send":
                raise ValueError(f"api.md:{no}: 'no response' must follow a request")
            current.lines.append(Line("silent", log=silent.group("log")))
            continue
        m = MESSAGE.match(raw)
        if not m:
            raise ValueError(f"api.md:{no}: not an exchange line: {raw!r}")
        kind = {"-->": "send", "<--": "expect", "<-*": "maybe"}[m.group("kind")]
        line = Line(kind, m.group("topic"), m.group("payload"))
        if kind == "send":
            json.loads(line.payload)  # requests are literal JSON
        elif line.topic not in SERVICE_TOPICS:
            raise ValueError(f"api.md:{no}: the service publishes on {SERVICE_TOPICS}, not {line.topic}")
        else:
            json.loads(PLACEHOLDER.sub("0", line.payload))  # well-formed apart from placeholders
        current.lines.append(line)
    if current is not None:
        raise ValueError(f"api.md:{current.line_no}: example not closed")
    return examples


class ParserTest(unittest.TestCase):
    def test_strict_format(self):
        good = ('```exchange\n--> system/request {"id":1}\n<-- system/response {"id":1,"n":<n>}\n'
                '<-* system/notification {"p":<p>}\n--> system/request {"id":2}\n'
                '<-- no response; the log says "x."\n```\n')
        [ex] = parse(good)
        self.assertEqual([l.kind for l in ex.lines], ["send", "expect", "maybe", "send", "silent"])
        self.assertEqual(ex.lines[4].log, "x.")
        self.assertTrue(ex.lines[1].matches("system/response", '{"id":1,"n":42.5}'))
        self.assertFalse(ex.lines[1].matches("system/response", '{"id":1,"n":1,"m":2}'))
        self.assertFalse(ex.lines[1].matches("system/response", '{"id": 1,"n":1}'))
        bad = ["```exchange\n```\n", "```exchange\n--> system/request {\"id\":1}\n",
               "```exchange\n<-- no response\n```\n", "```exchange\n--> system/request {bad}\n```\n",
               "```exchange\n<-- mqtt_agent/request/system {}\n```\n", "```exchange\nfree text\n```\n"]
        for text in bad:
            with self.subTest(text=text), self.assertRaises(ValueError):
                parse(text)


class ApiDocTest(unittest.TestCase):
    def test_every_example_against_the_demo_board(self):
        with open(API_DOC, encoding="utf-8") as f:
            examples = parse(f.read())
        self.assertGreaterEqual(len(examples), 10)
        with Sandbox(demo_board.demo_scenario(), name="api-doc") as sb:
            demo_board.equip_demo_board(sb)
            client = sb.client()  # before the service: its first check comes at start-up
            sb.start_service()
            sandbox.wait_for(lambda: sum("success to subscribe" in l for l in sb.stdout_lines()) >= 3,
                             what="the service's subscriptions")
            for n, example in enumerate(examples):
                with self.subTest(example=f"api.md:{example.line_no}"):
                    self.play(sb, client, example, barrier_id=900_000 + n)

    def play(self, sb, client, example: Example, barrier_id: int):
        # An example without a request is about what the service sends by
        # itself: it looks at everything since start-up.
        sends = example.lines[0].kind == "send"
        start = len(client.messages()) if sends else 0
        cursor = {t: start for t in SERVICE_TOPICS}  # per-topic order
        matched_until = start
        for i, line in enumerate(example.lines):
            if line.kind == "send":
                client.publish_raw(line.topic, line.payload)
            elif line.kind == "expect":
                def after_match(line=line):
                    msgs = client.messages()
                    for k in range(cursor[line.topic], len(msgs)):
                        topic, payload = msgs[k]
                        if line.matches(topic, payload.decode()):
                            return k + 1
                    return None
                end = sandbox.wait_for(after_match, what=f"api.md:{example.line_no} line {i + 1}: {line.payload}")
                cursor[line.topic] = end
                matched_until = max(matched_until, end)
            elif line.kind == "silent":
                request = json.loads(example.lines[i - 1].payload)
                if line.log:
                    sb.wait_stdout(line.log)
                # Requests are dispatched in arrival order: once the barrier
                # is answered, the request before it was handled.
                client.publish_raw("system/request", json.dumps(
                    {"jsonrpc": "2.0", "id": barrier_id, "method": "system.get_device_info"}))
                client.wait_response(barrier_id)
                answers = [d for d in client.json_messages("system/response")
                           if isinstance(d, dict) and d.get("id") == request.get("id")
                           and type(d.get("id")) is type(request.get("id"))]
                self.assertEqual(answers, [], f"api.md:{example.line_no}: documented as unanswered")
                matched_until = len(client.messages())
        # Up to the last expected message, every response (to the example's
        # requests), and every notification of a method the example shows,
        # is one of its lines.
        methods = {json.loads(PLACEHOLDER.sub("0", l.payload)).get("method")
                   for l in example.lines if l.kind in ("expect", "maybe") and l.topic == "system/notification"}
        for topic, payload in client.messages()[start:matched_until]:
            text = payload.decode()
            if topic == "system/response" and json.loads(text).get("id", 0) >= 900_000:
                continue  # a barrier
            relevant = (topic == "system/response" and sends) or (
                topic == "system/notification" and json.loads(text).get("method") in methods)
            if relevant:
                self.assertTrue(any(l.matches(topic, text) for l in example.lines if l.kind in ("expect", "maybe")),
                                f"api.md:{example.line_no}: the service also sent, not documented: {topic} {text}")


if __name__ == "__main__":
    sandbox.main()
