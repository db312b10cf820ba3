#!/usr/bin/env bash
# Checks that a Linux release build of the program carries its C++ runtime: it must not load
# libstdc++ or libgcc_s, whose mapped pages would add to its resident memory for as long as it runs.
set -euo pipefail
exe=$1
libs=$(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | sort)
[ -n "$libs" ] || { echo "FAILED: no shared libraries listed in $exe"; exit 1; }
echo "shared libraries of $(basename "$exe"):"
bad=0
for l in $libs; do
  case $l in
    libstdc++.so*|libgcc_s.so*) echo "  $l  <- should be linked in"; bad=1 ;;
    *) echo "  $l" ;;
  esac
done
exit $bad
