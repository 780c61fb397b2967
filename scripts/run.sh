#!/usr/bin/env bash
# The main job: set up, build, and flash the simulated controller from the command line.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh default
echo "Built: $(ls build/default/src/*/ 2>/dev/null | grep -E '^tevoro-' | tr '\n' ' ')"
