#!/usr/bin/env bash
# Runs README.md's "Writing a peer" section as a user would: its files
# into a scratch folder (readme_peer_section.sh), its sh block there, as
# written, with HOME the scratch folder and `build` the build under test;
# the peer's lines must be the section's text block. Then checks what the
# section does not show: that every installed file has the package's own
# name, that the peer saw no header of the source tree, that the package
# names the installed objrun and shmmgr, that the kit's target alone links
# the peer (tests/install/peer), and that the installed objrun and shmbridge
# answer --help and --version (the installed package's version).
# Usage: install_test.sh BUILD_DIR PEER_SOURCE_DIR "EXTRA_CXX_FLAGS"
set -euo pipefail
build=$1
peer=$2
flags=${3:-}
tree=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "$*" >&2
  exit 1
}

bash "$tree/tests/install/readme_peer_section.sh" "$tree/README.md" "$work"

# The section's commands, as written. The flags of the build under test
# (-m32, the sanitizers) reach the peer as a user's own would.
ln -s "$(cd "$build" && pwd)" "$work/build"
# A run that never ends (objrun without --idle or --for) fails too.
status=0
out=$(cd "$work" && HOME="$work" CXXFLAGS="$flags" LDFLAGS="$flags" timeout 120 bash -e run.sh 2>&1) ||
  status=$?
if ((status != 0)); then
  echo "$out"
  ((status == 124)) && fail "README.md's peer section did not end in 120 s"
  fail "README.md's peer section failed with status $status"
fi
got=$(grep "^hello_peer" <<<"$out" || true)
if [[ $got != "$(cat "$work/expected.txt")" ]]; then
  echo "$out"
  fail "the README's peer said \"$got\", the README \"$(cat "$work/expected.txt")\""
fi
prefix=$work/smm

# Every installed file under the package's own name: a generic one
# (include/kit/, lib/libkit.a) would meet another package's.
bad=$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | grep -Ev \
  '^(include/SharedMemMgr/.+|lib[^/]*/libSharedMemMgr_[a-z]+\.a|lib[^/]*/cmake/SharedMemMgr/[^/]+|bin/(objrun|shmmgr|shmbridge))$' || true)
[[ -z $bad ]] || fail "installed under a name not the package's own: $bad"
# With the bridge, the type of its wire for a user's own DDS program.
if [[ -x $prefix/bin/shmbridge && ! -s $prefix/include/SharedMemMgr/bridge/bridge_sample.idl ]]; then
  fail "shmbridge is installed without its wire's type, include/SharedMemMgr/bridge/bridge_sample.idl"
fi

# The kit's target alone, and the package's names of the programs.
cmake -S "$peer" -B "$work/peer" -DCMAKE_PREFIX_PATH="$prefix" -DHELLO_DIR="$work/hello" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/peer" >/dev/null

# The peers may include only what was installed: no path into the source tree.
if grep -rq "$tree/\(platform\|region\|manager\|kit\)" \
    "$work/peer/CMakeFiles" "$work/hello/build/CMakeFiles" 2>/dev/null; then
  fail "a peer was built against the source tree"
fi

source "$work/peer/programs.sh"
[[ $objrun == "$prefix/bin/objrun" && $shmmgr == "$prefix/bin/shmmgr" ]] ||
  fail "the package names objrun '$objrun' and shmmgr '$shmmgr'"

out=$("$objrun" "$work/peer/hello.boot" --idle 0.3 --for 30)
got=$(grep "^hello_peer" <<<"$out" || true)
[[ $got == "$(cat "$work/expected.txt")" ]] || {
  echo "$out"
  fail "the README's peer on SharedMemMgr::kit alone said \"$got\""
}

# The installed programs answer --help and --version on standard output
# with status 0, shmbridge (installed where it was built) without objrun.
version=$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' \
  "$prefix"/lib*/cmake/SharedMemMgr/SharedMemMgrConfigVersion.cmake)
[[ -n $version ]] || fail "the installed package states no version"
programs=(objrun)
[[ ! -e $build/bridge/shmbridge ]] || programs+=(shmbridge)
for program in "${programs[@]}"; do
  installed=$prefix/bin/$program
  [[ -x $installed ]] || fail "$program is not installed"
  for option in --help --version; do
    status=0
    out=$(env -u OBJRUN_FD "$installed" "$option" 2>"$work/err") || status=$?
    [[ $status == 0 && ! -s $work/err ]] ||
      fail "installed $program $option: status $status, on standard error: $(cat "$work/err")"
    if [[ $option == --help ]]; then
      [[ $out == "usage: $program "* ]] || fail "installed $program --help begins: ${out:0:80}"
    else
      [[ $out == "$program (SharedMemMgr) $version" ]] ||
        fail "installed $program --version: \"$out\", the package is $version"
    fi
  done
done
echo "the README's peer ran as written, and on SharedMemMgr::kit alone;" \
  "${programs[*]} answer --help and --version $version"
