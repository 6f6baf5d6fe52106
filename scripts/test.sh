#!/usr/bin/env bash
# Builds everything and runs all tests. It then runs them all again built by clang with
# AddressSanitizer and UBSan (build-asan), and the threaded listener and library (HTTP) tests with
# ThreadSanitizer (build-tsan); any sanitizer report fails the run.
# BRIMLET_TEST_SANITIZE=0 skips those two stages.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
# As in build.sh: objects reused across clones and build directories.
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1
"$here/scripts/deps.sh" --test
"$here/scripts/build.sh" -DBRIMLET_TESTS=ON
cd "$here/build"
ctest --output-on-failure -j2

[[ "${BRIMLET_TEST_SANITIZE:-1}" == 0 ]] && exit 0

# sanitized DIR SANITIZERS TARGETS [CMAKE-ARGS...] [-- CTEST-ARGS...]: builds TARGETS
# ("all" for everything) at -O1 with the sanitizers into DIR, then runs ctest there.
# Reports go to files, so that one from a program a test started is not lost.
sanitized() {
  local dir="$here/$1" sanitizers="$2" targets="$3"
  shift 3
  local cmake_args=()
  while (($#)) && [[ "$1" != -- ]]; do cmake_args+=("$1"); shift; done
  (($#)) && shift
  # Line tables are all a sanitizer report needs; full debug information doubles the build.
  cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DBRIMLET_TESTS=ON -DBRIMLET_BENCH=OFF -DBRIMLET_SANITIZE="$sanitizers" "${cmake_args[@]}" >/dev/null
  cmake --build "$dir" -j2 --target $targets
  local reports="$dir/sanitizer-reports"
  rm -rf "$reports" && mkdir -p "$reports"
  local opts="halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=$reports/report"
  local status=0
  # GLib's slice allocator hands blocks between threads under locks TSan cannot see;
  # with plain malloc it can.
  (cd "$dir" && ASAN_OPTIONS="$opts:detect_leaks=1" UBSAN_OPTIONS="$opts" \
    TSAN_OPTIONS="$opts:suppressions=$here/scripts/tsan.supp" G_SLICE=always-malloc \
    ctest --output-on-failure -j2 "$@") || status=$?
  if compgen -G "$reports/report*" >/dev/null; then
    cat "$reports"/report* >&2
    echo "sanitizer reports in $reports" >&2
    status=1
  fi
  return "$status"
}

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
# Built with clang, so the run also keeps the whole tree building with the second compiler.
sanitized build-asan address,undefined all -DCMAKE_CXX_COMPILER=clang++-16
echo "== ThreadSanitizer"
# g++ warns for each std::atomic_thread_fence that TSan cannot model (in Asio and libstdc++).
sanitized build-tsan thread "test_smtpd test_lib" -DCMAKE_CXX_FLAGS="-O1 -Wno-tsan" -- -R '^(smtpd|lib)$'
