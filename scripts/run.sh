#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the main program. Until the
# daemon exists that is the relay, ferrix: by default it relays TCP port 7000
# on 127.0.0.1 to the Unix-domain socket /tmp/kolm-relay.sock; other ferrix
# options can be given instead (bash scripts/run.sh --help).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" --target ferrix

if [ $# -eq 0 ]; then
  set -- --src tcp:7000:127.0.0.1 --dst unix:/tmp/kolm-relay.sock
fi
exec ./build/ferrix "$@"
