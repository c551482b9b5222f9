#!/usr/bin/env bash
# Sixteen machines on one: network namespaces on one Linux bridge, a veth
# each, every namespace an objrun system with its manager, its bridge and a
# peer, driven and timed by bench/bridge_machines.cc. Layouts: one owner of
# key 0 and N-1 importers (N = 2, 4, 8, 16), and a mesh of 10 machines each
# owning one key and importing the other 9; each with unicast peer lists
# and with multicast. Prints Markdown tables (docs/bridge.md, "Past two
# machines", explains them).
#
#   sudo bench/bridge_machines.sh [BUILD_DIR] [REPS]
#
# BUILD_DIR (default build) with bench/bridge_machines built; REPS, the
# registrations timed for each size and layout (default 100). As root: it
# makes the namespaces, the bridge and the veths under names of its own
# (smb<tag>...), gives addresses only to the ends inside its namespaces,
# and removes all of it at the end, on failure and on an interrupt too.
# About 2 minutes with the defaults. BRIDGE_MACHINES_ARGS adds flags for
# the driver (--stars 2,4 --mesh off --modes unicast, say);
# BRIDGE_MACHINES_COUNT namespaces are made (16: more for --stars past 16),
# BRIDGE_MACHINES_MTU sets the veths' MTU (1500).
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
reps=${2:-100}
driver=$build/bench/bridge_machines
[ -x "$driver" ] || { echo "bridge_machines: $driver is missing: build it first" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "bridge_machines: network namespaces need root" >&2; exit 2; }

machines=${BRIDGE_MACHINES_COUNT:-16}
# The veths' MTU (Ethernet's 1500 by default: DDS's 65500-byte messages
# then leave as 45 IP fragments each).
mtu=${BRIDGE_MACHINES_MTU:-1500}
tag=$(($$ % 100000))
bridge=smb${tag}br
scratch=$(mktemp -d /tmp/bridge_machines.XXXXXX)
made_bridge=
made_ns=()
driver_pid=

# shellcheck disable=SC2317  # run by the traps
cleanup() {
  set +e
  trap - EXIT INT TERM
  [ -n "$driver_pid" ] && kill "$driver_pid" 2>/dev/null && wait "$driver_pid" 2>/dev/null
  for ns in "${made_ns[@]}"; do
    # What still runs in a namespace of ours (the driver's machines, had it
    # been killed before it stopped them) goes with it.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  [ -n "$made_bridge" ] && ip link del "$bridge" 2>/dev/null
  echo "bridge_machines: removed the namespaces, veths and bridge of tag $tag" >&2
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The bridge: no address, no port but ours; multicast flooded to every
# port (no snooping, so no querier is needed) and not handed to the host's
# packet filter (what crosses it is ours alone).
ip link add "$bridge" type bridge mcast_snooping 0 nf_call_iptables 0 nf_call_ip6tables 0 \
  nf_call_arptables 0
made_bridge=1
echo 1 >"/proc/sys/net/ipv6/conf/$bridge/disable_ipv6"
ip link set "$bridge" up

: >"$scratch/net"
for ((i = 0; i < machines; i++)); do
  ns=smb${tag}-m$i
  host=smb${tag}h$i
  inside=smb${tag}n$i
  ip netns add "$ns"
  made_ns+=("$ns")
  # IPv6 off inside, so that its neighbour and router talk stays off the counters.
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  ip link add "$host" mtu "$mtu" type veth peer name "$inside" mtu "$mtu" netns "$ns"
  echo 1 >"/proc/sys/net/ipv6/conf/$host/disable_ipv6"
  ip link set "$host" master "$bridge" up
  address=10.233.$((i / 250)).$((i % 250 + 1))
  ip -n "$ns" addr add "$address/16" dev "$inside"
  ip -n "$ns" link set lo up
  ip -n "$ns" link set "$inside" up multicast on
  echo "$ns $inside $address $host" >>"$scratch/net"
done

echo "bridge_machines: $machines namespaces on bridge $bridge, runs in $scratch" >&2
echo "$(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), $(uname -r), $(date -u +%FT%TZ)"
# shellcheck disable=SC2086  # the extra flags are words
"$driver" --net "$scratch/net" --scratch "$scratch" --detail "$scratch/bridges" \
  --reps "$reps" ${BRIDGE_MACHINES_ARGS:-} &
driver_pid=$!
wait "$driver_pid"
status=$?
driver_pid=
echo
echo "each bridge's CPU and memory: $scratch/bridges; every machine's lines: $scratch/*/M*/lines"
exit "$status"
