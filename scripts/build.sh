#!/usr/bin/env bash
# Configures and builds into build/ (extra arguments go to cmake's configure step).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
# Paths relative to the checkout, and objects not tied to the build directory (which
# debug builds otherwise are), let ccache reuse objects across clones; depend mode takes the
# header list from the compiler instead of preprocessing every file a second time.
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build build
