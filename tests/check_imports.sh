#!/usr/bin/env bash
# Checks that a Windows executable is self-contained: it may import only DLLs that ship with
# Windows itself (no C++ runtime, no winpthread, no OpenSSL).
set -euo pipefail
exe=$1
allowed='^(kernel32|user32|gdi32|advapi32|winhttp|crypt32|ws2_32|shell32|ole32|bcrypt|msvcrt|ntdll|secur32|api-ms-win-crt-[a-z0-9-]+|ucrtbase)\.dll$'
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
[ -n "$dlls" ] || { echo "FAILED: no imports found in $exe"; exit 1; }
echo "imports of $(basename "$exe"):"
bad=0
for d in $dlls; do
  if [[ "$d" =~ $allowed ]]; then echo "  $d"; else echo "  $d  <- not part of Windows"; bad=1; fi
done
exit $bad
