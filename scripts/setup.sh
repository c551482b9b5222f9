#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the benchmarks,
# the fuzz targets (clang and its libFuzzer runtime) and the benchmark charts
# of scripts/plots.sh (gnuplot, and jq to read the JSON), the bridge
# between machines (Cyclone DDS: shmbridge) and the bridge's network fault
# tests (nftables for loss and cuts; a VDE hub and wirefilter for delay,
# which this kernel has no netem for) need; does nothing when they are all
# there.
set -euo pipefail
packages=(g++ g++-multilib cmake make googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev gnuplot-nox jq cyclonedds-dev cyclonedds-tools
  nftables vde-switch vde-wirefilter)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
