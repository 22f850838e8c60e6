#!/usr/bin/env bash
# The IPP conformance suites CUPS ships (ipp-1.1, ipp-2.0, ipp-everywhere), run with ipptool
# against a server of the test's own: a free loopback port, state and spool in a scratch
# directory, a program name of its own (as root PAPPL keeps /var/lib/NAME.state and
# /run/NAME.sock), a printer on an AppSocket listener the script runs. Every test must pass or
# be skipped, except the two overrides-supported expectations of ipp-everywhere.test: PAPPL
# 1.3.1 implements no overrides, so the server does not claim them.
# Usage: conformance.sh APPLICATION DISCARDING_PRINTER
set -euo pipefail
application=$1
discarding_printer=$2
suites=/usr/share/cups/ipptool

scratch=$(mktemp -d "${TMPDIR:-/tmp}/voltena-conformance-XXXXXX")
name=voltena-conformance-${scratch##*-}
server_pid=
listener_pid=
finish() {
  if [ -n "$server_pid" ]; then
    HOME=$scratch timeout 20 "$scratch/$name" shutdown >/dev/null 2>&1 || true
    for _ in $(seq 100); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [ -n "$listener_pid" ]; then kill "$listener_pid" 2>/dev/null || true; wait "$listener_pid" 2>/dev/null || true; fi
  rm -f "/var/lib/$name.state" "/run/$name.sock"
  rm -rf "$scratch"
}
trap finish EXIT

free_port() {
  # A port the system hands out for an ephemeral bind, free at that moment.
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}

ln -s "$(realpath "$application")" "$scratch/$name"
# The printer: takes each connection's bytes and drops them.
coproc PRINTER { exec "$discarding_printer" 600; }
listener_pid=$PRINTER_PID
read -r printer_port <&"${PRINTER[0]}"
server_port=$(free_port)
HOME=$scratch TMPDIR=$scratch "$scratch/$name" server -o server-port="$server_port" -o listen-hostname=127.0.0.1 \
  -o spool-directory="$scratch/spool" -o log-file="$scratch/server.log" -o log-level=info &
server_pid=$!
for _ in $(seq 200); do
  [ -S "/run/$name.sock" ] || [ -S "$scratch/$name$(id -u).sock" ] && break
  sleep 0.05
done
HOME=$scratch TMPDIR=$scratch "$scratch/$name" add -d photo -m voltena -v "socket://127.0.0.1:$printer_port"

uri=ipp://127.0.0.1:$server_port/ipp/print/photo
status=0
for suite in ipp-1.1.test ipp-2.0.test ipp-everywhere.test; do
  output=$(cd "$suites" && timeout 300 ipptool -T 30 -t "$uri" "$suite" 2>&1) || true
  printf '%s\n' "$output" | grep -E '\[(PASS|FAIL|SKIP)\]' | sed "s/^/$suite: /"
  failed=$(printf '%s\n' "$output" | grep -c '\[FAIL\]' || true)
  expected_failures=0
  if [ "$suite" = ipp-everywhere.test ]; then
    # The one group that asks for overrides-supported; nothing else of it may fail.
    others=$(printf '%s\n' "$output" | grep -E '^ +(EXPECTED|GOT|BAD|WITH)' | grep -v 'overrides-supported' || true)
    expected_failures=1
    if [ -n "$others" ]; then
      echo "$suite: unexpected failures:"; printf '%s\n' "$others"; status=1
    fi
  fi
  if [ "$failed" -gt "$expected_failures" ]; then
    echo "$suite: $failed failed groups"; printf '%s\n' "$output" | grep -A12 '\[FAIL\]'; status=1
  fi
done
exit $status
