#!/usr/bin/env bash
# The importing bridge under a hostile writer: an objrun system of shmmgr
# and shmbridge (importing key 4 from peer A) on loopback, and a forging
# DDS writer (tests/bridge/dds_forger.cc) that announces A and floods
# KEYS keys outside 0 to 9, then one key's old version REPEATS times, then
# the keys 0 to 9 that the bridge does not import. Prints the bridge's
# resident memory at its start, its most while the flood ran (sampled every
# 0.1 s) and after, and the bridge's refusal lines. DDS's filter keeps no
# state for a key the bridge does not import, so the growth stays far
# within 8 MiB.
#
#   bench/bridge_flood_rss.sh [BUILD_DIR] [KEYS] [REPEATS]
#
# BUILD_DIR (default build), KEYS (default 100000), REPEATS (default 100000).
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
keys=${2:-100000}
repeats=${3:-100000}
objrun=$build/objrun/objrun
forger=$build/tests/bridge/dds_forger
for program in "$objrun" "$build/manager/shmmgr" "$build/bridge/shmbridge" "$forger"; do
  [ -x "$program" ] || { echo "bridge_flood_rss: $program is missing: build it first" >&2; exit 2; }
done
scratch=$(mktemp -d /tmp/bridge_flood_rss.XXXXXX)
common="domain 204
partition flood-$$
lease 2
interface lo
peer 127.0.0.1"
printf '%s\nname B\nimport 4 A\nlargest 65536\nbudget 1048576 8\n' "$common" >"$scratch/b.conf"
printf '%s\nname Forger\nlargest 1\nbudget 1 1\n' "$common" >"$scratch/forger.conf"
cat >"$scratch/b.boot" <<BOOT
object $build/manager/shmmgr
object $build/bridge/shmbridge
connect ShmBridge.RegisterRegion.SMMSharedMemRegion.S SharedMemMgr.RegisterRegion.SMMSharedMemRegion.O
BOOT

SHMBRIDGE_CONFIG=$scratch/b.conf "$objrun" "$scratch/b.boot" >"$scratch/out" 2>"$scratch/err" &
pid=$!
mkfifo "$scratch/in"
"$forger" "$scratch/forger.conf" <"$scratch/in" >"$scratch/forger.out" &
forger_pid=$!
exec 3>"$scratch/in"
cleanup() {
  exec 3>&- || true
  kill "$forger_pid" "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
wait_for() {
  for _ in $(seq 600); do
    grep -q "$2" "$1" && return 0
    sleep 0.1
  done
  echo "bridge_flood_rss: no \"$2\" in $1" >&2
  exit 1
}
bridge=""
for _ in $(seq 100); do
  for child in $(cat "/proc/$pid/task/$pid/children" 2>/dev/null); do
    [[ $(cat "/proc/$child/comm" 2>/dev/null) == shmbridge ]] && bridge=$child
  done
  [[ -n $bridge ]] && break
  sleep 0.1
done
[[ -n $bridge ]] || { echo "bridge_flood_rss: no shmbridge under objrun" >&2; exit 1; }

echo "A 4 1 100" >&3
wait_for "$scratch/out" "registered key 4 version 1"
start=$(rss_kb "$bridge")
most=$start
echo "flood A 100 $keys 1 1 8" >&3
echo "flood A 4 1 1 $repeats 8" >&3
echo "flood A 0 10 1 1 8" >&3
echo "A 4 2 100" >&3
began=$(date +%s.%N)
until grep -q "imported key 4 version 2" "$scratch/out" 2>/dev/null; do
  now=$(rss_kb "$bridge")
  ((now > most)) && most=$now
  sleep 0.1
done
ended=$(date +%s.%N)
end=$(rss_kb "$bridge")
((end > most)) && most=$end
printf 'flood: %d keys outside 0 to 9, %d repeats of one version, in %.1f s\n' "$keys" "$repeats" \
  "$(echo "$ended - $began" | bc)"
printf 'shmbridge RSS: start %d kB, most %d kB (+%d kB), end %d kB (+%d kB)\n' "$start" "$most" \
  $((most - start)) "$end" $((end - start))
echo "refusal lines: $(grep -c "refused" "$scratch/out" || true)"
grep "refused" "$scratch/out" | head -8
((most - start < 8192)) || { echo "bridge_flood_rss: grew by $((most - start)) kB, past 8 MiB" >&2; exit 1; }
