# shellcheck shell=bash
# Network namespaces for tests that need a NAT between two machines (source it from bash).
# Every name gets the suffix NETNS_SUFFIX (default: this shell's PID), because other test
# runs on the same machine make theirs at the same time; netns_cleanup removes all that
# this shell made, and netns_init installs it as the EXIT trap. Addresses belong inside
# the namespaces only (198.51.100.0/24, 203.0.113.0/24): the machine's own network is never
# touched.
#
#   netns_require          exit 77 (skip) unless root with ip and nft
#   netns_init             start a set; cleanup on exit
#   netns_create NAME VAR  a namespace; its full name goes into the variable VAR
#   netns_veth NS_A IF_A NS_B IF_B   a veth pair between two namespaces
#   netns_bridge NS BR IF...          a bridge in NS over its interfaces (a LAN)
#   netns_addr NS IF ADDR/PREFIX     address and link up
#   netns_route NS VIA                default route
#   netns_router NS OUT_IF            forwarding on, masquerade out of OUT_IF (nftables)
#   netns_exec NS CMD...              run in a namespace
#   netns_cleanup                     remove what this set made

NETNS_SUFFIX=${NETNS_SUFFIX:-$$}
NETNS_MADE=()

netns_require() {
  if [ "$(id -u)" != 0 ]; then
    echo "SKIP: network namespaces need root" >&2
    exit 77
  fi
  local tool
  for tool in ip nft; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "SKIP: $tool is not installed" >&2
      exit 77
    fi
  done
}

netns_cleanup() {
  local ns
  for ns in "${NETNS_MADE[@]}"; do
    # Processes left inside would keep nothing alive, but they must not outlive the test.
    ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null
    ip netns delete "$ns" 2>/dev/null
  done
  NETNS_MADE=()
}

netns_init() {
  NETNS_MADE=()
  trap netns_cleanup EXIT
}

netns_create() {
  local name="vt-$1-$NETNS_SUFFIX"
  ip netns add "$name" || return 1
  NETNS_MADE+=("$name")
  ip -n "$name" link set lo up
  printf -v "$2" '%s' "$name"
}

netns_veth() {
  local ns_a=$1 if_a=$2 ns_b=$3 if_b=$4
  # Made in the first namespace, so no name is ever taken in the machine's own.
  ip -n "$ns_a" link add "$if_a" type veth peer name "$if_b" netns "$ns_b"
}

netns_bridge() {
  local ns=$1 br=$2
  shift 2
  ip -n "$ns" link add "$br" type bridge || return 1
  local port
  for port in "$@"; do
    ip -n "$ns" link set "$port" master "$br" && ip -n "$ns" link set "$port" up || return 1
  done
  ip -n "$ns" link set "$br" up
}

netns_addr() {
  local ns=$1 dev=$2 addr=$3
  ip -n "$ns" addr add "$addr" dev "$dev" && ip -n "$ns" link set "$dev" up
}

netns_route() {
  ip -n "$1" route add default via "$2"
}

netns_router() {
  local ns=$1 out=$2
  ip netns exec "$ns" sysctl -qw net.ipv4.ip_forward=1 || return 1
  ip netns exec "$ns" nft -f - <<EOF
table ip nat {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "$out" masquerade
  }
}
EOF
}

netns_exec() {
  local ns=$1
  shift
  ip netns exec "$ns" "$@"
}
