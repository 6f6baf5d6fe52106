#!/usr/bin/env bash
# Forwarding benchmark. Postfix's smtp-source drives, in one run:
#   1. smtp-sink, the yardstick;
#   2. the relay forwarding to logger://;
#   3. the relay forwarding every message to a local keep-alive HTTP sink (204).
# For each: messages/s, CPU µs per message (utime+stime of the server process) and
# context switches per message (voluntary+nonvoluntary over all its threads), and
# their ratios to smtp-sink. Then the stuck case: 1,000 messages to a webhook that
# never answers, with the relay's thread count and how fast a new client is greeted.
# Runs on a shared machine vary from minute to minute, so the three servers are measured in
# turn for a number of rounds and the median of each round's ratios is the figure.
#   bench/forward.sh [messages] [sessions] [rounds]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
messages="${1:-20000}"
sessions="${2:-50}"
rounds="${3:-3}"
size=1024
build="$here/build-bench"

if ! command -v smtp-sink >/dev/null || ! command -v smtp-source >/dev/null; then
  echo "needs Postfix's smtp-sink and smtp-source; bench/README.md says how to install them" >&2
  exit 1
fi
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIMLET_BENCH=ON -DBRIMLET_TESTS=OFF >/dev/null
cmake --build "$build" --target brimlet-relay brimlet-http-sink -j2 >/dev/null
ulimit -n "$(ulimit -Hn)"

tick=$(getconf CLK_TCK)
source "$here/bench/lib.sh"
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {s += $2} END {print s}'; }
threads() { awk '/^Threads/ {print $2}' "/proc/$1/status"; }

# One smtp-source run against port $2, the server being process $3; prints one line and
# leaves rate, cpu and cs set.
measure() {
  local name=$1 port=$2 pid=$3
  local t0 c0 start end t1 c1
  t0=$(cpu_ticks "$pid"); c0=$(switches "$pid"); start=$(date +%s.%N)
  smtp-source -d -s "$sessions" -m "$messages" -l "$size" "127.0.0.1:$port"
  end=$(date +%s.%N); t1=$(cpu_ticks "$pid"); c1=$(switches "$pid")
  read -r rate cpu cs < <(/usr/bin/python3 -c "
m=$messages; print('%.0f %.1f %.2f' % (m / ($end - $start), ($t1 - $t0) * 1e6 / $tick / m, ($c1 - $c0) / m))")
  printf '%-34s %8s msg/s %8s CPU us/msg %7s cs/msg\n' "$name" "$rate" "$cpu" "$cs"
}

ratios() {  # name: prints the ratios of the last measure to smtp-sink's and keeps them under name
  read -r rr rc rs < <(/usr/bin/python3 -c "
b=[float(x) for x in '${base[*]}'.split()]; r=[$rate, $cpu, $cs]
print('%.2f %.2f %.2f' % (r[0]/b[0], r[1]/b[1], r[2]/b[2] if b[2] else float('nan')))")
  printf '%-34s %8s x rate  %8s x CPU      %7s x cs\n' '  as ratio to smtp-sink' "$rr" "$rc" "$rs"
  kept+=("$1 $rr $rc $cs")
}

kept=()
http_port=$(free_port)
"$build/bench/brimlet-http-sink" --port "$http_port" >/dev/null &
http=$!
pids+=("$http")
wait_port "$http_port"
for round in $(seq "$rounds"); do
  echo "== round $round: $messages messages of $size bytes, $sessions sessions (smtp-source -d)"
  sink_port=$(free_port)
  smtp-sink -u postfix "127.0.0.1:$sink_port" 1000 &
  sink=$!
  pids+=("$sink")
  wait_port "$sink_port"
  measure "smtp-sink" "$sink_port" "$sink"
  base=("$rate" "$cpu" "$cs")
  kill "$sink"

  start_relay "logger://"
  measure "relay -> logger://" "$relay_port" "$relay"
  ratios logger
  stop_relay

  start_relay "generic+http://127.0.0.1:$http_port/hook"
  h0=$(cpu_ticks "$http")
  measure "relay -> HTTP sink (keep-alive)" "$relay_port" "$relay"
  ratios http
  h1=$(cpu_ticks "$http")
  /usr/bin/python3 -c "print('  (the HTTP sink itself: %.1f CPU us/msg)' % (($h1 - $h0) * 1e6 / $tick / $messages))"
  stop_relay
done
echo "== median over $rounds rounds (rate and CPU as ratios to smtp-sink; switches per message)"
printf '%s\n' "${kept[@]}" | /usr/bin/python3 -c "
import sys, statistics
rows = {}
for line in sys.stdin:
    name, *v = line.split()
    rows.setdefault(name, []).append([float(x) for x in v])
for name, vs in rows.items():
    m = [statistics.median(c) for c in zip(*vs)]
    print('relay -> %-8s %6.2f x rate %6.2f x CPU %6.2f cs/msg' % (name, *m))"
kill "$http"

echo "== stuck: 1000 messages to a webhook that never answers (default forward deadline)"
silent_port=$(free_port)
"$build/bench/brimlet-http-sink" --port "$silent_port" --silent >/dev/null &
silent=$!
pids+=("$silent")
wait_port "$silent_port"
start_relay "generic+http://127.0.0.1:$silent_port/hook"
idle_threads=$(threads "$relay")
smtp-source -s 1000 -m 1000 -l "$size" "127.0.0.1:$relay_port" >/dev/null 2>&1 &
source=$!
pids+=("$source")
sleep 5
stuck_threads=$(threads "$relay")
greet=$(/usr/bin/python3 -c "
import socket, time
t = time.monotonic()
try:
    s = socket.create_connection(('127.0.0.1', $relay_port), timeout=10)
    line = s.recv(100).decode().strip()
    print('%s after %.1f ms' % (line, (time.monotonic() - t) * 1000))
except OSError as e:
    print('no greeting within 10 s (%s)' % e)")
echo "relay threads idle: $idle_threads; with 1000 messages waiting on the webhook: $stuck_threads"
echo "new client: $greet"
kill "$source" 2>/dev/null || true
