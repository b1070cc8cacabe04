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
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-gcc}"
shift || true
case "$mode" in
  gcc)
    cmake -S . -B build -G Ninja -DZARP_WERROR=ON "$@" >/dev/null
    cmake --build build -j "$(nproc)"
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
    cmake --build build-asan -j "$(nproc)"
    ;;
  *)
    echo "usage: scripts/build.sh [gcc|check|asan] [cmake options]" >&2
    exit 2
    ;;
esac
