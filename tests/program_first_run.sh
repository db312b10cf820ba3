#!/usr/bin/env bash
# Runs the built program from a fresh folder as a first-time user would, with no Discord running:
# it must prompt, save the settings beside itself, report the missing Discord and exit with 1.
# Usage: program_first_run.sh <program> [runner...]   (runner: the Wine wrapper for Windows builds)
set -euo pipefail
program=$1; shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
app="$work/게임 도구"   # a Hangul folder name with a blank, as players have
mkdir -p "$app" "$work/runtime"
cp "$program" "$app/"
exe="$app/$(basename "$program")"

# No Discord: an empty runtime folder for the Linux build; no pipes exist in the Windows one.
set +e
output=$(cd "$work" && printf '  first-code \n' |
         env XDG_RUNTIME_DIR="$work/runtime" TMPDIR="$work/runtime" "$@" "$exe" -reset --open-nothing)
status=$?
set -e

if [ $# -gt 0 ]; then
  settings="Z:$(printf '%s' "$app/presence.json" | tr '/' '\\')"
else
  settings="$app/presence.json"
fi
prompt='vexlan server brimvaleon - access code (token) 를 입력하세요: '
expected_start="${prompt}저장했습니다: ${settings}"$'\n'"[!] discord ipc not found (Discord 실행 중인지 확인): "
fail=0
check() { if ! eval "$1"; then echo "FAILED: $2"; fail=1; fi; }

# -reset on a missing file saves the blank token once before the prompt; that save is silent.
check '[ "$status" -eq 1 ]' "exit status is $status, expected 1"
check '[[ "$output" == "$expected_start"* ]]' "output starts differently"
check '[ "$(printf "%s" "$output" | wc -l)" -eq 1 ]' "expected exactly two lines"
if [ $# -gt 0 ]; then
  check '[[ "$output" == *discord-ipc-9:\ ?* ]]' "the failure must carry the last pipe's text"
else
  check '[[ "$output" == *"): no discord-ipc-0..9 in $work/runtime, nor in its "* ]]' \
        "the failure must name the folders searched, the runtime folder first"
fi
check '[ -f "$app/presence.json" ]' "presence.json was not written beside the program"
if [ -f "$app/presence.json" ]; then
  content=$(cat "$app/presence.json"; echo x); content=${content%x}
  want=$'{\n  "token": "first-code",\n  "client_id": "@CLIENT_ID@",\n  "lang": "ko",\n  "open_game": false,\n  "interval_sec": 45\n}'
  check '[ "$content" == "${want/@CLIENT_ID@/$PRESENCE_CLIENT_ID}" ]' "presence.json content differs"
  if [ $# -eq 0 ]; then
    check '[ "$(stat -c %a "$app/presence.json")" = 600 ]' "presence.json is not owner-only"
  fi
fi
check '[ -z "$(ls "$app" | grep -v -e "^presence.json$" -e "^$(basename "$exe")$")" ]' "stray files: $(ls "$app")"

echo "--- output ---"
printf '%s\n' "$output"
[ -f "$app/presence.json" ] && { echo "--- presence.json ---"; cat "$app/presence.json"; echo; }
exit $fail
