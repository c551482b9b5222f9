#!/usr/bin/env bash
# Builds the project and runs the demo: the region manager and two peers,
# each its own process under objrun, until the run has gone idle (at most
# five seconds).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target objrun shmmgr requester registrar >/dev/null
exec build/objrun/objrun build/examples/demo.boot --idle 0.3 --for 5
