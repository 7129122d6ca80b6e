#!/usr/bin/env bash
# Checks formatting (clang-format 14) and runs clang-tidy over src/ using the
# compile commands of the normal build (build/). Not part of the test command.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f build/compile_commands.json ] || cmake -S . -B build -G Ninja -C cmake/test-settings.cmake >/dev/null
mapfile -t files < <(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'fuzz/*.cpp' 'bench/*.cpp')
clang-format --dry-run --Werror "${files[@]}"
mapfile -t sources < <(git ls-files 'src/*.cpp')
clang-tidy -p build --quiet "${sources[@]}"
