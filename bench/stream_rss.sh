#!/usr/bin/env bash
# A producer that streams one key through the kit (bench/kit_streamer.cc):
# runs objrun with shmmgr and the streamer, reads the resident memory of the
# streamer, the manager and objrun after a warm-up and again after COUNT
# more registrations of the same region, and prints one row each with the
# growth. A stream costs nothing a registration, so each grows by far less
# than 1 MiB.
#
#   bench/stream_rss.sh [BUILD_DIR] [COUNT] [SPIN_US]
#
# BUILD_DIR (default build); COUNT (default 1000000); SPIN_US, the objects'
# spin budget (default 50: a registration is then a few microseconds; 0
# blocks, two wake-ups a registration).
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
count=${2:-1000000}
spin=${3:-50}
objrun=$build/objrun/objrun
for program in "$objrun" "$build/manager/shmmgr" "$build/bench/bench_kit_streamer"; do
  [ -x "$program" ] || { echo "stream_rss: $program is missing: build it first" >&2; exit 2; }
done
scratch=$(mktemp -d /tmp/stream_rss.XXXXXX)
cat >"$scratch/run.boot" <<BOOT
object $build/manager/shmmgr
object $build/bench/bench_kit_streamer
connect Streamer.RequestRegion.RequestInfo.S SharedMemMgr.RequestRegion.RequestInfo.O
connect Streamer.RegisterRegion.SMMSharedMemRegion.S SharedMemMgr.RegisterRegion.SMMSharedMemRegion.O
connect SharedMemMgr.SendRegion.SMMSharedMemRegion.S Streamer.ReceiveRegion.SMMSharedMemRegion.O
BOOT

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

STREAM_COUNT=$count "$objrun" "$scratch/run.boot" --spin "$spin" --idle 1 --for 3600 \
  >"$scratch/out" 2>"$scratch/err" &
pid=$!
# Waits for the streamer's mark $1, then prints the RSS of objrun, shmmgr
# and the streamer (kB).
sample() {
  until grep -q "^streamer: $1 " "$scratch/out"; do
    kill -0 "$pid" 2>/dev/null || { echo "stream_rss: objrun ended early (see $scratch)" >&2; exit 1; }
    sleep 0.05
  done
  echo "$(rss_kb "$pid") $(rss_kb "$(pgrep -P "$pid" -x shmmgr)") \
$(rss_kb "$(pgrep -P "$pid" -f bench_kit_streamer)")"
}
start=$(date +%s.%N)
read -r o0 m0 s0 < <(sample warm)
t0=$(date +%s.%N)
read -r o1 m1 s1 < <(sample done)
t1=$(date +%s.%N)
wait "$pid" || true
awk -v n="$count" -v t0="$t0" -v t1="$t1" 'BEGIN {
  printf "%d registrations of one region in %.1f s (%.2f us each)\n", n, t1 - t0, 1e6 * (t1 - t0) / n }'
echo "| process | RSS after the warm-up (kB) | after $count more (kB) | growth (kB) |"
echo "|---|---|---|---|"
printf '| objrun | %s | %s | %s |\n' "$o0" "$o1" "$((o1 - o0))"
printf '| shmmgr | %s | %s | %s |\n' "$m0" "$m1" "$((m1 - m0))"
printf '| streamer | %s | %s | %s |\n' "$s0" "$s1" "$((s1 - s0))"
grep -c . "$scratch/err" | xargs printf 'lines on standard error: %s\n'
echo "run in $scratch (started $start)"
