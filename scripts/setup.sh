#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the benchmarks,
# the fuzz targets (clang and its libFuzzer runtime) and the benchmark charts
# of scripts/plots.sh (gnuplot, and jq to read the JSON), the bridge
# between machines (Cyclone DDS: shmbridge) and the bridge's network fault
# tests (nftables for loss and cuts; a VDE hub and wirefilter for delay,
# which this kernel has no netem for) and the iceoryx ping-pong beside the
# spinning cycle (its library, and its daemon iox-roudi) need; does nothing
# when they are all there. With --check it installs nothing: it names the
# missing packages and exits 1 when there are any.
#
#     scripts/setup.sh [--check]
set -euo pipefail
packages=(g++ g++-multilib cmake make googletest libgtest-dev libgmock-dev libbenchmark-dev
  # objrun --metrics (cpp-httplib), and the Prometheus server that its test runs
  libcpp-httplib-dev prometheus
  clang libclang-rt-14-dev gnuplot-nox jq cyclonedds-dev cyclonedds-tools
  nftables vde-switch vde-wirefilter
  libiceoryx-posh-dev iceoryx)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${1:-}" = --check ]; then
  [ ${#missing[@]} -eq 0 ] || { echo "setup.sh: missing: ${missing[*]}"; exit 1; }
  exit 0
fi
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
