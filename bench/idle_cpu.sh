#!/usr/bin/env bash
# The CPU that the objects of an idle system spend with a spin budget: runs
# objrun on BOOT with --spin SPIN (default 50 us) for 12 s, and prints each
# object's time on a CPU (/proc/PID/schedstat) over the 10 s from second 1
# to second 11, after the demo's objects have done what they do at Start.
#
#     bench/idle_cpu.sh OBJRUN BOOT [SPIN]
set -euo pipefail
objrun=$1
boot=$2
spin=${3:-50}
"$objrun" "$boot" --spin "$spin" --for 12 >/dev/null 2>&1 &
run=$!
sleep 1
children=$(pgrep -P "$run")
declare -A before
for pid in $children; do before[$pid]=$(cut -d' ' -f1 "/proc/$pid/schedstat"); done
sleep 10
for pid in $children; do
  after=$(cut -d' ' -f1 "/proc/$pid/schedstat")
  name=$(cat "/proc/$pid/comm")
  echo "$name: $(((after - before[$pid]) / 1000)) us of CPU in 10 s idle (spin $spin us)"
done
wait "$run"
