#!/usr/bin/env bash
# Writes README.md's "Writing a peer" section into DIR as a user would copy
# it: each file (the first fenced block after a line that opens with
# "`hello/NAME`:") as DIR/hello/NAME, its sh block as DIR/run.sh and its
# text block (what the peer prints) as DIR/expected.txt. Fails, naming it,
# when one of them is missing.
#
#     readme_peer_section.sh README DIR
set -euo pipefail
readme=$1
dir=$2
mkdir -p "$dir/hello"
awk -v dir="$dir" '
  /^## / { section = ($0 == "## Writing a peer"); next }
  !section { next }
  fence && /^```$/ { fence = 0; if (out != "") close(out); next }
  fence { if (out != "") print > out; next }
  /^```/ {
    fence = 1
    info = substr($0, 4)
    out = label != "" ? dir "/" label : info == "sh" ? dir "/run.sh" : info == "text" ? dir "/expected.txt" : ""
    if (out != "") printf "" > out
    label = ""
    next
  }
  /^`hello\/[^`]*`:/ { label = substr($0, 2, index(substr($0, 2), "`") - 1) }
' "$readme"
for file in hello/hello_peer.cc hello/CMakeLists.txt hello/hello.boot.in run.sh expected.txt; do
  if [[ ! -s $dir/$file ]]; then
    echo "README.md's peer section has no $file" >&2
    exit 1
  fi
done
