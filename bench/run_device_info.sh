#!/usr/bin/env bash
# Whole-binary benchmark of "system.get_device_info" in the board sandbox,
# beside the minimal paho responder; then memory and idle CPU. As root.
# Everything it writes stays in <build>/scratch/.
#
#   [SYSTEM_MGMT_BENCH_ROUNDS=3] bench/run_device_info.sh [build-dir=build]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"

for exe in "$build/src/app/system_mgmt" "$build/bench/jsonrpc_roundtrip"; do
  if [ ! -x "$exe" ]; then
    echo "bench/run_device_info.sh: $exe is not built (ninja -C $build system_mgmt jsonrpc_roundtrip)" >&2
    exit 2
  fi
done

mkdir -p "$build/scratch"
export SYSTEM_MGMT_BIN="$build/src/app/system_mgmt"
export SYSTEM_MGMT_ROUNDTRIP_BIN="$build/bench/jsonrpc_roundtrip"
export SYSTEM_MGMT_SCRATCH="$build/scratch"
export TMPDIR="$build/scratch"
exec /usr/bin/python3 "$root/bench/device_info_bench.py"
