#!/usr/bin/env bash
# The whole test suite, as CI runs it (.ci/run). As root on Debian 12:
#   1. installs the dependencies (scripts/install-deps.sh);
#   2. normal build (build/) and every CTest test, slow ones included;
#   3. ASan+UBSan build (build-asan/, clang-14) and every test but the slow ones;
#   4. arm64: cross build (build-arm64/), tests under qemu, both packages;
#   5. TSan build (build-tsan/) of the test binaries labelled tsan, and those tests;
#   6. fuzz build (build-fuzz/, clang-14) and each fuzzer for FUZZ_SECONDS, two at a time.
# A stage's tests run while the next stage builds. Ends with one line
# "summary: N passed, N failed[, N skipped]" and a non-zero status when
# anything failed. Stages go on after a failure so one run shows everything;
# STAGES="normal asan" (etc.) runs a subset.
set -uo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

TSAN_TARGETS=(tsan_tests)  # every test binary carrying the tsan label
FUZZ_SECONDS="${FUZZ_SECONDS:-60}"
STAGES="${STAGES:-normal asan arm64 tsan fuzz}"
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

# What the suite's trees compile with, beyond the test settings: line tables
# only (reports keep file and line; -g costs a fifth more compile time) and
# unity batches of up to 8 files (the heavy headers, json, spdlog and gtest,
# parsed and instantiated once per batch instead of once per file: half the
# compile time of a test binary's files).
TREE_ARGS=(
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  -DCMAKE_UNITY_BUILD=ON
  -DCMAKE_UNITY_BUILD_BATCH_SIZE=8
)

# build_tree <build-dir> [targets...]: ninja, then the CPU time it took,
# which unlike the wall time hardly depends on what else runs beside it. In a
# subshell, so test halves that end meanwhile are not counted with it.
build_tree() (
  dir="$1"
  shift
  TIMEFORMAT="--- $dir: compile and link CPU %0U s user, %0S s system"
  time ninja -C "$dir" -j"$JOBS" "$@"
)

# configure <build-dir> <cmake args...>
configure() {
  local dir="$1"
  shift
  mkdir -p "$root/$dir"
  cmake -S "$root" -B "$root/$dir" -G Ninja -C "$root/cmake/test-settings.cmake" "${TREE_ARGS[@]}" "$@" \
    >"$root/$dir/configure.log" 2>&1 || {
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

# Each stage is a build and a test half. The test half of one stage runs in
# the background while the next stage builds (tests mostly wait on brokers,
# peers and scripts, so the two share the cores well); its output goes to
# <build-dir>/stage-test.log and is printed when it ends.

build_normal() {
  banner "normal build (build/)"
  configure build || { note_failure "normal: configure"; return 1; }
  build_tree build || { note_failure "normal: build"; return 1; }
}
test_normal() {
  banner "normal: ctest (all labels, slow included)"
  run_ctest build "normal: ctest"
}

# clang for this tree: it compiles the sanitized code in two thirds of gcc's
# CPU time, and the tests meet a second compiler's warnings (the other trees
# are gcc's).
build_asan() {
  banner "ASan+UBSan build (build-asan/, clang-14)"
  CC=clang-14 CXX=clang++-14 configure build-asan -DSYSTEM_MGMT_SANITIZE=address \
    -DSYSTEM_MGMT_BUILD_BENCH=OFF ||
    { note_failure "asan: configure"; return 1; }
  build_tree build-asan || { note_failure "asan: build"; return 1; }
}
test_asan() {
  banner "asan: ctest -LE slow"
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    run_ctest build-asan "asan: ctest" -LE slow
}

build_tsan() {
  banner "TSan build (build-tsan/): ${TSAN_TARGETS[*]}"
  configure build-tsan -DSYSTEM_MGMT_SANITIZE=thread -DSYSTEM_MGMT_BUILD_BENCH=OFF ||
    { note_failure "tsan: configure"; return 1; }
  build_tree build-tsan "${TSAN_TARGETS[@]}" || { note_failure "tsan: build"; return 1; }
}
test_tsan() {
  banner "tsan: ctest -L tsan"
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp" run_ctest build-tsan "tsan: ctest" -L tsan
}

fuzz_targets=()
build_fuzz() {
  banner "fuzz build (build-fuzz/, clang-14)"
  CC=clang-14 CXX=clang++-14 configure build-fuzz -DSYSTEM_MGMT_BUILD_FUZZ=ON \
    -DSYSTEM_MGMT_BUILD_TESTS=OFF -DSYSTEM_MGMT_BUILD_BENCH=OFF -DSYSTEM_MGMT_SANITIZE=address ||
    { note_failure "fuzz: configure"; return 1; }
  mapfile -t fuzz_targets < <(grep -v '^$' build-fuzz/fuzz/targets.txt 2>/dev/null)
  if ((${#fuzz_targets[@]} == 0)); then
    echo "fuzz: no fuzz targets registered, skipped"
    return 1
  fi
  build_tree build-fuzz fuzzers || { note_failure "fuzz: build"; return 1; }
}
# The fuzzers run $JOBS at a time, each on one core.
test_fuzz() {
  local t running=()
  for t in "${fuzz_targets[@]}"; do
    if ((${#running[@]} >= JOBS)); then
      wait_fuzzer "${running[0]}"
      running=("${running[@]:1}")
    fi
    fuzz/run.sh "$t" "$FUZZ_SECONDS" build-fuzz >"build-fuzz/fuzz-$t.log" 2>&1 &
    running+=("$t:$!")
  done
  for t in "${running[@]}"; do
    wait_fuzzer "$t"
  done
}
wait_fuzzer() {
  local t="${1%%:*}" pid="${1##*:}"
  wait "$pid"
  local status=$?
  banner "fuzz: $t for ${FUZZ_SECONDS}s"
  cat "build-fuzz/fuzz-$t.log"
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
  else
    note_failure "fuzz: $t"
  fi
}

# Cross build for the board (build-arm64/) of the service and the test
# binaries. The unit and integration tests (not slow) run under
# qemu-aarch64-static through CMAKE_CROSSCOMPILING_EMULATOR, while the private
# mosquitto and the other peers they start stay native; the start-up and
# device-info e2e files run the arm64 system_mgmt under the emulator in the
# sandbox. Then both packages, with throw-away device-data values, checked by
# tests/packaging/test_package.py and lintian.
ARM64_E2E='^e2e\.test_(app|device)$'
build_arm64() {
  banner "arm64 cross build (build-arm64/)"
  configure build-arm64 --toolchain "$root/cmake/toolchains/aarch64-linux-gnu.cmake" \
    -DSYSTEM_MGMT_BUILD_BENCH=OFF || { note_failure "arm64: configure"; return 1; }
  build_tree build-arm64 || { note_failure "arm64: build"; return 1; }
}
test_arm64() {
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

# The test half of one stage, in the background: its own counts go to
# build/stage-<stage>.result (passed failed skipped, then one failure per
# line). Up to two test halves run beside the next build: the builds keep the
# cores busy back to back while the tests, which mostly wait, overlap them;
# a third waits for the oldest (so the arm64 packages never reconfigure build/
# under the normal tests).
pending=()  # "stage:pid", oldest first
MAX_PENDING=2
start_tests() {
  local stage="$1"
  while ((${#pending[@]} >= MAX_PENDING)); do
    finish_oldest_tests
  done
  mkdir -p "$root/build"
  (
    passed=0 failed=0 skipped=0 failures=()
    tests_started=$SECONDS
    "test_$stage"
    echo "--- stage $stage: tests $((SECONDS - tests_started)) s (ended at $((SECONDS - started)) s)"
    { echo "$passed $failed $skipped"; printf '%s\n' "${failures[@]}"; } >"$root/build/stage-$stage.result"
  ) >"$root/build/stage-$stage.log" 2>&1 &
  pending+=("$stage:$!")
}
finish_oldest_tests() {
  ((${#pending[@]})) || return 0
  local stage="${pending[0]%%:*}" pid="${pending[0]##*:}" p f s name
  pending=("${pending[@]:1}")
  local result="$root/build/stage-$stage.result"
  wait "$pid"
  cat "$root/build/stage-$stage.log"
  if [ ! -s "$result" ]; then
    note_failure "$stage: tests ended without a result"
    return
  fi
  { read -r p f s; while IFS= read -r name; do [ -n "$name" ] && failures+=("$name"); done; } <"$result"
  passed=$((passed + p))
  failed=$((failed + f))
  skipped=$((skipped + s))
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
        build_ok=1
        "build_$stage" || build_ok=0
        echo "--- stage $stage: build $((SECONDS - stage_started)) s (ended at $((SECONDS - started)) s)"
        ((build_ok)) && start_tests "$stage"
        ;;
      *) note_failure "unknown stage $stage" ;;
    esac
  done
  while ((${#pending[@]})); do
    finish_oldest_tests
  done
fi

banner "done in $(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s"
for f in "${failures[@]}"; do
  echo "failed: $f"
done
echo "summary: $passed passed, $failed failed, $skipped skipped"
((${#failures[@]} == 0))
