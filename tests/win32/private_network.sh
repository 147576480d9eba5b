#!/usr/bin/env bash
# Runs a Windows program under Wine inside a network namespace of its own, with a Wine prefix and
# a wine server of its own started inside it (a server started outside would make the program's
# sockets outside). WinINet's connection state reads the namespace's routes.
#
# Usage: private_network.sh route|loopback PREFIX PROGRAM [ARGS...]
#   route     loopback up, and a default route through a gateway (which need not answer) on
#             vvr0 (02:56:56:52:00:01), whose veth peer is vvr1 (02:56:56:52:00:02)
#   loopback  loopback up and nothing else
#   PREFIX    the folder for this prefix (scripts/wine-run's VVR_WINE_PREFIX); made when missing
# Exit code: the program's; 77 (skipped) when no network namespace can be made (it needs
# CAP_SYS_ADMIN and the `ip` tool).
set -euo pipefail

mode="$1"
prefix="$2"
shift 2
root="$(cd "$(dirname "$0")/../.." && pwd)"
ip_tool="$(command -v ip || echo /usr/sbin/ip)"

if [ -z "${VVR_IN_PRIVATE_NETWORK:-}" ]; then
  if [ ! -x "$ip_tool" ] || ! unshare -n true 2>/dev/null; then
    echo "private_network.sh: no network namespace of our own (needs CAP_SYS_ADMIN and ip)" >&2
    exit 77
  fi
  VVR_IN_PRIVATE_NETWORK=1 exec unshare -n "$0" "$mode" "$prefix" "$@"
fi

"$ip_tool" link set lo up
case "$mode" in
  route)
    # Addresses of our own, so that the hardware cases know which adapter gives which text.
    "$ip_tool" link add vvr0 address 02:56:56:52:00:01 type veth peer name vvr1 \
      address 02:56:56:52:00:02
    "$ip_tool" addr add 10.255.0.2/24 dev vvr0
    "$ip_tool" link set vvr0 up
    "$ip_tool" link set vvr1 up
    "$ip_tool" route add default via 10.255.0.1 dev vvr0
    ;;
  loopback) ;;
  *)
    echo "private_network.sh: unknown network '$mode' (route or loopback)" >&2
    exit 2
    ;;
esac

export VVR_WINE_PREFIX="$prefix"
"$root/scripts/wine-run" --prepare
trap '"$root/scripts/wine-run" --end' EXIT
"$root/scripts/wine-run" "$@"
