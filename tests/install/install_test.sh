#!/usr/bin/env bash
# Installs the build under a scratch prefix, builds the peer project in
# tests/install/peer against it with find_package, and runs that peer with
# the objrun and shmmgr that the package names.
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
if grep -rq "$(cd "$(dirname "$0")/../.." && pwd)/\(platform\|region\|manager\|kit\)" \
    "$work/peer/CMakeFiles" 2>/dev/null; then
  echo "the peer was built against the source tree" >&2
  exit 1
fi

# The package's SharedMemMgr_OBJRUN and SharedMemMgr_SHMMGR name the
# installed programs.
source "$work/peer/programs.sh"
[[ $objrun == "$work/prefix/bin/objrun" && $shmmgr == "$work/prefix/bin/shmmgr" ]] || {
  echo "the package names objrun '$objrun' and shmmgr '$shmmgr'" >&2
  exit 1
}

expected="hello_peer got key 1: hello, manager (0 outstanding)
hello_peer: the manager took the request for key 1"
for program in hello_peer hello_kit_peer; do
  rm -rf "$work/run"
  mkdir -p "$work/run/bin"
  cp "$shmmgr" "$work/run/bin/"
  cp "$work/peer/$program" "$work/run/hello_peer"
  cp "$peer/hello.boot" "$work/run/"
  out=$("$objrun" "$work/run/hello.boot" --idle 0.3 --for 5)
  echo "$out"
  got=$(grep "^hello_peer" <<<"$out" || true)
  if [[ $got != "$expected" ]]; then
    echo "$program said:" >&2
    echo "$got" >&2
    exit 1
  fi
done
