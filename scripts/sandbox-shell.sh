#!/usr/bin/env bash
# Opens a shell (or runs a command) inside the sandbox of a running
# scripts/run.sh: same network namespace (its mosquitto on 127.0.0.1:1883)
# and same mounts. --root also chroots into the demo board's root.
#
#   scripts/sandbox-shell.sh [--root] [command ...]
#   e.g. scripts/sandbox-shell.sh mosquitto_pub -h 127.0.0.1 -t system/request \
#          -m '{"jsonrpc":"2.0","id":1,"method":"system.get_device_info"}'
set -euo pipefail
cd "$(dirname "$0")/.."
scratch="${SYSTEM_MGMT_SCRATCH:-$PWD/build/scratch}"
export PATH="$PWD/build/src/smctl:$PATH"  # smctl, built with the service (not under --root)

chroot_root=0
if [ "${1:-}" = "--root" ]; then
  chroot_root=1
  shift
fi
if [ ! -s "$scratch/demo.pid" ]; then
  echo "sandbox-shell: no running demo board (start scripts/run.sh first)" >&2
  exit 1
fi
pid="$(cat "$scratch/demo.pid")"
if ! kill -0 "$pid" 2>/dev/null; then
  echo "sandbox-shell: the demo board ($pid) is gone" >&2
  exit 1
fi
(($#)) || set -- bash
if ((chroot_root)); then
  exec nsenter --target "$pid" --net --mount -- chroot "$(cat "$scratch/demo.root")" "$@"
fi
exec nsenter --target "$pid" --net --mount -- "$@"
