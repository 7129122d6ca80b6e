#!/usr/bin/python3
"""A stand-in for the board's mqtt_agent peer, for the sandbox.

Subscribes to "mqtt_agent/request/system", records every message it gets
there (one JSON line each: {"topic", "payload", "json"}) and answers on
"mqtt_agent/response/system" as the scenario says.

Scenario file: a JSON object, method name -> list of actions. Each request for
that method consumes the next action; the last one repeats. Actions:
  {"result": {...}}               answer {"jsonrpc":"2.0","id":<id>,"result":{...}}
  {"error": {...}}                answer {"jsonrpc":"2.0","id":<id>,"error":{...}}
  {"silent": true}                no answer
  {"raw": "text"}                 publish the text as it stands
  {"delay_ms": n, ...}            any of the above, n milliseconds late
Requests for other methods, and payloads that are not JSON-RPC requests, are
recorded and get no answer.
"""

import argparse
import json
import sys
import threading

import paho.mqtt.client as mqtt

REQUEST_TOPIC = "mqtt_agent/request/system"
RESPONSE_TOPIC = "mqtt_agent/response/system"


class FakeAgent:
    def __init__(self, scenario, record_path, ready_path):
        self.scenario = scenario
        self.used = {}  # method -> actions consumed so far
        self.record = open(record_path, "a", encoding="utf-8")
        self.ready_path = ready_path
        self.client = mqtt.Client(client_id="mqtt_agent", protocol=mqtt.MQTTv5)
        self.client.on_connect = self.on_connect
        self.client.on_subscribe = self.on_subscribe
        self.client.on_message = self.on_message

    def on_connect(self, client, userdata, flags, rc, properties=None):
        client.subscribe(REQUEST_TOPIC, qos=0)

    def on_subscribe(self, client, userdata, mid, granted, properties=None):
        if self.ready_path:
            with open(self.ready_path, "w") as f:
                f.write("ready\n")
        print("fake mqtt_agent: subscribed", flush=True)

    def on_message(self, client, userdata, msg):
        text = bytes(msg.payload).decode("utf-8", errors="replace")
        try:
            doc = json.loads(text)
        except ValueError:
            doc = None
        # Recorded before answering, so a test that sees the answer finds the record.
        self.record.write(json.dumps({"topic": msg.topic, "payload": text, "json": doc}) + "\n")
        self.record.flush()
        print(f"fake mqtt_agent: got {text}", flush=True)
        if not isinstance(doc, dict) or "id" not in doc:
            return
        actions = self.scenario.get(doc.get("method"))
        if not actions:
            return
        n = self.used.get(doc["method"], 0)
        self.used[doc["method"]] = n + 1
        action = actions[min(n, len(actions) - 1)]
        delay = action.get("delay_ms", 0) / 1000.0
        if delay > 0:
            threading.Timer(delay, self.answer, args=(doc["id"], action)).start()
        else:
            self.answer(doc["id"], action)

    def answer(self, rid, action):
        if action.get("silent"):
            return
        if "raw" in action:
            payload = action["raw"]
        elif "error" in action:
            payload = json.dumps({"jsonrpc": "2.0", "id": rid, "error": action["error"]})
        else:
            payload = json.dumps({"jsonrpc": "2.0", "id": rid, "result": action.get("result", {})})
        self.client.publish(RESPONSE_TOPIC, payload, qos=0)
        print(f"fake mqtt_agent: sent {payload}", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--scenario", required=True, help="JSON file: method -> list of actions")
    ap.add_argument("--record", required=True, help="JSON-lines file receiving every request")
    ap.add_argument("--ready-file", default="", help="written once the request topic is subscribed")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=1883)
    args = ap.parse_args()
    with open(args.scenario, encoding="utf-8") as f:
        scenario = json.load(f)
    agent = FakeAgent(scenario, args.record, args.ready_file)
    agent.client.connect(args.host, args.port, keepalive=30)
    try:
        agent.client.loop_forever(retry_first_connection=True)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
