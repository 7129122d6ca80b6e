#!/usr/bin/env bash
# Soak of the whole service on the demo board in the board sandbox: 50
# "system.get_device_info" in flight, collections, firmware checks and a
# download for SOAK_SECONDS (default 600); prints the ledger of what was sent
# and answered, per-minute rate and latency, and memory and threads over
# time. Exit status 1 when anything was lost or failed. As root.
# Everything it writes stays in <build>/scratch/ (or $SYSTEM_MGMT_SCRATCH).
#
#   [SYSTEM_MGMT_SCRATCH=dir] bench/run_soak.sh [build-dir=build] [seconds=$SOAK_SECONDS or 600]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"

if [ ! -x "$build/src/app/system_mgmt" ]; then
  echo "bench/run_soak.sh: $build/src/app/system_mgmt is not built (ninja -C $build system_mgmt)" >&2
  exit 2
fi
if [ ! -x "$root/tests/sandbox/peers/node_modules/.bin/s3rver" ]; then
  echo "bench/run_soak.sh: s3rver is not installed (scripts/install-deps.sh)" >&2
  exit 2
fi

scratch="${SYSTEM_MGMT_SCRATCH:-$build/scratch}"
mkdir -p "$scratch"
export SOAK_SECONDS="${2:-${SOAK_SECONDS:-600}}"
export SYSTEM_MGMT_BIN="$build/src/app/system_mgmt"
export SYSTEM_MGMT_SCRATCH="$(cd "$scratch" && pwd)"
export TMPDIR="$SYSTEM_MGMT_SCRATCH"
exec /usr/bin/python3 "$root/bench/soak_bench.py"
