#!/usr/bin/env bash
# Installs everything the build, the tests and the sandbox need, from Debian
# packages (apt-get) and the npm registry. Safe to run again: it only installs
# what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # build
  build-essential cmake ninja-build pkg-config git
  # libraries
  libpaho-mqtt-dev libspdlog-dev libfmt-dev nlohmann-json3-dev libcjson-dev
  libboost-program-options-dev libcurl4-openssl-dev libssl-dev libcrypto++-dev
  libsystemd-dev  # sd_notify: ready, watchdog, status
  # tests and sandbox
  googletest libgtest-dev libgmock-dev mosquitto mosquitto-clients openssl python3
  python3-botocore iproute2 util-linux procps curl
  # fuzzing and sanitizers
  clang-14 libclang-rt-14-dev
  python3-paho-mqtt
  libcli11-dev  # smctl options
  # packages and the unit check
  dpkg-dev lintian systemd
  # arm64: cross compiler and user-mode emulator
  crossbuild-essential-arm64 qemu-user-static
)
# The arm64 variants of every library package the build links (nlohmann-json3-dev
# is architecture-independent).
arm64_packages=(
  libpaho-mqtt-dev libspdlog-dev libfmt-dev libcjson-dev libboost-program-options-dev
  libcurl4-openssl-dev libssl-dev libcrypto++-dev libgtest-dev libgmock-dev
  libsystemd-dev
)
# The S3 test server runs on Node.js; a machine that already has node with its
# own npm keeps it (Debian's npm conflicts with other node builds).
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}" "${arm64_packages[@]/%/:arm64}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    dpkg --add-architecture arm64
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The mosquitto package enables a system broker on port 1883; the project never
# uses it (every test starts its own broker), so keep it from holding the port.
if command -v systemctl >/dev/null 2>&1 && systemctl is-enabled mosquitto >/dev/null 2>&1; then
  systemctl disable --now mosquitto >/dev/null 2>&1 || true
fi

# s3rver (S3 protocol on loopback) for the upload tests, pinned by the lock file.
if [ -f tests/sandbox/peers/package.json ] && [ ! -x tests/sandbox/peers/node_modules/.bin/s3rver ]; then
  (cd tests/sandbox/peers && npm ci --no-audit --no-fund --loglevel=error)
fi
