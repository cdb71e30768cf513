#!/bin/sh
# SPDX-License-Identifier: MIT
# The demo's program runner, in the place that wine takes for a Windows program: shows what the
# launcher asked to start, then starts it. An extracted file carries no execute permission, so a
# native program is started through the system's program loader, as a loader starts an .exe.
printf '  [runner] program: %s\n  [runner] argument: %s\n' "$1" "$2"
for loader in /lib64/ld-linux-*.so.* /lib/ld-linux-*.so.* /lib/ld-musl-*.so.*; do
  [ -x "$loader" ] && exec "$loader" "$1" "$2"
done
exec "$1" "$2"
