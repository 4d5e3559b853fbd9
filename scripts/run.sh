#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the daemon in the foreground on
# the store in kolm-data/ (formatted there on the first run):
#   bash scripts/run.sh [kolmd arguments]
# Stop it with Ctrl-C (SIGINT) or SIGTERM.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" --target kolmd kolmtool

exec bash scripts/start-kolmd.sh kolm-data "$@"
