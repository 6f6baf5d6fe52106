#!/usr/bin/env bash
# Builds everything and runs all tests.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/deps.sh" --test
"$here/scripts/build.sh" -DBRIMLET_TESTS=ON
cd "$here/build"
ctest --output-on-failure -j2
