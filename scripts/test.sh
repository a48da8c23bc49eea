#!/usr/bin/env bash
# Installs the dependencies, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test with CTest. Usage: scripts/test.sh [extra ctest arguments]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh
bash scripts/check_second_ways.sh

build="${ORVA_BUILD_DIR:-build/asan}"
jobs="$(nproc)"
# Line tables are all a sanitizer report needs (file and line of every frame, inlined ones too) and build
# much faster than full debug information; lld links the large sanitizer executables faster than ld.bfd.
ci_flags=(-DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only)
if command -v ld.lld >/dev/null; then
  ci_flags+=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld
             -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVA_SANITIZE=ON -DORVA_BUILD_BENCH=OFF "${ci_flags[@]}"
cmake --build "$build" --parallel "$jobs"

export AWS_EC2_METADATA_DISABLED=true
export ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:${LSAN_OPTIONS:-}"
cd "$build"
ctest --output-on-failure --parallel "$jobs" --timeout 600 "$@"
