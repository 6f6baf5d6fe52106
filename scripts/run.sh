#!/usr/bin/env bash
# Builds the relay and runs it; arguments go to brimlet-relay.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/deps.sh"
"$here/scripts/build.sh" -DBRIMLET_TESTS=OFF >&2
exec "$here/build/brimlet-relay" "$@"
