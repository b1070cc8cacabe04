#!/usr/bin/env bash
# Sets up, builds and runs every test twice: built by g++ (warnings are
# errors), then by clang++ under AddressSanitizer and
# UndefinedBehaviorSanitizer. Any failure, or any sanitizer report, fails
# the run. Extra arguments go to both ctest runs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

scripts/build.sh gcc
ctest --test-dir build --output-on-failure -j "$(nproc)" "$@"

scripts/build.sh asan
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir build-asan --output-on-failure -j "$(nproc)" "$@"
