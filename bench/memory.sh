#!/bin/sh
# Resident memory of the proxy and of nginx while 1 GiB bodies stream through
# them and while thousands of client connections sit idle. Loopback only.
# Options go to memory.py (--size BYTES, --idle 1000,5000, --only quillmere|nginx).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
"$here/install-deps" nginx curl g++
exec /usr/bin/python3 "$here/memory.py" "$@"
