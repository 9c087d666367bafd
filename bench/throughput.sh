#!/bin/sh
# Small-GET request rate through the proxy and through nginx, measured with
# wrk for a fixed time per run. Loopback only.
# Options go to throughput.py (--duration S, --connections 1,10,100, --rounds N).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
"$here/install-deps" nginx wrk curl g++
exec /usr/bin/python3 "$here/throughput.py" "$@"
