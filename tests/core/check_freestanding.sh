#!/bin/sh
# SPDX-License-Identifier: MIT
# Fails when the core library needs anything but the host services, its own functions and the
# four memory routines a compiler may call: no C or C++ runtime, no heap, no I/O of its own.
set -eu
library=$1
nm=${NM:-nm}
needed=$("$nm" -u "$library" | grep -v -e ":$" -e "^$" | awk '{print $NF}' | sort -u)
[ -n "$needed" ] || { echo "no undefined symbols in $library?"; exit 1; }
unexpected=$(printf '%s\n' "$needed" |
  grep -v -E '^(_ZN4host|_ZN7archive|_ZN8launcher|memcpy$|memmove$|memset$|memcmp$)' || true)
if [ -n "$unexpected" ]; then
  echo "the core needs symbols from outside:"
  printf '  %s\n' $unexpected
  exit 1
fi
echo "the core needs only host services:"
printf '%s\n' "$needed" | grep '^_ZN4host' | sed 's/^/  /'
