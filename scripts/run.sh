#!/usr/bin/env bash
# Sets up, builds and starts the project daemon (zarp-project-daemon). It
# watches the projects registered in
# ${XDG_CONFIG_HOME:-$HOME/.config}/zarp-local/project_manifest.json,
# answers queries on 127.0.0.1:7047 and publishes updates on 127.0.0.1:7048
# until it is stopped (Ctrl-C).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh gcc -DZARP_BUILD_TESTS=OFF -DZARP_LINE_TABLES=ON
exec build/bin/zarp-project-daemon
