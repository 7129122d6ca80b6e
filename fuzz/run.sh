#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time on a copy of its seed corpus
# (fuzz/corpus/<target>/), so the checked-in corpus stays as it is. Exits
# non-zero when the fuzzer finds a crash, a leak or a timeout; the input is
# left in <build>/fuzz-run/<target>/artifacts/.
#
#   fuzz/run.sh <target> [seconds=60] [build-dir=build-fuzz]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
target="${1:?usage: fuzz/run.sh <target> [seconds] [build-dir]}"
seconds="${2:-60}"
build="$(cd "${3:-$root/build-fuzz}" && pwd)"

exe="$build/fuzz/$target"
if [ ! -x "$exe" ]; then
  echo "fuzz/run.sh: $exe is not built (ninja -C $build fuzzers)" >&2
  exit 2
fi

work="$build/fuzz-run/$target"
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts" "$work/tmp"
if [ -d "$root/fuzz/corpus/$target" ]; then
  cp -a "$root/fuzz/corpus/$target/." "$work/corpus/"
fi
export TMPDIR="$work/tmp"

echo "fuzz/run.sh: $target for ${seconds}s, corpus $(ls "$work/corpus" | wc -l) file(s)"
"$exe" "$work/corpus" \
  -max_total_time="$seconds" \
  -timeout=25 \
  -rss_limit_mb=2048 \
  -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" 2>"$work/fuzz.log" || {
  status=$?
  tail -n 60 "$work/fuzz.log" >&2
  echo "fuzz/run.sh: $target FAILED (status $status), inputs in $work/artifacts/" >&2
  exit 1
}
grep -E '^stat::(number_of_executed_units|new_units_added|peak_rss_mb)' "$work/fuzz.log" || true
echo "fuzz/run.sh: $target passed"
