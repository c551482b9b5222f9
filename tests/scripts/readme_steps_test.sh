#!/usr/bin/env bash
# The README's steps in the order it gives them, on a fresh clone: the
# demo (its first command line, as written), then the peer section
# (tests/install/readme_peer_section.sh), whose commands install the
# package from the clone's build/ and build and run a peer against it.
# The clone is a git clone of this checkout into a scratch folder, with the
# checkout's changes not yet committed laid over it (tracked files changed
# and files not ignored): nothing of any build/ comes along. The demo must
# say what it builds before it runs, and the peer must print what the
# README says. Skipped (77) when this is not a git checkout, or when
# scripts/setup.sh would have to install packages first.
#
#     readme_steps_test.sh
set -euo pipefail
tree=$(cd "$(dirname "$0")/../.." && pwd)
if ! git -C "$tree" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "SKIPPED: $tree is not a git checkout"
  exit 77
fi
if ! missing=$("$tree/scripts/setup.sh" --check); then
  echo "SKIPPED: $missing (scripts/setup.sh installs them, with root)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAILED: $*"
  exit 1
}

clone=$work/clone
git clone --quiet "$tree" "$clone"
git -C "$tree" diff HEAD --binary >"$work/changes.diff"
[ ! -s "$work/changes.diff" ] || git -C "$clone" apply --whitespace=nowarn "$work/changes.diff"
git -C "$tree" ls-files -z --others --exclude-standard |
  (cd "$tree" && tar --null -T - -cf -) | tar -C "$clone" -xf -

# The demo: the README's first command, as written.
demo=$(sed -n 's/^    \(scripts\/setup\.sh && scripts\/demo\.sh\) .*$/\1/p' "$tree/README.md")
[ -n "$demo" ] || fail "README.md has no line \"scripts/setup.sh && scripts/demo.sh\""
status=0
(cd "$clone" && timeout 600 bash -c "$demo") >"$work/demo.out" 2>&1 || status=$?
((status == 0)) || {
  cat "$work/demo.out"
  fail "the README's demo ($demo) ended with status $status"
}
# What it builds, said while it builds: the build's lines before the
# manager's first.
banner=$(grep -n -m1 -- '^--- SharedMemMgr::SharedMemMgr()$' "$work/demo.out" | cut -d: -f1)
built=$(grep -n -m1 'Built target objrun$' "$work/demo.out" | cut -d: -f1)
told=$(grep -n -m1 '^demo.sh: building ' "$work/demo.out" | cut -d: -f1)
if [ -z "$banner" ] || [ -z "$built" ] || [ -z "$told" ] || ((told > built || built > banner)); then
  cat "$work/demo.out"
  fail "the demo did not say what it built before it ran (lines: told ${told:-none}," \
    "objrun built ${built:-none}, the manager's banner ${banner:-none})"
fi

# Then the peer section, in the project's folder, as written: its install
# step installs from the build the demo left.
bash "$tree/tests/install/readme_peer_section.sh" "$tree/README.md" "$work/section"
cp -r "$work/section/hello" "$clone/hello"
mkdir "$work/home"
status=0
(cd "$clone" && HOME="$work/home" timeout 600 bash -e "$work/section/run.sh") >"$work/peer.out" 2>&1 ||
  status=$?
((status == 0)) || {
  cat "$work/peer.out"
  fail "the README's peer section, after the demo, ended with status $status"
}
got=$(grep "^hello_peer" "$work/peer.out" || true)
[ "$got" = "$(cat "$work/section/expected.txt")" ] || {
  cat "$work/peer.out"
  fail "the peer said \"$got\", the README \"$(cat "$work/section/expected.txt")\""
}
echo "the README's demo, install and peer ran in order on a fresh clone"
