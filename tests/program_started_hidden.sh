#!/usr/bin/env bash
# Runs the built Windows program started hidden (a console of its own without a window, as a
# scheduled task or a launcher with CREATE_NO_WINDOW gives it), with settings that hold a token and
# no Discord running. It must fail at start-up and end by itself, instead of waiting for an Enter
# that nobody can press.
# Usage: program_started_hidden.sh <program> <start_hidden> <runner...>
set -euo pipefail
program=$1; starter=$2; shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$program" "$work/"
printf '{"token":"t","client_id":"1234567890123456789"}' > "$work/presence.json"
exe="Z:$(printf '%s' "$work/$(basename "$program")" | tr '/' '\\')"
output=$("$@" "$starter" 20 "\"$exe\"" | tr -d '\r')
echo "$output"
if [ "$output" != "exit 1" ]; then
  echo "FAILED: expected the program to end by itself with status 1"
  exit 1
fi
