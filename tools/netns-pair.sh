# A private pair of network namespaces joined by a veth link, for running
# discovery where no datagram can reach a real interface of the machine.
# Sourced by the demo and the discovery test; needs root and iproute2.
#
#   netns_pair_up TAG [noroute]
#                       makes "<TAG>-host-<pid>" (198.18.0.1) and
#                       "<TAG>-dev-<pid>" (198.18.0.2), each with its loopback
#                       up and the multicast route 224.0.0.0/4 on its veth end
#                       (with "noroute" none: an isolated field network).
#                       Sets NETNS_HOST, NETNS_DEV, NETNS_HOST_IP, NETNS_DEV_IP.
#                       Returns non-zero, with a reason in NETNS_WHY, when the
#                       namespaces cannot be made.
#   netns_loopback_up TAG
#                       makes "<TAG>-lo-<pid>" with nothing but its loopback up:
#                       a host with no network at all. Sets the same variables,
#                       host and device being that one namespace and 127.0.0.1.
#   netns_pair_down     deletes the namespaces (and with them the veth link).

# Whether namespaces can be made here at all; the reason in NETNS_WHY if not.
netns_can_make() {
  if [ "$(id -u)" -ne 0 ]; then
    NETNS_WHY="making a network namespace needs root"
    return 1
  fi
  if ! command -v ip >/dev/null 2>&1; then
    NETNS_WHY="the ip command (iproute2) is missing"
    return 1
  fi
  return 0
}

netns_pair_up() {
  local tag=$1 route=${2:-route}
  NETNS_HOST="$tag-host-$$"
  NETNS_DEV="$tag-dev-$$"
  NETNS_HOST_IP=198.18.0.1
  NETNS_DEV_IP=198.18.0.2
  NETNS_WHY=""
  # Interface names are at most 15 characters and must be unique on the
  # machine while both ends still sit in the root namespace.
  local vh="lmh$$" vd="lmd$$"
  netns_can_make || return 1
  local err
  if ! err=$( {
      ip netns add "$NETNS_HOST" &&
      ip netns add "$NETNS_DEV" &&
      ip link add "$vh" netns "$NETNS_HOST" type veth peer name "$vd" netns "$NETNS_DEV" &&
      ip -n "$NETNS_HOST" addr add "$NETNS_HOST_IP/24" dev "$vh" &&
      ip -n "$NETNS_DEV" addr add "$NETNS_DEV_IP/24" dev "$vd" &&
      ip -n "$NETNS_HOST" link set lo up &&
      ip -n "$NETNS_DEV" link set lo up &&
      ip -n "$NETNS_HOST" link set "$vh" up &&
      ip -n "$NETNS_DEV" link set "$vd" up &&
      if [ "$route" != noroute ]; then
        ip -n "$NETNS_HOST" route add 224.0.0.0/4 dev "$vh" &&
        ip -n "$NETNS_DEV" route add 224.0.0.0/4 dev "$vd"
      fi
    } 2>&1 ); then
    NETNS_WHY="no network namespace can be made here (${err%%$'\n'*})"
    netns_pair_down
    return 1
  fi
  return 0
}

netns_loopback_up() {
  NETNS_HOST="$1-lo-$$"
  NETNS_DEV=$NETNS_HOST
  NETNS_HOST_IP=127.0.0.1
  NETNS_DEV_IP=127.0.0.1
  NETNS_WHY=""
  netns_can_make || return 1
  local err
  if ! err=$( { ip netns add "$NETNS_HOST" && ip -n "$NETNS_HOST" link set lo up; } 2>&1 ); then
    NETNS_WHY="no network namespace can be made here (${err%%$'\n'*})"
    netns_pair_down
    return 1
  fi
  return 0
}

netns_pair_down() {
  [ -n "${NETNS_HOST:-}" ] && ip netns del "$NETNS_HOST" 2>/dev/null
  [ -n "${NETNS_DEV:-}" ] && [ "$NETNS_DEV" != "${NETNS_HOST:-}" ] &&
    ip netns del "$NETNS_DEV" 2>/dev/null
  return 0
}
