#!/usr/bin/env bash
# Sets up and builds Zarp. The programs are not built yet: this builds the
# libraries (and benchmarks) only.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
echo "Built the Zarp libraries into build/ (the programs come later)."
