"""A JSON-RPC test client for the sandbox broker (paho MQTT 5)."""

from __future__ import annotations

import itertools
import json
import os
import threading
from typing import Callable, List, Optional, Tuple, Union

from processes import DEFAULT_TIMEOUT
from scenario import BROKER_HOST, BROKER_PORT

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

