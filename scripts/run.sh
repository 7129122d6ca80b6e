#!/usr/bin/env bash
# Installs the dependencies, builds system_mgmt (build/) and runs it with -d
# on a simulated board in the sandbox, with its private mosquitto on
# 127.0.0.1:1883, until Ctrl-C. As root on Debian 12.
# A second shell reaches the sandbox with scripts/sandbox-shell.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh: run as root (the sandbox uses mount and network namespaces)" >&2
  exit 1
fi

bash scripts/install-deps.sh
cmake -S "$root" -B "$root/build" -G Ninja -C "$root/cmake/test-settings.cmake" >/dev/null
ninja -C "$root/build" -j2 system_mgmt smctl

mkdir -p "$root/build/scratch"
export SYSTEM_MGMT_BIN="$root/build/src/app/system_mgmt"
export SYSTEM_MGMT_SCRATCH="$root/build/scratch"
export TMPDIR="$root/build/scratch"
exec /usr/bin/python3 "$root/tests/sandbox/demo_board.py"
