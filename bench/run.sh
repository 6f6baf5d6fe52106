#!/usr/bin/env bash
# Builds the relay and the load generator (optimised), starts the relay on a
# loopback port forwarding to logger://, and runs the load and idle modes.
#   bench/run.sh [messages] [idle-connections]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
messages="${1:-100000}"
idle="${2:-10000}"
build="$here/build-bench"

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIMLET_BENCH=ON -DBRIMLET_TESTS=OFF >/dev/null
cmake --build "$build" --target brimlet-relay brimlet-smtp-load -j2 >/dev/null

# Both ends of 10,000 connections need descriptors.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
run_relay() {
  NOTIFICATION_URL='logger://' "$build/brimlet-relay" --addr "127.0.0.1:$port" >/dev/null 2>"$build/relay.err" &
  relay=$!
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "relay did not start" >&2
  return 1
}
stop_relay() { kill "$relay" 2>/dev/null || true; wait "$relay" 2>/dev/null || true; }
trap stop_relay EXIT

echo "== load: 50 sessions, 1 KiB messages, $messages messages"
run_relay
"$build/bench/brimlet-smtp-load" load --port "$port" --sessions 50 --messages "$messages" --size 1024 --pid "$relay"
stop_relay

echo "== idle: $idle connections, NOOP every 3 s"
run_relay
"$build/bench/brimlet-smtp-load" idle --port "$port" --connections "$idle" --interval 3 --duration 15 --pid "$relay"
stop_relay

# Postfix's sink and source as the yardstick, when installed (Debian package
# postfix). Rounds alternate so that all three runs see the same machine load.
rate() { /usr/bin/python3 -c "print('%.0f' % ($1 / ($3 - $2)))"; }
if command -v smtp-sink >/dev/null && command -v smtp-source >/dev/null; then
  for round in 1 2 3; do
    echo "== round $round: smtp-source -d -s 50 -m $messages -l 1024"
    sink_port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    smtp-sink -u postfix "127.0.0.1:$sink_port" 1000 &
    sink=$!
    sleep 0.5
    start=$(date +%s.%N)
    smtp-source -d -s 50 -m "$messages" -l 1024 "127.0.0.1:$sink_port"
    end=$(date +%s.%N)
    kill "$sink"; wait "$sink" 2>/dev/null || true
    echo "smtp-sink under smtp-source: $(rate "$messages" "$start" "$end") messages/s"

    run_relay
    start=$(date +%s.%N)
    smtp-source -d -s 50 -m "$messages" -l 1024 "127.0.0.1:$port"
    end=$(date +%s.%N)
    echo "relay under smtp-source: $(rate "$messages" "$start" "$end") messages/s"
    stop_relay

    run_relay
    "$build/bench/brimlet-smtp-load" load --port "$port" --sessions 50 --messages "$messages" --size 1024 \
      --pid "$relay" | sed -n 's/.*rate/relay under brimlet-smtp-load:/p'
    stop_relay
  done
fi
