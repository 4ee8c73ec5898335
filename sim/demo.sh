#!/usr/bin/env bash
# The main job in the simulated appliance. Until the appliance and the update
# sequence exist, this says so plainly and runs the tests of what exists.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "demo: the simulated appliance and the update sequence are not built yet."
echo "demo: showing what exists: the core library's unit tests."
ctest --test-dir build --output-on-failure
