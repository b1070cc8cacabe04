#!/usr/bin/env bash
# Configures and builds everything.
#   scripts/build.sh          g++ into build/, warnings are errors
#   scripts/build.sh asan     clang++ with AddressSanitizer and
#                             UndefinedBehaviorSanitizer into build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-gcc}" in
  gcc)
    cmake -S . -B build -G Ninja -DZARP_WERROR=ON >/dev/null
    cmake --build build -j "$(nproc)"
    ;;
  asan)
    sanitize="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
    cmake -S . -B build-asan -G Ninja \
      -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
      -DCMAKE_CXX_FLAGS="$sanitize" \
      -DCMAKE_EXE_LINKER_FLAGS="$sanitize" \
      -DZARP_BUILD_BENCH=OFF >/dev/null
    cmake --build build-asan -j "$(nproc)"
    ;;
  *)
    echo "usage: scripts/build.sh [gcc|asan]" >&2
    exit 2
    ;;
esac
