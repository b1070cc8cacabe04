#!/usr/bin/env bash
# Sets up, builds and runs every test.
#   scripts/test.sh [ctest options]
# 1. g++ checks that the libraries, the programs and the benchmarks compile
#    without a warning (warnings are errors): every file is parsed, checked
#    and instantiated, but no code is generated (scripts/gcc_check.py, into
#    build-check/). Warnings that need the optimiser show in the optimised
#    builds: scripts/run.sh and ZARP_GCC_TESTS=1.
# 2. clang++ builds everything with the tests under AddressSanitizer and
#    UndefinedBehaviorSanitizer into build-asan/ (warnings are errors), and
#    every test runs there, once: any failure, or a sanitizer report,
#    fails the run.
# Each test is compiled and run once, under the sanitizers: a second, plain
# run of the same tests would double the cost of the run for little gain.
# ZARP_GCC_TESTS=1 builds the optimised g++ build with the tests in build/
# and runs them there as well. Extra arguments go to every ctest run.
# ZARP_BUILD_JOBS bounds the tests run at once as it bounds the builds'
# compile jobs (by default one per processor); "-j N" among the arguments
# sets the tests' number alone.
# Before anything else it checks that nothing listens on the daemon's ports
# 127.0.0.1:7047 and 7048, which the tests that start the real daemon need
# (scripts/ports_free.sh): it names the process that holds one and exits
# with status 1, before anything is installed or built.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/ports_free.sh
scripts/setup.sh
# A full disk is the most common way for a test machine to fail a build.
echo "disk before the builds: $(df -h . | tail -1)"

if [ "${ZARP_GCC_TESTS:-0}" = 1 ]; then
  scripts/build.sh gcc -DZARP_BUILD_TESTS=ON
  ctest --test-dir build --output-on-failure -j "${ZARP_BUILD_JOBS:-$(nproc)}" "$@"
else
  scripts/build.sh check -DZARP_BUILD_TESTS=OFF
fi

scripts/build.sh asan
echo "disk after the builds: $(df -h . | tail -1)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir build-asan --output-on-failure -j "${ZARP_BUILD_JOBS:-$(nproc)}" "$@"
