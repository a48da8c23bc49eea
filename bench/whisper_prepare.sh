#!/usr/bin/env bash
# Runs bench_whisper_prepare: installs sox from Debian when it is missing, builds the benchmark outside
# the checkout (in $ORVA_BENCH_BUILD, default ${TMPDIR:-/tmp}/orva_bench_release) and runs it. Extra
# arguments go to the benchmark (--rounds N).
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v sox >/dev/null; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends sox ||
    { $SUDO apt-get update -q && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends sox; }
fi
build="${ORVA_BENCH_BUILD:-${TMPDIR:-/tmp}/orva_bench_release}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVA_BUILD_TESTS=OFF -DORVA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j3 --target bench_whisper_prepare
"$build/bench/bench_whisper_prepare" "$@"
