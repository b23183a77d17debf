#!/bin/sh
# Runs the command in a network namespace of its own whose only interface is the loopback one,
# so that nothing it starts can reach another host. Where the system refuses a namespace the
# command runs as it is.
if unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' loopback-only "$@"
fi
exec "$@"
