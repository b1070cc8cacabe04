#!/usr/bin/env bash
# Sets up, builds and starts the desktop program (zarp-desktop): its window
# shows the embedded front end, and its set-up finds the project daemon on
# 127.0.0.1:7047 or launches build/bin/zarp-project-daemon beside it. Without
# a display (neither DISPLAY nor WAYLAND_DISPLAY set) the window opens on a
# virtual one (Xvfb). It runs until the window is closed (or Ctrl-C); the
# daemon goes on running.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# A warning that another compiler version adds must not stop a user's build:
# the checks of the test command and the developers' builds treat warnings as
# errors.
# Only the programs are built: the window, the daemon that it launches and
# the same program without its window (zarp-desktop-headless), not the tests
# or the benchmarks.
ZARP_BUILD_TARGETS="zarp-desktop zarp-project-daemon zarp-desktop-headless" \
  scripts/build.sh gcc -DZARP_BUILD_TESTS=OFF -DZARP_LINE_TABLES=ON -DZARP_WERROR=OFF
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display; the window opens on a virtual one (xvfb-run)" >&2
  exec xvfb-run -a build/bin/zarp-desktop
fi
exec build/bin/zarp-desktop
