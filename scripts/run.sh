#!/usr/bin/env bash
# Builds the Linux application and starts it in the local demo setting (registration
# server, substitute controller, stand-in logind): see scripts/demo.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
exec bash scripts/demo.sh "$@"
