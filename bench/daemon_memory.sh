#!/usr/bin/env bash
# The daemon's resident memory: idle after a start, after masking calls that
# fill its placeholder table with 100,000 entries, and idle again after a
# restart that loads them. Default settings (the chat archive on), a fresh
# state folder, loopback only.
#
#   bench/daemon_memory.sh [KELVO_BINARY]
set -euo pipefail

bin=${1:-build-bench/src/kelvo}
entries=${KELVO_BENCH_ENTRIES:-100000}
per_call=1000
home=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT

head -c 32 /dev/urandom | base64 > "$home/key"
port=$((20000 + RANDOM % 20000))
addr=127.0.0.1:$port

start() {
  # A clean environment but for the archive switch, so that the figure
  # with KELVO_CHATS=0 can be had from the same script.
  env -i PATH="$PATH" HOME="$home" KELVO_HOME="$home/state" KELVO_KEY_FILE="$home/key" KELVO_LISTEN="$addr" \
    ${KELVO_CHATS:+KELVO_CHATS="$KELVO_CHATS"} "$bin" serve 2>>"$home/log" &
  pid=$!
  for _ in $(seq 200); do
    curl -sf "http://$addr/healthz" >/dev/null 2>&1 && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "daemon did not start:" >&2
  cat "$home/log" >&2
  exit 1
}

stop() {
  kill -TERM "$pid"
  wait "$pid" || true
  pid=
}

# Resident kilobytes once the daemon has settled (two readings a second apart
# within 256 KB of each other, so that no save is passing through), and where
# the system tells (Linux), how many of them are the daemon's own: written
# pages (heap, stacks, relocated tables) as opposed to the clean pages of the
# program's and the libraries' files, which other processes share and the
# system can drop at any time.
resident() {
  sleep 2
  local rss own= before
  rss=$(ps -o rss= -p "$pid" | tr -d ' ')
  for _ in $(seq 10); do
    before=$rss
    sleep 1
    rss=$(ps -o rss= -p "$pid" | tr -d ' ')
    [ $((rss - before)) -lt 256 ] && [ $((before - rss)) -lt 256 ] && break
  done
  if [ -r "/proc/$pid/smaps_rollup" ]; then
    own=$(awk '/^Private_Dirty:/ { print $2 }' "/proc/$pid/smaps_rollup")
  fi
  echo "$rss ${own:-}"
}

mb() {
  awk -v k="$1" -v own="${2:-}" 'BEGIN {
    printf "%.1f MB resident", k / 1024
    if (own != "") printf " (%.1f MB of it written by the daemon, the rest clean file pages)", own / 1024
  }'
}

start
idle=$(resident)

token=$(cat "$home/state/admin.token")
for ((call = 0; call < entries / per_call; call++)); do
  text=$(seq -f "ivan%g.$call@mail.ru" 0 $((per_call - 1)) | tr '\n' ' ')
  curl -sf -o /dev/null -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data "{\"text\":\"$text\"}" "http://$addr/api/mask"
done
# The daemon writes a changed table to the vault at most two seconds after a
# change; the figure is the one after the last such write, not the write's
# own passing copies of the table.
touch "$home/masked"
sleep 3
for _ in $(seq 100); do
  [ "$home/state/vault.kel" -nt "$home/masked" ] && break
  sleep 0.1
done
filled=$(resident)
stop

start
loaded=$(resident)

# shellcheck disable=SC2086 # two numbers
{
  echo "idle after a start: $(mb $idle)"
  echo "after masking calls that made $entries table entries: $(mb $filled)"
  echo "idle after a start that loads them: $(mb $loaded)"
}
