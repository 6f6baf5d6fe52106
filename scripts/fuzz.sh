#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) into build-fuzz and runs
# each for SECONDS (default 60), or only the targets named after SECONDS. New inputs
# gather in build-fuzz/corpus/<target>; a crashing input is kept as
# build-fuzz/artifacts/<target>-crash-*, and any crash makes the script fail. Stacks
# here are unsymbolized (no llvm-symbolizer); build/fuzz/replay_<target> FILE replays
# an input with the test build's readable stack.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
shift || true
"$here/scripts/deps.sh" --fuzz
cd "$here"
export CCACHE_BASEDIR="$here"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
  -DBRIMLET_TESTS=OFF -DBRIMLET_FUZZ=ON -DBRIMLET_SANITIZE=fuzzer-no-link,address,undefined >/dev/null
if (($#)); then
  targets=("$@")
else
  targets=()
  for f in fuzz/targets/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
cmake --build build-fuzz -j2 --target "${targets[@]/#/fuzz_}"

failed=()
mkdir -p build-fuzz/artifacts
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t"
  log="build-fuzz/$t.log"
  # New inputs go to the first folder; the seeds in the repository stay as they are.
  if "build-fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="build-fuzz/artifacts/$t-" "build-fuzz/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1; then
    echo "$t: $(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$') runs," \
      "$(grep -Eo 'cov: [0-9]+' "$log" | tail -1), corpus $(find "build-fuzz/corpus/$t" -type f | wc -l) files"
  else
    failed+=("$t")
    echo "$t: FAILED (log: $log)"
    grep -E -A30 '^==[0-9]+==ERROR|check failed|runtime error' "$log" | head -60 || tail -40 "$log"
  fi
done
if ((${#failed[@]})); then
  echo "crashed: ${failed[*]}" >&2
  exit 1
fi
