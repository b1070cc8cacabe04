#!/usr/bin/env bash
# Configures and builds everything.
#   scripts/build.sh [gcc] [cmake options]   g++ into build/, warnings are errors
#   scripts/build.sh check [cmake options]   g++ checks every file into
#                                            build-check/ without generating
#                                            code (scripts/gcc_check.py)
#   scripts/build.sh asan [cmake options]    clang++ with AddressSanitizer and
#                                            UndefinedBehaviorSanitizer into
#                                            build-asan/, warnings are errors
# Further arguments are passed to CMake (for example -DZARP_BUILD_TESTS=OFF).
# ZARP_BUILD_TARGETS, a list of targets separated by spaces, builds only
# those (and what they need) in place of everything.
# ZARP_BUILD_JOBS sets how many files compile at once; by default one per
# processor, and half the processors (at least two) for the optimised g++
# build. Where processors share cores (hyperthreads, or a virtual machine
# whose processors outnumber its host's cores), optimising on every
# processor made each unit about twice as slow for about a tenth less wall
# time: a fresh optimised build with the tests took 45 CPU-minutes with 8
# jobs on 8 processors and 26 with 4, its slowest unit 31 s and 18 s. The
# other two builds gained little from fewer jobs and took longer.
set -euo pipefail
cd "$(dirname "$0")/.."
processors="$(nproc)"
mode="${1:-gcc}"
if [ "$mode" = gcc ]; then
  export ZARP_BUILD_JOBS="${ZARP_BUILD_JOBS:-$(( processors / 2 > 2 ? processors / 2 : 2 ))}"
else
  export ZARP_BUILD_JOBS="${ZARP_BUILD_JOBS:-$processors}"
fi
shift || true
case "$mode" in
  gcc)
    cmake -S . -B build -G Ninja -DZARP_WERROR=ON "$@" >/dev/null
    targets=()
    for t in ${ZARP_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
    cmake --build build -j "$ZARP_BUILD_JOBS" "${targets[@]}"
    ;;
  check)
    # Without code generation, loading a precompiled header costs g++ more
    # than parsing the headers once per target.
    cmake -S . -B build-check -G Ninja -DCMAKE_CXX_COMPILER=g++ -DZARP_WERROR=ON \
      -DZARP_LINE_TABLES=OFF -DZARP_WHOLE_UNITS=ON -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON "$@" >/dev/null
    python3 scripts/gcc_check.py build-check
    ;;
  asan)
    cmake -S . -B build-asan -G Ninja \
      -DCMAKE_CXX_COMPILER=clang++ \
      -DZARP_SANITIZE=ON \
      -DZARP_WERROR=ON \
      -DZARP_BUILD_BENCH=OFF "$@" >/dev/null
    cmake --build build-asan -j "$ZARP_BUILD_JOBS"
    ;;
  *)
    echo "usage: scripts/build.sh [gcc|check|asan] [cmake options]" >&2
    exit 2
    ;;
esac
