#!/usr/bin/env bash
# Checks the layer table of includes (scripts/check_layers.py), formatting
# (clang-format 14) and runs clang-tidy over src/ using the compile commands
# of the normal build (build/). `lint.sh --layers` runs only the layer check,
# which the test command runs too.
set -euo pipefail
cd "$(dirname "$0")/.."
/usr/bin/python3 scripts/check_layers.py
[ "${1:-}" = "--layers" ] && exit 0
[ -f build/compile_commands.json ] || cmake -S . -B build -G Ninja -C cmake/test-settings.cmake >/dev/null
mapfile -t files < <(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'fuzz/*.cpp' 'bench/*.cpp')
clang-format --dry-run --Werror "${files[@]}"
mapfile -t sources < <(git ls-files 'src/*.cpp')
clang-tidy -p build --quiet "${sources[@]}"
