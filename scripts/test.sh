#!/usr/bin/env bash
# Installs the dependencies and runs the test stages, each under a heading of its own; a failure in any stage
# ends the whole run with a failure:
#   1. AddressSanitizer and UndefinedBehaviorSanitizer: everything is built and every test runs (CTest).
#   2. No sanitizer: the libraries, every benchmark program (compiled, not run) and image_tests, whose death
#      tests include reading a reply when memory runs out (a sanitizer's allocator ends the process there), and
#      the family matrix (media_matrix_tests: every container, codec and shape of media through every path,
#      against ffmpeg), which runs here only: its hundreds of files would take the sanitizer stage hours.
#   3. ThreadSanitizer: every test of orva_core_tests (the worker pools, asyncify and syncify among them), of
#      clients_tests (the transfers, their cancels and a shared session's concurrent ones among them) and of
#      pipeline_tests (a router's index build, whose outcome callers on several threads share).
# Usage: scripts/test.sh [extra ctest arguments for the first stage]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

stage() {
  printf '\n==== %s ====\n\n' "$*"
}

stage "Dependencies and source checks"
bash scripts/install-deps.sh
bash scripts/check_second_ways.sh

jobs="$(nproc)"
# Line tables are all a sanitizer report needs (file and line of every frame, inlined ones too) and build
# much faster than full debug information; lld links the large sanitizer executables faster than ld.bfd.
line_tables=(-DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only)
linker=()
if command -v ld.lld >/dev/null; then
  linker=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld
          -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld)
fi
export AWS_EC2_METADATA_DISABLED=true

stage "AddressSanitizer and UndefinedBehaviorSanitizer: build everything, run every test"
build="${ORVA_BUILD_DIR:-build/asan}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVA_SANITIZE=ON -DORVA_BUILD_BENCH=OFF \
  "${line_tables[@]}" "${linker[@]}"
cmake --build "$build" --parallel "$jobs"
# Two files' own functions of one name and other parameters compile into one overload set in a unity unit.
python3 scripts/check_unity_names.py "$build"
(
  export ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}"
  export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:${LSAN_OPTIONS:-}"
  cd "$build"
  # Not the open-ended fuzzing (label fuzz_explore): its random inputs and per-input time limit would decide
  # a run by chance. The fuzz targets run over their seeds here; fuzz by hand with ctest -L '^fuzz_explore$'.
  # Nor the family matrix (label media_matrix), which the next stage runs.
  ctest --output-on-failure --parallel "$jobs" --timeout 600 -LE '^(fuzz_explore|media_matrix)$' "$@"
)

# Only what each of the next two stages runs is built, without debug information (no debugger reads it) or
# with line tables (a race report's frames), and without the examples.
stage "No sanitizer: build the benchmarks, image_tests and the family matrix, run the death tests and the matrix"
plain="${ORVA_PLAIN_BUILD_DIR:-build/plain}"
cmake -S . -B "$plain" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVA_BUILD_BENCH=ON -DORVA_BUILD_EXAMPLES=OFF \
  -DCMAKE_CXX_FLAGS_DEBUG=-g0 -DCMAKE_C_FLAGS_DEBUG=-g0 "${linker[@]}"
cmake --build "$plain" --parallel "$jobs" --target orva_benchmarks image_tests media_matrix_tests
(cd "$plain" && ctest --output-on-failure --no-tests=error --parallel "$jobs" --timeout 600 \
  -R '^StructuredCaptionDeathTest$')
# A row of the matrix waits on its pipelines and ffmpeg about half its time: two parts a core keep the cores busy.
(cd "$plain" && ctest --output-on-failure --no-tests=error --parallel "$((jobs * 2))" --timeout 900 -L '^media_matrix$')

stage "ThreadSanitizer: build orva_core_tests, clients_tests and pipeline_tests, run their tests"
tsan="${ORVA_TSAN_BUILD_DIR:-build/tsan}"
cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVA_SANITIZE_THREAD=ON -DORVA_BUILD_BENCH=OFF \
  -DORVA_BUILD_EXAMPLES=OFF "${line_tables[@]}" "${linker[@]}"
cmake --build "$tsan" --parallel "$jobs" --target orva_core_tests clients_tests pipeline_tests
(
  cd "$tsan"
  # Every test of the three programs (the two pipeline-stall tests skip themselves in this build: see them).
  ctest --output-on-failure --no-tests=error --parallel "$jobs" --timeout 600 -L '^(clients|pipeline|orva_core)$'
)
