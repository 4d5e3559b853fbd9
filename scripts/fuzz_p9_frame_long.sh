#!/usr/bin/env bash
# A long run of the 9P frame fuzzer (frame cutter and frame decoder): one hour
# unless KOLM_FUZZ_SECONDS says otherwise. A crash lands in build-fuzz/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."
KOLM_FUZZ_ONLY=p9_frame_fuzz KOLM_FUZZ_SECONDS="${KOLM_FUZZ_SECONDS:-3600}" exec bash scripts/fuzz.sh
