#!/bin/sh
# The demo's program runner: shows what the launcher asked to start, then starts it.
printf '  [runner] program: %s\n  [runner] argument: %s\n' "$1" "$2"
exec "$1" "$2"
