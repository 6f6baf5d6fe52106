# Shared by the benchmark scripts: free loopback ports, waiting for a listener, and the
# relay started in the background and killed on exit. Needs $build set by the caller.
# wait_tries (default 100, at 50 ms each) bounds the wait for a port.

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq "${wait_tries:-100}"); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

start_relay() {  # url [extra args]; sets relay and relay_port
  relay_port=$(free_port)
  (NOTIFICATION_URL="$1" exec "$build/brimlet-relay" --addr "127.0.0.1:$relay_port" "${@:2}" >/dev/null 2>"$build/relay.err") &
  relay=$!
  pids+=("$relay")
  wait_port "$relay_port"
}
stop_relay() { kill "$relay" 2>/dev/null || true; wait "$relay" 2>/dev/null || true; }
