#!/usr/bin/env bash
# Spool benchmark, in one run:
#   1. intake: brimlet-smtp-load against the relay forwarding to logger://, without and
#      with --spool (a directory on the local disk), rounds alternating;
#   2. forwarding rate, the yardstick for 3: brimlet-smtp-load against the relay without a
#      spool forwarding every message to a local keep-alive HTTP sink;
#   3. backlog: BACKLOG messages queued while the target is unreachable, then the relay
#      restarted against the HTTP sink; the time until the spool is empty.
#   bench/spool.sh [messages] [backlog] [rounds]
# BRIMLET_BENCH_BUILD=DIR uses an existing build directory (benchmarks turned on there)
# instead of a Release build in build-bench/.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
messages="${1:-20000}"
backlog="${2:-10000}"
rounds="${3:-2}"
sessions=50
size=1024
build="${BRIMLET_BENCH_BUILD:-$here/build-bench}"
spool="$build/spool-bench"

if [ -n "${BRIMLET_BENCH_BUILD:-}" ]; then
  cmake -S "$here" -B "$build" -DBRIMLET_BENCH=ON >/dev/null
else
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIMLET_BENCH=ON -DBRIMLET_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target brimlet-relay brimlet brimlet-smtp-load brimlet-http-sink -j2 >/dev/null
ulimit -n "$(ulimit -Hn)"

# The relay opens its spool before it listens: give it longer.
wait_tries=200
source "$here/bench/lib.sh"
load() {  # count; prints the rate line and sets rate
  local out
  out=$("$build/bench/brimlet-smtp-load" load --port "$relay_port" --sessions "$sessions" --messages "$1" \
    --size "$size" --pid "$relay")
  rate=$(sed -n 's/.*rate \([0-9]*\) messages.*/\1/p' <<<"$out")
  sed -n 's/^/    /; /rate\|p50/p' <<<"$out"
}
depth() { "$build/brimlet" spool --spool "$spool" list | tail -n +2 | wc -l; }
# Returns once the spool is empty; polls with one light query, not a listing of every row.
wait_empty() {
  /usr/bin/python3 - "$spool/spool.db" <<'PY'
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1])
while db.execute("SELECT EXISTS (SELECT 1 FROM delivery)").fetchone()[0]:
    time.sleep(0.05)
PY
}

echo "== intake: $messages messages of $size bytes, $sessions sessions, relay -> logger://"
for round in $(seq "$rounds"); do
  start_relay "logger://"
  echo "  round $round, without spool:"
  load "$messages"
  plain=$rate
  stop_relay
  rm -rf "$spool"
  start_relay "logger://" --spool "$spool"
  echo "  round $round, with --spool:"
  load "$messages"
  spooled=$rate
  stop_relay
  /usr/bin/python3 -c "print('  round $round: with spool / without = %.2f' % ($spooled / $plain))"
done

http_port=$(free_port)
"$build/bench/brimlet-http-sink" --port "$http_port" >/dev/null &
pids+=("$!")
wait_port "$http_port"
hook="generic+http://127.0.0.1:$http_port/hook"

echo "== forwarding rate: $backlog messages, relay (no spool) -> HTTP sink"
start_relay "$hook"
load "$backlog"
forward=$rate
stop_relay

echo "== backlog: $backlog messages queued, then delivered to the HTTP sink"
rm -rf "$spool"
dead_port=$(free_port)  # nothing listens there: every attempt fails at once
start_relay "generic+http://127.0.0.1:$dead_port/hook" --spool "$spool" --spool-retry 1h
load "$backlog"
stop_relay
"$build/brimlet" spool --spool "$spool" retry >/dev/null
echo "  queued: $(depth)"
start=$(date +%s.%N)
start_relay "$hook" --spool "$spool"
wait_empty
end=$(date +%s.%N)
stop_relay
/usr/bin/python3 -c "
r = $backlog / ($end - $start)
print('  caught up in %.1f s: %.0f messages/s; forwarding rate %s messages/s; ratio %.2f' % ($end - $start, r, $forward, r / $forward))"
rm -rf "$spool"
