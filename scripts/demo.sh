#!/usr/bin/env bash
# Builds the project and runs the demo: the region manager and two peers,
# each its own process under objrun, for one second.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target objrun shmmgr requester registrar >/dev/null
exec build/objrun/objrun build/examples/demo.boot --for 1
