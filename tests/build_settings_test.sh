#!/usr/bin/env bash
# Checks that the build settings' form is enforced: good values configure, bad ones stop with a
# message that names the setting.
set -u
script=$(dirname "$0")/../cmake/build_settings.cmake
good_id=1234567890123456789
fail=0
while IFS='|' read -r expect origin id; do
  [ -z "$expect" ] && continue
  out=$(cmake -DORIGIN="$origin" -DCLIENT_ID="$id" -P "$script" 2>&1); status=$?
  if [ "$expect" = ok ] && [ $status -ne 0 ]; then
    echo "FAILED: '$origin' '$id' was refused: $out"; fail=1
  elif [ "$expect" != ok ] && { [ $status -eq 0 ] || [[ "$out" != *"$expect"* ]]; }; then
    echo "FAILED: '$origin' '$id' should stop naming $expect; status $status: $out"; fail=1
  fi
done <<TABLE
ok|https://brimvaleon.vexlan.net|$good_id
ok|https://localhost:18443|$good_id
ok|https://a|$good_id
PRESENCE_SERVICE_ORIGIN|http://brimvaleon.vexlan.net|$good_id
PRESENCE_SERVICE_ORIGIN|https://brimvaleon.vexlan.net/|$good_id
PRESENCE_SERVICE_ORIGIN|https://brimvaleon.vexlan.net/api|$good_id
PRESENCE_SERVICE_ORIGIN|https://host:port|$good_id
PRESENCE_SERVICE_ORIGIN|https://|$good_id
PRESENCE_SERVICE_ORIGIN|https://user@host|$good_id
PRESENCE_SERVICE_ORIGIN||$good_id
PRESENCE_DEFAULT_CLIENT_ID|https://a|123456789012345678
PRESENCE_DEFAULT_CLIENT_ID|https://a|12345678901234567890
PRESENCE_DEFAULT_CLIENT_ID|https://a|12345678901234567x9
PRESENCE_DEFAULT_CLIENT_ID|https://a|
TABLE
[ $fail -eq 0 ] && echo "build settings: every value judged as expected"
exit $fail
