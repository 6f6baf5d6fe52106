#!/usr/bin/env bash
# Builds everything and runs all tests. It then runs them all again built by clang with
# AddressSanitizer and UBSan (build-asan), and the threaded listener and library (HTTP) tests with
# ThreadSanitizer (build-tsan); any sanitizer report fails the run.
# BRIMLET_TEST_SANITIZE=0 skips those two stages.
# The tests mostly wait on sockets and timers, so each stage's tests run while the next stage
# builds, the compiler at a lower priority; their output follows once they end.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
# As in build.sh: objects reused across clones and build directories. Depend mode takes the
# header list from the compiler instead of preprocessing every file a second time.
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1
"$here/scripts/deps.sh" --test --npm-later
logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT
"$here/scripts/deps.sh" --npm >"$logs/npm" 2>&1 &
npm=$!
# Line tables are all a failing test's backtrace needs; full debug information doubles the
# build of the optimised floors.
"$here/scripts/build.sh" -DBRIMLET_TESTS=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
if ! wait "$npm"; then
  cat "$logs/npm" >&2
  exit 1
fi
sanitize="${BRIMLET_TEST_SANITIZE:-1}"

# configure DIR SANITIZERS [CMAKE-ARGS...]: a tree at -O1 with the sanitizers and line tables
# only (all a report needs; full debug information doubles the build).
configure() {
  local dir="$here/$1" sanitizers="$2"
  shift 2
  cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DBRIMLET_TESTS=ON -DBRIMLET_BENCH=OFF -DBRIMLET_SANITIZE="$sanitizers" "$@" >/dev/null
}

# run_sanitized DIR [CTEST-ARGS...]: runs ctest in DIR. Reports go to files, so that one from
# a program a test started is not lost.
run_sanitized() {
  local dir="$here/$1"
  shift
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

plain_tests() { (cd "$here/build" && ctest --output-on-failure -j2); }
if [[ "$sanitize" == 0 ]]; then
  plain_tests
  exit 0
fi

# started NAME COMMAND...: runs a stage's tests in the background, output to $logs/NAME.
declare -A pids
started() {
  local name="$1"
  shift
  "$@" >"$logs/$name" 2>&1 &
  pids[$name]=$!
}
# finished NAME: waits for them and shows their output; false when they failed.
finished() {
  local status=0
  wait "${pids[$1]}" || status=$?
  cat "$logs/$1"
  return "$status"
}
build() { nice -n 10 cmake --build "$@" -j2; }

status=0
started plain plain_tests
echo "== AddressSanitizer + UndefinedBehaviorSanitizer (building)"
# Built with clang, so the run also keeps the whole tree building with the second compiler.
configure build-asan address,undefined -DCMAKE_CXX_COMPILER=clang++-16
build "$here/build-asan" || status=$?
echo "== plain tests"
finished plain || status=1
((status == 0)) || exit "$status"

started asan run_sanitized build-asan
echo "== ThreadSanitizer (building)"
# g++ warns for each std::atomic_thread_fence that TSan cannot model (in Asio and libstdc++).
configure build-tsan thread -DCMAKE_CXX_FLAGS="-O1 -Wno-tsan"
build "$here/build-tsan" --target test_smtpd test_lib || status=$?
echo "== AddressSanitizer + UndefinedBehaviorSanitizer tests"
finished asan || status=1
((status == 0)) || exit "$status"

echo "== ThreadSanitizer tests"
run_sanitized build-tsan -R '^(smtpd|lib)$'
