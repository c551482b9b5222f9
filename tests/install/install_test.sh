#!/usr/bin/env bash
# Installs the build under a scratch prefix, builds the peer project in
# tests/install/peer against it with find_package, and runs that peer with
# the installed objrun and shmmgr.
# Usage: install_test.sh BUILD_DIR PEER_SOURCE_DIR "EXTRA_CXX_FLAGS"
set -euo pipefail
build=$1
peer=$2
flags=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$peer" -B "$work/peer" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/peer" >/dev/null

# The peer may include only what was installed: no path into the source tree.
if grep -rq "$(cd "$(dirname "$0")/../.." && pwd)/\(platform\|region\|manager\)" \
    "$work/peer/CMakeFiles" 2>/dev/null; then
  echo "the peer was built against the source tree" >&2
  exit 1
fi

mkdir -p "$work/run/bin"
cp "$work/prefix/bin/shmmgr" "$work/run/bin/"
cp "$work/peer/hello_peer" "$peer/hello.boot" "$work/run/"
out=$("$work/prefix/bin/objrun" "$work/run/hello.boot" --idle 0.3 --for 5)
echo "$out"
grep -qx "hello_peer got key 1: hello, manager" <<<"$out"
