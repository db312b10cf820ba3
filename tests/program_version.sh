#!/usr/bin/env bash
# Runs the built program with --version and with -version from a fresh folder: each must print the
# version line, exit with 0, and neither prompt for an access code nor leave a settings file.
# Usage: program_version.sh <program> <version> <commit> [runner...]
set -euo pipefail
program=$1 version=$2 commit=$3; shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$program" "$work/"
exe="$work/$(basename "$program")"
expected="vexlan-presence $version (commit $commit)"
fail=0
for switch in --version -version; do
  set +e
  output=$(cd "$work" && "$@" "$exe" "$switch" </dev/null 2>&1)
  status=$?
  set -e
  output=${output%$'\r'}
  if [ "$status" -ne 0 ]; then echo "FAILED: $switch: exit status $status, expected 0"; fail=1; fi
  if [ "$output" != "$expected" ]; then
    printf 'FAILED: %s printed:\n%s\nexpected:\n%s\n' "$switch" "$output" "$expected"; fail=1
  fi
  if [ -e "$work/presence.json" ]; then echo "FAILED: $switch: a settings file was written"; fail=1; fi
done
[ $fail -eq 0 ] && echo "--version and -version print: $expected"
exit $fail
