#!/usr/bin/env bash
# Counts the system calls and the sleeps of each side of the blocking
# request cycle (spin 0, 4 KiB), a request: the requester and the manager
# each run under perf stat (manager_bench's BM_CountedCycle), counted over
# a run of 20,000 requests (or 1 s of them) less a run of 2,000: what a
# process does once (its start, the handshake, the bench peer's reads of
# /proc) cancels, and the difference is a known number of requests
# (`requests`). One row a placement and repetition.
#
#     bench/count_cycle.sh [--calls] [--repetitions N] [--cpus A,B] BUILD
#
# BUILD is a build folder with bench/manager_bench (Release for figures).
# --cpus: the two CPUs of the placements (SMM_BENCH_CPUS; both on A for one
# CPU; default 2,3). --calls adds a count a call of each kind the cycle
# makes (epoll_wait, write, read, recvmsg, sendmsg, futex) and the
# wake-ups each side made of other tasks (sched:sched_wakeup).
set -euo pipefail
calls=0
repetitions=3
cpus=${SMM_BENCH_CPUS:-2,3}
while [ $# -gt 1 ]; do
  case $1 in
    --calls) calls=1 ;;
    --repetitions) repetitions=$2; shift ;;
    --cpus) cpus=$2; shift ;;
    *) break ;;
  esac
  shift
done
[ $# -eq 1 ] || { echo "usage: count_cycle.sh [--calls] [--repetitions N] [--cpus A,B] BUILD" >&2; exit 2; }
bench=$1/bench/manager_bench
[ -x "$bench" ] || { echo "count_cycle.sh: no $bench" >&2; exit 1; }
command -v jq >/dev/null || { echo "count_cycle.sh: jq is not installed (scripts/setup.sh)" >&2; exit 1; }
perf stat -e raw_syscalls:sys_enter -- true >/dev/null 2>&1 ||
  { echo "count_cycle.sh: perf cannot count system calls here (perf_event_paranoid?)" >&2; exit 1; }
events=""
if [ "$calls" = 1 ]; then
  for call in epoll_wait write read recvmsg sendmsg futex; do
    events+="syscalls:sys_enter_$call,"
  done
  events+="sched:sched_wakeup"
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
echo "count_cycle.sh: CPUs $cpus, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
SMM_BENCH_CPUS=$cpus SMM_BENCH_PERF_EVENTS=$events "$bench" \
  --benchmark_filter='^BM_CountedCycle/[01]/0/' --benchmark_repetitions="$repetitions" \
  --benchmark_format=json >"$out" 2>/dev/null
# One row a run: its placement, then every counter a request, by name.
jq -r '
  [.benchmarks[] | select(.run_type == "iteration") | select((.error_occurred // false) | not)]
  | (.[0] | keys_unsorted | map(select(test("^(requester|manager)_|^requests$"))) ) as $names
  | (["placement"] + $names | @tsv),
    (.[] | . as $run
     | [(if (.name | test("^BM_CountedCycle/0/")) then "two-CPUs" else "one-CPU" end)]
       + ($names | map($run[.] | . * 1000 | round / 1000))
     | @tsv)' "$out" | column -t -s $'\t'
echo "count_cycle.sh: load after $(cut -d' ' -f1-3 /proc/loadavg)" >&2
