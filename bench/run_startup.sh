#!/usr/bin/env bash
# Exec to first "system.get_device_info" answer: native build beside the arm64
# cross build under qemu-aarch64-static, in the board sandbox. As root.
#
#   [SYSTEM_MGMT_BENCH_ROUNDS=5] bench/run_startup.sh [build-dir=build] [arm64-build-dir=build-arm64]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
arm64="${2:-$root/build-arm64}"

[ -x "$build/src/app/system_mgmt" ] || { echo "run_startup.sh: build $build/src/app/system_mgmt first" >&2; exit 2; }
if [ -x "$arm64/src/app/system_mgmt" ]; then
  export SYSTEM_MGMT_BIN_ARM64="$arm64/src/app/system_mgmt"
  export SYSTEM_MGMT_EMULATOR_ARM64="$(command -v qemu-aarch64-static)"
else
  echo "run_startup.sh: no $arm64/src/app/system_mgmt, native only" >&2
fi
mkdir -p "$build/scratch"
export SYSTEM_MGMT_BIN="$build/src/app/system_mgmt"
export SYSTEM_MGMT_SCRATCH="$build/scratch"
export TMPDIR="$build/scratch"
exec /usr/bin/python3 "$root/bench/startup_bench.py"
