#!/usr/bin/env bash
# The whole test suite, as CI runs it (.ci/run). As root on Debian 12:
#   1. installs the dependencies (scripts/install-deps.sh);
#   2. normal build (build/) and every CTest test, slow ones included;
#   3. ASan+UBSan build (build-asan/) and every test but the slow ones;
#   4. TSan build (build-tsan/) of the test binaries labelled tsan, and those tests;
#   5. fuzz build (build-fuzz/, clang-14) and each fuzzer for FUZZ_SECONDS;
#   6. arm64 (stage_arm64): cross build, tests under qemu, both packages.
# Ends with one line "summary: N passed, N failed[, N skipped]" and a non-zero
# status when anything failed. Stages go on after a failure so one run shows
# everything; STAGES="normal asan" (etc.) runs a subset.
set -uo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

TSAN_TARGETS=(tsan_tests)  # every test binary carrying the tsan label
FUZZ_SECONDS="${FUZZ_SECONDS:-60}"
STAGES="${STAGES:-normal asan tsan fuzz arm64}"
JOBS=2  # the machines have 2 cores, shared

passed=0
failed=0
skipped=0
failures=()

note_failure() {
  failed=$((failed + 1))
  failures+=("$1")
  echo "!!! FAILED: $1"
}

banner() { printf '\n=== %s ===\n' "$*"; }

# Adds the counts of a CTest JUnit report to the totals.
count_junit() {
  local counts
  counts="$(/usr/bin/python3 - "$1" <<'EOF'
import sys, xml.etree.ElementTree as ET
try:
    suite = ET.parse(sys.argv[1]).getroot()
except (OSError, ET.ParseError):
    print("0 0 0"); sys.exit()
cases = suite.findall(".//testcase")
fail = sum(1 for c in cases if c.find("failure") is not None or c.find("error") is not None)
skip = sum(1 for c in cases if c.find("skipped") is not None or c.get("status") in ("notrun", "disabled"))
print(len(cases) - fail - skip, fail, skip)
EOF
)"
  read -r p f s <<<"$counts"
  passed=$((passed + p))
  failed=$((failed + f))
  skipped=$((skipped + s))
  return $((f > 0))
}

# configure <build-dir> <cmake args...>
configure() {
  local dir="$1"
  shift
  mkdir -p "$root/$dir"
  cmake -S "$root" -B "$root/$dir" -G Ninja -C "$root/cmake/test-settings.cmake" "$@" >"$root/$dir/configure.log" 2>&1 || {
    tail -n 40 "$root/$dir/configure.log"
    return 1
  }
}

# run_ctest <build-dir> <name> <ctest args...>
run_ctest() {
  local dir="$1" name="$2"
  shift 2
  local junit="$root/$dir/ctest-junit.xml"
  rm -f "$junit"
  # Tests write only below the build tree (TMPDIR too), never the host's /tmp.
  TMPDIR="$root/$dir/scratch" ctest --test-dir "$root/$dir" --output-on-failure -j"$JOBS" \
    --output-junit "$junit" "$@"
  local status=$?
  if count_junit "$junit" && [ "$status" -ne 0 ]; then
    failed=$((failed + 1))  # ctest failed without a failing test case to count
  fi
  if [ "$status" -ne 0 ]; then
    failures+=("$name")
    echo "!!! FAILED: $name"
  fi
}

stage_normal() {
  banner "normal build (build/)"
  configure build || { note_failure "normal: configure"; return; }
  ninja -C build -j"$JOBS" || { note_failure "normal: build"; return; }
  banner "normal: ctest (all labels, slow included)"
  run_ctest build "normal: ctest"
}

stage_asan() {
  banner "ASan+UBSan build (build-asan/)"
  configure build-asan -DSYSTEM_MGMT_SANITIZE=address -DSYSTEM_MGMT_BUILD_BENCH=OFF ||
    { note_failure "asan: configure"; return; }
  ninja -C build-asan -j"$JOBS" || { note_failure "asan: build"; return; }
  banner "asan: ctest -LE slow"
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    run_ctest build-asan "asan: ctest" -LE slow
}

stage_tsan() {
  banner "TSan build (build-tsan/): ${TSAN_TARGETS[*]}"
  configure build-tsan -DSYSTEM_MGMT_SANITIZE=thread -DSYSTEM_MGMT_BUILD_BENCH=OFF ||
    { note_failure "tsan: configure"; return; }
  ninja -C build-tsan -j"$JOBS" "${TSAN_TARGETS[@]}" || { note_failure "tsan: build"; return; }
  banner "tsan: ctest -L tsan"
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp" run_ctest build-tsan "tsan: ctest" -L tsan
}

stage_fuzz() {
  banner "fuzz build (build-fuzz/, clang-14)"
  CC=clang-14 CXX=clang++-14 configure build-fuzz -DSYSTEM_MGMT_BUILD_FUZZ=ON \
    -DSYSTEM_MGMT_BUILD_TESTS=OFF -DSYSTEM_MGMT_BUILD_BENCH=OFF -DSYSTEM_MGMT_SANITIZE=address ||
    { note_failure "fuzz: configure"; return; }
  local targets=()
  mapfile -t targets < <(grep -v '^$' build-fuzz/fuzz/targets.txt 2>/dev/null)
  if ((${#targets[@]} == 0)); then
    echo "fuzz: no fuzz targets registered, skipped"
    return
  fi
  ninja -C build-fuzz -j"$JOBS" fuzzers || { note_failure "fuzz: build"; return; }
  for t in "${targets[@]}"; do
    banner "fuzz: $t for ${FUZZ_SECONDS}s"
    if fuzz/run.sh "$t" "$FUZZ_SECONDS" build-fuzz; then
      passed=$((passed + 1))
    else
      note_failure "fuzz: $t"
    fi
  done
}

# Cross build for the board (build-arm64/) of the service and the test
# binaries. The unit and integration tests (not slow) run under
# qemu-aarch64-static through CMAKE_CROSSCOMPILING_EMULATOR, while the private
# mosquitto and the other peers they start stay native; the start-up and
# device-info e2e files run the arm64 system_mgmt under the emulator in the
# sandbox. Then both packages, with throw-away device-data values, checked by
# tests/packaging/test_package.py and lintian.
ARM64_E2E='^e2e\.test_(app|device)$'
stage_arm64() {
  banner "arm64 cross build (build-arm64/)"
  configure build-arm64 --toolchain "$root/cmake/toolchains/aarch64-linux-gnu.cmake" \
    -DSYSTEM_MGMT_BUILD_BENCH=OFF || { note_failure "arm64: configure"; return; }
  ninja -C build-arm64 -j"$JOBS" || { note_failure "arm64: build"; return; }
  banner "arm64: ctest -L 'unit|integration' -LE slow, under qemu"
  run_ctest build-arm64 "arm64: unit+integration" -L 'unit|integration' -LE slow
  banner "arm64: e2e start-up and device info, system_mgmt under qemu"
  run_ctest build-arm64 "arm64: e2e" -R "$ARM64_E2E"

  banner "packages (dist/)"
  # Throw-away values for the test packages, through the environment as for
  # a real one: the test settings' values, so the two test trees are reused.
  local password mask
  password="$(sed -n 's/^set(SYSTEM_MGMT_DEVINFO_PASSWORD "\(.*\)" CACHE.*/\1/p' cmake/test-settings.cmake)"
  mask="$(sed -n 's/^set(SYSTEM_MGMT_DEVINFO_MASK "\(.*\)" CACHE.*/\1/p' cmake/test-settings.cmake)"
  local -A debs=()
  local arch dir
  for arch in amd64 arm64; do
    dir=build
    [ "$arch" = arm64 ] && dir=build-arm64
    [ -f "$dir/CMakeCache.txt" ] || configure "$dir" || { note_failure "package $arch: configure"; continue; }
    if debs[$arch]="$(SYSTEM_MGMT_DEVINFO_PASSWORD="$password" SYSTEM_MGMT_DEVINFO_MASK="$mask" \
      bash scripts/package.sh "$arch" "$dir" | tail -n 1)"; then
      echo "${debs[$arch]}"
      debs[$arch]="${debs[$arch]%% *}"
    else
      note_failure "package $arch"
      unset "debs[$arch]"
    fi
  done
  banner "packages: tests/packaging/test_package.py"
  mkdir -p "$root/build/scratch"
  if SYSTEM_MGMT_DEB_AMD64="${debs[amd64]:-}" SYSTEM_MGMT_DEB_ARM64="${debs[arm64]:-}" \
    SYSTEM_MGMT_DEVINFO_PASSWORD="$password" SYSTEM_MGMT_DEVINFO_MASK="$mask" \
    SYSTEM_MGMT_SCRATCH="$root/build/scratch" TMPDIR="$root/build/scratch" PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 tests/packaging/test_package.py; then
    passed=$((passed + 1))
  else
    note_failure "packages: test_package.py"
  fi
  banner "packages: lintian"
  for arch in "${!debs[@]}"; do
    # Tags explained in the README (Install and packages) are suppressed there.
    if lintian --pedantic --display-info --fail-on error,warning,info,pedantic \
      --suppress-tags-from-file packaging/lintian-explained "${debs[$arch]}"; then
      passed=$((passed + 1))
    else
      note_failure "lintian $arch"
    fi
  done
}

# The folder-to-folder include table (scripts/check_layers.py).
check_layers() {
  banner "layers: scripts/lint.sh --layers"
  if bash scripts/lint.sh --layers; then
    passed=$((passed + 1))
  else
    note_failure "layers"
  fi
}

started=$SECONDS
check_layers
banner "installing dependencies"
if ! bash scripts/install-deps.sh; then
  note_failure "install-deps"
else
  for stage in $STAGES; do
    case "$stage" in
      normal | asan | tsan | fuzz | arm64)
        stage_started=$SECONDS
        "stage_$stage"
        echo "--- stage $stage: $((SECONDS - stage_started)) s"
        ;;
      *) note_failure "unknown stage $stage" ;;
    esac
  done
fi

banner "done in $(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s"
for f in "${failures[@]}"; do
  echo "failed: $f"
done
echo "summary: $passed passed, $failed failed, $skipped skipped"
((${#failures[@]} == 0))
