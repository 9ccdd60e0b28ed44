#!/usr/bin/env bash
# Runs a command in a network namespace of its own with only the loopback interface up: whatever it
# starts reaches loopback and nothing else, the same on every machine (a package installer finds no
# name server and no route to its index). Making the namespace needs root, or user namespaces, in
# which the command runs as the namespace's root.
set -euo pipefail
if [ -z "${KOVRA_OFFLINE_INNER:-}" ]; then
  export KOVRA_OFFLINE_INNER=1
  if unshare --net -- true 2>/dev/null; then exec unshare --net -- "$0" "$@"; fi
  exec unshare --map-root-user --net -- "$0" "$@"
fi
PATH="$PATH:/usr/sbin:/sbin" ip link set lo up
exec "$@"
