#!/usr/bin/env bash
# Builds the demo and what the package installs (target smm_package: objrun,
# shmmgr, shmbridge where Cyclone DDS is found, the peer libraries), so that
# `cmake --install build` may follow, and runs the demo: the region manager
# and two peers, each its own process under objrun, until the run has gone
# idle (at most five seconds).
set -euo pipefail
cd "$(dirname "$0")/.."
echo "demo.sh: configuring build/ (RelWithDebInfo)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
echo "demo.sh: building objrun, shmmgr, the demo's peers (requester, registrar) and what" \
  "cmake --install build installs"
cmake --build build -j "$(nproc)" --target smm_package requester registrar
echo "demo.sh: objrun build/examples/demo.boot --idle 0.3 --for 5"
exec build/objrun/objrun build/examples/demo.boot --idle 0.3 --for 5
