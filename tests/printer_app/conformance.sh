#!/usr/bin/env bash
# The IPP conformance suites CUPS ships (ipp-1.1, ipp-2.0, ipp-everywhere), run with ipptool
# against a server of the test's own: a free loopback port, state and spool in a scratch
# directory, a program name of its own (as root PAPPL keeps /var/lib/NAME.state and
# /run/NAME.sock), a printer on an AppSocket listener the script runs. Every test must pass or
# be skipped, except the expectations PAPPL 1.3.1 cannot meet, listed in ALLOWED below: the two
# overrides-supported expectations of ipp-everywhere.test (it implements no overrides, so the
# server does not claim them).
#
# The suites run from a copy beside the sample documents they print: ipptool reads every file a
# test names, even a test it then skips, and stops the suite at the first it cannot read. The
# samples for what the printer takes are written for real and printed (suite_samples.cpp: JPEG
# photos, PWG raster at 150 dpi in sRGB and sGray); every other file is empty, for a format,
# resolution or raster type the printer does not take, whose tests the suites skip.
#
# The server runs with TLS, as a service does: the printer's URIs, their security and their
# authentication pair up for a client on the loopback address too (pappl_mends/printer_uri_pairs.cpp),
# and the suites run from the printer's first second, when its up time must already be above 0.
# Usage: conformance.sh APPLICATION DISCARDING_PRINTER SUITE_SAMPLES
set -euo pipefail
application=$1
discarding_printer=$2
suite_samples=$3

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
  rm -f "/var/lib/$name.state" "/var/lib/$name.state.lock" "/run/$name.sock"
  rm -rf "$scratch"
}
trap finish EXIT
# A signal (a closed output among them) ends the script through its exit, server and all.
trap 'exit 1' HUP INT PIPE TERM

free_port() {
  # A port the system hands out for an ephemeral bind, free at that moment.
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}

ln -s "$(realpath "$application")" "$scratch/$name"
suites=$scratch/suites
mkdir "$suites"
cp /usr/share/cups/ipptool/ipp-1.1.test /usr/share/cups/ipptool/ipp-2.0.test /usr/share/cups/ipptool/ipp-everywhere.test "$suites"
"$suite_samples" "$suites"
grep -ho '^[[:space:]]*FILE [^$][^[:space:]]*' "$suites"/*.test | awk '{ print $2 }' | sort -u | while read -r file; do
  [ -e "$suites/$file" ] || { mkdir -p "$suites/$(dirname "$file")"; : > "$suites/$file"; }
done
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
ALLOWED='PWG 5100.14 section 5.1/5.2 - Required Operations and Attributes|EXPECTED: overrides-supported'

# Each failed group with what it missed, "group|expectation" a line; a group that failed
# without saying why gives "group|".
failures() {
  awk '/\[FAIL\]$/ { if (group != "" && !told) print group "|"; sub(/^ +/, ""); sub(/ +\[FAIL\]$/, ""); group = $0; told = 0; next }
       /\[(PASS|SKIP)\]$/ || /^"/ { if (group != "" && !told) print group "|"; group = ""; next }
       group != "" && /^ +(EXPECTED|GOT|BAD|WITH)/ { sub(/^ +/, ""); print group "|" $0; told = 1 }
       END { if (group != "" && !told) print group "|" }'
}

status=0
for suite in ipp-1.1.test ipp-2.0.test ipp-everywhere.test; do
  output=$(cd "$suites" && timeout 300 ipptool -T 30 -t -I -f "$suites/color.jpg" "$uri" "$suite" 2>&1) || true
  printf '%s\n' "$output" | grep -E '\[(PASS|FAIL|SKIP)\]' | sed "s/^/$suite: /"
  # ipptool's own complaints (a file it cannot read, a connection lost) end a suite early.
  if printf '%s\n' "$output" | grep -q '^ipptool:'; then
    echo "$suite: did not run to its end:"; printf '%s\n' "$output" | grep '^ipptool:'; status=1
  fi
  unexpected=$(printf '%s\n' "$output" | failures | grep -vxF "$ALLOWED" || true)
  if [ -n "$unexpected" ]; then
    echo "$suite: unexpected failures:"; printf '%s\n' "$unexpected"; status=1
  fi
  printf '%s\n' "$output" | grep -E '\[(PASS|SKIP|FAIL)\]' | awk -v suite="$suite" '
    /\[PASS\]$/ { p++ } /\[SKIP\]$/ { s++ } /\[FAIL\]$/ { f++ }
    END { printf "%s: %d passed, %d skipped, %d failed\n", suite, p, s, f }'
done
exit $status
