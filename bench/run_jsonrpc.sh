#!/usr/bin/env bash
# Round-trip benchmark of the JSON-RPC endpoint against the minimal paho
# responder, through a private mosquitto on a free loopback port (never 1883).
# Everything it writes stays in <build>/bench-jsonrpc/.
#
#   bench/run_jsonrpc.sh [build-dir=build] [extra jsonrpc_roundtrip options...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
shift || true

exe="$build/bench/jsonrpc_roundtrip"
if [ ! -x "$exe" ]; then
  echo "bench/run_jsonrpc.sh: $exe is not built (ninja -C $build jsonrpc_roundtrip)" >&2
  exit 2
fi

work="$build/bench-jsonrpc"
rm -rf "$work"
mkdir -p "$work"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
cat >"$work/mosquitto.conf" <<CONF
listener $port 127.0.0.1
allow_anonymous true
persistence false
max_queued_messages 100000
CONF

mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
broker=$!
trap 'kill "$broker" 2>/dev/null; wait "$broker" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  if python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null; then
    break
  fi
  sleep 0.05
done

"$exe" --port "$port" --log "$work/system_mgmt.log" "$@"
