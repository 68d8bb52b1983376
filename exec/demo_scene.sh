#!/usr/bin/env bash
# A scene of real programs under tarnvale-exec, for the demo: in a network
# namespace of its own (so that nothing leaves the machine), it starts a
# reference server for location 1, a web host at 198.51.100.10 and
# 10.77.0.10, and `tarnvale 2 1`; then curl fetches both hosts and dig looks
# a name up, all unmodified, and the program's decision lines are shown.
# Everything it started is stopped and the namespace deleted on exit.
#
#   exec/demo_scene.sh BIN_DIR      (BIN_DIR: the build's bin folder)
set -euo pipefail

bin=$(cd "${1:?usage: demo_scene.sh BIN_DIR}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
ns=tarnvale-demo-$$
work=$(mktemp -d)
pids=()

cleanup() {
  local status=$?
  if [ "$status" -ne 0 ]; then
    for log in "$work"/*.log; do echo "--- $log"; tail -n 20 "$log"; done >&2
  fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# nsenter runs the command itself (ip netns exec would leave it behind as a
# child when stopped), so that stopping a recorded pid stops the program.
in_ns() { nsenter --net="/run/netns/$ns" "$@"; }
start_in_ns() {  # start_in_ns LOG COMMAND...: in the background, recorded for cleanup
  local log=$1
  shift
  nsenter --net="/run/netns/$ns" "$@" > "$log" 2>&1 &
  pids+=($!)
}

wait_for() {  # wait_for FILE TEXT: up to 10 s for TEXT to appear in FILE
  for _ in $(seq 100); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "demo scene: gave up waiting for '$2' in $1" >&2
  return 1
}

ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" addr add 198.51.100.10/32 dev lo
ip -n "$ns" addr add 10.77.0.10/32 dev lo

mkdir -p "$work/site"
echo "hello from the test web host" > "$work/site/index.html"
start_in_ns "$work/web1.log" python3 -u -m http.server 80 --bind 198.51.100.10 --directory "$work/site"
start_in_ns "$work/web2.log" python3 -u -m http.server 80 --bind 10.77.0.10 --directory "$work/site"
start_in_ns "$work/server.log" "$bin/tarnvale-server" --credentials "$root/deploy/dev-credentials.bin" \
  --listen 127.20.0.1:1080 --dns-host www.example.test=198.51.100.10
start_in_ns "$work/driver.log" "$bin/tarnvale-driver" tarnvale
mkfifo "$work/enter"
nsenter --net="/run/netns/$ns" "$bin/tarnvale" 2 1 < "$work/enter" > "$work/tarnvale.log" 2>&1 &
pids+=($!)
exec 7> "$work/enter"  # held open: tarnvale runs until Enter or end of input
wait_for "$work/web1.log" "Serving HTTP"
wait_for "$work/web2.log" "Serving HTTP"
wait_for "$work/server.log" listening
wait_for "$work/tarnvale.log" "Ping: "

echo "\$ tarnvale-exec curl -s http://198.51.100.10/        (public host: through the tunnel)"
in_ns "$bin/tarnvale-exec" curl -sS --max-time 10 http://198.51.100.10/
echo "\$ tarnvale-exec curl -s http://10.77.0.10/           (private range: direct)"
in_ns "$bin/tarnvale-exec" curl -sS --max-time 10 http://10.77.0.10/
echo "\$ tarnvale-exec dig +short @198.51.100.53 www.example.test   (answered through the tunnel)"
in_ns "$bin/tarnvale-exec" dig +short +tries=1 +timeout=5 @198.51.100.53 www.example.test

echo >&7
exec 7>&-
wait_for "$work/tarnvale.log" "Stopping..."
echo "--- tarnvale 2 1 ---"
cat "$work/tarnvale.log"
